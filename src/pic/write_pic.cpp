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
#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Converts the pixels and marks the change points, in one pass; `previous` is the colour
// of the pixel before the first and becomes that of the last. Chunk by chunk through a
// small array, so that both steps are straight loops the compiler can vectorise.
void convert_and_mark(std::uint16_t* px, std::size_t count, std::uint16_t& previous) {
  constexpr std::size_t chunk = 512;
  std::array<std::uint16_t, chunk + 1> color;  // color[0]: the pixel before the chunk
  color[0] = previous;
  for (std::size_t base = 0; base < count; base += chunk) {
    const std::size_t n = std::min(chunk, count - base);
    for (std::size_t i = 0; i < n; ++i) color[i + 1] = to_pic_word(px[base + i]);
    for (std::size_t i = 0; i < n; ++i)
      px[base + i] =
          static_cast<std::uint16_t>(color[i + 1] | (color[i + 1] != color[i] ? mark : 0));
    color[0] = color[n];
  }
  previous = color[0];
}

// The rows converted and marked so far. While the picture is still being decoded, rows
// are taken on only once the gate lets them.
class marked_rows {
 public:
  marked_rows(std::uint16_t* px, std::size_t width, std::size_t height, row_gate* gate)
      : px_(px), width_(width), height_(height), gate_(gate) {}

  // Makes sure rows [0, rows) are marked, rows <= height.
  void need(std::size_t rows) {
    if (rows <= done_) return;
    const std::size_t ready = gate_ != nullptr ? gate_->wait_for(rows) : height_;
    convert_and_mark(px_ + done_ * width_, (ready - done_) * width_, previous_);
    done_ = ready;
  }

 private:
  std::uint16_t* px_;
  std::size_t width_, height_;
  row_gate* gate_;
  std::size_t done_ = 0;
  std::uint16_t previous_ = 0;  // the colour before pixel 0 is 0
};

void put_header(sink_buffer& out, const pixel_image& image) {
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

constexpr std::array<chain_step, 5> chain_steps{
    {{0, 2, 0b10}, {-1, 2, 0b01}, {1, 2, 0b11}, {-2, 4, 0b0010}, {2, 4, 0b0011}}};

// Where a chain goes next: the pixel in the row below at the chain's column, then one
// left, one right, two left, two right, holding `want` (the same colour, still
// marked). Returns nullptr when there is none.
const chain_step* next_step(const std::uint16_t* row, std::ptrdiff_t width, std::ptrdiff_t cx,
                            std::uint16_t want) {
  for (const chain_step& s : chain_steps) {
    const std::ptrdiff_t at = cx + s.dx;
    if (at >= 0 && at < width && row[at] == want) return &s;
  }
  return nullptr;
}

// The colour code of a written change point (its word, mark set), through the table:
// a hit is 1 and the slot, a miss 0 and the 15-bit colour.
bit_writer::code code_of(color_table& table, std::uint16_t word) {
  const auto color = static_cast<std::uint16_t>(word & ~mark);
  if (const int slot = table.find(color); slot != color_table::none) {
    table.use(slot);
    return {8, 128 + static_cast<std::uint64_t>(slot)};
  }
  table.insert(color);
  return {16, std::uint64_t{word} >> 1};
}

// Index of the first marked pixel in [i, end), or end.
std::size_t next_mark(const std::uint16_t* px, std::size_t i, std::size_t end) {
  // Four pixels at a time over the unmarked stretches of flat pictures.
  constexpr std::uint64_t marks = 0x0001000100010001;
  for (; i + 4 <= end; i += 4) {
    std::uint64_t four;
    std::memcpy(&four, px + i, sizeof four);
    if ((four & marks) == 0) continue;
    if constexpr (std::endian::native == std::endian::little)
      return i + static_cast<std::size_t>(std::countr_zero(four & marks)) / 16;
    break;
  }
  while (i < end && (px[i] & mark) == 0) ++i;
  return i;
}

// With a second thread the writer runs in two stages. The scan, on the calling thread,
// finds the written change points and takes their chains: it needs only the pixels.
// The coder, on its own thread, keeps the colour table and the bit stream: it needs
// only the points, in order. Between them the scan's findings go in blocks. The coder
// makes the same calls in the same order as the one-thread loop, so the file is the
// same.
struct scanned_point {
  std::uint32_t run;    // runs are at most 2^30 - 1
  std::uint16_t word;   // PIC word, mark set
  std::uint16_t steps;  // direction codes in its chain: at most height - 1 < 65535
};

// Each on its own cache lines: the scan fills one while the coder reads another.
struct alignas(64) scan_block {
  std::vector<scanned_point> points;
  std::vector<std::uint8_t> steps;  // direction codes of the chains, as chain_steps indices
};

// Blocks go round between the two stages: the scan fills free ones, the coder empties
// full ones in order. A stage that fails stops the other.
class block_ring {
 public:
  static constexpr std::size_t blocks = 8;
  static constexpr std::size_t points_per_block = 16384;

  block_ring() {
    for (auto& b : storage_) free_.push_back(&b);  // they grow to size on first use
  }

  // A free block for the scan; nullptr once the coder has stopped.
  scan_block* take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    scan_block* b = free_.front();
    free_.pop_front();
    return b;
  }
  void hand_full(scan_block* b) {
    const std::lock_guard lock(mutex_);
    full_.push_back(b);
    changed_.notify_all();
  }
  // The next full block for the coder; nullptr at the end or once stopped.
  scan_block* take_full() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || ended_ || !full_.empty(); });
    if (stopped_ || full_.empty()) return nullptr;
    scan_block* b = full_.front();
    full_.pop_front();
    return b;
  }
  void hand_free(scan_block* b) {
    b->points.clear();
    b->steps.clear();
    const std::lock_guard lock(mutex_);
    free_.push_back(b);
    changed_.notify_all();
  }
  // The scan has handed over everything; `last` is its last written change point.
  void end(std::size_t last) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    last_ = last;
    changed_.notify_all();
  }
  // The scan's last written change point, or nothing if a stage stopped.
  std::optional<std::size_t> last() {
    const std::lock_guard lock(mutex_);
    if (stopped_ || !ended_) return std::nullopt;
    return last_;
  }
  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::array<scan_block, blocks> storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<scan_block*> free_, full_;
  bool ended_ = false, stopped_ = false;
  std::size_t last_ = 0;
};

