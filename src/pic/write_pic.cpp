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
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bit_writer.h"
#include "color_table.h"
#include "common/large_pages.h"
#include "common/thread_start.h"
#include "common/threads.h"
#include "dralk/writers.h"

namespace dralk {

namespace {

constexpr std::uint16_t mark = 1;

// A PIC word of colour `color`, marked if the pixel before it has another colour.
constexpr std::uint16_t with_mark(std::uint16_t color, std::uint16_t before) {
  return static_cast<std::uint16_t>(color | (color != before ? mark : 0));
}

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
    for (std::size_t i = 0; i < n; ++i) px[base + i] = with_mark(color[i + 1], color[i]);
    color[0] = color[n];
  }
  previous = color[0];
}

// convert_and_mark on up to `threads` threads, each with `share` pixels at least. Each
// part takes the colour before it from the source pixel, read before any part starts.
void convert_and_mark_shared(std::uint16_t* px, std::size_t count, std::uint16_t& previous,
                             unsigned threads, std::size_t share) {
  const std::size_t parts =
      std::clamp<std::size_t>(count / std::max<std::size_t>(share, 1), 1, std::max(threads, 1u));
  if (parts == 1) return convert_and_mark(px, count, previous);
  std::vector<std::uint16_t> before(parts);
  before[0] = previous;
  for (std::size_t k = 1; k < parts; ++k) before[k] = to_pic_word(px[count * k / parts - 1]);
  const std::uint16_t last = to_pic_word(px[count - 1]);
  const auto part = [&](std::size_t k) {
    convert_and_mark(px + count * k / parts, count * (k + 1) / parts - count * k / parts,
                     before[k]);
  };
  std::size_t started = 1;
  {
    std::vector<std::jthread> helpers;
    try {
      for (; started < parts; ++started)
        helpers.push_back(start_thread<std::jthread>([&part, started] { part(started); }));
    } catch (const std::system_error&) {  // this thread does the parts left
    }
    part(0);
    for (std::size_t k = started; k < parts; ++k) part(k);
  }
  previous = last;
}

// A chain open across a split: its column in the last row above it, and its word.
struct open_chain_at {
  std::uint32_t column;
  std::uint16_t word;
  bool operator==(const open_chain_at&) const = default;
};

// Waits under `mutex` until `ready` holds or `stopped` is set; false once stopped.
template <class Ready>
bool wait_unless_stopped(std::mutex& mutex, std::condition_variable& changed, const bool& stopped,
                         Ready ready) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stopped || ready(); });
  return !stopped;
}

// With two stages the scan is split in two halves as well, on a thread each: rows
// [0, split) on the calling thread, rows [split, height) on a thread of its own.
//
// The top half scans its rows in raster order as the one-thread loop does, but its
// chains stop at its last row. The chains that reach that row, and the change points of
// that row, are open: where they go on is decided below the split. They are listed in
// the order in which they started. By the row-stepping argument of the bands (below),
// the raster-order scan takes, for them, in the rows below the split, the steps that
// stepping them down one row at a time in that order takes, and takes them all before
// it scans the row after the split. So all the bottom half needs of the top half is
// that list. It guesses it, by scanning the split_guess_rows rows above the split on a
// copy of their marks as converted, starting with no chains from above; steps the
// guessed chains down its rows; and then scans its rows in raster order.
//
// The coder takes the top half's points, finishing each open chain with the steps the
// bottom half found for it, and then the bottom half's points. From the first open
// chain on, its bytes are held back until the top half's true list has been compared
// with the guess. Where they are the same, as they were on every picture measured (a
// chain rarely runs a hundred rows, and where it does, it is found from where it
// crosses those rows), the held bytes go out and the bottom half's points follow.
// Where they differ, the held bytes are dropped and the one-thread loop writes the
// file again from the converted picture, with its marks restored, leaving out the
// bytes that are out already, which it writes the same.
//
// The rows above the split that the guess reads are converted by the bottom half's
// thread, which copies them before it hands them to the top half's scan.
class split_meeting {
 public:
  // For each open chain, its steps below the split as chain_steps indices.
  using steps_below = std::vector<std::vector<std::uint8_t>>;

  void hand_over() { set(handed_); }
  // False once stopped.
  bool wait_for_handover() {
    return wait([&] { return handed_; });
  }

  void publish_guess(std::vector<open_chain_at> guess, steps_below steps) {
    const std::lock_guard lock(mutex_);
    guess_ = std::move(guess);
    steps_ = std::move(steps);
    guessed_ = true;
    changed_.notify_all();
  }
  // The steps of the guessed chains, once there; nullptr once stopped.
  const steps_below* wait_for_guess() {
    return wait([&] { return guessed_; }) ? &steps_ : nullptr;
  }

