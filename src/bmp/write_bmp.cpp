// The 24-bit Windows bitmap.
//
// A 14-byte file header and a 40-byte info header, all fields little-endian:
//   0 "BM"  2 file size  6 0  10 pixel offset 54
//   14 info size 40  18 width  22 height (positive: bottom-up)  26 planes 1
//   28 bits per pixel 24  30..53 zero (no compression, sizes, resolutions, colours)
// then height rows, bottom row first, each width blue-green-red triples padded with
// zero bytes to a multiple of 4. A 5-bit component becomes the top 5 bits of its byte
// with the low 3 bits zero, so 31 becomes 248.
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "dralk/writers.h"

namespace dralk {

namespace {

void put_le16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t v) {
  put_le16(at, v);
  put_le16(at + 2, v >> 16);
}

// Blue, green and red bytes of each pixel; writes 3 * width + 1 bytes, returns the
// end of the 3 * width that count.
std::uint8_t* put_row(std::uint8_t* p, const source_pixel* src, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t v = src[x];
    const std::uint32_t bgr = (v & 0x7C00) >> 7 | (v & 0x03E0) << 6 | (v & 0x001F) << 19;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &bgr, 4);
    } else {
      p[0] = static_cast<std::uint8_t>(bgr);
      p[1] = static_cast<std::uint8_t>(bgr >> 8);
      p[2] = static_cast<std::uint8_t>(bgr >> 16);
    }
    p += 3;
  }
  return p;
}

}  // namespace

void write_bmp(const pixel_image& image, byte_sink& sink, row_gate* gate) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t row_length = (width * 3 + 3) & ~std::size_t{3};
  // Fewer than 2^30 pixels keep this below 2^32.
  const auto file_size = static_cast<std::uint32_t>(54 + height * row_length);

  std::array<std::uint8_t, 54> header{};
  header[0] = 'B';
  header[1] = 'M';
  put_le32(&header[2], file_size);
  put_le32(&header[10], 54);
  put_le32(&header[14], 40);
  put_le32(&header[18], static_cast<std::uint32_t>(width));
  put_le32(&header[22], static_cast<std::uint32_t>(height));
  put_le16(&header[26], 1);
  put_le16(&header[28], 24);

  // Bands of rows, top of the picture first, each put at its place in the file: the
  // picture's first rows go to the end of the file. With a gate each band goes out as
  // soon as it is decoded; without one the whole picture is there from the start.
  sink.write_at(0, header);
  if (row_length == 0) return;
  const std::size_t band =
      std::min(height, std::max<std::size_t>(1, (sink_buffer::max_capacity - 1) / row_length));
  // One spare byte: each pixel is stored as 4 bytes, the 4th overwritten by the next.
  std::vector<std::uint8_t> block(band * row_length + 1);
  for (std::size_t y0 = 0; y0 < height;) {
    const std::size_t ready =
        gate != nullptr ? gate->wait_for(std::min(y0 + band, height)) : height;
    for (std::size_t y1; y0 < ready; y0 = y1) {
      y1 = std::min(y0 + band, ready);
      std::uint8_t* row = block.data();
      for (std::size_t y = y1; y-- > y0; row += row_length) {
        std::uint8_t* p = put_row(row, image.data() + y * width, width);
        while (p != row + row_length) *p++ = 0;
      }
      sink.write_at(54 + (height - y1) * row_length, {block.data(), (y1 - y0) * row_length});
    }
  }
}

}  // namespace dralk
