// A few threads that run the same job over a range of indices, the caller's thread
// among them. Started once per decoder, so that a job costs wake-ups, not thread
// starts; a job of few indices wakes only as many threads as it can use, and nothing
// is allocated per job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/threads.h"

namespace dralk {

class worker_pool {
 public:
  // Up to `threads` threads in all, the caller's included; fewer if the system has no
  // more to give.
  explicit worker_pool(unsigned threads) {
    std::vector<worker*> at;
    for (unsigned i = 1; i < threads; ++i)
      at.push_back(workers_.emplace_back(std::make_unique<worker>()).get());
    threads_ = thread_group(at.size(), [this, at](std::size_t i) { work(*at[i]); });
    workers_.resize(threads_.size());  // those without a thread are never woken
  }
  ~worker_pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& w : workers_) w->wake.notify_one();
    threads_.join();
  }
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls job(i) once for every i below count, spread over the threads; returns when
  // all calls have returned.
  template <typename F>
  void run(std::size_t count, F& job) {
    const std::size_t helpers = std::min(workers_.size(), count - std::min<std::size_t>(count, 1));
    {
      const std::lock_guard lock(mutex_);
      job_ = [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); };
      context_ = &job;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      busy_ = helpers;
      for (std::size_t i = 0; i < helpers; ++i) workers_[i]->go = true;
    }
    for (std::size_t i = 0; i < helpers; ++i) workers_[i]->wake.notify_one();
    run_indices();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  struct worker {
    std::condition_variable wake;
    bool go = false;  // by run(), under the lock
  };

  void run_indices() {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
      job_(context_, i);
  }

  void work(worker& self) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        self.wake.wait(lock, [&] { return self.go || stopping_; });
        if (stopping_) return;
        self.go = false;
      }
      run_indices();
      bool last;
      {
        const std::lock_guard lock(mutex_);
        last = --busy_ == 0;
      }
      if (last) done_.notify_one();
    }
  }

  std::vector<std::unique_ptr<worker>> workers_;  // by the constructor only
  thread_group threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  void (*job_)(void*, std::size_t) = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace dralk
