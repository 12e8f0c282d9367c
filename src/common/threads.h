// Every thread the program starts beside the run's own is started here.
//
// Signals. The program handles the interrupt signals (interrupt_signals) by removing its
// temporary output and dying of the signal, and the thread that gives the finished
// output its name holds them back until the name is final. The system hands a signal
// sent to the process to any thread that does not hold it back, so a helper that took
// one could remove the name while the commit makes it, or miss it. Every helper
// therefore holds them back for its whole life, from its first instruction: the new
// thread inherits its creator's mask, which start_thread sets around the creation.
#pragma once

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

namespace dralk {

#ifndef _WIN32
// Ctrl-C, a hang-up, a termination request, a broken pipe.
inline constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Holds the interrupt signals back in this thread while it lives; one that comes
// meanwhile is delivered as it ends.
class interrupts_held {
 public:
  interrupts_held() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : interrupt_signals) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &was_);
  }
  ~interrupts_held() { ::pthread_sigmask(SIG_SETMASK, &was_, nullptr); }
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t was_{};
};
#endif

// A thread (std::thread or std::jthread) running f, with the interrupt signals held
// back. Throws std::system_error where the system gives no thread (a limit on
// processes); the callers then do the work on the threads they have.
template <class Thread = std::thread, class F>
Thread start_thread(F&& f) {
#ifndef _WIN32
  const interrupts_held held;
#endif
  return Thread(std::forward<F>(f));
}

// Waits under `mutex` until `ready` holds or `stopped` is set; false once stopped.
template <class Ready>
bool wait_unless_stopped(std::mutex& mutex, std::condition_variable& changed, const bool& stopped,
                         Ready ready) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stopped || ready(); });
  return !stopped;
}

}  // namespace dralk
