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
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
// ring of blocks: band k goes into block k % blocks once the gate has let its rows
// through and band k - blocks has been written. Either way each helper takes the next
// band there is.
//
// Helpers convert faster than one thread can hand the bytes to the file, but the file
// takes one write at a time, and threads that wait for it spin on its lock for a while;
// behind a split decoder, which wants the processors too, further threads only compete
// for memory and caches. So three threads at most (bmp_max_threads), and bands of 1 MiB:
// a quarter of the calls and of the write-backs started that bands of a sink block would
// cost (docs/performance.md). On one thread the bands stay a sink block, which a small
// picture maps at less cost.

class band_ring {
 public:
  // Starts up to `helpers` threads; none if none can be had.
  band_ring(const pixel_image& image, const layout& l, byte_sink& sink, unsigned helpers)
      : image_(image),
        l_(l),
        sink_(sink),
        side_by_side_(sink.takes_parallel_writes()),
        // Side by side, a block for each thread; in order, two for each helper and two more.
        slots_(side_by_side_ ? std::size_t{helpers} + 1 : 2 * std::size_t{helpers} + 2),
        done_(l.bands, false) {
    for (std::size_t i = 0; i < slots_; ++i)
      blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(l.band_bytes()));
    helpers_.reserve(helpers);
    try {
      while (helpers_.size() < helpers)
        helpers_.push_back(start_thread([this, me = helpers_.size()] {
          std::unique_lock lock(mutex_);
          convert_bands(lock, me, true);
        }));
    } catch (const std::system_error&) {
      // Fewer helpers, possibly none.
    }
  }
  ~band_ring() {
    // All written, or a write failed: either way the helpers end.
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  band_ring(const band_ring&) = delete;
  band_ring& operator=(const band_ring&) = delete;

  bool started() const { return !helpers_.empty(); }

  void write(row_gate* gate) {
    if (side_by_side_)
      write_side_by_side(gate);
    else
      write_in_order(gate);
  }

 private:
  // Lets through the bands whose rows the gate has, up to and including band k.
  void release_to(row_gate* gate, std::size_t k, std::size_t& ready) {
    if (ready >= l_.end_row(k)) return;
    ready = gate != nullptr ? gate->wait_for(l_.end_row(k)) : l_.height;
    {
      const std::lock_guard lock(mutex_);
      released_ = ready == l_.height ? l_.bands : ready / l_.band_rows;
    }
    work_.notify_all();
  }

  void write_side_by_side(row_gate* gate) {
    std::size_t ready = 0;
    for (std::size_t k = 0; k < l_.bands && ready < l_.height;) {
      release_to(gate, k, ready);
      k = ready / l_.band_rows;
      const std::lock_guard lock(mutex_);
      if (failure_) break;
    }
    // Then this thread converts and writes too, in the block after the helpers'.
    std::unique_lock lock(mutex_);
    convert_bands(lock, helpers_.size(), false);
    converted_.wait(lock, [&] { return written_ == l_.bands || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  void write_in_order(row_gate* gate) {
    std::size_t ready = 0;
    for (std::size_t k = 0; k < l_.bands; ++k) {
      release_to(gate, k, ready);
      {
        std::unique_lock lock(mutex_);
        awaited_ = k;
        converted_.wait(lock, [&] { return done_[k]; });
      }
      const std::size_t rows = l_.end_row(k) - l_.first_row(k);
      sink_.write_at(offset_of(l_, l_.end_row(k)),
                     {blocks_[k % slots_].get(), rows * l_.row_length});
      {
        const std::lock_guard lock(mutex_);
        ++written_;
      }
      work_.notify_one();  // one more block free
    }
  }

  // Converts band after band as they are let through, with `lock` held while it waits;
  // thread `me` converts side by side into block `me`. Returns at the end, or, unless
  // it is to stay, once no band is open to it.
  void convert_bands(std::unique_lock<std::mutex>& lock, std::size_t me, bool stay) {
    for (;;) {
      const auto band_open = [this] {
        return next_ < released_ && (side_by_side_ || next_ < written_ + slots_);
      };
      if (!stay && !band_open()) return;
      work_.wait(lock, [&] { return stopping_ || failure_ || band_open(); });
      if (stopping_ || failure_) return;
      const std::size_t k = next_++;
      lock.unlock();
      if (!side_by_side_) {
        put_rows(image_, l_, l_.first_row(k), l_.end_row(k), blocks_[k % slots_].get());
        lock.lock();
        done_[k] = true;
        if (k == awaited_) converted_.notify_one();
        continue;
      }
      std::exception_ptr failure;
      try {
        sink_.write_at(offset_of(l_, l_.end_row(k)),
                       put_rows(image_, l_, l_.first_row(k), l_.end_row(k), blocks_[me].get()));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      ++written_;
      if (failure && !failure_) {
        failure_ = failure;
        work_.notify_all();
      }
      if (written_ == l_.bands || failure_) converted_.notify_one();
    }
  }

  const pixel_image& image_;
  const layout& l_;
  byte_sink& sink_;
  const bool side_by_side_;
  const std::size_t slots_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::mutex mutex_;
  std::condition_variable work_;       // for the helpers: a band to take, or the end
  std::condition_variable converted_;  // for the caller: the band it waits for, or all
  std::size_t released_ = 0;           // bands whose rows the gate has let through
  std::size_t next_ = 0;               // the next band a helper takes
  std::size_t written_ = 0;            // bands handed to the sink
  std::size_t awaited_ = 0;            // the band the caller waits for, in order
  std::vector<bool> done_;             // band k converted, in order
  std::exception_ptr failure_;         // the first write that failed, side by side
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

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
  sink.write_at(0, header);
  if (l.bands == 0) return;
  if (!sink.takes_writes_out_of_order()) return write_in_file_order(image, l, sink, gate);
  const layout wide(image, sizes.threaded_bytes);
  if (threads > 1 && wide.bands > 1) {
    const std::size_t helpers =
        std::min<std::size_t>({threads, bmp_max_threads, wide.bands + 1}) - 1;
    band_ring ring(image, wide, sink, static_cast<unsigned>(helpers));
    if (ring.started()) return ring.write(gate);
  }
  write_in_turn(image, l, sink, gate);
}

}  // namespace dralk