  // Compares the top half's true list with the guess.
  void judge(const std::vector<open_chain_at>& truth) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || guessed_; });
    if (stopped_) return;
    verdict_ = guess_ == truth;
    changed_.notify_all();
  }
  // There is no bottom half: nothing to guess.
  void unsplit() {
    const std::lock_guard lock(mutex_);
    verdict_ = true;
    changed_.notify_all();
  }
  // Whether the guess held; nothing once stopped.
  std::optional<bool> wait_for_verdict() {
    if (!wait([&] { return verdict_.has_value(); })) return std::nullopt;
    const std::lock_guard lock(mutex_);
    return verdict_;
  }

  void stop() { set(stopped_); }

 private:
  void set(bool& flag) {
    const std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  template <class Ready>
  bool wait(Ready ready) {
    return wait_unless_stopped(mutex_, changed_, stopped_, ready);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool handed_ = false, guessed_ = false, stopped_ = false;
  std::optional<bool> verdict_;
  std::vector<open_chain_at> guess_;
  steps_below steps_;
};

struct scan_stopped {};  // a stage given up because another stage stopped

bool is_stopped(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const scan_stopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The rows converted and marked so far: rows [0, height) of px, which are rows from
// `offset` on of the picture. While the picture is still being decoded, rows are taken
// on only once the gate lets them. A flat picture's one-thread loop shares the
// conversion, the most of its work, with `threads` - 1 more.
class marked_rows {
 public:
  marked_rows(std::uint16_t* px, std::size_t width, std::size_t height, row_gate* gate,
              unsigned threads = 1, std::size_t share = 0, std::size_t offset = 0)
      : px_(px),
        width_(width),
        height_(height),
        own_(height),
        offset_(offset),
        gate_(gate),
        threads_(threads),
        share_(share) {}

  // Rows that are marked already, as conversion marked them.
  static marked_rows converted(std::uint16_t* px, std::size_t width, std::size_t height) {
    marked_rows rows(px, width, height, nullptr);
    rows.done_ = height;
    return rows;
  }

  // Rows from `own` on are converted by another thread, which hands them over all at
  // once; the mark of the first, which needs the colour before it, is set here then.
  void take_from(split_meeting& from, std::size_t own) {
    handover_ = &from;
    own_ = own;
  }
  // The colour of the pixel before row 0.
  void start_after(std::uint16_t previous) { previous_ = previous; }

  // Makes sure rows [0, rows) are marked, rows <= height.
  void need(std::size_t rows) {
    if (rows <= done_) return;
    if (rows > own_) [[unlikely]]
      return take_over();
    const std::size_t ready =
        std::min(gate_ != nullptr ? gate_->wait_for(offset_ + rows) - offset_ : own_, own_);
    convert_and_mark_shared(px_ + done_ * width_, (ready - done_) * width_, previous_, threads_,
                            share_);
    done_ = ready;
  }

 private:
  void take_over() {
    need(own_);
    if (!handover_->wait_for_handover()) throw scan_stopped{};
    if (own_ < height_ && width_ > 0) {
      std::uint16_t& first = px_[own_ * width_];
      first = with_mark(static_cast<std::uint16_t>(first & ~mark), previous_);
    }
    own_ = done_ = height_;
  }

  std::uint16_t* px_;
  std::size_t width_, height_, own_, offset_;
  row_gate* gate_;
  unsigned threads_;
  std::size_t share_;
  split_meeting* handover_ = nullptr;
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
  if (cx >= 2 && cx + 2 < width) {  // all five inside the row
    for (const chain_step& s : chain_steps)
      if (row[cx + s.dx] == want) return &s;
    return nullptr;
  }
  for (const chain_step& s : chain_steps) {
    const std::ptrdiff_t at = cx + s.dx;
    if (at >= 0 && at < width && row[at] == want) return &s;
  }
  return nullptr;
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

// The colour code of a written change point (its word, mark set), through the table:
// a hit is 1 and the slot, a miss 0 and the 15-bit colour.
bit_writer::code code_of(color_table& table, std::uint16_t word) {
  const int slot = table.take(static_cast<std::uint16_t>(word & ~mark));
  if (slot != color_table::none) return {8, 128 + static_cast<std::uint64_t>(slot)};
  return {16, std::uint64_t{word} >> 1};
}

// Index of the first element in [i, end) with `flag` set, or end: sixteen bytes at a
// time over the stretches without, such as the flat areas of graphics. (Eight at a time
// took twice as long there: the loop, not memory, bounds it.)
// Inlined into the scans' loops, which call it for every written change point.
template <auto flag, class T>
DRALK_INLINE std::size_t next_flagged(const T* p, std::size_t i, std::size_t end) {
  constexpr std::size_t per_word = 8 / sizeof(T);
  constexpr std::uint64_t flags = [] {
    std::uint64_t f = 0;
    for (std::size_t k = 0; k < per_word; ++k) f |= std::uint64_t{flag} << (8 * sizeof(T) * k);
    return f;
  }();
  constexpr auto at_bit = [](std::uint64_t hit) {
    return static_cast<std::size_t>(std::countr_zero(hit)) / (8 * sizeof(T));
  };
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 2 * per_word <= end; i += 2 * per_word) {
      std::uint64_t pair[2];
      std::memcpy(pair, p + i, sizeof pair);
      if (((pair[0] | pair[1]) & flags) == 0) continue;
      const std::uint64_t first = pair[0] & flags;
      return first != 0 ? i + at_bit(first) : i + per_word + at_bit(pair[1] & flags);
    }
  }
  while (i < end && (p[i] & flag) == 0) ++i;
  return i;
}

// Index of the first marked pixel in [i, end), or end.
DRALK_INLINE std::size_t next_mark(const std::uint16_t* px, std::size_t i, std::size_t end) {
  return next_flagged<mark>(px, i, end);
}

// Takes the chain of the change point `word` at column cx of the row above row r, whose
// first step is `step`: each pixel it goes on to loses its mark, and its direction
// codes go to `chain`. The chain may go down to row rows - 1; true if it ended above
// that row, false if it reached it, with cx its column there.
template <class Rows, class Out>
bool take_chain(std::uint16_t* px, std::size_t width, std::size_t rows, Rows& marked, std::size_t r,
                std::ptrdiff_t& cx, std::uint16_t word, const chain_step* step,
                chain_codes<Out>& chain) {
  const auto color = static_cast<std::uint16_t>(word & ~mark);
  const auto w = static_cast<std::ptrdiff_t>(width);
  do {
    cx += step->dx;
    px[r * width + static_cast<std::size_t>(cx)] = color;  // taken into the chain
    chain.add(*step);
    if (++r == rows) return false;
    marked.need(r + 1);
    step = next_step(px + r * width, w, cx, word);
  } while (step != nullptr);
  return true;
}

// Finds the written change points of rows [0, rows) of px in raster order and takes
// their chains, which stop at the last row. Below it, with `open_below`, lie rows that
// another scan takes on: the chains that reach the last row, and the change points of
// the last row itself, are then open, and whether and where they go on is decided
// there. Each point goes to found.point(index, word, pieces, open, column), with its
// chain's codes in pieces (found.pieces()); the scan stops when that returns false.
template <class Rows, class Found>
void scan_rows(std::uint16_t* px, std::size_t width, std::size_t rows, bool open_below,
               Rows& marked, Found& found) {
  const auto w = static_cast<std::ptrdiff_t>(width);
  for (std::size_t y = 0; y < rows; ++y) {
    marked.need(std::min(y + 2, rows));  // this row and the one a chain goes to first
    const std::size_t row_start = y * width;
    const std::size_t row_end = row_start + width;
    for (std::size_t i = next_mark(px, row_start, row_end); i < row_end;
         i = next_mark(px, i + 1, row_end)) {
      const std::uint16_t word = px[i];
      auto cx = static_cast<std::ptrdiff_t>(i - row_start);
      auto pieces = found.pieces();
      chain_codes chain(pieces);
      bool open = open_below && y + 1 == rows;
      if (const chain_step* step = y + 1 < rows ? next_step(px + row_end, w, cx, word) : nullptr) {
        open = !take_chain(px, width, rows, marked, y + 1, cx, word, step, chain) && open_below;
        if (open)
          chain.pause();
        else
          chain.end();
      }
      px[i] = static_cast<std::uint16_t>(word & ~mark);
      if (!found.point(i, word, pieces, open, cx)) return;
    }
  }
}

// With a second thread the writer runs in two stages. The scan finds the written
// change points and takes their chains: it needs only the pixels. The coder, on its
// own thread, keeps the colour table and the bit stream: it needs only the points, in
// order. Between them the scan's findings go in blocks. The coder puts the same codes
// in the same order as the one-thread loop, so the file is the same.
//
// A chain's codes come as chain_codes gathers them: the last piece, which is nearly
// always the only one, in the point itself, so that the coder puts it together with
// the point's own codes; the pieces before it, if any, in the block.
struct scanned_point {
  std::uint64_t last_piece;  // of its chain's codes
  std::uint32_t run;         // runs are at most 2^30 - 1
  std::uint16_t word;        // PIC word, mark set
  std::uint8_t last_bits;    // 0 without a chain, else 3 to 59 (open: 0 to 56)
  std::uint8_t flags;        // more_pieces, open_chain
};
constexpr std::uint8_t more_pieces = 1;  // pieces come before the last
constexpr std::uint8_t open_chain = 2;   // its chain goes on across a split (see below)

// Each on its own cache lines: the scan fills one while the coder reads another.
struct alignas(64) scan_block {
  std::vector<scanned_point> points;
  // For each point with more pieces, in order: their count (as a value), then the pieces.
  std::vector<bit_writer::code> more;
};

// Where the scan's chain_codes put their pieces: the latest kept aside, the others in
// the block behind their count.
struct scanned_pieces {
  std::vector<bit_writer::code>& more;
  bit_writer::code last{0, 0};
  std::size_t count_at = 0;  // where the count stands in `more`, once it has one
  void put_wide(unsigned n, std::uint64_t value) {
    if (last.bits != 0) [[unlikely]] {
      if (count_at == 0) {
        more.push_back({0, 0});
        count_at = more.size();
      }
      ++more[count_at - 1].value;
      more.push_back(last);
    }
    last = {n, value};
  }
};

// Blocks go round between the two stages: the scan fills free ones, the coder empties
// full ones in order. A stage that fails stops the other. A ring may grow: it makes a
// new block whenever none is free, up to `most` blocks, for a scan that runs ahead of a
// coder that cannot take its blocks yet.
class block_ring {
 public:
  static constexpr std::size_t blocks = 8;
  static constexpr std::size_t points_per_block = 16384;

  explicit block_ring(std::size_t most = blocks) : most_(most) {
    for (std::size_t k = 0; k < blocks; ++k) free_.push_back(&storage_.emplace_back());
  }

  // A free block for the scan; nullptr once the coder has stopped.
  scan_block* take_free() {
    std::unique_lock lock(mutex_);
    if (free_.empty() && storage_.size() < most_ && !stopped_) {
      scan_block& b = storage_.emplace_back();
      b.points.reserve(points_per_block);  // at once, not doubling from nothing
      free_.push_back(&b);
    }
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
    b->more.clear();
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
  std::size_t most_;
  std::deque<scan_block> storage_;  // blocks stay where they are as it grows
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<scan_block*> free_, full_;
  bool ended_ = false, stopped_ = false;
  std::size_t last_ = 0;
};

// A scan's points into a ring. Indices are counted from `base`, and the first point's
// run from `last`, which becomes each point in turn; open chains are listed in `open`.
struct ring_points {
  block_ring& ring;
  std::size_t base;
  std::size_t last;
  std::vector<open_chain_at>* open = nullptr;
  scan_block* block = nullptr;

  // False once the coder has stopped.
  bool start() { return (block = ring.take_free()) != nullptr; }
  scanned_pieces pieces() { return {block->more}; }
  bool point(std::size_t i, std::uint16_t word, const scanned_pieces& p, bool is_open,
             std::ptrdiff_t column) {
    const std::size_t at = base + i;
    const auto flags =
        static_cast<std::uint8_t>((p.count_at != 0 ? more_pieces : 0) | (is_open ? open_chain : 0));
    block->points.push_back({p.last.value, static_cast<std::uint32_t>(at - last), word,
                             static_cast<std::uint8_t>(p.last.bits), flags});
    last = at;
    if (is_open) [[unlikely]]
      open->push_back({static_cast<std::uint32_t>(column), word});
    if (block->points.size() < block_ring::points_per_block) return true;
    ring.hand_full(block);
    return start();
  }
  // Hands over the last block and the last point.
  void end() {
    if (block == nullptr) return;
    ring.hand_full(block);
    ring.end(last);
  }
};

// A scan that keeps only the open chains (the guess below).
struct open_chains_only {
  std::vector<open_chain_at>& open;
  struct no_pieces {
    void put_wide(unsigned, std::uint64_t) {}
  };
  no_pieces pieces() { return {}; }
  bool point(std::size_t, std::uint16_t word, no_pieces, bool is_open, std::ptrdiff_t column) {
    if (is_open) open.push_back({static_cast<std::uint32_t>(column), word});
    return true;
  }
};

// Steps the chains `open`, which cross into row 0 of px from the row above, down the
// rows, each row taken by the chains in the order in which they started, until none
// goes on: each pixel a chain goes on to loses its mark. Returns each chain's steps.
split_meeting::steps_below continue_chains(std::uint16_t* px, std::size_t width, std::size_t rows,
                                           marked_rows& marked,
                                           const std::vector<open_chain_at>& open) {
  split_meeting::steps_below steps(open.size());
  std::vector<std::ptrdiff_t> column(open.size());
  std::vector<std::size_t> going(open.size());
  for (std::size_t j = 0; j < open.size(); ++j) {
    column[j] = open[j].column;
    going[j] = j;
  }
  const auto w = static_cast<std::ptrdiff_t>(width);
  for (std::size_t r = 0; r < rows && !going.empty(); ++r) {
    marked.need(r + 1);
    std::uint16_t* row = px + r * width;
    std::size_t still = 0;
    for (const std::size_t j : going) {
      const chain_step* step = next_step(row, w, column[j], open[j].word);
      if (step == nullptr) continue;
      column[j] += step->dx;
      row[column[j]] = static_cast<std::uint16_t>(open[j].word & ~mark);
      steps[j].push_back(static_cast<std::uint8_t>(step - chain_steps.data()));
      going[still++] = j;
    }
    going.resize(still);
  }
  return steps;
}

// Passes the bytes written to it on until it is told to hold them, then holds them
// until it is released.
class held_sink final : public byte_sink {
 public:
  explicit held_sink(byte_sink& sink) : sink_(sink) {}
  void write(std::span<const std::uint8_t> bytes) override {
    if (holding_) return held_.write(bytes);
    sink_.write(bytes);
    passed_ += bytes.size();
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("the PIC writer writes in order");
  }
  void hold() { holding_ = true; }
  void release() {
    holding_ = false;
    if (!held_.bytes().empty()) sink_.write(held_.bytes());
    std::exchange(held_, {});
  }
  // How many bytes went on before it held them.
  std::uint64_t passed() const { return passed_; }

 private:
  byte_sink& sink_;
  memory_sink held_;
  bool holding_ = false;
  std::uint64_t passed_ = 0;
};

// Drops the first `skip` bytes written to it, which the sink has already.
class skipping_sink final : public byte_sink {
 public:
  skipping_sink(byte_sink& sink, std::uint64_t skip) : sink_(sink), skip_(skip) {}
  void write(std::span<const std::uint8_t> bytes) override {
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
    skip_ -= dropped;
    if (dropped < bytes.size()) sink_.write(bytes.subspan(dropped));
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("the PIC writer writes in order");
  }

 private:
  byte_sink& sink_;
  std::uint64_t skip_;
};

// The coder's bytes, written on the calling thread once its search is done: until then
// the coder writes them itself; from then on it hands them over and goes on coding while
// they go into the file, which takes the file system a while (it starts each piece's
// write-back at once, see the README).
class handed_sink final : public byte_sink {
 public:
  explicit handed_sink(byte_sink& sink) : sink_(sink) {}

  // On the coder's thread.
  void write(std::span<const std::uint8_t> bytes) override {
    if (!taking_.load(std::memory_order_acquire)) return sink_.write(bytes);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || !free_.empty(); });
    if (failed_) throw scan_stopped{};  // the writer has the failure
    std::vector<std::uint8_t> block = std::move(free_.back());
    free_.pop_back();
    lock.unlock();
    block.assign(bytes.begin(), bytes.end());
    lock.lock();
    full_.push_back(std::move(block));
    changed_.notify_all();
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("the PIC writer writes in order");
  }
  // The coder has no more.
  void end() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // On the calling thread: writes what the coder hands over until it ends; a failure to
  // write stops the coder and is rethrown.
  void write_behind() {
    {
      const std::lock_guard lock(mutex_);
      free_.resize(blocks);
    }
    taking_.store(true, std::memory_order_release);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ended_ || !full_.empty(); });
      if (full_.empty()) return;
      std::vector<std::uint8_t> block = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      try {
        sink_.write(block);
      } catch (...) {
        lock.lock();
        failed_ = true;
        changed_.notify_all();
        throw;
      }
      lock.lock();
      free_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

 private:
  static constexpr std::size_t blocks = 8;
  byte_sink& sink_;
  std::atomic<bool> taking_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::deque<std::vector<std::uint8_t>> full_;
  bool ended_ = false, failed_ = false;
};

