// The PIC writer on two threads: a scan and a coder, the scan split in two halves
// where chains are common.
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/large_pages.h"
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

// The blocks of one half's scan, handed to the coder in order: the scan fills them, the
// coder empties them. A stage that fails stops the others.
struct scanned_half {
  static constexpr std::size_t blocks = 8;
  static constexpr std::size_t points_per_block = 16384;

  // Up to `most` blocks at a time: more for a scan that runs ahead of a coder that
  // cannot take its blocks yet.
  explicit scanned_half(std::size_t most = blocks) : ring(most) {}

  handoff_ring<scan_block> ring;
  std::size_t last = 0;  // the scan's last written change point: by the scan, before its end

  // The scan's last written change point, once it has handed over everything; nothing
  // once a stage stopped.
  std::optional<std::size_t> last_point() {
    if (ring.stopped()) return std::nullopt;
    return last;
  }
  void stop() { ring.stop(); }
};

// A scan's points into a ring. Indices are counted from `base`, and the first point's
// run from `last`, which becomes each point in turn; open chains are listed in `open`.
struct ring_points {
  scanned_half& half;
  std::size_t base;
  std::size_t last;
  std::vector<open_chain_at>* open = nullptr;
  scan_block* block = nullptr;
  std::size_t seq = 0;  // the block's place in the ring

  // False once the coder has stopped.
  bool start() {
    const auto claimed = half.ring.claim();
    if (!claimed) return false;
    block = claimed->item;
    seq = claimed->seq;
    block->points.reserve(scanned_half::points_per_block);  // at once, not doubling from nothing
    return true;
  }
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
    if (block->points.size() < scanned_half::points_per_block) return true;
    half.ring.fill(seq);
    return start();
  }
  // Hands over the last block and the last point.
  void end() {
    if (block == nullptr) return;
    half.ring.fill(seq);
    half.last = last;
    half.ring.end();
  }
};

