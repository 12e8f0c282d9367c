// The PIC writer: the strategy for the picture and the thread count, and the one-thread
// loop that every other strategy's file equals.
//
// The strategies, each in a unit of its own beside the shared core (format.h, the
// format; raster_scan.h, the raster-order scan; band_rows.h, the rows stepped one at a
// time):
//   one thread      write_one_thread, below: for one thread, a small picture, or a flat
//                   one, whose conversion, the most of its work, other threads share;
//   two stages      two_stages.cpp: with two threads, a scan and a coder, the scan split
//                   in two halves on a third where chains are common (split_search.h);
//   bands           band_writer.cpp: with three or more, bands of rows side by side.
// A strategy that cannot have its threads gives up to the one-thread loop, which then
// writes what is not written yet, the same bytes; so does a split search whose guess
// failed where it had no room to search its bottom half again.
#include <algorithm>
#include <cstddef>

#include "dralk/writers.h"
#include "strategies.h"

namespace dralk {

namespace pic {

void write_one_thread(pixel_image& image, byte_sink& sink, converted_rows& marked) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t total = image.size();
  std::uint16_t* px = image.data();

  // About 4 bytes a pixel covers any stream; the block is flushed when full anyway.
  sink_buffer out(sink, 21 + 4 * total + 16);
  put_header(out, image);
  bit_writer bits(out);
  color_table table;

  const auto w = static_cast<std::ptrdiff_t>(width);
  std::size_t last = ~std::size_t{0};  // the previous written change point; "pixel -1" at first
  for (std::size_t y = 0; y < height; ++y) {
    marked.need(std::min(y + 2, height));  // this row and the one a chain goes to first
    const std::size_t row_start = y * width;
    const std::size_t row_end = row_start + width;
    for (std::size_t i = next_mark(px, row_start, row_end); i < row_end;
         i = next_mark(px, i + 1, row_end)) {
      const std::uint16_t word = px[i];
      const bit_writer::code color_code = code_of(table, word);
      auto cx = static_cast<std::ptrdiff_t>(i - row_start);
      const chain_step* step = y + 1 < height ? next_step(px + row_end, w, cx, word) : nullptr;
      bits.put_point(i - last, color_code, step != nullptr ? 1 : 0);
      if (step != nullptr) {
        chain_codes chain(bits);
        follow_chain(px, width, height, marked, y + 1, cx, word, step, chain);
        chain.end();
      }
      px[i] = static_cast<std::uint16_t>(word & ~mark);
      last = i;
    }
  }
  put_trailer(bits, total - last);
}

void write_rest_on_one_thread(pixel_image& image, byte_sink& sink, std::uint64_t written) {
  mark_again(image.data(), image.size());
  converted_rows all = converted_rows::converted(image.data(), image.width(), image.height());
  skipping_sink rest(sink, written);
  write_one_thread(image, rest, all);
}

}  // namespace pic

namespace {

using namespace pic;

// Up to 32 rows spread over the picture (or over the first rows the gate lets through):
// their pixels, their change points and, if asked, how many of those have a change point
// of their colour in one of the five places below, where a chain could go. A colour
// change in the source is one in the PIC layout.
struct sampled_rows {
  std::size_t pixels = 0, changes = 0, chained = 0;
};

sampled_rows sample_rows(const pixel_image& image, row_gate* gate, bool count_chained) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t rows =
      gate != nullptr ? gate->wait_for(std::min<std::size_t>(height, 33)) : height;
  const std::size_t sampled = std::min<std::size_t>(rows, 32);
  const auto changes_at = [](const source_pixel* row, std::size_t x) {
    return ((row[x] ^ row[x - 1]) & 0x7FFF) != 0;
  };
  sampled_rows s{sampled * width};
  for (std::size_t k = 0; k < sampled; ++k) {
    const std::size_t y = rows * k / sampled;
    const source_pixel* row = image.data() + y * width;
    const source_pixel* below = count_chained && y + 1 < rows ? row + width : nullptr;
    for (std::size_t x = 1; x < width; ++x) {
      if (!changes_at(row, x)) continue;
      ++s.changes;
      if (below == nullptr) continue;
      // Column 0 is left out: whether it changes needs the row before.
      const auto is_place = [&](std::ptrdiff_t at) {
        return at > 0 && ((below[at] ^ row[x]) & 0x7FFF) == 0 &&
               changes_at(below, static_cast<std::size_t>(at));
      };
      if (places_where(static_cast<std::ptrdiff_t>(x), static_cast<std::ptrdiff_t>(width),
                       is_place) != 0)
        ++s.chained;
    }
  }
  return s;
}

// Whether a picture is flat: fewer than one change point in `ratio` sampled pixels
// (ratio 0: none is). There is little to search and pack then, and the one-thread loop,
// which skips the stretches without changes eight pixels at a time and needs no byte a
// pixel for marks, does it as fast as more threads.
bool flat(const sampled_rows& s, std::size_t ratio) {
  return ratio != 0 && s.changes * ratio < s.pixels;
}

// Whether chains are common enough for the search to be the slower of the two stages:
// one sampled change point in `ratio` or more could go on in a chain (ratio 0: always).
// Where fewer do, as in noise, the coder is the slower stage, and splitting the search
// would only add the guess and the memory in which the lower half's points wait.
bool chains_common(const sampled_rows& s, std::size_t ratio) {
  return ratio == 0 || s.chained * ratio >= s.changes;
}

}  // namespace

void write_pic(pixel_image& image, byte_sink& sink, row_gate* gate, unsigned threads,
               pic_band_sizes sizes) {
  if (threads > 1 && image.size() != 0) {
    const bool two_stages = threads < sizes.fewest_threads;
    const sampled_rows sample = sample_rows(image, gate, two_stages);
    if (!flat(sample, sizes.flat_ratio)) {
      if (!two_stages) return write_in_bands(image, sink, gate, threads, sizes);
      return write_in_two_stages(image, sink, gate, sizes,
                                 chains_common(sample, sizes.split_chained));
    }
  }
  converted_rows marked(image.data(), image.width(), image.height(), gate, threads,
                        sizes.flat_share);
  write_one_thread(image, sink, marked);
}

}  // namespace dralk
