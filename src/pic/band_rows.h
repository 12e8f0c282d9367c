// The rows of a band stepped one at a time (band_writer.cpp).
//
// Stepping every open chain down one row at a time, the chains taking their rows in the
// order in which they started, finds the same chains as the raster-order scan: a chain
// that started earlier has taken its pixel of a row before a later one looks at that
// row, and the change points of a row that no chain took start the next chains, left
// to right, after all the older ones. So what a row needs from the rows above is the
// list of open chains, in starting order, with their columns: the band state.
//
// Marks and chain links live in a byte a pixel beside the picture (cells): the pixels
// hold only their colours, which nothing changes after conversion, so a worker may read
// the rows of other bands.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "raster_scan.h"

namespace dralk::pic {

inline constexpr std::uint8_t cell_mark = 0x80;  // the mark (format.h) of a cell
inline constexpr std::uint8_t link_bits = 7;  // chain_steps index + 1 of the step to the row below

using band_state = std::vector<std::uint16_t>;  // columns of the open chains, oldest first

// Marks the change points of pixels [begin, end) in `cells`; `before` is the colour of
// the pixel before `begin`.
inline void mark_cells(const std::uint16_t* color, std::uint8_t* cells, std::size_t begin,
                       std::size_t end, std::uint16_t before) {
  if (begin == end) return;
  cells[begin] = color[begin] != before ? cell_mark : 0;
  for (std::size_t i = begin + 1; i < end; ++i) cells[i] = color[i] != color[i - 1] ? cell_mark : 0;
}

// Index of the first cell in [i, end) that holds a change point not taken into a chain,
// or end.
inline std::size_t next_cell_mark(const std::uint8_t* cells, std::size_t i, std::size_t end) {
  return next_flagged<cell_mark>(cells, i, end);
}

// The step a chain takes, given the places below it that hold its colour, still marked
// (a set of place bits): the first in chain_steps' order, as its dx and its link
// (chain_steps index + 1); dx 0 and link 0 where there is none.
struct step_taken {
  std::int8_t dx;
  std::uint8_t link;
};
inline constexpr std::array<step_taken, 32> steps_by_places = [] {
  std::array<step_taken, 32> taken{};
  for (unsigned places = 0; places < 32; ++places) {
    taken[places] = {0, 0};
    for (std::size_t k = chain_steps.size(); k-- > 0;)
      if ((places >> place_bit(chain_steps[k].dx) & 1) != 0)
        taken[places] = {static_cast<std::int8_t>(chain_steps[k].dx),
                         static_cast<std::uint8_t>(k + 1)};
  }
  return taken;
}();

// For 8 cells whose marks are the bits of m: the offsets of the marked ones, first
// to last, as 16-bit lanes (the rest 0), and their count.
inline constexpr auto mark_offsets = [] {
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
inline constexpr auto mark_count = [] {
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
inline std::size_t list_cell_marks(const std::uint8_t* cells, std::size_t width,
                                   std::uint16_t* out) {
  std::size_t count = 0;
  std::size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    static_assert(cell_mark == 0x80, "the marks are the bytes' top bits");
    for (; x + 8 <= width; x += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, cells + x, sizeof eight);
      // Bit 7 of byte k to bit 56 + k: the products of the bits do not overlap.
      const auto m =
          static_cast<unsigned>(((eight & 0x8080808080808080) >> 7) * 0x0102040810204080 >> 56);
      const std::uint64_t base = x * std::uint64_t{0x0001000100010001};
      const std::uint64_t columns[2] = {mark_offsets[m][0] + base, mark_offsets[m][1] + base};
      std::memcpy(out + count, columns, sizeof columns);  // count <= x: inside the width
      count += mark_count[m];
    }
  }
  for (; x < width; ++x) {
    out[count] = static_cast<std::uint16_t>(x);
    count += (cells[x] & cell_mark) != 0 ? 1 : 0;
  }
  return count;
}

// The places below a chain at column x of the row above that hold its colour `want`,
// still marked, as a set of place bits, those outside the row left out. Out of
// line: inlined beside the vector path below, it made that path slower.
[[gnu::noinline]] inline unsigned places_one_by_one(const std::uint16_t* row,
                                                    const std::uint8_t* cells, std::size_t width,
                                                    std::size_t x, std::uint16_t want) {
  return places_where(
      static_cast<std::ptrdiff_t>(x), static_cast<std::ptrdiff_t>(width),
      [&](std::ptrdiff_t at) { return (cells[at] & cell_mark) != 0 && row[at] == want; });
}

// The same, all five at once where they can be, without a branch on each: one vector
// compare of eight pixels and one load of eight cells from the first place, where all eight lie in
// the row (the next row may be another thread's).
inline unsigned places_below(const std::uint16_t* row, const std::uint8_t* cells, std::size_t width,
                             std::size_t x, std::uint16_t want) {
#if defined(__SSE2__)
  static_assert(reach <= 3, "the places fit in the eight lanes");
  constexpr std::size_t r = reach;
  if (x >= r && x - r + 8 <= width) {
    const __m128i same =
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - r)),
                        _mm_set1_epi16(static_cast<short>(want)));
    const __m128i marks = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells + x - r));
    static_assert(cell_mark == 0x80, "the marks are the bytes' top bits");
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_packs_epi16(same, same), marks)) &
        ((1u << place_count) - 1));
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
// often overlap the cell the chain before had just taken, a store it must wait for (the
// two passes' gain is in docs/performance.md).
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
    while (step.link != 0 && (cells[at] & cell_mark) == 0) {  // taken by a chain before it
      p &= ~(1u << place_bit(step.dx));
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
        static_cast<std::uint8_t>(cells[at] & ~cell_mark);
    links_above[x] = static_cast<std::uint8_t>(links_above[x] | step.link);
    going[n] = static_cast<std::uint16_t>(at);
    n += goes;
  }
  // The change points no chain took start the next chains.
  next.resize(n + list_cell_marks(cells, width, going + n));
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
  // The places of each chain of the state the last row was stepped from, as marked
  // before any chain took one, as sets of place bits.
  std::span<const std::uint8_t> places() const { return places_; }

 private:
  bool coin_toss_ = false;
  std::vector<std::uint8_t> places_;
};

