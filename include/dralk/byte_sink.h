// Where the writers put their bytes: a file in the driver, memory in tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace dralk {

class byte_sink {
 public:
  // Appends. May throw to abandon the output (the file sink does on a write error).
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
  // Writes at an offset, for an output written out of order; a writer uses one of the
  // two, not both.
  virtual void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Whether several threads may call write_at at once, with pieces that do not overlap.
  virtual bool takes_parallel_writes() const { return false; }
  // Whether write_at may go anywhere. A pipe or a terminal takes its bytes in order only:
  // each write_at must then start where the bytes before it ended.
  virtual bool takes_writes_out_of_order() const { return true; }
  // The whole output's size, told before the first byte by a writer that knows it (a
  // BMP's follows from its header). The file sink sets room aside for it on the disk.
  virtual void expect_size(std::uint64_t) {}

 protected:
  ~byte_sink() = default;
};

class memory_sink final : public byte_sink {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const auto at = static_cast<std::size_t>(offset);
    if (bytes_.size() < at + bytes.size()) bytes_.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A block in front of a sink, so that the writers hand it large pieces.
class sink_buffer {
 public:
  static constexpr std::size_t max_capacity = std::size_t{1} << 18;  // more than the widest BMP row

  // A small output gets a small block: a large one costs a map and unmap of its own.
  sink_buffer(byte_sink& sink, std::size_t capacity)
      : sink_(sink), block_(std::min(capacity, max_capacity)) {}
  sink_buffer(const sink_buffer&) = delete;
  sink_buffer& operator=(const sink_buffer&) = delete;

  // Room for n bytes, at most the capacity; the caller fills them and then calls advance(n).
  std::uint8_t* room(std::size_t n) {
    refuse_if_lent();
    if (block_.size() - used_ < n) flush();
    return block_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }

  // For a writer that fills the block through a pointer of its own: the free part of the
  // block, at least n bytes of it (flushing first if needed), lent to the writer until it
  // tells how far it has filled it with filled_to. Meanwhile the buffer takes no other
  // bytes and no flush, which would lose the writer's.
  struct window {
    std::uint8_t* at;
    std::uint8_t* end;
  };
  window free_space(std::size_t n) {
    if (block_.size() - used_ < n) flush();
    if (block_.size() < n) block_.resize(n);
    lent_ = true;
    return {block_.data() + used_, block_.data() + block_.size()};
  }
  void filled_to(const std::uint8_t* at) {
    used_ = static_cast<std::size_t>(at - block_.data());
    lent_ = false;
  }
  void put(std::span<const std::uint8_t> bytes) {
    std::uint8_t* p = room(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i];
    advance(bytes.size());
  }
  void flush() {
    refuse_if_lent();
    if (used_ == 0) return;
    sink_.write({block_.data(), used_});
    flushed_ += used_;
    used_ = 0;
  }
  // The bytes it has taken so far, flushed or not.
  std::uint64_t taken() const { return flushed_ + used_; }

 private:
  void refuse_if_lent() const {
    if (lent_) throw std::logic_error("the sink buffer's block is lent to a writer");
  }

  byte_sink& sink_;
  std::vector<std::uint8_t> block_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;
  bool lent_ = false;
};

}  // namespace dralk
