// The 15-bit PIC format.
//
// Header, 21 bytes: "PIC/MM/XSS:", 0x1A, three zero bytes, depth 15, width and height,
// each a big-endian 16-bit field. Then a bit stream in whole 32-bit groups.
//
// The picture is stored as the change points along the rows, joined end to start:
// the pixels whose colour differs from the pixel before (the pixel before the first is
// colour 0). For each change point, in raster order:
//   length  the distance from the previous written change point (put_length)
//   colour  1 + 7-bit slot of the colour table on a hit, 0 + 15-bit colour on a miss
//   chain   0, or 1 followed by one direction code per row and 000: the same colour
//           changes again in the next row at the chain's column plus
//           0 (10), -1 (01), +1 (11), -2 (0010) or +2 (0011), looked for in that order.
// Change points taken into a chain are not written again. The trailer is the length to
// one past the last pixel, 8 zero bits and 31 zero bits; of those, whatever does not
// complete a group is dropped.
//
// Pixels are held as PIC words while writing: green in bits 15-11, red 10-6, blue 5-1,
// and bit 0 set on a change point that is not yet written or chained.
#include <array>

#include "bit_writer.h"
#include "color_table.h"
#include "dralk/writers.h"

namespace dralk {

namespace {

constexpr std::uint16_t mark = 1;

std::uint16_t to_pic_word(source_pixel v) {
  const unsigned blue = (v >> 10) & 31;
  const unsigned green = (v >> 5) & 31;
  const unsigned red = v & 31;
  return static_cast<std::uint16_t>(green << 11 | red << 6 | blue << 1);
}

// Converts the pixels and marks the change points, in one pass.
void convert_and_mark(std::uint16_t* px, std::size_t total) {
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint16_t c = to_pic_word(px[i]);
    px[i] = static_cast<std::uint16_t>(c | (c != previous ? mark : 0));
    previous = c;
  }
}

void put_header(sink_buffer& out, const pixel_image& image) {
  std::array<std::uint8_t, 21> h{'P', 'I', 'C', '/', 'M', 'M', '/', 'X', 'S', 'S', ':', 0x1A};
  h[16] = 15;
  h[17] = static_cast<std::uint8_t>(image.width() >> 8);
  h[18] = static_cast<std::uint8_t>(image.width());
  h[19] = static_cast<std::uint8_t>(image.height() >> 8);
  h[20] = static_cast<std::uint8_t>(image.height());
  out.put(h);
}

// Follows the change point at (x, y) down the rows, unmarking every point it takes in.
void put_chain(bit_writer& bits, std::uint16_t* px, std::size_t width, std::size_t height,
               std::size_t x, std::size_t y) {
  struct step {
    std::ptrdiff_t dx;
    unsigned length;
    std::uint32_t code;
  };
  static constexpr std::array<step, 5> steps{
      {{0, 2, 0b10}, {-1, 2, 0b01}, {1, 2, 0b11}, {-2, 4, 0b0010}, {2, 4, 0b0011}}};

  const std::uint16_t want = px[y * width + x];
  bool chained = false;
  auto cx = static_cast<std::ptrdiff_t>(x);
  const auto w = static_cast<std::ptrdiff_t>(width);
  for (std::size_t r = y + 1; r < height; ++r) {
    std::uint16_t* row = px + r * width;
    const step* found = nullptr;
    for (const step& s : steps) {
      const std::ptrdiff_t at = cx + s.dx;
      if (at >= 0 && at < w && row[at] == want) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) break;
    cx += found->dx;
    row[cx] &= static_cast<std::uint16_t>(~mark);
    if (!chained) bits.put_bits(1, 1);
    bits.put_bits(found->length, found->code);
    chained = true;
  }
  if (chained)
    bits.put_bits(3, 0);
  else
    bits.put_bits(1, 0);
}

}  // namespace

void write_pic(pixel_image& image, byte_sink& sink) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  std::uint16_t* px = image.data();
  convert_and_mark(px, image.size());

  sink_buffer out(sink);
  put_header(out, image);
  bit_writer bits(out);
  color_table table;

  std::uint32_t run = 0;
  for (std::size_t y = 0; y < height; ++y) {
    std::uint16_t* row = px + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      ++run;
      if ((row[x] & mark) == 0) continue;
      bits.put_length(run);
      const auto c = static_cast<std::uint16_t>(row[x] & ~mark);
      if (const int slot = table.find(c); slot != color_table::none) {
        table.use(slot);
        bits.put_bits(8, 128 + static_cast<std::uint32_t>(slot));
      } else {
        table.insert(c);
        bits.put_bits(16, row[x] >> 1);
      }
      put_chain(bits, px, width, height, x, y);
      row[x] = c;
      run = 0;
    }
  }
  bits.put_length(run + 1);
  bits.put_bits(8, 0);
  bits.put_bits(31, 0);
  out.flush();
}

}  // namespace dralk
