// Guessed chain states, checked by the order in which their chains compete: the bands'
// and the split search's checks against what the true state gives, and the writer over
// pictures made to defeat its guesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "band_rows.h"
#include "dralk/writers.h"
#include "picture.h"
#include "releasing_gate.h"
#include "split_search.h"

namespace {

using dralk::pic::band_state;
using testing_support::picture;

// Small pictures of every kind the checks meet: those made to defeat guesses, and the
// plain generated ones.
picture some_picture(std::mt19937& rng) {
  const auto side = [&rng](std::uint32_t least, std::uint32_t most) {
    return least + static_cast<std::uint32_t>(rng() % (most - least + 1));
  };
  switch (rng() % 5) {
    case 0:
      return testing_support::competing_chains(side(8, 60), side(20, 120), rng, side(1, 12));
    case 1:
      return testing_support::column_tiles(side(8, 60), side(20, 120), rng, side(4, 40));
    case 2:
      return testing_support::flat_areas(side(8, 60), side(20, 120), rng, side(1, 4));
    case 3:
      return testing_support::noise(side(8, 60), side(20, 120), rng, side(2, 3));
    default:
      return testing_support::gradient(side(8, 60), side(20, 120), rng);
  }
}

// Rows [first, end) of a band stepped from the state `entry` on marks as converted, and
// the entering chains followed into `follow` where given: the cells of those rows (marks
// and links) and the links of the row above, as a band's search leaves them, and the
// state after the band.
struct band_search {
  std::vector<std::uint8_t> cells;
  std::vector<std::uint8_t> links_above;
  band_state out;
};

band_search search(const std::vector<std::uint16_t>& color, std::size_t width, std::size_t first,
                   std::size_t end, const band_state& entry,
                   dralk::pic::entering_chains* follow = nullptr) {
  std::vector<std::uint8_t> cells(color.size());
  dralk::pic::mark_cells(color.data(), cells.data(), 0, color.size(), 0);
  band_search s{{}, std::vector<std::uint8_t>(width), entry};
  dralk::pic::row_stepper stepper;
  band_state next;
  const auto row = [&](std::size_t r) { return color.data() + r * width; };
  for (std::size_t r = first; r < end; ++r) {
    std::uint8_t* links_above = r == first ? s.links_above.data() : cells.data() + (r - 1) * width;
    stepper.step(r == 0 ? row(r) : row(r - 1), row(r), cells.data() + r * width, links_above, width,
                 s.out, next);
    if (follow != nullptr) follow->follow(s.out, stepper, links_above);
    s.out.swap(next);
  }
  s.cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(first * width),
                 cells.begin() + static_cast<std::ptrdiff_t>(end * width));
  return s;
}

TEST(PicGuesses, ABandsCheckNeverAcceptsAGuessWhoseLinksDiffer) {
  std::mt19937 rng(2027);
  std::size_t accepted_in_another_order = 0, refused = 0;
  for (int n = 0; n < 1500; ++n) {
    const picture p = some_picture(rng);
    const std::vector<std::uint16_t> color = testing_support::pic_colors(p);
    const std::size_t w = p.width;
    const std::size_t first = 1 + rng() % (p.height - 1);
    const std::size_t end = std::min<std::size_t>(p.height, first + 1 + rng() % 40);
    const band_state truth = search(color, w, 0, first, {}).out;
    const band_search reference = search(color, w, first, end, truth);

    // Guesses from windows of rows, as a band makes them; the true state in another
    // order, all of it or a few chains swapped.
    std::vector<band_state> guesses;
    for (const std::size_t window : {0, 1, 2, 4, 8, 16, 32})
      guesses.push_back(search(color, w, first - std::min(first, window), first, {}).out);
    band_state shuffled = truth;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    guesses.push_back(shuffled);
    band_state swapped = truth;
    for (int k = 0; k < 3 && swapped.size() > 1; ++k)
      std::swap(swapped[rng() % swapped.size()], swapped[rng() % swapped.size()]);
    guesses.push_back(swapped);

    for (const band_state& guess : guesses) {
      dralk::pic::entering_chains follow(guess.size(), w);
      band_search s = search(color, w, first, end, guess, &follow);
      if (!follow.holds(guess, truth, s.out)) {
        ++refused;
        continue;
      }
      ASSERT_EQ(s.cells, reference.cells) << "picture " << n << ", rows " << first << "-" << end;
      ASSERT_EQ(s.links_above, reference.links_above) << "picture " << n;
      ASSERT_EQ(s.out, reference.out) << "picture " << n;
      if (guess != truth) ++accepted_in_another_order;
    }
  }
  // Both answers are given, and guesses in another order than the truth are accepted.
  EXPECT_GT(accepted_in_another_order, 1000u);
  EXPECT_GT(refused, 1000u);
}

// The picture's PIC words, marked as conversion marks them.
std::vector<std::uint16_t> marked_words(const picture& p) {
  std::vector<std::uint16_t> px(p.pixels.begin(), p.pixels.end());
  std::uint16_t previous = 0;
  dralk::pic::convert_and_mark(px.data(), px.size(), previous);
  return px;
}

