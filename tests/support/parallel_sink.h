// A sink in memory that takes writes from several threads at once, as the output file
// does, so that a BMP writer's helpers write their own bands into it.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "dralk/byte_sink.h"

namespace testing_support {

class parallel_sink final : public dralk::byte_sink {
 public:
  // Appending has no place beside parallel writes: it is noted, for the test to refuse.
  void write(std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex_);
    appended_ = true;
    sink_.write(bytes);
  }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex_);
    sink_.write_at(offset, bytes);
  }
  bool takes_parallel_writes() const override { return true; }

  const std::vector<std::uint8_t>& bytes() const { return sink_.bytes(); }
  bool appended() const { return appended_; }

 private:
  std::mutex mutex_;
  dralk::memory_sink sink_;
  bool appended_ = false;
};

// A sink in memory that takes its bytes in order only, as a pipe does: a write_at that
// does not start where the bytes so far end is noted, for the test to refuse.
class pipe_sink final : public dralk::byte_sink {
 public:
  void write(std::span<const std::uint8_t> bytes) override { sink_.write(bytes); }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (offset != sink_.bytes().size()) out_of_order_ = true;
    sink_.write(bytes);
  }
  bool takes_writes_out_of_order() const override { return false; }

  const std::vector<std::uint8_t>& bytes() const { return sink_.bytes(); }
  bool out_of_order() const { return out_of_order_; }

 private:
  dralk::memory_sink sink_;
  bool out_of_order_ = false;
};

}  // namespace testing_support
