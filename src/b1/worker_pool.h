// A few threads that run the same job over a range of indices, the caller's thread
// among them. Started once per decoder, so that each window costs two wake-ups, not
// thread starts; nothing is allocated per job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dralk {

class worker_pool {
 public:
  // Up to `threads` threads in all, the caller's included; fewer if the system has no
  // more to give.
  explicit worker_pool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~worker_pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls job(i) once for every i below count, spread over the threads; returns when
  // all calls have returned.
  template <typename F>
  void run(std::size_t count, F& job) {
    if (workers_.empty() || count < 2) {
      for (std::size_t i = 0; i < count; ++i) job(i);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      job_ = [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); };
      context_ = &job;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      busy_ = workers_.size();
      ++generation_;
    }
    start_.notify_all();
    take_turns(job_, context_, count);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void take_turns(void (*job)(void*, std::size_t), void* context, std::size_t count) {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count;)
      job(context, i);
  }

  void work() {
    std::size_t seen = 0;
    for (;;) {
      void (*job)(void*, std::size_t);
      void* context;
      std::size_t count;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
        context = context_;
        count = count_;
      }
      take_turns(job, context, count);
      {
        const std::lock_guard lock(mutex_);
        if (--busy_ != 0) continue;
      }
      done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  void (*job_)(void*, std::size_t) = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::size_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace dralk