// A scanned point with pieces before its last, or with a chain that goes on across the
// split, into the bit stream; `below` holds the steps of such a chain below the split.
// `more` walks the block's pieces.
void put_scanned(bit_writer& bits, color_table& table, const scanned_point& p,
                 const bit_writer::code*& more, const std::vector<std::uint8_t>* below) {
  const bool chain = p.last_bits != 0 || (below != nullptr && !below->empty());
  bits.put_point(p.run, code_of(table, p.word), chain ? 1 : 0);
  if ((p.flags & more_pieces) != 0) {
    const std::uint64_t pieces = (more++)->value;
    for (std::uint64_t k = 0; k < pieces; ++k, ++more) bits.put_wide(more->bits, more->value);
  }
  if (p.last_bits != 0) bits.put_wide(p.last_bits, p.last_piece);
  if (below != nullptr && chain) {
    chain_codes codes(bits);
    for (const std::uint8_t s : *below) codes.add(chain_steps[s]);
    codes.end();
  }
}

enum class coded { finished, guess_failed, stopped };

// The coder's side: colour codes, length codes and chains into the bit stream, the top
// half's points and then the bottom half's, which start at pixel split_at. Sets `last`
// to the last written change point when finished.
coded code_points(block_ring& top, block_ring& bottom, split_meeting& meeting,
                  const std::size_t& split_at, bit_writer& bits, held_sink& held,
                  std::size_t& last) {
  color_table table;
  const split_meeting::steps_below* below = nullptr;
  std::size_t next_open = 0;
  bool failed = false;  // the guess has fewer open chains: the rest is only taken
  const auto take = [&](block_ring& ring, std::uint64_t first_shift) {
    while (scan_block* b = ring.take_full()) {
      if (failed) {  // only taken, so that the scan can finish
        ring.hand_free(b);
        continue;
      }
      if (!b->points.empty()) {  // runs stay under 2^30 pixels
        b->points.front().run = static_cast<std::uint32_t>(b->points.front().run + first_shift);
        first_shift = 0;
      }
      const bit_writer::code* more = b->more.data();
      for (const scanned_point& p : b->points) {
        if (p.flags == 0) [[likely]] {
          bits.put_point(p.run, code_of(table, p.word), p.last_bits != 0 ? 1 : 0,
                         {p.last_bits, p.last_piece});
          continue;
        }
        const std::vector<std::uint8_t>* steps = nullptr;
        if ((p.flags & open_chain) != 0) {
          if (below == nullptr) {  // what follows stands only if the guess holds
            held.hold();
            below = meeting.wait_for_guess();
          }
          if (below == nullptr || next_open == below->size()) {
            failed = true;
            break;
          }
          steps = &(*below)[next_open++];
        }
        put_scanned(bits, table, p, more, steps);
      }
      ring.hand_free(b);
    }
  };
  take(top, 0);
  const std::optional<std::size_t> top_last = top.last();
  const std::optional<bool> held_true = meeting.wait_for_verdict();
  if (!top_last || !held_true) return coded::stopped;
  if (failed || !*held_true) {
    failed = true;
    take(bottom, 0);
    return bottom.last() ? coded::guess_failed : coded::stopped;
  }
  held.release();
  // The bottom half counted its first run from the pixel before the split.
  take(bottom, split_at - 1 - *top_last);
  const std::optional<std::size_t> bottom_last = bottom.last();
  if (!bottom_last) return coded::stopped;
  last = *bottom_last == split_at - 1 ? *top_last : *bottom_last;
  return coded::finished;
}