TEST(PicGuesses, TheSplitsCheckNeverAcceptsAGuessWhoseStepsDiffer) {
  std::mt19937 rng(1931);
  std::size_t accepted_in_another_order = 0, refused = 0;
  for (int n = 0; n < 1500; ++n) {
    const picture p = some_picture(rng);
    const std::vector<std::uint16_t> px = marked_words(p);
    const std::size_t w = p.width;
    const std::size_t split = 1 + rng() % (p.height - 1);
    const std::size_t below = p.height - split;
    const auto rows_below = [&] {
      return std::vector<std::uint16_t>(px.begin() + static_cast<std::ptrdiff_t>(split * w),
                                        px.end());
    };
    // From the picture's first row the guess is the truth.
    std::vector<std::uint16_t> true_below = rows_below();
    auto true_marks = dralk::pic::converted_rows::converted(true_below.data(), w, below);
    const dralk::pic::crossing_guess truth(px.data(), split, true_below.data(), below, w,
                                           true_marks);
    for (const std::size_t window : {0, 1, 2, 3, 5, 8, 16, 32}) {
      const std::size_t from = split - std::min(split, window);
      std::vector<std::uint16_t> guessed_below = rows_below();
      auto marks = dralk::pic::converted_rows::converted(guessed_below.data(), w, below);
      const dralk::pic::crossing_guess guess(px.data() + from * w, split - from,
                                             guessed_below.data(), below, w, marks);
      if (!guess.holds(truth.chains())) {
        ++refused;
        continue;
      }
      for (const auto& chain : truth.chains()) {
        ASSERT_NE(guess.steps_at(chain.column), nullptr) << "picture " << n;
        ASSERT_EQ(*guess.steps_at(chain.column), *truth.steps_at(chain.column))
            << "picture " << n << ", split at " << split << ", window " << window;
      }
      ASSERT_EQ(guessed_below, true_below) << "picture " << n << ": the marks the chains took";
      bool same_order = true;
      for (std::size_t j = 0; j < truth.chains().size(); ++j)
        same_order = same_order && guess.chains()[j].column == truth.chains()[j].column;
      if (!same_order) ++accepted_in_another_order;
    }
  }
  EXPECT_GT(accepted_in_another_order, 100u);
  EXPECT_GT(refused, 1000u);
}

// With the look-back window of both searches forced from 0 to 32 rows, at every thread
// count: bands of a few rows each at 16 threads, every seam a guess, and two-thread
// splits on every picture, behind a gate too; a failed split searched again, or with
// no room for that (every third window) written again on one thread.
TEST(PicGuesses, PicturesThatDefeatGuessesWriteTheSameBytesAtEveryThreadCountAndWindow) {
  std::mt19937 rng(77);
  const std::vector<picture> pictures = {
      testing_support::competing_chains(120, 260, rng, 3),
      testing_support::competing_chains(64, 300, rng, 17),
      testing_support::column_tiles(150, 240, rng, 48),
      testing_support::column_tiles(90, 200, rng, 13),
  };
  for (const picture& p : pictures) {
    dralk::pixel_image reference_image(p.width, p.height);
    std::copy(p.pixels.begin(), p.pixels.end(), reference_image.data());
    dralk::memory_sink reference;
    dralk::write_pic(reference_image, reference);
    for (unsigned threads = 1; threads <= 16; ++threads)
      for (std::size_t window = 0; window <= 32; ++window) {
        const dralk::pic_band_sizes sizes{.guess_rows = window,
                                          .flat_ratio = 0,
                                          .split_rows = 2,
                                          .split_chained = 0,
                                          .split_guess_rows = window,
                                          .split_kept_bytes = window % 3 == 2 ? 1u : 0u};
        dralk::pixel_image image(p.width, p.height);
        dralk::memory_sink sink;
        const bool gated = window % 4 == 1;
        if (gated) {
          testing_support::releasing_gate gate(p, image, threads * 33 + window);
          dralk::write_pic(image, sink, &gate, threads, sizes);
        } else {
          std::copy(p.pixels.begin(), p.pixels.end(), image.data());
          dralk::write_pic(image, sink, nullptr, threads, sizes);
        }
        ASSERT_EQ(sink.bytes(), reference.bytes())
            << p.width << " x " << p.height << ", " << threads << " threads, window " << window
            << (gated ? ", behind a gate" : "");
      }
  }
}

}  // namespace

namespace {

// Bands whose guesses keep failing stop guessing, and search each band from the true
// state once the band above is final, the bands searched from a guess already searched
// again: noise above, whose guesses hold, and tiles of long columns below, whose guesses
// fail.
TEST(PicGuesses, BandsWhoseGuessesKeepFailingStopGuessing) {
  std::mt19937 rng(8);
  const picture noise = testing_support::noise(600, 300, rng, 300);
  const picture tiles = testing_support::column_tiles(600, 1200, rng, 300);
  picture p{600, 1500, noise.pixels};
  p.pixels.insert(p.pixels.end(), tiles.pixels.begin(), tiles.pixels.end());
  dralk::pixel_image reference_image(p.width, p.height);
  std::copy(p.pixels.begin(), p.pixels.end(), reference_image.data());
  dralk::memory_sink reference;
  dralk::write_pic(reference_image, reference);
  ASSERT_GT(reference.bytes().size(), dralk::sink_buffer::max_capacity);
  for (const unsigned threads : {8u, 12u, 16u})
    for (const bool gated : {false, true}) {
      dralk::pixel_image image(p.width, p.height);
      dralk::memory_sink sink;
      if (gated) {
        testing_support::releasing_gate gate(p, image, threads);
        dralk::write_pic(image, sink, &gate, threads);
      } else {
        std::copy(p.pixels.begin(), p.pixels.end(), image.data());
        dralk::write_pic(image, sink, nullptr, threads);
      }
      EXPECT_EQ(sink.bytes(), reference.bytes()) << threads << (gated ? ", behind a gate" : "");
    }
}

}  // namespace
