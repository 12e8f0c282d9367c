// Rows of a picture handed from the thread that makes them final to a writer behind it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dralk {

// Lets a writer start on a picture that is still being decoded.
class row_gate {
 public:
  // Blocks until at least the first `rows` rows are final and no longer read by the
  // decoder; returns how many rows are (at least `rows`, at most the height).
  virtual std::size_t wait_for(std::size_t rows) = 0;

  // How many rows are final now, without waiting.
  std::size_t ready() { return wait_for(0); }

 protected:
  ~row_gate() = default;
};

// A count of final rows that one thread raises and another waits on.
class row_progress final : public row_gate {
 public:
  // Never lowers the count.
  void advance_to(std::size_t rows) {
    {
      const std::lock_guard lock(mutex_);
      if (rows <= ready_) return;
      ready_ = rows;
    }
    raised_.notify_all();
  }

  std::size_t wait_for(std::size_t rows) override {
    std::unique_lock lock(mutex_);
    raised_.wait(lock, [&] { return ready_ >= rows; });
    return ready_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  std::size_t ready_ = 0;
};

}  // namespace dralk