// Marks the change points of converted pixels again, as conversion marked them.
void mark_again(std::uint16_t* px, std::size_t count) {
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto color = static_cast<std::uint16_t>(px[i] & ~mark);
    px[i] = with_mark(color, previous);
    previous = color;
  }
}

// The trailer: the length to one past the last pixel, then zero bits that push the real
// ones out; the group they leave unfinished is never written.
void put_trailer(bit_writer& bits, std::size_t length) {
  bits.put_length(length);
  bits.put_bits(8, 0);
  bits.put_bits(31, 0);
  bits.flush();
}

// With more threads the chains are found row by row, in bands of rows side by side.
//
// Stepping every open chain down one row at a time, the chains taking their rows in the
// order in which they started, finds the same chains as the raster-order scan: a chain
// that started earlier has taken its pixel of a row before a later one looks at that
// row, and the change points of a row that no chain took start the next chains, left
// to right, after all the older ones. So what a row needs from the rows above is the
// list of open chains, in starting order, with their columns: the band state.
//
// Each band is searched from a guess of the state on entry: its worker runs the search
// over a stretch of rows above the band on scratch marks and takes the state it ends
// with (from the picture's first row the guess is exact). Once the band above is final,
// its true outgoing state is compared with the guess; where they differ, the band's
// rows are searched again from the true state, row by row, until the state after a row
// leads to the same chains as the guess's state there (same_future). From that row on
// everything the guess found stands, because the rows below depend only on that state.
//
// Marks and chain links live in a byte a pixel beside the picture: the pixels hold only
// their colours, which nothing changes after conversion, so a worker may read the rows
// of other bands for its guess.
//
// The colour codes are found band by band too, once a band is final. The table's state
// on entry is guessed by running a fresh table over the written change points just
// above the band, back to where they hold 128 colours: those alone decide which colours
// the true table holds and in which order of use, though not in which slots. The band's
// points go through the guessed table. Then, in band order, the guess is checked
// against the table the band above left: the same colours in the same order, none
// twice, give the same hits and misses and slots that differ by one renumbering, which
// the packer applies; anything else, and the band's points go through the true table
// again. Each band's codes are then packed into a bit string of its own, and the
// calling thread joins the bit strings in order behind the header (write_in_bands).
//
// Nobody waits for the bands above: a worker takes whatever is ready (the next band to
// search if its rows are decoded, colour codes, packing, then a search that waits for
// its rows), and the steps that go in band order, making a band final and checking its
// colour codes, are taken by whoever completes what the next band waits for, on down
// the bands that are ready (in_band_order).
constexpr std::uint8_t live = 0x80;    // a change point not taken into a chain
constexpr std::uint8_t link_bits = 7;  // chain_steps index + 1 of the step to the row below

using band_state = std::vector<std::uint16_t>;  // columns of the open chains, oldest first

// Marks the change points of pixels [begin, end) in `cells`; `before` is the colour of
// the pixel before `begin`.
void mark_cells(const std::uint16_t* color, std::uint8_t* cells, std::size_t begin, std::size_t end,
                std::uint16_t before) {
  if (begin == end) return;
  cells[begin] = color[begin] != before ? live : 0;
  for (std::size_t i = begin + 1; i < end; ++i) cells[i] = color[i] != color[i - 1] ? live : 0;
}

// Index of the first cell in [i, end) that holds a change point not taken into a chain,
// or end.
std::size_t next_live(const std::uint8_t* cells, std::size_t i, std::size_t end) {
  return next_flagged<live>(cells, i, end);
}

// The step a chain takes, given the places below it that hold its colour, still marked
// (bit dx + 2 for each): the first in chain_steps' order, as its dx and its link
// (chain_steps index + 1); dx 0 and link 0 where there is none.
struct step_taken {
  std::int8_t dx;
  std::uint8_t link;
};
constexpr std::array<step_taken, 32> steps_by_places = [] {
  std::array<step_taken, 32> taken{};
  for (unsigned places = 0; places < 32; ++places) {
    taken[places] = {0, 0};
    for (std::size_t k = chain_steps.size(); k-- > 0;)
      if ((places >> (chain_steps[k].dx + 2) & 1) != 0)
        taken[places] = {static_cast<std::int8_t>(chain_steps[k].dx),
                         static_cast<std::uint8_t>(k + 1)};
  }
  return taken;
}();

// For 8 cells whose live marks are the bits of m: the offsets of the live ones, first
// to last, as 16-bit lanes (the rest 0), and their count.
constexpr auto live_offsets = [] {
  std::array<std::array<std::uint64_t, 2>, 256> offsets{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned k = 0; k < 8; ++k)
      if ((m >> k & 1) != 0) {
        offsets[m][n / 4] |= std::uint64_t{k} << (16 * (n % 4));
        ++n;
      }
  }
  return offsets;
}();
constexpr auto live_count = [] {
  std::array<std::uint8_t, 256> count{};
  for (unsigned m = 0; m < 256; ++m) count[m] = static_cast<std::uint8_t>(std::popcount(m));
  return count;
}();

// Appends at out the columns of the cells in [0, width) that hold a change point not
// taken into a chain, left to right; returns how many. Every column is written and only
// those kept are counted, since in a detailed picture most of them are kept and a test
// of each would cost a branch the processor cannot predict; eight cells go at a time,
// their marks gathered into a byte that picks their columns from a table. Writes up to
// `width` entries.
std::size_t list_live(const std::uint8_t* cells, std::size_t width, std::uint16_t* out) {
  std::size_t count = 0;
  std::size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    static_assert(live == 0x80, "the marks are the bytes' top bits");
    for (; x + 8 <= width; x += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, cells + x, sizeof eight);
      // Bit 7 of byte k to bit 56 + k: the products of the bits do not overlap.
      const auto m =
          static_cast<unsigned>(((eight & 0x8080808080808080) >> 7) * 0x0102040810204080 >> 56);
      const std::uint64_t base = x * std::uint64_t{0x0001000100010001};
      const std::uint64_t columns[2] = {live_offsets[m][0] + base, live_offsets[m][1] + base};
      std::memcpy(out + count, columns, sizeof columns);  // count <= x: inside the width
      count += live_count[m];
    }
  }
  for (; x < width; ++x) {
    out[count] = static_cast<std::uint16_t>(x);
    count += (cells[x] & live) != 0 ? 1 : 0;
  }
  return count;
}

