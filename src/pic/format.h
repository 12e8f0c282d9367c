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
//
// This header holds the format itself, which every strategy of the writer shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bit_writer.h"
#include "color_table.h"
#include "dralk/byte_sink.h"
#include "dralk/pixel_image.h"

namespace dralk::pic {

// The mark: a change point not yet written or chained (bit 0 of a pixel's word, and
// cell_mark in the bands' cells, band_rows.h).
inline constexpr std::uint16_t mark = 1;

// A PIC word of colour `color`, marked if the pixel before it has another colour.
inline constexpr std::uint16_t with_mark(std::uint16_t color, std::uint16_t before) {
  return static_cast<std::uint16_t>(color | (color != before ? mark : 0));
}

inline std::uint16_t to_pic_word(source_pixel v) {
  const unsigned blue = (v >> 10) & 31;
  const unsigned green = (v >> 5) & 31;
  const unsigned red = v & 31;
  return static_cast<std::uint16_t>(green << 11 | red << 6 | blue << 1);
}

inline void put_header(sink_buffer& out, const pixel_image& image) {
  std::array<std::uint8_t, 21> h{'P', 'I', 'C', '/', 'M', 'M', '/', 'X', 'S', 'S', ':', 0x1A};
  h[16] = 15;
  h[17] = static_cast<std::uint8_t>(image.width() >> 8);
  h[18] = static_cast<std::uint8_t>(image.width());
  h[19] = static_cast<std::uint8_t>(image.height() >> 8);
  h[20] = static_cast<std::uint8_t>(image.height());
  out.put(h);
}

struct chain_step {
  std::ptrdiff_t dx;
  unsigned bits;
  std::uint32_t code;
};

// The five places a chain can step to in the row below, in the order they are looked
// at, with their direction codes. Everything else about the places is derived from this:
// a chain at column x has them in columns x - reach to x + reach, and a set of them is a
// number with bit dx + reach for the place at column x + dx (place_bit).
inline constexpr std::array<chain_step, 5> chain_steps{
    {{0, 2, 0b10}, {-1, 2, 0b01}, {1, 2, 0b11}, {-2, 4, 0b0010}, {2, 4, 0b0011}}};
inline constexpr std::ptrdiff_t reach = 2;  // the farthest a chain steps left or right
inline constexpr std::ptrdiff_t place_count = 2 * reach + 1;
static_assert(chain_steps.size() == place_count);
constexpr unsigned place_bit(std::ptrdiff_t dx) {
  return static_cast<unsigned>(dx + reach);
}
// The column of the place at `bit` below a chain at column x.
constexpr std::ptrdiff_t place_column(std::ptrdiff_t x, unsigned bit) {
  return x + static_cast<std::ptrdiff_t>(bit) - reach;
}

// The places below a chain at column x that lie inside a row `width` wide and for which
// `holds(column)` is true, as a set of place bits.
template <class Holds>
DRALK_INLINE unsigned places_where(std::ptrdiff_t x, std::ptrdiff_t width, Holds holds) {
  unsigned places = 0;
  for (unsigned bit = 0; bit < place_count; ++bit) {
    const std::ptrdiff_t at = place_column(x, bit);
    if (at >= 0 && at < width && holds(at)) places |= 1u << bit;
  }
  return places;
}

// A chain's direction codes and the 000 that ends it, gathered into as few pieces of up
// to 64 bits as they fit in (most chains take one) and handed to `out`, a bit_writer
// or anything else with its put_wide.
template <class Out>
class chain_codes {
 public:
  explicit chain_codes(Out& out) : out_(out) {}
  DRALK_INLINE void add(const chain_step& step) {
    gathered_ = gathered_ << step.bits | step.code;
    count_ += step.bits;
    if (count_ > 56) {
      out_.put_wide(count_, gathered_);
      gathered_ = 0;
      count_ = 0;
    }
  }
  DRALK_INLINE void end() { out_.put_wide(count_ + 3, gathered_ << 3); }
  // Hands over what is gathered, for a chain whose codes go on elsewhere.
  DRALK_INLINE void pause() {
    if (count_ != 0) out_.put_wide(count_, gathered_);
  }

 private:
  Out& out_;
  std::uint64_t gathered_ = 0;
  unsigned count_ = 0;
};

// The colour code of a written change point of PIC word `word` (its mark ignored): where
// the colour table has the colour, 1 and its slot; else 0 and the 15-bit colour.
inline bit_writer::code color_code(int slot, std::uint16_t word) {
  if (slot != color_table::none) return {8, 128 + static_cast<std::uint64_t>(slot)};
  return {16, std::uint64_t{word} >> 1};
}

// The colour code of a written change point through the table, which it updates.
inline bit_writer::code code_of(color_table& table, std::uint16_t word) {
  return color_code(table.use_color(static_cast<std::uint16_t>(word & ~mark)), word);
}

// The trailer: the length to one past the last pixel, then zero bits that push the real
// ones out; the group they leave unfinished is never written.
inline void put_trailer(bit_writer& bits, std::size_t length) {
  bits.put_length(length);
  bits.put_bits(8, 0);
  bits.put_bits(31, 0);
  bits.flush();
}

}  // namespace dralk::pic
