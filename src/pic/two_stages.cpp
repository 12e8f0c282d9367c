// The PIC writer on two threads: a scan and a coder, the scan split in two halves
// where chains are common.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_start.h"
#include "common/threads.h"
#include "split_search.h"
#include "strategies.h"

namespace dralk::pic {

namespace {

bool is_stopped(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const scan_stopped&) {
    return true;
  } catch (...) {
    return false;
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
    if (is_open) [[unlikely]] {
      open->push_back({static_cast<std::uint32_t>(column), word});
      block->more.push_back({0, static_cast<std::uint64_t>(column)});  // after its pieces
    }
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
  const crossing_guess* below = nullptr;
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
          // Its column in the split's last row stands in the block after its pieces.
          const bit_writer::code* column =
              more + ((p.flags & more_pieces) != 0 ? 1 + more->value : 0);
          if (below == nullptr || (steps = below->steps_at(column->value)) == nullptr) {
            failed = true;
            break;
          }
        }
        put_scanned(bits, table, p, more, steps);
        if (steps != nullptr) ++more;  // past the column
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

}  // namespace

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
          std::vector<std::uint16_t> window(px + guessed_from * width, px + split * width);
          meeting.hand_over();
          below.start_after(previous);
          meeting.publish_guess(crossing_guess(window.data(), split - guessed_from,
                                               px + split * width, height - split, width, below));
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
  if (result == coded::guess_failed)  // the bytes handed over are out
    write_rest_on_one_thread(image, sink, held.passed());
}

}  // namespace dralk::pic