// The places below a chain at column x of the row above that hold its colour `want`,
// still marked, as bits d + 2 for column x + d, those outside the row left out. Out of
// line: inlined beside the vector path below, it made that path slower.
[[gnu::noinline]] unsigned places_one_by_one(const std::uint16_t* row, const std::uint8_t* cells,
                                             std::size_t width, std::size_t x, std::uint16_t want) {
  unsigned places = 0;
  for (std::size_t d = 0; d < 5; ++d) {
    const std::size_t at = x + d - 2;  // wraps round below column 0, and is left out
    if (at < width && (cells[at] & live) != 0 && row[at] == want) places |= 1u << d;
  }
  return places;
}

// The same, all five at once where they can be, without a branch on each: one vector
// compare of eight pixels and one load of eight cells from x - 2, where all eight lie in
// the row (the next row may be another thread's).
unsigned places_below(const std::uint16_t* row, const std::uint8_t* cells, std::size_t width,
                      std::size_t x, std::uint16_t want) {
#if defined(__SSE2__)
  if (x >= 2 && x + 5 < width) {
    const __m128i same =
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 2)),
                        _mm_set1_epi16(static_cast<short>(want)));
    const __m128i marks = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells + x - 2));
    static_assert(live == 0x80, "the marks are the bytes' top bits");
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_packs_epi16(same, same), marks)) & 0x1F);
  }
#endif
  return places_one_by_one(row, cells, width, x, want);
}

// Steps the chains `open` (columns in the row above) into a row and appends the change
// points that none of them took: the state after the row. Sets the link of each chain
// that goes on in `links_above` and takes its pixel's mark in `cells`. Returns how many
// went on. `places` is room for the chains' places.
//
// In two passes. The first finds every chain's places as the row was marked, with loads
// only: one vector compare for the five pixels, one load for their eight cells. The
// second takes, chain by chain, the first of its places that no chain before it took,
// which needs only that cell checked. In one pass, the eight-cell load of a chain would
// often overlap the cell the chain before had just taken, a store it must wait for. Two
// passes took nine tenths of the time of the one-pass loop on the photo here, two thirds
// on noise.
//
// Where whether a chain goes on is a coin toss, as in a photo, a branch on it is
// mispredicted half the time, so `branchless` steps every chain the same way: one that
// ends "steps" onto its own column without taking anything, and only those that go on
// are counted. Where nearly all end, as in noise, the branch costs less than that.
template <bool branchless>
std::size_t step_row(const std::uint16_t* above, const std::uint16_t* row, std::uint8_t* cells,
                     std::uint8_t* links_above, std::size_t width, const band_state& open,
                     band_state& next, std::vector<std::uint8_t>& places) {
  places.resize(open.size());
  for (std::size_t i = 0; i < open.size(); ++i)
    places[i] = static_cast<std::uint8_t>(places_below(row, cells, width, open[i], above[open[i]]));

  next.resize(open.size() + width);
  std::uint16_t* going = next.data();
  std::uint8_t aside_cell = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::uint16_t x = open[i];
    unsigned p = places[i];
    step_taken step = steps_by_places[p];
    std::ptrdiff_t at = x + step.dx;
    while (step.link != 0 && (cells[at] & live) == 0) {  // taken by a chain before it
      p &= ~(1u << (step.dx + 2));
      step = steps_by_places[p];
      at = x + step.dx;
    }
    const unsigned goes = step.link != 0 ? 1 : 0;
    if constexpr (!branchless)
      if (goes == 0) continue;
    // Its mark is taken, or for a chain that ends, a cell aside: a store to the chain's
    // own cell would hold up the next chains' checks.
    const auto taken = reinterpret_cast<std::uintptr_t>(cells + at);
    const auto aside = reinterpret_cast<std::uintptr_t>(&aside_cell);
    *reinterpret_cast<std::uint8_t*>(aside ^ ((aside ^ taken) & (std::uintptr_t{0} - goes))) =
        static_cast<std::uint8_t>(cells[at] & ~live);
    links_above[x] = static_cast<std::uint8_t>(links_above[x] | step.link);
    going[n] = static_cast<std::uint16_t>(at);
    n += goes;
  }
  // The change points no chain took start the next chains.
  next.resize(n + list_live(cells, width, going + n));
  return n;
}

// Steps rows one after another, each the way that suits the row before it: without a
// branch on whether a chain goes on where between an eighth and seven eighths of them
// did. Either way gives the same chains.
class row_stepper {
 public:
  void step(const std::uint16_t* above, const std::uint16_t* row, std::uint8_t* cells,
            std::uint8_t* links_above, std::size_t width, const band_state& open,
            band_state& next) {
    const std::size_t went =
        coin_toss_ ? step_row<true>(above, row, cells, links_above, width, open, next, places_)
                   : step_row<false>(above, row, cells, links_above, width, open, next, places_);
    coin_toss_ = 8 * went > open.size() && 8 * went < 7 * open.size();
  }

 private:
  bool coin_toss_ = false;
  std::vector<std::uint8_t> places_;
};

// Whether two states lead to the same chains in every row below: the same chains, and
// those of each colour in the same order. Chains of different colours never compete for
// a pixel, so only the order within a colour decides which takes what.
bool same_future(const std::uint16_t* row, const band_state& a, const band_state& b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  const auto by_color = [row](const band_state& s) {
    std::vector<std::uint32_t> keyed(s.size());  // colour, then place in the state
    for (std::size_t i = 0; i < s.size(); ++i)
      keyed[i] = static_cast<std::uint32_t>(row[s[i]]) << 16 | s[i];
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](std::uint32_t p, std::uint32_t q) { return p >> 16 < q >> 16; });
    return keyed;
  };
  return by_color(a) == by_color(b);
}

constexpr std::uint8_t miss = 0xFF;                // a written change point's slot on a miss
constexpr std::size_t no_point = ~std::size_t{0};  // "pixel -1", before the first point

// The renumbering that takes the slots of a guessed table to those of the true one, if
// the two behave alike from here on: the same state, or the same colours in the same
// order of use with none twice (only 0 can stand twice, from the initial fill). Leaves
// `to` as it is otherwise.
bool renumbering(const color_table::order& guess, const color_table::order& truth,
                 std::array<std::uint8_t, color_table::slots>& to) {
  if (guess.color != truth.color) return false;
  if (guess.slot != truth.slot && std::count(truth.color.begin(), truth.color.end(), 0) > 1)
    return false;
  for (std::size_t n = 0; n < color_table::slots; ++n) to[guess.slot[n]] = truth.slot[n];
  return true;
}

// The bands, their workers and the order in which their results become final.
class band_writer {
 public:
  band_writer(pixel_image& image, row_gate* gate, unsigned workers, pic_band_sizes sizes)
      : guess_rows_(sizes.guess_rows),
        px_(image.data()),
        width_(image.width()),
        height_(image.height()),
        gate_(gate),
        cells_(std::make_unique_for_overwrite<std::uint8_t[]>(image.size())) {
    want_large_pages(cells_.get(), image.size());
    // A band long enough for its guess to have settled, and enough of them that the
    // workers stay busy while the first ones wait for the bands above.
    const std::size_t count =
        std::clamp<std::size_t>(workers == 1 ? height_ / 64 : sizes.bands_per_worker * workers, 1,
                                std::max<std::size_t>(height_, 1));
    bands_ = std::vector<band>(count);
    for (std::size_t k = 0; k < count; ++k) {
      bands_[k].first = height_ * k / count;
      bands_[k].end = height_ * (k + 1) / count;
    }
    // Threads that cannot be started are done without; with none, nothing has been done.
    try {
      for (unsigned t = 0; t < workers; ++t) {
        workers_.push_back(start_thread([this] { work(); }));
        const std::lock_guard lock(mutex_);
        ++running_;
      }
    } catch (const std::system_error&) {
    }
  }

