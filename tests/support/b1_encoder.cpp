/*
 * Turns a picture into a "b1" file: an 8-byte header with both sizes high byte first, then
 * two-byte tokens. At each position encode_b1 measures every displacement in its list with
 * match_length and writes a copy if one matches, or else a single literal pixel. The header has 16
 * bits for each size, so larger pictures do not fit.
 */
#include <algorithm>

#include "picture.h"

namespace testing_support {

namespace {

struct candidate {
  std::uint8_t nibbles;
  std::size_t length;
};

std::ptrdiff_t displacement(std::uint8_t u, std::ptrdiff_t width) {
  // Flipping bit 3 and subtracting 8 sign-extends the nibble: 15 gives 7 - 8 = -1, and 1 gives 9 -
  // 8 = 1.
  const std::ptrdiff_t dx = ((u >> 4) ^ 8) - 8;
  const std::ptrdiff_t dy = (u & 15) == 0 ? 0 : (u & 15) - 16;
  return dx + dy * width;
}

// How many pixels from `at` on a copy from d away reproduces, copying one at a time.
std::size_t match_length(const std::vector<std::uint16_t>& px, std::size_t at, std::ptrdiff_t d) {
  // Only pixels already written can be a source, so the first pixel is always a literal.
  if (d >= 0 || static_cast<std::size_t>(-d) > at) return 0;
  std::size_t n = 0;
  // 127 is the longest copy, because a count with its top bit set would read as a literal.
  while (n < 127 && at + n < px.size() &&
         px[at + n] == px[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at + n) + d)])
    ++n;
  return n;
}

}  // namespace

std::vector<std::uint8_t> encode_b1(const picture& p, std::mt19937* rng, bool quick) {
  std::vector<std::uint8_t> out{'b',
                                '1',
                                static_cast<std::uint8_t>(p.width >> 8),
                                static_cast<std::uint8_t>(p.width),
                                static_cast<std::uint8_t>(p.height >> 8),
                                static_cast<std::uint8_t>(p.height),
                                0,
                                0};
  const auto width = static_cast<std::ptrdiff_t>(p.width);
  std::vector<candidate> found;
  std::vector<std::uint8_t> nibbles;
  if (quick) {
    nibbles = {0xF0, 0x0F, 0xFF, 0x1F, 0x0E, 0xE0};  // left, up, up-left, up-right, 2 up, 2 left
  } else {
    for (int u = 0; u < 256; ++u) nibbles.push_back(static_cast<std::uint8_t>(u));
  }
  for (std::size_t at = 0; at < p.pixels.size();) {
    found.clear();
    for (const std::uint8_t u : nibbles) {
      const std::size_t n = match_length(p.pixels, at, displacement(u, width));
      if (n > 0) found.push_back({u, n});
    }
    if (found.empty()) {
      out.push_back(static_cast<std::uint8_t>(0x80 | (p.pixels[at] >> 8)));
      out.push_back(static_cast<std::uint8_t>(p.pixels[at]));
      ++at;
      continue;
    }
    candidate pick;
    if (rng != nullptr) {
      pick = found[(*rng)() % found.size()];
      // The length stays at 1 or more; a 0 would leave `at` where it is and the loop would never
      // end.
      pick.length = 1 + (*rng)() % pick.length;
    } else {
      pick = *std::max_element(
          found.begin(), found.end(),
          [](const candidate& a, const candidate& b) { return a.length < b.length; });
    }
    out.push_back(static_cast<std::uint8_t>(pick.length));
    out.push_back(pick.nibbles);
    at += pick.length;
  }
  return out;
}

}  // namespace testing_support
