// The program's threads, in one layer: every thread beside the run's own is started
// here, and the threads that work together meet through the pieces below.
//
// Roles. The calling thread is the run's own: it starts the helpers of one piece of work
// (decoding, a writer), takes its own share of that work, and joins them before it
// returns, on failure too. A helper works for the calling thread that started it and
// for nobody else; where the system gives fewer helpers than asked for, the calling
// thread does the work of those it did not get, and the bytes written are the same.
//
// Pieces:
//   start_thread      one helper, with the interrupt signals held back (below);
//   thread_group      up to n helpers, joined as the group ends; fewer where the system
//                     has no more to give;
//   stop_signal       the mutex and condition variables (one for each kind of wait) of
//                     threads that wait for each other's progress, with a stop that ends
//                     every wait: the first failure, on any thread, stops the rest;
//   handoff_ring      items handed on in sequence from the threads that fill them to
//                     the one that empties them, in a fixed number of slots;
//   worker_pool       (worker_pool.h) threads kept for many jobs over ranges of indices.
// Which thread writes each shared field is noted beside the field, here and in the
// classes that use these pieces.
//
// Signals. The program handles the interrupt signals (interrupt_signals) by removing its
// temporary output and dying of the signal, and the thread that gives the finished
// output its name holds them back until the name is final. The system hands a signal
// sent to the process to any thread that does not hold it back, so a helper that took
// one could remove the name while the commit makes it, or miss it. Every helper
// therefore holds them back for its whole life, from its first instruction: the new
// thread inherits its creator's mask, which start_thread sets around the creation.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// processes); thread_group is the way to do without.
template <class Thread = std::thread, class F>
Thread start_thread(F&& f) {
#ifndef _WIN32
  const interrupts_held held;
#endif
  return Thread(std::forward<F>(f));
}

// Up to n helpers, helper i running f(i), started one after another until the system
// gives no more; joined when the group ends (join, or the destructor). size() tells how
// many there are, from 0 to n: the caller does the work of the others.
class thread_group {
 public:
  thread_group() = default;
  template <class F>
  thread_group(std::size_t n, F f) {
    threads_.reserve(n);
    try {
      for (std::size_t i = 0; i < n; ++i) threads_.push_back(start_thread([f, i] { f(i); }));
    } catch (const std::system_error&) {  // fewer, possibly none
    }
  }
  ~thread_group() { join(); }
  thread_group(thread_group&&) = default;
  thread_group& operator=(thread_group&& other) noexcept {
    join();
    threads_ = std::move(other.threads_);
    return *this;
  }

  std::size_t size() const { return threads_.size(); }
  bool empty() const { return threads_.empty(); }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Threads that wait for each other's progress: every change they wait on is made under
// the one mutex (change, or a lock of mutex()) and wakes the waiters of its channel;
// stop() ends every wait, on every channel, now and later, and keeps the first failure
// it is given for the calling thread to rethrow. Channels (one unless asked for more)
// keep a change from waking threads that wait for something else: where many threads
// wait, a wake-up of each for every change costs more than the work they wait for.
class stop_signal {
 public:
  explicit stop_signal(std::size_t channels = 1)
      : channels_(std::max<std::size_t>(channels, 1)),
        changed_(std::make_unique<std::condition_variable[]>(channels_)) {}

  // Runs `c` under the lock and wakes the waiters of `channel`.
  template <class Change>
  void change(Change c, std::size_t channel = 0) {
    {
      const std::lock_guard lock(mutex_);
      c();
    }
    changed_[channel].notify_all();
  }
  // Waits on `channel` until `ready` holds, checked under the lock; false once stopped.
  template <class Ready>
  bool wait(Ready ready, std::size_t channel = 0) {
    std::unique_lock lock(mutex_);
    return wait(lock, ready, channel);
  }
  // The same, with the lock held by the caller.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, Ready ready, std::size_t channel = 0) {
    changed_[channel].wait(lock, [&] { return stopped_ || ready(); });
    return !stopped_;
  }
  // Wakes the waiters of `channel` after a change made under a lock of mutex(): all of
  // them, or one.
  void notify(std::size_t channel = 0) { changed_[channel].notify_all(); }
  void notify_one(std::size_t channel) { changed_[channel].notify_one(); }
  // With the lock held by the caller: whether stopped, and one wait for a change on
  // `channel`, for a caller that checks again what it waits for.
  bool stopped(const std::unique_lock<std::mutex>&) const { return stopped_; }
  void wait_for_change(std::unique_lock<std::mutex>& lock, std::size_t channel = 0) {
    changed_[channel].wait(lock);
  }