// Passes the bytes written to it on until it is told to hold them, then holds them
// until it is released.
class holding_sink final : public byte_sink {
 public:
  explicit holding_sink(byte_sink& sink) : sink_(sink) {}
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
  // Passes the first n bytes it holds on, drops the others, and passes on what comes
  // from now on.
  void release_first(std::size_t n) {
    holding_ = false;
    if (n != 0) sink_.write(std::span(held_.bytes()).first(n));
    passed_ += n;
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
class write_behind_sink final : public byte_sink {
 public:
  explicit write_behind_sink(byte_sink& sink) : sink_(sink) {}

  // On the coder's thread.
  void write(std::span<const std::uint8_t> bytes) override {
    if (!handing_.load(std::memory_order_acquire)) return sink_.write(bytes);
    const auto claimed = ring_.claim();
    if (!claimed) throw scan_stopped{};  // the calling thread has the failure
    claimed->item->assign(bytes.begin(), bytes.end());
    ring_.fill(claimed->seq);
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("the PIC writer writes in order");
  }
  // The coder has no more.
  void end() { ring_.end(); }

  // On the calling thread: writes what the coder hands over until it ends; a failure to
  // write stops the coder and is rethrown.
  void write_behind() {
    handing_.store(true, std::memory_order_release);
    while (const std::vector<std::uint8_t>* block = ring_.next()) {
      try {
        sink_.write(*block);
      } catch (...) {
        ring_.stop();
        throw;
      }
      ring_.emptied();
    }
  }

 private:
  byte_sink& sink_;
  std::atomic<bool> handing_ = false;  // by the calling thread, once
  handoff_ring<std::vector<std::uint8_t>> ring_{8};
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

enum class coder_outcome { finished, guess_failed, stopped };

// Hands an emptied block back to its scan.
void empty(scanned_half& half, scan_block& b) {
  b.points.clear();
  b.more.clear();
  half.ring.emptied();
}

// Where the coder stands in a block: the next point, and its pieces in `more`.
struct block_place {
  std::size_t point = 0;
  std::size_t more = 0;
};

enum class block_end { done, open_chain, missed };

// Codes the points of `b` from `at` on, a chain that goes on across the split with its
// steps below from `below`. Stops before such a chain where there is no `below` yet
// (open_chain), or where `below` has no chain at its column (missed).
block_end code_block(bit_writer& bits, color_table& table, const scan_block& b, block_place& at,
                     const crossing_guess* below) {
  const bit_writer::code* more = b.more.data() + at.more;
  block_end end = block_end::done;
  for (; at.point < b.points.size(); ++at.point) {
    const scanned_point& p = b.points[at.point];
    if (p.flags == 0) [[likely]] {
      bits.put_point(p.run, code_of(table, p.word), p.last_bits != 0 ? 1 : 0,
                     {p.last_bits, p.last_piece});
      continue;
    }
    const std::vector<std::uint8_t>* steps = nullptr;
    if ((p.flags & open_chain) != 0) {
      // Its column in the split's last row stands in the block after its pieces.
      const bit_writer::code* column = more + ((p.flags & more_pieces) != 0 ? 1 + more->value : 0);
      if (below == nullptr || (steps = below->steps_at(column->value)) == nullptr) {
        end = below == nullptr ? block_end::open_chain : block_end::missed;
        break;
      }
    }
    put_scanned(bits, table, p, more, steps);
    if (steps != nullptr) ++more;  // past the column
  }
  at.more = static_cast<std::size_t>(more - b.more.data());
  return end;
}

// The coder's side: colour codes, length codes and chains into the bit stream, behind
// the header, the top half's points and then the bottom half's, which start at pixel
// split_at.
//
// From the first of the top half's chains that go on across the split, what the coder
// writes stands only if the guess holds: its bytes are held back, and the top half's
// blocks from there on are kept, with the coder's table and pending bits there, in up to
// as much memory as the picture takes. Where the guess fails, the held bytes go, the
// bottom half's points are only emptied, and the bottom half searches its rows again
// from the true chains (again); meanwhile the coder takes up from the first open chain
// again with the true steps, and codes the bottom half's new points. Without the kept
// blocks (more than that memory), the outcome is guess_failed, and the one-thread loop
// writes the rest.
class split_coder {
 public:
  split_coder(const pixel_image& image, scanned_half& top, scanned_half& bottom,
              scanned_half& again, split_handover& meeting, const std::size_t& split_at,
              holding_sink& held, std::size_t kept_bytes)
      : image_(image),
        top_(top),
        bottom_(bottom),
        again_(again),
        meeting_(meeting),
        split_at_(split_at),
        held_(held),
        keep_limit_(kept_bytes != 0 ? kept_bytes : image.size() * sizeof(std::uint16_t)) {}

  coder_outcome run() {
    start_writer(true);
    if (!code_top()) return coder_outcome::stopped;
    const std::optional<std::size_t> top_last = top_.last_point();
    const std::optional<bool> holds = meeting_.wait_for_verdict();
    if (!top_last || !holds) return coder_outcome::stopped;
    if (*holds) {
      if (missed_) throw std::logic_error("a guess that holds misses an open chain");
      std::exchange(kept_, {});
      held_.release();
      return code_bottom(bottom_, *top_last);
    }
    drain(bottom_);
    if (!bottom_.last_point()) return coder_outcome::stopped;
    meeting_.decide_retry(keeping_);
    if (!keeping_) return coder_outcome::guess_failed;
    const crossing_guess* truth = meeting_.wait_for_truth();
    if (truth == nullptr) return coder_outcome::stopped;
    bits_->flush();  // all it wrote into the holding sink, ahead of which stand those kept
    held_.release_first(kept_bytes_out_);
    start_writer(false);
    if (pending_count_ != 0) bits_->put_bits(pending_count_, pending_);
    table_ = kept_table_;
    block_place at;
    if (code_block(*bits_, table_, kept_, at, truth) != block_end::done)
      throw std::logic_error("the true chains miss an open chain");
    std::exchange(kept_, {});
    return code_bottom(again_, *top_last);
  }

  // The last written change point, once finished.
  std::size_t last() const { return last_; }
  bit_writer& bits() { return *bits_; }

 private:
  // A writer behind the header, or one that takes up where the kept blocks start.
  void start_writer(bool header) {
    bits_.reset();
    out_.emplace(held_, 21 + 4 * image_.size() + 16);
    if (header) put_header(*out_, image_);
    bits_.emplace(*out_);
  }

  // The top half's blocks; false once stopped.
  bool code_top() {
    while (scan_block* b = top_.ring.next()) {
      block_place at;
      if (!missed_ && !held_back_) {
        if (code_block(*bits_, table_, *b, at, nullptr) == block_end::open_chain) {
          // What follows stands only if the guess holds. The bytes before it that are
          // not out yet come first in the holding sink, ahead of all that may be dropped.
          held_.hold();
          bits_->hand_back();
          kept_bytes_out_ = out_->taken() - held_.passed();
          held_back_ = true;
          keeping_ = true;
          // Reserved once, in large pages where the system has them: points by the
          // million would otherwise come in fresh small pages block after block.
          kept_.points.reserve(keep_limit_ / sizeof(scanned_point));
          want_large_pages(kept_.points.data(), keep_limit_);
          kept_from_ = at;
          kept_table_ = table_;
          pending_count_ = bits_->pending_count();
          pending_ = bits_->pending_bits();
          below_ = meeting_.wait_for_guess();
          if (below_ == nullptr) return false;
        }
      }
      if (held_back_ && !missed_)
        missed_ = code_block(*bits_, table_, *b, at, below_) == block_end::missed;
      if (!keeping_) {
        empty(top_, *b);
        continue;
      }
      keep(*b);
      empty(top_, *b);
    }
    return true;
  }

  // Appends the block's points to those kept, the first block's from kept_from_ on: the
  // pieces of each point follow those of the one before, so that the kept points code
  // as one block. Past the limit nothing is kept.
  void keep(const scan_block& b) {
    const block_place from = kept_.points.empty() ? kept_from_ : block_place{};
    const std::size_t points = b.points.size() - from.point;
    if (kept_.points.size() + points > kept_.points.capacity() ||
        (kept_.more.size() + b.more.size() - from.more) * sizeof(b.more[0]) > keep_limit_) {
      keeping_ = false;
      std::exchange(kept_, {});
      return;
    }
    kept_.points.insert(kept_.points.end(),
                        b.points.begin() + static_cast<std::ptrdiff_t>(from.point), b.points.end());
    kept_.more.insert(kept_.more.end(), b.more.begin() + static_cast<std::ptrdiff_t>(from.more),
                      b.more.end());
  }

  // Empties the blocks of a half, so that its scan can finish.
  static void drain(scanned_half& half) {
    while (scan_block* b = half.ring.next()) empty(half, *b);
  }

  // The bottom half's blocks, from `half`, behind the top half's, whose last written
  // change point is top_last.
  coder_outcome code_bottom(scanned_half& half, std::size_t top_last) {
    // The bottom half counted its first run from the pixel before the split.
    std::uint64_t first_shift = split_at_ - 1 - top_last;
    while (scan_block* b = half.ring.next()) {
      if (!b->points.empty()) {  // runs stay under 2^30 pixels
        b->points.front().run = static_cast<std::uint32_t>(b->points.front().run + first_shift);
        first_shift = 0;
      }
      block_place at;
      if (code_block(*bits_, table_, *b, at, nullptr) != block_end::done)
        throw std::logic_error("an open chain below the split");
      empty(half, *b);
    }
    const std::optional<std::size_t> bottom_last = half.last_point();
    if (!bottom_last) return coder_outcome::stopped;
    last_ = *bottom_last == split_at_ - 1 ? top_last : *bottom_last;
    return coder_outcome::finished;
  }

  const pixel_image& image_;
  scanned_half &top_, &bottom_, &again_;
  split_handover& meeting_;
  const std::size_t& split_at_;  // read once the top half is done
  holding_sink& held_;
  std::optional<sink_buffer> out_;
  std::optional<bit_writer> bits_;
  color_table table_;
  const crossing_guess* below_ = nullptr;  // the guess, once the first open chain needs it
  bool held_back_ = false;                 // from the first open chain on
  bool missed_ = false;                    // the guess has no chain at an open chain's column
  // From the first open chain on: the top half's points, the first block's from
  // kept_from_ on, and the coder's table and pending bits there.
  bool keeping_ = false;
  scan_block kept_;
  const std::size_t keep_limit_;  // bytes of points, and of pieces
  block_place kept_from_;
  std::size_t kept_bytes_out_ = 0;  // held bytes written before the first open chain
  color_table kept_table_;
  unsigned pending_count_ = 0;
  std::uint32_t pending_ = 0;
  std::size_t last_ = 0;
};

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
  // The same for the bottom half searched again after a failed guess.
  const std::size_t most_waiting =
      std::max(scanned_half::blocks, image.size() * sizeof(std::uint16_t) /
                                         (scanned_half::points_per_block * sizeof(scanned_point)));
  scanned_half top, bottom(most_waiting), again(most_waiting);
  split_handover meeting;
  write_behind_sink handed(sink);
  holding_sink held(handed);
  coder_outcome result = coder_outcome::stopped;
  std::exception_ptr coder_failure, bottom_failure;
  const auto stop_all = [&] {
    meeting.stop();
    top.stop();
    bottom.stop();
    again.stop();
  };
  const int creator = this_processor();
  thread_group coder(1, [&](std::size_t) {
    start_apart(creator, 2);
    try {
      split_coder coding(image, top, bottom, again, meeting, split_at, held,
                         sizes.split_kept_bytes);
      result = coding.run();
      if (result == coder_outcome::finished)
        put_trailer(coding.bits(), image.size() - coding.last());
    } catch (...) {
      coder_failure = std::current_exception();
      stop_all();
    }
    handed.end();
  });
  if (coder.empty()) return write_pic(image, sink, gate, 1);

  // The bottom half converts at least the row above the split, for the colour before it.
  const std::size_t converted_from =
      split - std::min(split, std::max<std::size_t>(sizes.split_guess_rows, 1));
  const std::size_t guessed_from = split - std::min(split, sizes.split_guess_rows);
  converted_rows below(px + split * width, width, height - split, gate, 1, 0, split);
  thread_group lower;
  if (split < height) {
    lower = thread_group(1, [&](std::size_t) {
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
        // A failed guess, with the coder ready to take the top half's open chains up
        // again: the rows once more, their marks set again (every row is converted by
        // now), from the true chains.
        const std::optional<bool> holds = meeting.wait_for_verdict();
        if (holds && !*holds && meeting.wait_for_retry()) {
          std::uint16_t* rows = px + split * width;
          mark_again(rows, (height - split) * width, previous);
          converted_rows marked_again = converted_rows::converted(rows, width, height - split);
          meeting.publish_truth(
              crossing_guess(meeting.truth(), rows, height - split, width, marked_again));
          ring_points found_again{again, split * width, split * width - 1};
          if (found_again.start()) {
            scan_rows(rows, width, height - split, false, marked_again, found_again);
            found_again.end();
          }
        }
      } catch (...) {
        bottom_failure = std::current_exception();
        stop_all();
      }
    });
    if (lower.empty()) {
      split = height;
      split_at = split * width;
    }
  }
  if (split == height) {
    meeting.unsplit();
    bottom.last = split_at - 1;
    bottom.ring.end();
  }

  converted_rows marked(px, width, split, gate);
  if (split < height) marked.converted_by(meeting, converted_from);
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
    lower.join();
    coder.join();
    if (coder_failure && !is_stopped(coder_failure)) std::rethrow_exception(coder_failure);
    if (bottom_failure) std::rethrow_exception(bottom_failure);
    throw;
  }
  lower.join();
  coder.join();
  if (coder_failure) std::rethrow_exception(coder_failure);
  if (bottom_failure) std::rethrow_exception(bottom_failure);
  if (result == coder_outcome::guess_failed)  // the bytes handed over are out
    write_rest_on_one_thread(image, sink, held.passed());
}

}  // namespace dralk::pic
