// The 24-bit Windows bitmap.
//
// A 14-byte file header and a 40-byte info header, all fields little-endian:
//   0 "BM"  2 file size  6 0  10 pixel offset 54
//   14 info size 40  18 width  22 height (positive: bottom-up)  26 planes 1
//   28 bits per pixel 24  30..53 zero (no compression, sizes, resolutions, colours)
// then height rows, bottom row first, each width blue-green-red triples padded with
// zero bytes to a multiple of 4. A 5-bit component becomes the top 5 bits of its byte
// with the low 3 bits zero, so 31 becomes 248.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/threads.h"
#include "dralk/writers.h"

namespace dralk {

namespace {

constexpr std::size_t header_size = 54;

void put_le16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t v) {
  put_le16(at, v);
  put_le16(at + 2, v >> 16);
}

// Blue, green and red bytes of each pixel, one at a time: the reference, and the tail
// of a row for the faster loop below. Writes 3 * width + 1 bytes, returns the end of
// the 3 * width that count.
std::uint8_t* put_row_plain(std::uint8_t* p, const source_pixel* src, std::size_t width) {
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Eight pixels at a time: each component shifted to the top of a 16-bit lane's low byte,
// blue and green paired into one vector, and two byte shuffles lay the 24 bytes out in
// file order. The one-at-a-time loop spends most of its time on the four-byte stores
// that overlap; this one stores 24 bytes in two. Same bytes as put_row_plain.
__attribute__((target("ssse3"))) std::uint8_t* put_row_ssse3(std::uint8_t* p,
                                                             const source_pixel* src,
                                                             std::size_t width) {
  const __m128i top5 = _mm_set1_epi16(0xF8);
  // Bytes 0-15 of the output from the blue-green pairs (lane k: blue 2k, green 2k + 1)
  // and from the red bytes (lane k: byte 2k); -1 gives a zero byte.
  const __m128i bg_lo = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
  const __m128i r_lo = _mm_setr_epi8(-1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1);
  // Bytes 16-23.
  const __m128i bg_hi =
      _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r_hi =
      _mm_setr_epi8(-1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8, p += 24) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
    const __m128i blue = _mm_and_si128(_mm_srli_epi16(v, 7), top5);
    const __m128i green = _mm_and_si128(_mm_srli_epi16(v, 2), top5);
    const __m128i red = _mm_and_si128(_mm_slli_epi16(v, 3), top5);
    const __m128i bg = _mm_or_si128(blue, _mm_slli_epi16(green, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_or_si128(_mm_shuffle_epi8(bg, bg_lo), _mm_shuffle_epi8(red, r_lo)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16),
                     _mm_or_si128(_mm_shuffle_epi8(bg, bg_hi), _mm_shuffle_epi8(red, r_hi)));
  }
  return put_row_plain(p, src + x, width - x);
}

bool has_ssse3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  return (c & bit_SSSE3) != 0;
}

// The processor is asked once, at the first row a run converts, and not at start-up:
// on a virtual machine each question is a trap to the host, which every run would pay,
// a PIC or a usage message too.
std::uint8_t* put_row(std::uint8_t* p, const source_pixel* src, std::size_t width) {
  static const bool ssse3 = has_ssse3();
  return ssse3 ? put_row_ssse3(p, src, width) : put_row_plain(p, src, width);
}
#else
constexpr auto put_row = put_row_plain;
#endif

// Where the rows go: in bands of up to `capacity` bytes of rows (one row at least),
// each stored bottom row first, so that band k (rows k * band_rows on, top of the
// picture first) lands just before band k - 1 in the file.
struct layout {
  std::size_t width, height, row_length, band_rows, bands;

  layout(const pixel_image& image, std::size_t capacity)
      : width(image.width()),
        height(image.height()),
        row_length((width * 3 + 3) & ~std::size_t{3}),
        band_rows(row_length == 0
                      ? 1
                      : std::min(height, std::max<std::size_t>(1, (capacity - 1) / row_length))),
        bands(row_length == 0 || height == 0 ? 0 : (height + band_rows - 1) / band_rows) {}