// The coder's side: colour codes, length codes and chains into the bit stream.
// Returns the scan's last written change point, or nothing if a stage stopped.
std::optional<std::size_t> code_points(block_ring& ring, bit_writer& bits) {
  color_table table;
  while (scan_block* b = ring.take_full()) {
    const std::uint8_t* step = b->steps.data();
    for (const scanned_point& p : b->points) {
      bits.put_point(p.run, code_of(table, p.word), p.steps != 0 ? 1 : 0);
      if (p.steps != 0) {
        for (unsigned k = 0; k < p.steps; ++k, ++step)
          bits.put_bits(chain_steps[*step].bits, chain_steps[*step].code);
        bits.put_bits(3, 0);
      }
    }
    ring.hand_free(b);
  }
  return ring.last();
}

// The scan's side; stops early if the coder has stopped.
void scan_points(std::uint16_t* px, std::size_t width, std::size_t height, marked_rows& marked,
                 block_ring& ring) {
  const auto w = static_cast<std::ptrdiff_t>(width);
  std::size_t last = ~std::size_t{0};  // as in the one-thread loop
  scan_block* b = ring.take_free();
  if (b == nullptr) return;
  for (std::size_t y = 0; y < height; ++y) {
    marked.need(std::min(y + 2, height));
    const std::size_t row_start = y * width;
    const std::size_t row_end = row_start + width;
    for (std::size_t i = next_mark(px, row_start, row_end); i < row_end;
         i = next_mark(px, i + 1, row_end)) {
      const std::uint16_t word = px[i];
      const auto color = static_cast<std::uint16_t>(word & ~mark);
      auto cx = static_cast<std::ptrdiff_t>(i - row_start);
      std::size_t r = y + 1;
      const chain_step* step = r < height ? next_step(px + r * width, w, cx, word) : nullptr;
      std::uint16_t steps = 0;
      for (; step != nullptr; ++steps) {
        cx += step->dx;
        px[r * width + static_cast<std::size_t>(cx)] = color;  // taken into the chain
        b->steps.push_back(static_cast<std::uint8_t>(step - chain_steps.data()));
        ++r;
        if (r < height) marked.need(r + 1);
        step = r < height ? next_step(px + r * width, w, cx, word) : nullptr;
      }
      b->points.push_back({static_cast<std::uint32_t>(i - last), word, steps});
      px[i] = color;
      last = i;
      if (b->points.size() == block_ring::points_per_block) {
        ring.hand_full(b);
        b = ring.take_free();
        if (b == nullptr) return;
      }
    }
  }
  ring.hand_full(b);
  ring.end(last);
}

// The trailer: the length to one past the last pixel, then zero bits that push the real
// ones out; the group they leave unfinished is never written.
void put_trailer(bit_writer& bits, sink_buffer& out, std::size_t length) {
  bits.put_length(length);
  bits.put_bits(8, 0);
  bits.put_bits(31, 0);
  out.flush();
}

// The two stages; the calling thread scans. The coder owns the output and the bit
// writer, which it changes at every code, away from the scan's state.
void write_in_two_stages(pixel_image& image, byte_sink& sink, row_gate* gate) {
  marked_rows marked(image.data(), image.width(), image.height(), gate);
  block_ring ring;
  std::exception_ptr coder_failure;
  std::thread coder([&] {
    try {
      sink_buffer out(sink, 21 + 4 * image.size() + 16);
      put_header(out, image);
      bit_writer bits(out);
      if (const auto last = code_points(ring, bits)) put_trailer(bits, out, image.size() - *last);
    } catch (...) {
      coder_failure = std::current_exception();
      ring.stop();
    }
  });
  try {
    scan_points(image.data(), image.width(), image.height(), marked, ring);
  } catch (...) {
    ring.stop();
    coder.join();
    throw;
  }
  coder.join();
  if (coder_failure) std::rethrow_exception(coder_failure);
}

}  // namespace

void write_pic(pixel_image& image, byte_sink& sink, row_gate* gate, unsigned threads) {
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  const std::size_t total = image.size();
  std::uint16_t* px = image.data();
  if (threads > 1) return write_in_two_stages(image, sink, gate);
  marked_rows marked(px, width, height, gate);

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
      const auto color = static_cast<std::uint16_t>(word & ~mark);
      const bit_writer::code color_code = code_of(table, word);
      auto cx = static_cast<std::ptrdiff_t>(i - row_start);
      std::size_t r = y + 1;
      const chain_step* step = r < height ? next_step(px + r * width, w, cx, word) : nullptr;
      bits.put_point(i - last, color_code, step != nullptr ? 1 : 0);
      if (step != nullptr) {
        do {
          cx += step->dx;
          px[r * width + static_cast<std::size_t>(cx)] = color;  // taken into the chain
          bits.put_bits(step->bits, step->code);
          ++r;
          if (r < height) marked.need(r + 1);
          step = r < height ? next_step(px + r * width, w, cx, word) : nullptr;
        } while (step != nullptr);
        bits.put_bits(3, 0);
      }
      px[i] = color;
      last = i;
    }
  }
  put_trailer(bits, out, total - last);
}

}  // namespace dralk