  // Ends every wait; `failure`, the first one given, is kept.
  void stop(std::exception_ptr failure = nullptr) {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      if (!failure_) failure_ = std::move(failure);
    }
    for (std::size_t c = 0; c < channels_; ++c) changed_[c].notify_all();
  }
  bool stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }
  // On the calling thread, once the helpers are joined.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  const std::size_t channels_;
  std::unique_ptr<std::condition_variable[]> changed_;
  bool stopped_ = false;        // by stop(), any thread
  std::exception_ptr failure_;  // by stop(), any thread
};

// Items handed on in sequence: the threads that fill them claim item after item, and one
// thread empties them in the order claimed, each once it is full. There are at most
// `capacity` items at a time, made as they are first needed and used again once
// emptied, so a filler runs at most that far ahead and then waits. A stop, from either
// side, ends every wait.
template <class T>
class handoff_ring {
 public:
  explicit handoff_ring(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  handoff_ring(const handoff_ring&) = delete;
  handoff_ring& operator=(const handoff_ring&) = delete;

  // Filling side. The next item to fill and its place in the sequence, once one is
  // free; nothing once stopped, or once `limit` items have been claimed.
  struct claimed {
    T* item;
    std::size_t seq;
  };
  std::optional<claimed> claim(std::size_t limit = ~std::size_t{0}) {
    std::unique_lock lock(signal_.mutex());
    if (!signal_.wait(
            lock,
            [&] { return claimed_ >= limit || !free_.empty() || items_.size() < capacity_; }) ||
        claimed_ >= limit)
      return std::nullopt;
    if (free_.empty()) free_.push_back(&items_.emplace_back());
    T* item = free_.back();
    free_.pop_back();
    pending_.push_back({item, false});
    return claimed{item, claimed_++};
  }
  // Item `seq` is full.
  void fill(std::size_t seq) {
    signal_.change([&] { pending_[seq - emptied_].full = true; });
  }
  // No more items will be claimed: the emptier ends after those claimed.
  void end() {
    signal_.change([&] { ended_ = true; });
  }

  // Emptying side. The next item in sequence, once full; nullptr once stopped, or at the
  // end. The item stays the emptier's until it calls emptied().
  T* next() {
    std::unique_lock lock(signal_.mutex());
    if (!signal_.wait(lock, [&] { return pending_.empty() ? ended_ : pending_.front().full; }) ||
        pending_.empty())
      return nullptr;
    return pending_.front().item;
  }
  // The item next() gave is free again.
  void emptied() {
    signal_.change([&] {
      free_.push_back(pending_.front().item);
      pending_.pop_front();
      ++emptied_;
    });
  }

  // Either side: ends every wait, keeping the first failure given.
  void stop(std::exception_ptr failure = nullptr) { signal_.stop(std::move(failure)); }
  bool stopped() { return signal_.stopped(); }
  void rethrow_failure() const { signal_.rethrow_failure(); }

 private:
  struct entry {
    T* item;
    bool full;  // by the filler of the item
  };
  const std::size_t capacity_;
  stop_signal signal_;
  std::deque<T> items_;        // by the fillers, under the lock; they stay where they are
  std::vector<T*> free_;       // by either side, under the lock
  std::deque<entry> pending_;  // claimed, not yet emptied, in sequence; under the lock
  std::size_t claimed_ = 0;    // by the fillers, under the lock
  std::size_t emptied_ = 0;    // by the emptier, under the lock
  bool ended_ = false;         // by the filler that ends, under the lock
};

}  // namespace dralk