  std::size_t band_bytes() const { return band_rows * row_length + 1; }
  std::size_t first_row(std::size_t k) const { return k * band_rows; }
  std::size_t end_row(std::size_t k) const { return std::min(height, (k + 1) * band_rows); }
};

// Rows [y0, y1) into `into`, bottom row first, each padded; returns the bytes' span.
std::span<const std::uint8_t> put_rows(const pixel_image& image, const layout& l, std::size_t y0,
                                       std::size_t y1, std::uint8_t* into) {
  std::uint8_t* row = into;
  for (std::size_t y = y1; y-- > y0; row += l.row_length) {
    std::uint8_t* p = put_row(row, image.data() + y * l.width, l.width);
    while (p != row + l.row_length) *p++ = 0;
  }
  return {into, (y1 - y0) * l.row_length};
}

std::uint64_t offset_of(const layout& l, std::size_t y1) {
  return header_size + (l.height - y1) * l.row_length;
}

// The rows, a band or what the gate has let through of it at a time, all on this
// thread: the reference for the threaded path.
void write_in_turn(const pixel_image& image, const layout& l, byte_sink& sink, row_gate* gate) {
  std::vector<std::uint8_t> block(l.band_bytes());
  for (std::size_t y0 = 0; y0 < l.height;) {
    const std::size_t ready =
        gate != nullptr ? gate->wait_for(std::min(y0 + l.band_rows, l.height)) : l.height;
    for (std::size_t y1; y0 < ready; y0 = y1) {
      y1 = std::min(y0 + l.band_rows, ready);
      sink.write_at(offset_of(l, y1), put_rows(image, l, y0, y1, block.data()));
    }
  }
}

// For a sink that takes its bytes in order only (a pipe): the file's order is the
// picture's bottom band first, so every row must be final before the first is written.
void write_in_file_order(const pixel_image& image, const layout& l, byte_sink& sink,
                         row_gate* gate) {
  if (gate != nullptr) gate->wait_for(l.height);
  std::vector<std::uint8_t> block(l.band_bytes());
  for (std::size_t k = l.bands; k-- > 0;)
    sink.write_at(offset_of(l, l.end_row(k)),
                  put_rows(image, l, l.first_row(k), l.end_row(k), block.data()));
}

// Converting a band costs about as much as handing it to the file, so helper threads
// convert bands while the calling thread waits at the gate. A sink that takes writes
// from several threads at once (the output file) gets each band from the helper that
// converted it: the file system takes the bytes of one write at a time, but the
// write-back that each write starts, and the conversion of the next band, go on beside
// it. Any other sink gets the bands in order from the calling thread alone, through a
// ring of blocks. Either way each helper takes the next band there is.
//
// Helpers convert faster than one thread can hand the bytes to the file, but the file
// takes one write at a time, and threads that wait for it spin on its lock for a while;
// behind a split decoder, which wants the processors too, further threads only compete
// for memory and caches. So three threads at most (bmp_max_threads), and bands of 1 MiB:
// a quarter of the calls and of the write-backs started that bands of a sink block would
// cost (docs/performance.md). On one thread the bands stay a sink block, which a small
// picture maps at less cost.

// Helpers convert band after band into blocks of a ring, each once the gate has let its
// rows through, and the calling thread writes the blocks in order. False where no helper
// can be had, with nothing written.
bool write_in_order_beside(const pixel_image& image, const layout& l, byte_sink& sink,
                           row_gate* gate, unsigned helpers) {
  // Two blocks for each helper and two more: band k is converted once band k - blocks
  // has been written.
  handoff_ring<std::unique_ptr<std::uint8_t[]>> ring(2 * std::size_t{helpers} + 2);
  thread_group converters(helpers, [&](std::size_t) {
    try {
      while (const auto band = ring.claim(l.bands)) {
        auto& block = *band->item;
        if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(l.band_bytes());
        const std::size_t k = band->seq;
        if (gate != nullptr) gate->wait_for(l.end_row(k));
        put_rows(image, l, l.first_row(k), l.end_row(k), block.get());
        ring.fill(k);
      }
    } catch (...) {
      ring.stop(std::current_exception());
    }
  });
  if (converters.empty()) return false;
  try {
    for (std::size_t k = 0; k < l.bands; ++k) {
      const auto* block = ring.next();
      if (block == nullptr) break;  // a helper failed
      const std::size_t rows = l.end_row(k) - l.first_row(k);
      sink.write_at(offset_of(l, l.end_row(k)), {block->get(), rows * l.row_length});
      ring.emptied();
    }
  } catch (...) {
    ring.stop();  // the helpers end with it
    throw;
  }
  converters.join();
  ring.rethrow_failure();
  return true;
}

// Every thread, helpers and the calling thread, takes the next band there is, waits for
// its rows, converts it into a block of its own and writes it itself. The calling thread
// joins in once the gate has let every row through. False where no helper can be had,
// with nothing written.
bool write_side_by_side(const pixel_image& image, const layout& l, byte_sink& sink, row_gate* gate,
                        unsigned helpers) {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks(std::size_t{helpers} + 1);
  for (auto& block : blocks) block = std::make_unique_for_overwrite<std::uint8_t[]>(l.band_bytes());
  std::atomic<std::size_t> next{0};
  stop_signal failed;
  const auto convert_and_write = [&](std::uint8_t* block) {
    try {
      for (std::size_t k; !failed.stopped() && (k = next.fetch_add(1)) < l.bands;) {
        if (gate != nullptr) gate->wait_for(l.end_row(k));
        sink.write_at(offset_of(l, l.end_row(k)),
                      put_rows(image, l, l.first_row(k), l.end_row(k), block));
      }
    } catch (...) {
      failed.stop(std::current_exception());
    }
  };
  {
    const thread_group writers(helpers, [&](std::size_t i) { convert_and_write(blocks[i].get()); });
    if (writers.empty()) return false;
    try {
      if (gate != nullptr) gate->wait_for(l.height);
    } catch (...) {
      failed.stop(std::current_exception());
    }
    convert_and_write(blocks.back().get());
  }
  failed.rethrow_failure();
  return true;
}

}  // namespace

