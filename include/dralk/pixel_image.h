// The decoded picture that both writers consume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace dralk {

// A 15-bit colour word: bits 14-10 blue, 9-5 green, 4-0 red; bit 15 is ignored.
using source_pixel = std::uint16_t;

// width x height pixels, row-major, top row first. The buffer starts cleared to 0,
// so pixels that a short stream never writes are black. After the last pixel lie
// `slack` spare ones, where the decoder may copy in fixed blocks.
class pixel_image {
 public:
  static constexpr std::size_t slack = 16;

  pixel_image() : pixel_image(0, 0) {}
  // Throws std::bad_alloc when the buffer cannot be had.
  pixel_image(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t size() const { return size_; }
  source_pixel* data() { return buffer_.get(); }
  const source_pixel* data() const { return buffer_.get(); }
  // The whole buffer, slack included: its start and its size in bytes.
  source_pixel* buffer() { return buffer_.get(); }
  std::size_t buffer_bytes() const { return (size_ + slack) * sizeof(source_pixel); }

 private:
  struct free_deleter {
    void operator()(source_pixel* p) const { std::free(p); }
  };
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t size_ = 0;
  std::unique_ptr<source_pixel[], free_deleter> buffer_;
};

}  // namespace dralk
