// What the converter must write for a b1 file: its own decoder and writers, in memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dralk/b1.h"
#include "dralk/writers.h"

inline std::vector<std::uint8_t> converted(const std::vector<std::uint8_t>& b1_file, bool pic) {
  const auto header = dralk::parse_b1_header(b1_file);
  if (!header) return {};
  dralk::pixel_image image = dralk::decode_b1(*header, std::span(b1_file).subspan(8));
  dralk::memory_sink out;
  if (pic)
    dralk::write_pic(image, out);
  else
    dralk::write_bmp(image, out);
  return out.bytes();
}