void write_bmp(const pixel_image& image, byte_sink& sink, row_gate* gate, unsigned threads,
               bmp_band_sizes sizes) {
  const layout l(image, sink_buffer::max_capacity);
  // Fewer than 2^30 pixels keep this below 2^32.
  const auto file_size = static_cast<std::uint32_t>(header_size + l.height * l.row_length);

  std::array<std::uint8_t, header_size> header{};
  header[0] = 'B';
  header[1] = 'M';
  put_le32(&header[2], file_size);
  put_le32(&header[10], header_size);
  put_le32(&header[14], 40);
  put_le32(&header[18], static_cast<std::uint32_t>(l.width));
  put_le32(&header[22], static_cast<std::uint32_t>(l.height));
  put_le16(&header[26], 1);
  put_le16(&header[28], 24);
  sink.expect_size(file_size);
  sink.write_at(0, header);
  if (l.bands == 0) return;
  if (!sink.takes_writes_out_of_order()) return write_in_file_order(image, l, sink, gate);
  const layout wide(image, sizes.threaded_bytes);
  if (threads > 1 && wide.bands > 1) {
    const auto helpers = static_cast<unsigned>(
        std::min<std::size_t>({threads, bmp_max_threads, wide.bands + 1}) - 1);
    if (sink.takes_parallel_writes() ? write_side_by_side(image, wide, sink, gate, helpers)
                                     : write_in_order_beside(image, wide, sink, gate, helpers))
      return;
  }
  write_in_turn(image, l, sink, gate);
}

}  // namespace dralk
