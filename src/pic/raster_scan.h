// The raster-order scan of the PIC writer: the picture converted and marked, the change
// points found in raster order, and each one's chain followed down the rows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "common/threads.h"
#include "dralk/progress.h"
#include "format.h"

namespace dralk::pic {

// Converts the pixels and marks the change points, in one pass; `previous` is the colour
// of the pixel before the first and becomes that of the last. Chunk by chunk through a
// small array, so that both steps are straight loops the compiler can vectorise.
inline void convert_and_mark(std::uint16_t* px, std::size_t count, std::uint16_t& previous) {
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
inline void convert_and_mark_shared(std::uint16_t* px, std::size_t count, std::uint16_t& previous,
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
  {
    const thread_group helpers(parts - 1, [&part](std::size_t k) { part(k + 1); });
    part(0);
    for (std::size_t k = helpers.size() + 1; k < parts; ++k) part(k);  // those without one
  }
  previous = last;
}

// Where a chain goes next: the pixel in the row below at the chain's column, then one
// left, one right, two left, two right, holding `want` (the same colour, still
// marked). Returns nullptr when there is none.
inline const chain_step* next_step(const std::uint16_t* row, std::ptrdiff_t width,
                                   std::ptrdiff_t cx, std::uint16_t want) {
  if (cx >= reach && cx + reach < width) {  // all five inside the row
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

// Index of the first element in [i, end) with `flag` set, or end: sixteen bytes at a
// time over the stretches without, such as the flat areas of graphics: there the loop,
// not memory, bounds it, so fewer bytes a step would cost more steps.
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

struct scan_stopped {};  // a stage given up because another stage stopped

// Rows that another thread converts and hands over all at once.
class handed_rows {
 public:
  virtual bool wait_for_handover() = 0;  // false once stopped

 protected:
  ~handed_rows() = default;
};

// The rows converted and marked so far: rows [0, height) of px, which are rows from
// `offset` on of the picture. While the picture is still being decoded, rows are taken
// on only once the gate lets them. A flat picture's one-thread loop shares the
// conversion, the most of its work, with `threads` - 1 more.
class converted_rows {
 public:
  converted_rows(std::uint16_t* px, std::size_t width, std::size_t height, row_gate* gate,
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
  static converted_rows converted(std::uint16_t* px, std::size_t width, std::size_t height) {
    converted_rows rows(px, width, height, nullptr);
    rows.done_ = height;
    return rows;
  }

  // Rows from `own` on are converted by another thread, which hands them over all at
  // once; the mark of the first, which needs the colour before it, is set here then.
  void converted_by(handed_rows& from, std::size_t own) {
    handover_ = &from;
    own_ = own;
  }
  // The colour of the pixel before row 0.
  void start_after(std::uint16_t previous) { previous_ = previous; }

  // Makes sure rows [0, rows) are marked, rows <= height.
  void need(std::size_t rows) {
    if (rows <= done_) return;
    if (rows > own_) [[unlikely]]
      return wait_for_handed_rows();
    const std::size_t ready =
        std::min(gate_ != nullptr ? gate_->wait_for(offset_ + rows) - offset_ : own_, own_);
    convert_and_mark_shared(px_ + done_ * width_, (ready - done_) * width_, previous_, threads_,
                            share_);
    done_ = ready;
  }

 private:
  void wait_for_handed_rows() {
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
  handed_rows* handover_ = nullptr;
  std::size_t done_ = 0;
  std::uint16_t previous_ = 0;  // the colour before pixel 0 is 0
};

// Takes the chain of the change point `word` at column cx of the row above row r, whose
// first step is `step`: each pixel it goes on to loses its mark, and its direction
// codes go to `chain`. The chain may go down to row rows - 1; true if it ended above
// that row, false if it reached it, with cx its column there.
template <class Rows, class Out>
bool follow_chain(std::uint16_t* px, std::size_t width, std::size_t rows, Rows& marked,
                  std::size_t r, std::ptrdiff_t& cx, std::uint16_t word, const chain_step* step,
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
        open = !follow_chain(px, width, rows, marked, y + 1, cx, word, step, chain) && open_below;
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

// Marks the change points of converted pixels again, as conversion marked them;
// `previous` is the colour of the pixel before the first.
inline void mark_again(std::uint16_t* px, std::size_t count, std::uint16_t previous = 0) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto color = static_cast<std::uint16_t>(px[i] & ~mark);
    px[i] = with_mark(color, previous);
    previous = color;
  }
}

}  // namespace dralk::pic