// The check of a guessed entry state, by the order in which its chains compete.
//
// Which pixel a chain takes in a row depends only on which of its places the chains
// before it took, and those share a place with it. So from two orders of the same chains
// the rows go the same way, chain for chain, exactly when every two chains that share a
// place in some row come in the same order in both. A chain that starts inside the band
// comes after every entering one in either order, and chains that start inside it come
// in the same order in both, so only the entering chains' order is in question; and the
// entering chains that go on are always the first of the state, in their entering order.
//
// A band's search from a guessed state follows them (follow, after each row) and
// records, for every pixel that two or more of them could take, each of them with the
// one before it in the guessed order. The guess stands (holds) when the true entry state
// holds the same chains, which as a set it always does once the guess has seen one row
// (both are the change points of the row above), and orders every recorded pair the same
// way: the true order is a linear one, so neighbours in the guessed order stand for all
// the pairs at a pixel. Then every link the search made is the true one, and the state
// after the band is the guessed one with its entering chains in their true order.
class entering_chains {
 public:
  // For a guessed state of `chains` chains over rows `width` wide.
  entering_chains(std::size_t chains, std::size_t width)
      : alive_(chains), claimant_(width, none), width_(width) {
    std::iota(alive_.begin(), alive_.end(), std::uint32_t{0});
  }

  // After a row was stepped by `stepper` from `open`, the state entering it, with
  // `links_above` the links that stepping set in the row above.
  void follow(const band_state& open, const row_stepper& stepper, const std::uint8_t* links_above) {
    const std::size_t n = alive_.size();
    if (n == 0) return;
    const std::span<const std::uint8_t> places = stepper.places();
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned p = places[i]; p != 0; p &= p - 1) {
        std::uint32_t& c = claimant_[at(open[i], p)];
        if (c != none) pairs_.push_back({c, alive_[i]});
        c = alive_[i];
      }
    std::size_t going = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (unsigned p = places[i]; p != 0; p &= p - 1) claimant_[at(open[i], p)] = none;
      if ((links_above[open[i]] & link_bits) != 0) alive_[going++] = alive_[i];
    }
    alive_.resize(going);
  }

  // Whether the search from `guess` found the chains that the search from `truth`
  // finds; if so, puts the entering chains of `out`, the state the search ended with,
  // in their true order.
  bool holds(const band_state& guess, const band_state& truth, band_state& out) const {
    if (guess.size() != truth.size()) return false;
    std::vector<std::uint32_t> rank(width_, none);  // by column
    for (std::size_t t = 0; t < truth.size(); ++t) rank[truth[t]] = static_cast<std::uint32_t>(t);
    for (const std::uint16_t x : guess)  // columns are unique in a state: then the same set
      if (rank[x] == none) return false;
    for (const auto& [before, after] : pairs_)
      if (rank[guess[before]] > rank[guess[after]]) return false;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> entering(alive_.size());
    for (std::size_t i = 0; i < alive_.size(); ++i) entering[i] = {rank[guess[alive_[i]]], out[i]};
    std::sort(entering.begin(), entering.end());
    for (std::size_t i = 0; i < entering.size(); ++i) out[i] = entering[i].second;
    return true;
  }

 private:
  static constexpr std::uint32_t none = ~std::uint32_t{0};
  // The column of the lowest place in `places` below a chain at column x.
  static std::size_t at(std::uint16_t x, unsigned places) {
    return static_cast<std::size_t>(
        place_column(x, static_cast<unsigned>(std::countr_zero(places))));
  }
  std::vector<std::uint32_t> alive_;     // guessed indices of the entering chains still open
  std::vector<std::uint32_t> claimant_;  // by column: the last entering chain with it a place
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;  // guessed indices, in order
  std::size_t width_;
};

}  // namespace dralk::pic