  ~band_writer() {
    stop();
    for (auto& t : workers_) t.join();
  }

  // Packs band k on the calling thread unless a worker has taken it, or waits until it
  // is packed; false once the work has stopped.
  bool packed(std::size_t k) {
    std::size_t untaken = k;
    if (next_pack_.compare_exchange_strong(untaken, k + 1)) return pack(k);
    return wait_until([&] { return bands_[k].packed; });
  }

  // A packed band's codes: whole groups, then the bits after them.
  const memory_sink& groups(std::size_t k) const { return bands_[k].bytes; }
  std::pair<unsigned, std::uint32_t> pending(std::size_t k) const {
    return {bands_[k].pending_count, bands_[k].pending};
  }
  void release(std::size_t k) {
    std::exchange(bands_[k].slots, {});
    std::exchange(bands_[k].bytes, {});
  }
  // The last written change point, once every band is packed.
  std::size_t last_point() const { return bands_.back().last_after; }

  // Stops the workers; rethrows a worker's failure.
  void finish() {
    stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (failure_) std::rethrow_exception(failure_);
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  bool started() const { return !workers_.empty(); }
  std::size_t bands() const { return bands_.size(); }

 private:
  struct band {
    std::size_t first = 0, end = 0;  // rows
    // Each step is taken by one thread; final and resolved come in band order.
    bool converted = false, searched = false, finalizing = false, final = false;
    bool guessed = false, resolving = false, resolved = false, packed = false;
    // Once searched: the search from the guessed state.
    band_state guess;                       // the state on entry it started from
    band_state open;                        // the state it ended with
    std::vector<std::uint8_t> links_above;  // its links for the row above the band
    std::vector<std::uint16_t> kept;        // the states after its first rows,
    std::vector<std::size_t> kept_end;      // one after another
    band_state out;                         // once final: the true state after the band
    // Once final:
    std::vector<std::uint8_t> last_row;  // the marks of the last row, which the band below links
    std::vector<std::uint8_t> slots;     // per written change point: its slot, or miss
    std::size_t last_point = no_point;   // the band's last written change point
    color_table::order guessed_in, guessed_out;  // the guessed table around the band
    // Once resolved:
    std::array<std::uint8_t, color_table::slots> renumber;      // guessed slot -> true slot
    color_table::order table_out;                               // the table after the band
    std::size_t last_before = no_point, last_after = no_point;  // around the band's points
    // Once packed:
    memory_sink bytes;
    std::uint32_t pending = 0;
    unsigned pending_count = 0;
  };

  enum class job { none, search, code, pack };

  // Under the lock: a worker's next job and its band, or none once there are no more.
  // The next search comes first if the gate has its rows already: every later step of
  // that band and of the bands below waits for it. Then colour codes and packing, as
  // they lead to the output; then the searches whose rows are still to come, in band
  // order, whose workers wait at the gate. A packer may wait for the rows of later
  // bands, so while searches are left one worker at least stays off packing: every band
  // being searched has a thread that will finish it, and that one takes the rest.
  std::pair<job, std::size_t> next_job(std::unique_lock<std::mutex>& lock) {
    const std::size_t n = bands_.size();
    for (;;) {
      if (stopped_) return {job::none, 0};
      if (next_code_ < n && bands_[next_code_].final) return {job::code, next_code_++};
      if (next_band_ < n && (gate_ == nullptr || gate_->ready() >= bands_[next_band_].end))
        return {job::search, next_band_++};
      if (next_band_ == n || packers_ + 1 < running_)
        for (std::size_t k = next_pack_; k < n && bands_[k].resolved; k = next_pack_)
          if (next_pack_.compare_exchange_strong(k, k + 1)) {
            ++packers_;
            return {job::pack, k};
          }
      if (next_band_ < n) return {job::search, next_band_++};
      if (next_code_ >= n && next_pack_ >= n) return {job::none, 0};
      changed_.wait(lock);
    }
  }

  void work() {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        const auto [what, k] = next_job(lock);
        if (what == job::none) return;
        lock.unlock();
        const bool going = what == job::search ? search(k) : what == job::code ? code(k) : pack(k);
        lock.lock();
        if (what == job::pack) --packers_;
        if (!going) return;
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopped_ = true;
      changed_.notify_all();
    }
  }

  // Waits for `ready` under the lock; false once stopped.
  template <class Ready>
  bool wait_until(Ready ready) {
    return wait_unless_stopped(mutex_, changed_, stopped_, ready);
  }

  const std::uint16_t* row(std::size_t r) const { return px_ + r * width_; }

  // Searches band k; false once stopped.
  bool search(std::size_t k) {
    band& b = bands_[k];
    const std::size_t w = width_;
    if (gate_ != nullptr) gate_->wait_for(b.end);
    for (std::size_t i = b.first * w; i < b.end * w; ++i) px_[i] = to_pic_word(px_[i]);
    if (b.first < b.end && w > 0) {
      cells_[b.first * w] = 0;  // set below, once the pixel before it is converted
      mark_cells(px_, cells_.get(), b.first * w + 1, b.end * w, px_[b.first * w]);
    }
    {
      const std::lock_guard lock(mutex_);
      b.converted = true;
      changed_.notify_all();
    }
    if (!wait_until([&] {
          return std::all_of(bands_.begin(), bands_.begin() + static_cast<std::ptrdiff_t>(k),
                             [](const band& a) { return a.converted; });
        }))
      return false;
    if (b.first < b.end && w > 0)
      cells_[b.first * w] =
          px_[b.first * w] != (b.first == 0 ? 0 : px_[b.first * w - 1]) ? live : 0;

    // The state on entry: the true one if the band above is final already, else a guess.
    band_state guess, next;
    bool exact = k == 0;
    {
      const std::lock_guard lock(mutex_);
      if (k > 0 && bands_[k - 1].final) {
        guess = bands_[k - 1].out;
        exact = true;
      }
    }
    if (!exact) {
      const std::size_t start = b.first > guess_rows_ ? b.first - guess_rows_ : 0;
      exact = start == 0;
      std::vector<std::uint8_t> scratch(2 * w);  // the marks, then the links, of one row
      row_stepper guessing;
      for (std::size_t r = start; r < b.first; ++r) {
        mark_cells(row(r), scratch.data(), 0, w, r == 0 ? 0 : row(r)[-1]);
        guessing.step(r == 0 ? row(r) : row(r - 1), row(r), scratch.data(), scratch.data() + w, w,
                      guess, next);
        guess.swap(next);
      }
    }

    // The band from the guess; the states after its first rows are kept to compare.
    b.links_above.assign(w, 0);
    row_stepper searching;
    b.open = guess;
    for (std::size_t r = b.first; r < b.end; ++r) {
      std::uint8_t* links_above = r == b.first ? b.links_above.data() : cells_.get() + (r - 1) * w;
      searching.step(r == 0 ? row(r) : row(r - 1), row(r), cells_.get() + r * w, links_above, w,
                     b.open, next);
      b.open.swap(next);
      if (!exact && r - b.first < kept_rows) {
        b.kept.insert(b.kept.end(), b.open.begin(), b.open.end());
        b.kept_end.push_back(b.kept.size());
      }
    }
    b.guess = std::move(guess);

    in_band_order(k, &band::searched, &band::finalizing, &band::final,
                  [this](std::size_t j) { finalize(j); });
    return true;
  }

