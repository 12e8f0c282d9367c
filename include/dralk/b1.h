// The "b1" input format: an 8-byte header and a stream of two-byte tokens.
#pragma once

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

// Decodes the token stream (the bytes after the header) into a cleared picture of the
// header's size. Never fails on damaged data; throws std::bad_alloc if the buffer cannot
// be allocated.
pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens);

}  // namespace dralk
