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

}  // namespace

b1_decoder::b1_decoder(const b1_header& header)
    : image_(header.width, header.height),
      displacement_(displacements(static_cast<std::ptrdiff_t>(header.width))) {}

void b1_decoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  if (has_odd_byte_) {  // the token that the last piece cut in two
    const std::array<std::uint8_t, 2> token{odd_byte_, *p++};
    decode(token.data(), token.data() + 2);
    has_odd_byte_ = false;
  }
  const std::uint8_t* const whole = p + ((end - p) & ~std::ptrdiff_t{1});
  decode(p, whole);
  if (whole != end) {
    has_odd_byte_ = true;
    odd_byte_ = *whole;
  }
}

void b1_decoder::complete() {
  // Whatever the block stores left beyond the last pixel written goes back to black.
  std::memset(image_.data() + cursor_, 0,
              (image_.size() - cursor_ + pixel_image::slack) * sizeof(source_pixel));
}

std::size_t b1_decoder::settled_rows() const {
  if (image_.width() == 0) return image_.height();
  const std::size_t reach = 15 * std::size_t{image_.width()} + 8;  // the farthest copy source
  return cursor_ > reach ? (cursor_ - reach) / image_.width() : 0;
}

pixel_image b1_decoder::finish() {
  complete();
  return std::move(image_);
}

pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens) {
  b1_decoder decoder(header);
  decoder.feed(tokens);
  return decoder.finish();
}

// Decodes whole tokens from p to end.
void b1_decoder::decode(const std::uint8_t* p, const std::uint8_t* const end) {
  source_pixel* const px = image_.data();
  const std::size_t total = image_.size();
  const auto& displacement = displacement_;

  // The common tokens take one path with no branch on the kind of token, which the
  // processor could not predict: a literal, or a copy of up to 8 pixels that repeats
  // the last pixel or the last two (1 or 2 back), or comes from at least 8 back, where
  // a straight block copy is exact. Each stores a whole block of 8 pixels: the
  // literal or the repeated pattern in every lane, or the 8 pixels from `back`
  // behind. Pixels past the token's own are not written yet, or lie in the slack;
  // later tokens overwrite them and the end clears what is left. Everything else
  // (long copies, copies from 3 to 7 back, sources outside the pixels written) goes
  // the long way. The block that is not used is read from the head room, which is
  // never stored to, rather than from the pixels just written.
  static_assert(pixel_image::head >= 8, "an unused block is read from the head room");
  const source_pixel* const quiet = image_.buffer();
  std::size_t cur = cursor_;
  while (p != end && cur < total) {
    const std::size_t t = p[0];
    const std::size_t u = p[1];
    p += 2;
    const bool literal = (t & 0x80) != 0;
    const std::size_t n = literal ? 1 : t;
    const std::ptrdiff_t d = displacement[u];
    const auto back = static_cast<std::size_t>(-d);
    const bool repeat = literal | (back - 1 < 2);
    const bool fast =
        (n <= 8) & (n <= total - cur) & (literal | ((back <= cur) & (repeat | (back >= 8))));
    if (fast) {
      source_pixel* const dst = px + cur;
      // dst[-1] and dst[-2] lie in the head room at the start.
      const auto lit = static_cast<source_pixel>((t & 0x7F) << 8 | u);
      // Both loads happen whatever the token is, so that choosing is no branch.
      const source_pixel last = dst[-1];
      const source_pixel before = dst[back == 2 ? -2 : -1];
      const std::uint32_t is_lit = 0u - std::uint32_t{literal};
      const std::uint32_t second = (lit & is_lit) | (last & ~is_lit);
      const std::uint32_t first = (lit & is_lit) | (before & ~is_lit);
      const std::uint64_t lanes = std::uint64_t{first | second << 16} * 0x0000000100000001;
      std::uint64_t far[2];
      std::memcpy(far, repeat ? quiet : dst - back, sizeof far);
      const std::uint64_t take = std::uint64_t{0} - std::uint64_t{repeat};
      const std::uint64_t out[2] = {(far[0] & ~take) | (lanes & take),
                                    (far[1] & ~take) | (lanes & take)};
      std::memcpy(dst, out, sizeof out);
      cur += n;
      continue;
    }
    const std::size_t m = std::min(n, total - cur);
    if (d < 0 && back <= cur) {
      copy_written(px + cur, back, m);
    } else {
      // Some sources fall before pixel 0 or at or past the cursor: those read 0.
      for (std::size_t i = 0; i < m; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(cur + i);
        const std::ptrdiff_t src = at + d;
        px[cur + i] = (src >= 0 && src < at) ? px[src] : 0;
      }
    }
    cur += m;
  }
  cursor_ = cur;
}

}  // namespace dralk
