#include "split_search.h"

#include <numeric>

namespace dralk::pic {

namespace {

// A scan that keeps only the open chains.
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

// The column of the lowest place in `places` below a chain at column x.
std::size_t lowest(std::ptrdiff_t x, unsigned places) {
  return static_cast<std::size_t>(place_column(x, static_cast<unsigned>(std::countr_zero(places))));
}

}  // namespace

crossing_guess::crossing_guess(const std::uint16_t* window, std::size_t window_rows,
                               std::uint16_t* px_below, std::size_t rows_below, std::size_t width,
                               converted_rows& below)
    : width_(width), by_column_(width, none) {
  std::vector<std::uint16_t> copy(window, window + window_rows * width);
  converted_rows copied = converted_rows::converted(copy.data(), width, window_rows);
  open_chains_only listing{chains_};
  scan_rows(copy.data(), width, window_rows, true, copied, listing);
  index_columns();
  step_down(px_below, rows_below, below);
}

crossing_guess::crossing_guess(std::vector<open_chain_at> chains, std::uint16_t* px_below,
                               std::size_t rows_below, std::size_t width, converted_rows& below)
    : width_(width), chains_(std::move(chains)), by_column_(width, none) {
  index_columns();
  step_down(px_below, rows_below, below);
}

void crossing_guess::index_columns() {
  for (std::size_t j = 0; j < chains_.size(); ++j)
    by_column_[chains_[j].column] = static_cast<std::uint32_t>(j);
}

// Steps the chains down the rows, each row taken by the chains in the order in which
// they started, until none goes on: each pixel a chain goes on to loses its mark. Before
// the chains of a row take their pixels, the pixels that two of them could take are
// recorded, each chain with the one before it.
void crossing_guess::step_down(std::uint16_t* px, std::size_t rows, converted_rows& marked) {
  const std::size_t n = chains_.size();
  steps_.assign(n, {});
  std::vector<std::ptrdiff_t> column(n);
  std::vector<std::uint32_t> going(n);
  for (std::size_t j = 0; j < n; ++j) column[j] = chains_[j].column;
  std::iota(going.begin(), going.end(), std::uint32_t{0});
  std::vector<std::uint32_t> claimant(width_, none);
  std::vector<std::uint8_t> places;
  const auto w = static_cast<std::ptrdiff_t>(width_);
  for (std::size_t r = 0; r < rows && !going.empty(); ++r) {
    marked.need(r + 1);
    std::uint16_t* row = px + r * width_;
    places.resize(going.size());
    for (std::size_t i = 0; i < going.size(); ++i) {
      const std::uint32_t j = going[i];
      // Those that hold its colour, still marked.
      places[i] = static_cast<std::uint8_t>(places_where(
          column[j], w, [&](std::ptrdiff_t at) { return row[at] == chains_[j].word; }));
      for (unsigned p = places[i]; p != 0; p &= p - 1) {
        std::uint32_t& c = claimant[lowest(column[j], p)];
        if (c != none) pairs_.push_back({c, j});
        c = j;
      }
    }
    for (std::size_t i = 0; i < going.size(); ++i)
      for (unsigned p = places[i]; p != 0; p &= p - 1) claimant[lowest(column[going[i]], p)] = none;
    std::size_t still = 0;
    for (const std::uint32_t j : going) {
      const chain_step* step = next_step(row, w, column[j], chains_[j].word);
      if (step == nullptr) continue;
      column[j] += step->dx;
      row[column[j]] = static_cast<std::uint16_t>(chains_[j].word & ~mark);
      steps_[j].push_back(static_cast<std::uint8_t>(step - chain_steps.data()));
      going[still++] = j;
    }
    going.resize(still);
  }
}

bool crossing_guess::holds(const std::vector<open_chain_at>& truth) const {
  if (truth.size() != chains_.size()) return false;
  std::vector<std::uint32_t> rank(width_, none);  // by column
  for (std::size_t t = 0; t < truth.size(); ++t)
    rank[truth[t].column] = static_cast<std::uint32_t>(t);
  for (const open_chain_at& c : chains_)  // columns are unique in a list: then the same set
    if (rank[c.column] == none || truth[rank[c.column]].word != c.word) return false;
  for (const auto& [before, after] : pairs_)
    if (rank[chains_[before].column] > rank[chains_[after].column]) return false;
  return true;
}

}  // namespace dralk::pic
