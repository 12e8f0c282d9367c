// The b1 token stream decoded straight from its rules, a pixel at a time, to hold the
// decoder's fast paths against on arbitrary streams.
#include <cstddef>

#include "picture.h"

namespace testing_support {

std::vector<std::uint16_t> decode_b1_model(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> tokens,
                                           b1_repairs* repairs) {
  const std::size_t total = std::size_t{width} * height;
  std::vector<std::uint16_t> px(total, 0);  // what no token reaches stays black
  b1_repairs r;
  std::size_t cur = 0;
  std::size_t at = 0;
  // Whole tokens only: a lone final byte is ignored.
  for (; at + 1 < tokens.size() && cur < total; at += 2) {
    const unsigned first = tokens[at], second = tokens[at + 1];
    if ((first & 0x80) != 0) {
      px[cur++] = static_cast<std::uint16_t>((first & 0x7F) << 8 | second);
      continue;
    }
    // A copy of `first` pixels from dx columns and dy rows away: dx from the high
    // nibble (-8..7), dy from the low one (0, or -15..-1). Sources that are not written
    // yet, or lie before the picture, read 0; the copy ends at the picture's end.
    const long dx = static_cast<long>((second >> 4) ^ 8) - 8;
    const long dy = (second & 15) == 0 ? 0 : static_cast<long>(second & 15) - 16;
    const long offset = dx + dy * static_cast<long>(width);
    bool outside = false;
    unsigned i = 0;
    for (; i < first && cur < total; ++i, ++cur) {
      const long src = static_cast<long>(cur) + offset;
      const bool inside = src >= 0 && src < static_cast<long>(cur);
      outside = outside || !inside;
      px[cur] = inside ? px[static_cast<std::size_t>(src)] : 0;
    }
    r.outside_copies += outside;
    if (i < first) ++r.tokens_past;  // cut at the picture's end
  }
  r.written = cur;
  if (cur == total) r.tokens_past += (tokens.size() - at) / 2;
  r.odd_byte = tokens.size() % 2 != 0;
  if (repairs != nullptr) *repairs = r;
  return px;
}

}  // namespace testing_support
