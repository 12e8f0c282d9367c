// The two output formats.
#pragma once

#include <cstddef>

#include "dralk/byte_sink.h"
#include "dralk/pixel_image.h"
#include "dralk/progress.h"

namespace dralk {

// How large the BMP writer's bands are: up to a sink block of rows on one thread, more
// on several. The default suits large pictures; tests lower it to put band boundaries
// where they hurt.
struct bmp_band_sizes {
  std::size_t threaded_bytes = std::size_t{1} << 20;  // why: write_bmp.cpp
};

// Uncompressed 24-bit bitmap, bottom-up rows padded to 4 bytes, written out of order
// (write_at) in bands; with a gate, band by band behind the decoder. With threads > 1,
// up to that many threads (bmp_max_threads at most) share the work: helpers convert bands and,
// into a sink that takes parallel writes, write them too; into any other, the calling
// thread writes them in order. The bytes are the same for every count and band size.
void write_bmp(const pixel_image& image, byte_sink& out, row_gate* gate = nullptr,
               unsigned threads = 1, bmp_band_sizes sizes = {});
inline constexpr unsigned bmp_max_threads = 3;  // why three: write_bmp.cpp

// When and how the PIC writer with threads > 1 splits the rows into bands. The defaults
// suit large pictures; tests lower them to take bands with two threads too, on flat
// pictures too, to split low pictures, and to make the first guesses wrong.
struct pic_band_sizes {
  unsigned fewest_threads = 3;  // with two, two stages do better
  std::size_t bands_per_worker = 4;
  std::size_t guess_rows = 32;  // rows above a band searched for the state it starts from
  // Fewer changes than one in flat_ratio pixels (0: never) take one thread, which shares
  // its conversion in parts of flat_share.
  std::size_t flat_ratio = 64;
  std::size_t flat_share = std::size_t{1} << 20;
  // With two threads, a picture this high or more, where one change point in
  // split_chained or more could go on in a chain (0: whatever), has its scan split in two
  // halves, the top one split_share / 256 of the rows; the bottom half guesses what
  // crosses over from the split_guess_rows rows above it.
  std::size_t split_rows = 1024;
  std::size_t split_chained = 4;
  std::size_t split_share = 128;
  std::size_t split_guess_rows = 128;
  // Where that guess fails, the bottom half is searched again and the top half's points
  // from its first chain across the split coded again, if the coder could keep up to
  // this many bytes of them (0: as many as the picture takes); otherwise the one-thread
  // loop writes the rest.
  std::size_t split_kept_bytes = 0;
};

// 15-bit PIC. Converts the pixels in place, so the image is spent afterwards. With a
// gate, it works behind the decoder, on rows the gate has let through; with threads > 1
// the gate is asked from several threads at once. A flat picture takes one thread
// whatever it is given, with the others converting pixels (see pic_band_sizes). With two
// threads a second thread keeps the colour table and the bit stream, and a high picture's
// search is split in two halves, the lower one on a third thread; with more,
// threads - 1 of them find the chains and the colour codes in bands of rows side by
// side, the free ones pack the bands' codes, and the calling thread joins them. The file
// is the same for every count.
void write_pic(pixel_image& image, byte_sink& out, row_gate* gate = nullptr, unsigned threads = 1,
               pic_band_sizes sizes = {});

}  // namespace dralk