  // The steps that go in band order: band k is ready for one (`ready`); whoever finds a
  // band ready and the band above it through the step (`through`) takes the step for it
  // (`taken`), and then for the bands below that are ready already.
  template <class Step>
  void in_band_order(std::size_t k, bool band::*ready, bool band::*taken, bool band::*through,
                     Step step) {
    std::unique_lock lock(mutex_);
    bands_[k].*ready = true;
    if (k > 0 && !(bands_[k - 1].*through)) return;
    bands_[k].*taken = true;
    for (;;) {
      lock.unlock();
      step(k);
      lock.lock();
      bands_[k].*through = true;
      changed_.notify_all();
      if (++k == bands_.size() || !(bands_[k].*ready) || bands_[k].*taken) return;
      bands_[k].*taken = true;
    }
  }

  // Band k once searched, with the band above final: its guess checked against the
  // state the band above left, and its rows searched again from that state where they
  // differ.
  void finalize(std::size_t k) {
    band& b = bands_[k];
    const std::size_t w = width_;
    const band_state* entry = k > 0 ? &bands_[k - 1].out : nullptr;  // final: nobody changes it
    if (entry == nullptr || (b.first > 0 && same_future(row(b.first - 1), *entry, b.guess))) {
      if (b.first > 0)
        for (std::size_t x = 0; x < w; ++x) cells_[(b.first - 1) * w + x] |= b.links_above[x];
    } else {
      // Again from the true state, until the state after a row is the guess's.
      band_state state = *entry, next;
      row_stepper again;
      bool agreed = false;
      for (std::size_t r = b.first; r < b.end && !agreed; ++r) {
        std::uint8_t* cells = cells_.get() + r * w;
        for (std::size_t x = 0; x < w; ++x)  // the marks as converted, the links as they are
          cells[x] = static_cast<std::uint8_t>(
              (cells[x] & link_bits) |
              (row(r)[x] != row(r)[static_cast<std::ptrdiff_t>(x) - 1] ? live : 0));
        std::uint8_t* links_above = cells_.get() + (r - 1) * w;
        if (r > b.first)
          for (std::size_t x = 0; x < w; ++x) links_above[x] &= live;
        again.step(row(r - 1), row(r), cells, links_above, w, state, next);
        const std::size_t i = r - b.first;
        if (i < b.kept_end.size()) {
          const auto from =
              b.kept.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : b.kept_end[i - 1]);
          const auto to = b.kept.begin() + static_cast<std::ptrdiff_t>(b.kept_end[i]);
          agreed = same_future(row(r), next, band_state(from, to));
        }
        state.swap(next);
      }
      if (!agreed) b.open = std::move(state);
    }
    if (b.first < b.end)
      b.last_row.assign(cells_.get() + (b.end - 1) * w, cells_.get() + b.end * w);
    b.out = std::move(b.open);
    // Given back here, on the worker, not all at once at the end. (An assignment of {}
    // would keep the memory.)
    std::exchange(b.guess, {});
    std::exchange(b.kept, {});
    std::exchange(b.kept_end, {});
    std::exchange(b.links_above, {});
  }

  // A fresh table run over the written change points above `first`, back to where they
  // hold 128 colours or guess_rows rows up: the guess of the table's state there.
  color_table warmed_table(std::size_t first) const {
    std::vector<std::uint16_t> seen;                        // latest first
    std::vector<std::uint64_t> known(std::size_t{1} << 9);  // a bit for each 15-bit colour
    int colors = 0;
    const std::size_t stop = first > guess_rows_ ? first - guess_rows_ : 0;
    for (std::size_t y = first; y-- > stop && colors < color_table::slots;) {
      const std::uint8_t* cells = cells_.get() + y * width_;
      for (std::size_t x = width_; x-- > 0 && colors < color_table::slots;) {
        if ((cells[x] & live) == 0) continue;
        const std::uint16_t c = row(y)[x];
        seen.push_back(c);
        const std::uint64_t bit = std::uint64_t{1} << (c >> 1 & 63);
        if ((known[c >> 7] & bit) == 0) {
          known[c >> 7] |= bit;
          ++colors;
        }
      }
    }
    color_table table;
    for (auto c = seen.rbegin(); c != seen.rend(); ++c) table.take(*c);
    return table;
  }

  // The band's written change points through `table`, in raster order.
  void take_points(color_table& table, band& b) const {
    b.slots.clear();
    b.last_point = no_point;
    for (std::size_t y = b.first; y < b.end; ++y) {
      const std::uint8_t* cells = y + 1 == b.end ? b.last_row.data() : cells_.get() + y * width_;
      const std::uint16_t* px = row(y);
      for (std::size_t x = next_live(cells, 0, width_); x < width_;
           x = next_live(cells, x + 1, width_)) {
        const int slot = table.take(px[x]);
        b.slots.push_back(slot != color_table::none ? static_cast<std::uint8_t>(slot) : miss);
        b.last_point = y * width_ + x;
      }
    }
  }

  // The colour codes of final band k, guessed; then, by whoever finds band k guessed
  // and the band above it resolved, resolved, and so on down the bands guessed already.
  bool code(std::size_t k) {
    band& b = bands_[k];
    color_table table = k == 0 ? color_table{} : warmed_table(b.first);
    b.guessed_in = table.recency();
    take_points(table, b);
    b.guessed_out = table.recency();
    in_band_order(k, &band::guessed, &band::resolving, &band::resolved,
                  [this](std::size_t j) { resolve(j); });
    return true;
  }

  // The guessed codes of band k checked against the table the band above left: kept and
  // renumbered, or taken again through the true table.
  void resolve(std::size_t k) {
    band& b = bands_[k];
    const band* above = k > 0 ? &bands_[k - 1] : nullptr;  // resolved: nobody changes it
    std::iota(b.renumber.begin(), b.renumber.end(), std::uint8_t{0});  // unless renumbered
    if (above == nullptr || renumbering(b.guessed_in, above->table_out, b.renumber)) {
      b.table_out = b.guessed_out;
      for (std::uint8_t& slot : b.table_out.slot) slot = b.renumber[slot];
    } else {
      color_table table = color_table::from(above->table_out);
      take_points(table, b);
      b.table_out = table.recency();
    }
    b.last_before = above != nullptr ? above->last_after : no_point;
    b.last_after = b.last_point != no_point ? b.last_point : b.last_before;
  }

  // Waits until the first `rows` rows hold their final marks and links (rows <= height);
  // returns how many do, or 0 once stopped.
  std::size_t wait_for(std::size_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || final_rows() >= rows; });
    return stopped_ ? 0 : final_rows();
  }

  // Under the lock: the rows whose marks and links are final. The last row of a band
  // takes its links from the band below.
  std::size_t final_rows() const {
    std::size_t n = 0;
    while (n < bands_.size() && bands_[n].final) ++n;
    return n == bands_.size() ? height_ : n == 0 ? 0 : bands_[n - 1].end - 1;
  }

  // Packs resolved band k into a bit string of its own; its chains may run on into the
  // rows of later bands, which are waited for. False once stopped.
  bool pack(std::size_t k) {
    band& b = bands_[k];
    if (!wait_until([&] { return b.resolved; })) return false;
    const std::size_t w = width_;
    const std::uint8_t* cells = cells_.get();
    sink_buffer out(b.bytes, 4 * b.slots.size() + 64);
    bit_writer bits(out);
    std::size_t ready = 0;  // rows known final
    std::size_t last = b.last_before;
    const std::uint8_t* slot = b.slots.data();
    for (std::size_t y = b.first; y < b.end; ++y) {
      if (y >= ready && (ready = wait_for(y + 1)) == 0) return false;
      for (std::size_t i = next_live(cells, y * w, (y + 1) * w); i < (y + 1) * w;
           i = next_live(cells, i + 1, (y + 1) * w), ++slot) {
        unsigned link = cells[i] & link_bits;
        const bit_writer::code color =
            *slot == miss ? bit_writer::code{16, std::uint64_t{px_[i]} >> 1}
                          : bit_writer::code{8, 128 + std::uint64_t{b.renumber[*slot]}};
        bits.put_point(i - last, color, link != 0 ? 1 : 0);
        if (link != 0) {
          chain_codes chain(bits);
          std::size_t at = i;
          for (std::size_t r = y; link != 0; ++r) {
            const chain_step& step = chain_steps[link - 1];
            chain.add(step);
            at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at + w) + step.dx);
            if (r + 1 >= ready && (ready = wait_for(r + 2)) == 0) return false;
            link = cells[at] & link_bits;
          }
          chain.end();
        }
        last = i;
      }
    }
    bits.flush();
    b.pending = bits.pending_bits();
    b.pending_count = bits.pending_count();
    const std::lock_guard lock(mutex_);
    b.packed = true;
    changed_.notify_all();
    return true;
  }

  static constexpr std::size_t kept_rows = 256;

  std::size_t guess_rows_;
  std::uint16_t* px_;
  std::size_t width_, height_;
  row_gate* gate_;
  std::unique_ptr<std::uint8_t[]> cells_;
  std::vector<band> bands_;
  std::size_t next_band_ = 0, next_code_ = 0;  // the next to take, under the lock
  std::size_t running_ = 0, packers_ = 0;      // workers started, and packing
  std::atomic<std::size_t> next_pack_ = 0;     // the calling thread takes its own
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

