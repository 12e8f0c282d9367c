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

std::ptrdiff_t copy_displacement(std::uint8_t u, std::ptrdiff_t width) {
  const std::ptrdiff_t dx = ((u >> 4) ^ 8) - 8;
  const std::ptrdiff_t dy = (u & 15) == 0 ? 0 : (u & 15) - 16;
  return dx + dy * width;
}

// Copies n pixels to px[cur..] from d pixels away, where every source lies inside the
// pixels already written. Overlap repeats the pattern, as a pixel-by-pixel copy does.
void copy_written(source_pixel* dst, std::ptrdiff_t d, std::size_t n) {
  const auto back = static_cast<std::size_t>(-d);
  if (back >= n) {
    std::memcpy(dst, dst + d, n * sizeof(source_pixel));
  } else if (back == 1) {
    std::fill(dst, dst + n, dst[-1]);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[static_cast<std::ptrdiff_t>(i) + d];
  }
}

}  // namespace

pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens) {
  pixel_image image(header.width, header.height);
  source_pixel* px = image.data();
  const std::size_t total = image.size();
  const auto width = static_cast<std::ptrdiff_t>(header.width);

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
    const std::size_t n = std::min<std::size_t>(t, total - cur);
    const std::ptrdiff_t d = copy_displacement(u, width);
    if (d < 0 && static_cast<std::size_t>(-d) <= cur) {
      copy_written(px + cur, d, n);
    } else {
      // Some sources fall before pixel 0 or at or past the cursor: those read 0.
      for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(cur + i);
        const std::ptrdiff_t src = at + d;
        px[cur + i] = (src >= 0 && src < at) ? px[src] : 0;
      }
    }
    cur += n;
  }
  return image;
}

}  // namespace dralk
