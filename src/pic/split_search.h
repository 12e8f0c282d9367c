// The split search of the two-stage PIC writer: its scan in two halves, on a thread
// each, rows [0, split) on the calling thread, rows [split, height) on a thread of its
// own.
//
// The top half scans its rows in raster order as the one-thread loop does, but its
// chains stop at its last row. The chains that reach that row, and the change points of
// that row, are open: where they go on is decided below the split. They are listed in
// the order in which they started: the band state of band_rows.h at the split. By the
// row-stepping argument there, the raster-order scan takes, for them, in the rows below
// the split, the steps that stepping them down one row at a time in that order takes,
// and takes them all before it scans the row after the split. So all the bottom half
// needs of the top half is that list. It guesses it, by scanning the split_guess_rows
// rows above the split on a copy of their marks as converted, starting with no chains
// from above (guess_crossing); steps the guessed chains down its rows; and then scans
// its rows in raster order.
//
// The guess is checked as a band's is (entering_chains in band_rows.h): as a set, the
// open chains are always the change points of the split's last row, so only their order
// can be wrong, and only the order of chains that compete for a pixel below the split
// matters. Stepping the guessed chains down records, in each row, every pixel that two
// of them could take; the guess holds when the true list has the same chains and orders
// every recorded pair the same way (crossing_guess::holds). Then every guessed chain
// takes the same steps below as the true one at its column, which is how the coder
// finds them.
//
// The coder takes the top half's points, finishing each open chain with the steps the
// bottom half found for the chain at its column, and then the bottom half's points.
// From the first open chain on, its bytes are held back until the check, and the top
// half's points kept. Where the guess holds, the held bytes go out and the bottom half's
// points follow. Where it does not, the held bytes are dropped, and the bottom half,
// its marks set again, steps the true list down its rows and scans them again, while
// the coder codes the kept points again from the first open chain, with the table and
// the pending bits it had there, now with the true steps, and then the bottom half's
// new points. The loss is the bottom half's first search, which ran beside the top
// half's. Where the kept points would have taken more memory than the picture, none are
// kept, and a failed guess has the one-thread loop write the file again from the
// converted picture, with its marks restored, leaving out the bytes that are out
// already, which it writes the same.
//
// None of this waits in a circle. The top half's scan never waits for the coder's
// verdict: the coder empties its blocks, keeping copies of their points, so the check
// always comes. The bottom half waits for the verdict and then for the coder's word,
// which the coder gives once it has emptied the bottom half's first blocks; the coder
// waits for the true chains, which the bottom half publishes before it scans again.
//
// The rows above the split that the guess reads are converted by the bottom half's
// thread, which copies them before it hands them to the top half's scan.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/threads.h"
#include "raster_scan.h"

namespace dralk::pic {

// A chain open across a split: its column in the last row above it, and its word.
struct open_chain_at {
  std::uint32_t column;
  std::uint16_t word;
};

// The bottom half's guess of the chains that cross the split, and where they go.
class crossing_guess {
 public:
  // Guesses the chains that cross into the rows of `below` (rows_below rows at px_below)
  // from the `window_rows` rows of `window` above them, marked as converted, and steps
  // them down those rows, taking their pixels' marks.
  crossing_guess(const std::uint16_t* window, std::size_t window_rows, std::uint16_t* px_below,
                 std::size_t rows_below, std::size_t width, converted_rows& below);
  // The true list of the chains that cross, `chains`, stepped down the same way.
  crossing_guess(std::vector<open_chain_at> chains, std::uint16_t* px_below, std::size_t rows_below,
                 std::size_t width, converted_rows& below);

  // The steps below the split (chain_steps indices) of the guessed chain at `column` of
  // the split's last row, or nullptr where the guess has none there.
  const std::vector<std::uint8_t>* steps_at(std::size_t column) const {
    const std::uint32_t j = by_column_[column];
    return j != none ? &steps_[j] : nullptr;
  }

  // Whether the steps are those of the true list of open chains, `truth`.
  bool holds(const std::vector<open_chain_at>& truth) const;