void write_in_bands(pixel_image& image, byte_sink& sink, row_gate* gate, unsigned threads,
                    pic_band_sizes sizes) {
  band_writer bands(image, gate, threads - 1, sizes);
  if (!bands.started()) return write_pic(image, sink, gate, 1);
  sink_buffer out(sink, 21 + 4 * image.size() + 16);
  put_header(out, image);
  bit_writer bits(out);
  for (std::size_t k = 0; k < bands.bands(); ++k) {
    if (!bands.packed(k)) return bands.finish();
    bits.put_groups(bands.groups(k).bytes());
    if (const auto [count, pending] = bands.pending(k); count != 0) bits.put_bits(count, pending);
    bands.release(k);
  }
  const std::size_t last = bands.last_point();
  bands.finish();
  put_trailer(bits, image.size() - last);
}

// The one-thread loop, over the rows that `marked` converts.
void write_one_thread(pixel_image& image, byte_sink& sink, marked_rows& marked) {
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
        take_chain(px, width, height, marked, y + 1, cx, word, step, chain);
        chain.end();
      }
      px[i] = static_cast<std::uint16_t>(word & ~mark);
      last = i;
    }
  }
  put_trailer(bits, total - last);
}

// The two stages, with the scan split where the picture is high enough, its chains
// common enough (`chains_common`), and a thread can be had for the bottom half; the
// calling thread scans the top half. The coder owns the output and the bit writer,
// which it changes at every code, away from the scans' state. Without a thread for the
// coder, one thread does it all: the coder starts before anything is done.
void write_in_two_stages(pixel_image& image, byte_sink& sink, row_gate* gate, pic_band_sizes sizes,
                         bool chains_common) {
  std::uint16_t* px = image.data();
  const std::size_t width = image.width();
  const std::size_t height = image.height();
  std::size_t split = height;
  if (height >= std::max<std::size_t>(sizes.split_rows, 2) && chains_common)
    split = std::clamp<std::size_t>(height * sizes.split_share / 256, 1, height - 1);
  std::size_t split_at = split * width;  // read by the coder once the top half is done

  // The bottom half's points wait for the top half's in up to as much memory as the
  // picture takes; beyond that its scan waits too.
  block_ring top, bottom(std::max(block_ring::blocks,
                                  image.size() * sizeof(std::uint16_t) /
                                      (block_ring::points_per_block * sizeof(scanned_point))));
  split_meeting meeting;
  handed_sink handed(sink);
  held_sink held(handed);
  coded result = coded::stopped;
  std::exception_ptr coder_failure, bottom_failure;
  const auto stop_all = [&] {
    meeting.stop();
    top.stop();
    bottom.stop();
  };
  std::thread coder;
  const int creator = this_processor();
  try {
    coder = start_thread([&] {
      start_apart(creator, 2);
      try {
        sink_buffer out(held, 21 + 4 * image.size() + 16);
        put_header(out, image);
        bit_writer bits(out);
        std::size_t last = 0;
        result = code_points(top, bottom, meeting, split_at, bits, held, last);
        if (result == coded::finished) put_trailer(bits, image.size() - last);
      } catch (...) {
        coder_failure = std::current_exception();
        stop_all();
      }
      handed.end();
    });
  } catch (const std::system_error&) {
    return write_pic(image, sink, gate, 1);
  }

  // The bottom half converts at least the row above the split, for the colour before it.
  const std::size_t converted_from =
      split - std::min(split, std::max<std::size_t>(sizes.split_guess_rows, 1));
  const std::size_t guessed_from = split - std::min(split, sizes.split_guess_rows);
  marked_rows below(px + split * width, width, height - split, gate, 1, 0, split);
  std::thread lower;
  if (split < height) {
    try {
      lower = start_thread([&] {
        start_apart(creator, 3);
        try {
          if (gate != nullptr) gate->wait_for(split);
          std::uint16_t previous = 0;  // the top half sets the mark of the first pixel
          convert_and_mark(px + converted_from * width, (split - converted_from) * width, previous);
          std::vector<std::uint16_t> guessing(px + guessed_from * width, px + split * width);
          meeting.hand_over();
          below.start_after(previous);
          std::vector<open_chain_at> guess;
          marked_rows copied = marked_rows::converted(guessing.data(), width, split - guessed_from);
          open_chains_only listing{guess};
          scan_rows(guessing.data(), width, split - guessed_from, true, copied, listing);
          split_meeting::steps_below steps =
              continue_chains(px + split * width, width, height - split, below, guess);
          meeting.publish_guess(std::move(guess), std::move(steps));
          ring_points found{bottom, split * width, split * width - 1};
          if (found.start()) {
            scan_rows(px + split * width, width, height - split, false, below, found);
            found.end();
          }
        } catch (...) {
          bottom_failure = std::current_exception();
          stop_all();
        }
      });
    } catch (const std::system_error&) {
      split = height;
      split_at = split * width;
    }
  }
  if (split == height) {
    meeting.unsplit();
    bottom.end(split_at - 1);
  }

  marked_rows marked(px, width, split, gate);
  if (split < height) marked.take_from(meeting, converted_from);
  std::vector<open_chain_at> open;
  try {
    ring_points found{top, 0, ~std::size_t{0}, &open};
    if (found.start()) {
      scan_rows(px, width, split, split < height, marked, found);
      found.end();
    }
    if (split < height) meeting.judge(open);
    handed.write_behind();
  } catch (...) {
    stop_all();
    if (lower.joinable()) lower.join();
    coder.join();
    if (coder_failure && !is_stopped(coder_failure)) std::rethrow_exception(coder_failure);
    if (bottom_failure) std::rethrow_exception(bottom_failure);
    throw;
  }
  if (lower.joinable()) lower.join();
  coder.join();
  if (coder_failure) std::rethrow_exception(coder_failure);
  if (bottom_failure) std::rethrow_exception(bottom_failure);
  if (result == coded::guess_failed) {  // the bytes handed over are out
    mark_again(px, image.size());
    marked_rows all = marked_rows::converted(px, width, height);
    skipping_sink rest(sink, held.passed());
    write_one_thread(image, rest, all);
  }
}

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
      for (std::size_t at = std::max<std::size_t>(x, 3) - 2; at <= x + 2 && at < width; ++at)
        if (((below[at] ^ row[x]) & 0x7FFF) == 0 && changes_at(below, at)) {
          ++s.chained;
          break;
        }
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
  marked_rows marked(image.data(), image.width(), image.height(), gate, threads, sizes.flat_share);
  write_one_thread(image, sink, marked);
}

}  // namespace dralk
