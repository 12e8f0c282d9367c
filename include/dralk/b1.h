// The "b1" input format: an 8-byte header and a stream of two-byte tokens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dralk/pixel_image.h"

namespace dralk {

inline constexpr std::size_t b1_header_size = 8;
// Pictures of this many pixels or more are refused.
inline constexpr std::uint64_t b1_pixel_limit = std::uint64_t{1} << 30;

struct b1_header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The header of a convertible file: at least 8 bytes, magic "b1", fewer than 2^30 pixels.
std::optional<b1_header> parse_b1_header(std::span<const std::uint8_t> file);

// Decodes the token stream (the bytes after the header) in pieces of any size, as they
// are read. Never fails on damaged data.
class b1_decoder {
 public:
  // Allocates the cleared picture; throws std::bad_alloc if it cannot be had.
  explicit b1_decoder(const b1_header& header);
  // The next bytes of the stream; a token may be split between two calls.
  void feed(std::span<const std::uint8_t> bytes);
  // Ends the stream (a lone byte left at the end is ignored) and hands over the picture.
  pixel_image finish();

  // For a writer that works behind the decoder: the picture, which complete() makes
  // final at the end of the stream, and how many of its rows are settled so far:
  // written, and out of reach of later copies (15 rows and 8 pixels back), so that a
  // writer may read and change them.
  pixel_image& picture() { return image_; }
  void complete();
  std::size_t settled_rows() const;

 private:
  void decode(const std::uint8_t* p, const std::uint8_t* end);

  pixel_image image_;
  std::array<std::ptrdiff_t, 256> displacement_{};
  std::size_t cursor_ = 0;
  bool has_odd_byte_ = false;
  std::uint8_t odd_byte_ = 0;
};

// The whole token stream at once.
pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens);

}  // namespace dralk