  const std::vector<open_chain_at>& chains() const { return chains_; }

 private:
  static constexpr std::uint32_t none = ~std::uint32_t{0};
  void index_columns();
  void step_down(std::uint16_t* px, std::size_t rows, converted_rows& marked);

  std::size_t width_;
  std::vector<open_chain_at> chains_;             // in the order in which they started
  std::vector<std::vector<std::uint8_t>> steps_;  // for each chain
  std::vector<std::uint32_t> by_column_;          // the chain at each column, or none
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;  // chains that compete
};

// What the two halves and the coder hand each other across the split: the rows above
// it, converted by the bottom half for the top half's scan; the bottom half's guess, for
// the coder; the top half's verdict on it and its true list, for the coder and the
// bottom half; after a failed guess, whether the coder can take the bottom half again,
// for the bottom half, and the true chains stepped down, for the coder.
class split_handover final : public handed_rows {
 public:
  // The rows above the split that the guess reads are converted: the top half's scan
  // may take them. By the bottom half.
  void hand_over() {
    signal_.change([&] { handed_ = true; });
  }
  // False once stopped. By the top half.
  bool wait_for_handover() override {
    return signal_.wait([&] { return handed_; });
  }

  // By the bottom half.
  void publish_guess(crossing_guess guess) {
    signal_.change([&] { guess_.emplace(std::move(guess)); });
  }
  // The guess, once there; nullptr once stopped. By the coder.
  const crossing_guess* wait_for_guess() {
    return signal_.wait([&] { return guess_.has_value(); }) ? &*guess_ : nullptr;
  }

  // Checks the guess against the top half's true list, which stays as it is from then
  // on. By the top half.
  void judge(const std::vector<open_chain_at>& truth) {
    if (!signal_.wait([&] { return guess_.has_value(); })) return;
    const bool holds = guess_->holds(truth);  // the guess stays as it is once there
    signal_.change([&] {
      truth_ = &truth;
      verdict_ = holds;
    });
  }
  // There is no bottom half: nothing to guess. By the calling thread.
  void unsplit() {
    signal_.change([&] { verdict_ = true; });
  }
  // Whether the guess held; nothing once stopped. By the coder.
  std::optional<bool> wait_for_verdict() {
    std::unique_lock lock(signal_.mutex());
    if (!signal_.wait(lock, [&] { return verdict_.has_value(); })) return std::nullopt;
    return verdict_;
  }

  // The top half's true list, once the verdict is there. By the bottom half.
  const std::vector<open_chain_at>& truth() const { return *truth_; }

  // After a failed guess: whether the coder kept what it needs to code the top half's
  // open chains again. By the coder.
  void decide_retry(bool retry) {
    signal_.change([&] { retry_ = retry; });
  }
  // False where it did not, or once stopped. By the bottom half.
  bool wait_for_retry() {
    std::unique_lock lock(signal_.mutex());
    return signal_.wait(lock, [&] { return retry_.has_value(); }) && *retry_;
  }
  // The true chains stepped down the bottom half. By the bottom half.
  void publish_truth(crossing_guess truth) {
    signal_.change([&] { true_crossing_.emplace(std::move(truth)); });
  }
  // Once there; nullptr once stopped. By the coder.
  const crossing_guess* wait_for_truth() {
    return signal_.wait([&] { return true_crossing_.has_value(); }) ? &*true_crossing_ : nullptr;
  }

  // By any thread that fails.
  void stop() { signal_.stop(); }

 private:
  stop_signal signal_;
  bool handed_ = false;                  // by the bottom half
  std::optional<crossing_guess> guess_;  // by the bottom half
  std::optional<bool> verdict_;          // by the top half, or the calling thread unsplit
  const std::vector<open_chain_at>* truth_ = nullptr;  // by the top half, with the verdict
  std::optional<bool> retry_;                          // by the coder
  std::optional<crossing_guess> true_crossing_;        // by the bottom half
};

}  // namespace dralk::pic
