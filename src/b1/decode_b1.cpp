// The "b1" format.
//
// Header, 8 bytes, big-endian fields:
//   0  "b1"      magic
//   2  width     unsigned 16-bit
//   4  height    unsigned 16-bit
//   6  (unused)
// Then two-byte tokens until the end of the file:
//   1hhhhhhh llllllll   literal pixel (first byte AND 0x7F) * 256 + second byte
//   0nnnnnnn xxxxyyyy   copy n pixels, one at a time in increasing order, from
//                       dx + dy * width pixels away in the row-major buffer;
//                       dx = x as signed 4-bit (-8..7), dy = 0 for y = 0, else y - 16
//                       (15 rows up .. 1 row up). No wrap-around: a negative dx at a
//                       row start reaches into the end of the row above.
//
// Damaged streams still decode, deterministically: the picture starts black, a copy
// source outside the pixels already written reads 0, anything that would land at or
// past width * height is dropped, and a lone final byte is ignored.
#include <algorithm>
#include <array>
#include <cstring>

#include "dralk/b1.h"

namespace dralk {

std::optional<b1_header> parse_b1_header(std::span<const std::uint8_t> file) {
  if (file.size() < b1_header_size || file[0] != 'b' || file[1] != '1') return std::nullopt;
  b1_header h;
  h.width = std::uint32_t{file[2]} << 8 | file[3];
  h.height = std::uint32_t{file[4]} << 8 | file[5];
  if (std::uint64_t{h.width} * h.height >= b1_pixel_limit) return std::nullopt;
  return h;
}

namespace {

// Displacement of a copy token by its second byte, for one width.
std::array<std::ptrdiff_t, 256> displacements(std::ptrdiff_t width) {
  std::array<std::ptrdiff_t, 256> d{};
  for (int u = 0; u < 256; ++u) {
    const std::ptrdiff_t dx = ((u >> 4) ^ 8) - 8;
    const std::ptrdiff_t dy = (u & 15) == 0 ? 0 : (u & 15) - 16;
    d[u] = dx + dy * width;
  }
  return d;
}

// Copies n pixels to dst from `back` pixels behind it, all of them already written,
// one at a time in increasing order, so that overlap repeats the pattern.
void copy_written(source_pixel* dst, std::size_t back, std::size_t n) {
  const source_pixel* src = dst - back;
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Stores 8 pixels: the 4-pixel pattern `lanes` twice.
void store_pattern(source_pixel* dst, std::uint64_t lanes) {
  std::memcpy(dst, &lanes, sizeof lanes);
  std::memcpy(dst + 4, &lanes, sizeof lanes);
}

// The most common tokens: copies of up to 8 pixels from at least 8 back (a block copy
// is then exact), or repeating the last pixel or the last two. Each stores a whole
// block of 8 pixels, whatever n is: the pixels past the token's own are not written
// yet, or lie in the slack; later tokens overwrite them and the end clears what is
// left. Returns false for any other copy.
bool copy_short(source_pixel* dst, std::size_t back) {
  if (back >= 8) {
    std::uint64_t block[2];
    std::memcpy(block, dst - back, sizeof block);
    std::memcpy(dst, block, sizeof block);
  } else if (back == 1) {
    store_pattern(dst, std::uint64_t{dst[-1]} * 0x0001000100010001);
  } else if (back == 2) {
    store_pattern(dst,
                  (std::uint64_t{dst[-2]} | std::uint64_t{dst[-1]} << 16) * 0x0000000100000001);
  } else {
    return false;
  }
  return true;
}

}  // namespace

pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens) {
  pixel_image image(header.width, header.height);
  source_pixel* const px = image.data();
  const std::size_t total = image.size();
  const auto displacement = displacements(static_cast<std::ptrdiff_t>(header.width));

  const std::uint8_t* p = tokens.data();
  const std::uint8_t* const end = p + (tokens.size() & ~std::size_t{1});
  std::size_t cur = 0;
  while (p != end && cur < total) {
    const std::uint8_t t = p[0];
    const std::uint8_t u = p[1];
    p += 2;
    if (t & 0x80) {
      px[cur++] = static_cast<source_pixel>((t & 0x7F) << 8 | u);
      continue;
    }
    const std::size_t n = t;
    const std::ptrdiff_t d = displacement[u];
    const auto back = static_cast<std::size_t>(-d);  // huge when d >= 0
    if (n <= 8 && n <= total - cur && back <= cur && copy_short(px + cur, back)) {
      cur += n;
      continue;
    }
    const std::size_t m = std::min(n, total - cur);
    if (d < 0 && back <= cur) {
      copy_written(px + cur, back, m);
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(cur + i);
        const std::ptrdiff_t src = at + d;
        px[cur + i] = (src >= 0 && src < at) ? px[src] : 0;
      }
    }
    cur += m;
  }
  // Whatever the block stores left beyond the last pixel written goes back to black.
  std::memset(px + cur, 0, (total - cur + pixel_image::slack) * sizeof(source_pixel));
  return image;
}

}  // namespace dralk
