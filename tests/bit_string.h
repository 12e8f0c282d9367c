// Expected bit streams written the way the format is described: "01 0111 ...".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string only_bits(const std::string& text) {
  std::string bits;
  for (const char c : text)
    if (c == '0' || c == '1') bits += c;
  return bits;
}

// The whole 32-bit groups of a bit string; a partial last group is dropped, as the
// PIC writer drops it.
inline std::vector<std::uint8_t> whole_groups(const std::string& text) {
  const std::string bits = only_bits(text);
  std::vector<std::uint8_t> out;
  for (std::size_t g = 0; g + 32 <= bits.size(); g += 32)
    for (std::size_t b = g; b < g + 32; b += 8)
      out.push_back(static_cast<std::uint8_t>(std::stoi(bits.substr(b, 8), nullptr, 2)));
  return out;
}

inline std::vector<std::uint8_t> pic_header(std::uint16_t w, std::uint16_t h) {
  return {'P',
          'I',
          'C',
          '/',
          'M',
          'M',
          '/',
          'X',
          'S',
          'S',
          ':',
          0x1A,
          0,
          0,
          0,
          0,
          15,
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h)};
}
