// The PIC writer on three threads or more: bands of rows side by side.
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
// its true outgoing state is checked against the guess (entering_chains in band_rows.h);
// where the check fails, the band's rows are searched again from the true state.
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
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "band_rows.h"
#include "common/large_pages.h"
#include "common/threads.h"
#include "strategies.h"

namespace dralk::pic {

namespace {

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
    // workers stay busy while the first ones wait for the bands above; but not more
    // than most_bands: each band costs its guess and a turn in every step taken in band
    // order, and past that many those cost more than a finer share of the rows saves
    // (docs/performance.md).
    const std::size_t count = std::clamp<std::size_t>(
        workers == 1 ? height_ / 64 : std::min(sizes.bands_per_worker * workers, most_bands), 1,
        std::max<std::size_t>(height_, 1));
    bands_ = std::vector<band>(count);
    for (std::size_t k = 0; k < count; ++k) {
      bands_[k].first = height_ * k / count;
      bands_[k].end = height_ * (k + 1) / count;
    }
    // Threads that cannot be started are done without; with none, nothing has been done.
    workers_ = thread_group(workers, [this](std::size_t) { work(); });
    {
      const std::lock_guard lock(signal_.mutex());
      running_ = workers_.size();
    }
    // The workers would fault in the cells' fresh pages side by side (large_pages.h);
    // this thread maps them while the first rows are still to come.
    map_now(cells_.get(), image.size());
  }

  ~band_writer() {
    stop();
    workers_.join();
  }

  // Packs band k on the calling thread unless a worker has taken it, or waits until it
  // is packed; false once the work has stopped.
  bool packed(std::size_t k) {
    std::size_t untaken = k;
    if (next_pack_.compare_exchange_strong(untaken, k + 1)) return pack(k);
    return signal_.wait([&] { return bands_[k].reached >= stage::packed; }, packed_band);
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
    workers_.join();
    signal_.rethrow_failure();
  }

  void stop() { signal_.stop(); }

  bool started() const { return !workers_.empty(); }
  std::size_t bands() const { return bands_.size(); }

 private:
  // How far a band has come, each step after the one before. Each step is taken by one
  // thread, and final and resolved come in band order (in_band_order).
  enum class stage : std::uint8_t {
    waiting,     // for its rows
    converted,   // its pixels hold colours, its cells their marks
    searched,    // from the guessed state
    finalizing,  // taken by the thread that makes it final
    final,       // its marks and links, and the state after it
    guessed,     // its colour codes through the guessed table
    resolving,   // taken by the thread that resolves it
    resolved,    // its colour codes true
    packed,      // its bit string made
  };

  // Each field is written by the thread that takes the step it belongs to, and read once
  // the band's stage, set under the lock, says the step is done.
  struct band {
    std::size_t first = 0, end = 0;  // rows: by the constructor
    stage reached = stage::waiting;  // under the lock
    // Once searched, by its searcher: the search from the guessed state.
    band_state guess;                         // the state on entry it started from
    std::optional<entering_chains> entering;  // the guess's chains followed, if not exact
    band_state open;                          // the state it ended with
    std::vector<std::uint8_t> links_above;    // its links for the row above the band
    band_state out;                           // once final: the true state after the band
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
  // Colour codes come first, then the next search if the gate has its rows already:
  // every later step of that band and of the bands below waits for it (colour codes
  // first measured sooner, docs/performance.md). Without guesses the searches go one
  // after another, the slowest chain of steps, so the next search comes first, on the
  // thread that made the band above final. Then packing, as it leads to the output;
  // then the searches whose rows are still to come, in band order, whose workers wait
  // at the gate. A packer may wait for the rows of later bands, so while searches are
  // left one worker at least stays off packing: every band being searched has a thread
  // that will finish it, and that one takes the rest.
  std::pair<job, std::size_t> next_job(std::unique_lock<std::mutex>& lock) {
    const std::size_t n = bands_.size();
    for (;;) {
      if (signal_.stopped(lock)) return {job::none, 0};
      // Without guesses, a band is searched once the band above is final.
      const bool may_search = next_band_ < n && (!guessing_stopped_ || next_band_ == 0 ||
                                                 bands_[next_band_ - 1].reached >= stage::final);
      const bool rows_ready =
          may_search && (gate_ == nullptr || gate_->ready() >= bands_[next_band_].end);
      if (rows_ready && guessing_stopped_) return handed_out(job::search, next_band_++);
      if (next_code_ < n && bands_[next_code_].reached >= stage::final)
        return handed_out(job::code, next_code_++);
      if (rows_ready) return handed_out(job::search, next_band_++);
      if (next_band_ == n || packers_ + 1 < running_)
        for (std::size_t k = next_pack_; k < n && bands_[k].reached >= stage::resolved;
             k = next_pack_)
          if (next_pack_.compare_exchange_strong(k, k + 1)) {
            ++packers_;
            return handed_out(job::pack, k);
          }
      if (may_search) return handed_out(job::search, next_band_++);
      if (next_code_ >= n && next_pack_ >= n) return {job::none, 0};
      signal_.wait_for_change(lock, new_job);
    }
  }

  // A job taken: one more idle worker looks for another, so that a change that makes
  // several jobs wakes as many workers, one after the other, and one that makes a
  // single job wakes one, not all.
  std::pair<job, std::size_t> handed_out(job what, std::size_t k) {
    signal_.notify_one(new_job);
    return {what, k};
  }

  void work() {
    try {
      std::unique_lock lock(signal_.mutex());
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
      signal_.stop(std::current_exception());
    }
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
    signal_.change([&] { b.reached = stage::converted; }, converted_band);
    if (!signal_.wait(
            [&] {
              return std::all_of(bands_.begin(), bands_.begin() + static_cast<std::ptrdiff_t>(k),
                                 [](const band& a) { return a.reached >= stage::converted; });
            },
            converted_band))
      return false;
    if (b.first < b.end && w > 0)
      cells_[b.first * w] =
          px_[b.first * w] != (b.first == 0 ? 0 : px_[b.first * w - 1]) ? cell_mark : 0;

    // The state on entry: the true one if the band above is final already, else a guess.
    band_state guess, next;
    bool exact = k == 0;
    {
      const std::lock_guard lock(signal_.mutex());
      if (k > 0 && bands_[k - 1].reached >= stage::final) {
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

    // The band from the guess.
    b.links_above.assign(w, 0);
    row_stepper searching;
    b.open = guess;
    if (!exact) b.entering.emplace(guess.size(), w);
    for (std::size_t r = b.first; r < b.end; ++r) {
      std::uint8_t* links_above = r == b.first ? b.links_above.data() : cells_.get() + (r - 1) * w;
      searching.step(r == 0 ? row(r) : row(r - 1), row(r), cells_.get() + r * w, links_above, w,
                     b.open, next);
      if (!exact) b.entering->follow(b.open, searching, links_above);
      b.open.swap(next);
    }
    b.guess = std::move(guess);

    in_band_order(k, stage::searched, stage::finalizing, stage::final,
                  [this](std::size_t j) { finalize(j); });
    return true;
  }

  // The steps that go in band order: band k is ready for one (`ready`); whoever finds a
  // band ready and the band above it through the step (`through`) takes the step for it
  // (`taken`), and then for the bands below that are ready already.
  template <class Step>
  void in_band_order(std::size_t k, stage ready, stage taken, stage through, Step step) {
    std::unique_lock lock(signal_.mutex());
    bands_[k].reached = ready;
    if (k > 0 && bands_[k - 1].reached < through) return;
    bands_[k].reached = taken;
    for (;;) {
      lock.unlock();
      step(k);
      lock.lock();
      bands_[k].reached = through;
      signal_.notify_one(new_job);
      signal_.notify(band_step);
      if (++k == bands_.size() || bands_[k].reached != ready) return;
      bands_[k].reached = taken;
    }
  }

  // Band k once searched, with the band above final: its guess checked against the
  // state the band above left, and its rows searched again from that state where the
  // check fails.
  void finalize(std::size_t k) {
    {
      const std::lock_guard lock(signal_.mutex());
      ++checked_bands_;
    }
    band& b = bands_[k];
    const std::size_t w = width_;
    const band_state* entry = k > 0 ? &bands_[k - 1].out : nullptr;  // final: nobody changes it
    const bool held = entry == nullptr || !b.entering || b.entering->holds(b.guess, *entry, b.open);
    if (!held) count_failure();
    if (held) {
      if (b.first > 0)
        for (std::size_t x = 0; x < w; ++x) cells_[(b.first - 1) * w + x] |= b.links_above[x];
    } else {
      // Again from the true state, through the whole band. (A search that stopped where
      // its state met the guess's would need the guess's state after every row, kept
      // for every band in case its check fails: on real photographs that memory cost
      // more than the rare failures it shortened, docs/performance.md.)
      band_state state = *entry, next;
      row_stepper again;
      for (std::size_t r = b.first; r < b.end; ++r) {
        std::uint8_t* cells = cells_.get() + r * w;
        for (std::size_t x = 0; x < w; ++x)  // the marks as converted, the links as they are
          cells[x] = static_cast<std::uint8_t>(
              (cells[x] & link_bits) |
              (row(r)[x] != row(r)[static_cast<std::ptrdiff_t>(x) - 1] ? cell_mark : 0));
        std::uint8_t* links_above = cells_.get() + (r - 1) * w;
        if (r > b.first)
          for (std::size_t x = 0; x < w; ++x) links_above[x] &= cell_mark;
        again.step(row(r - 1), row(r), cells, links_above, w, state, next);
        state.swap(next);
      }
      b.open = std::move(state);
    }
    if (b.first < b.end)
      b.last_row.assign(cells_.get() + (b.end - 1) * w, cells_.get() + b.end * w);
    b.out = std::move(b.open);
    // Given back here, on the worker, not all at once at the end. (An assignment of {}
    // would keep the memory.)
    std::exchange(b.guess, {});
    b.entering.reset();
    std::exchange(b.links_above, {});
  }

  // The safety net. A failed guess costs its band a second search, on the thread that
  // makes the bands final one after another, and on pictures where most guesses fail,
  // such as tiles of long columns of the same colours, those searches in a row would
  // make the writer slower than one thread. Once a quarter of the bands made final so
  // far, and two at least, failed, the bands stop guessing: the search of each band
  // waits until the band above is final and starts from its true state, one band at a
  // time (next_job), while colour codes and packing go on beside it.
  void count_failure() {
    const std::lock_guard lock(signal_.mutex());
    ++failed_checks_;
    if (failed_checks_ >= 2 && 4 * failed_checks_ > checked_bands_) guessing_stopped_ = true;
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
        if ((cells[x] & cell_mark) == 0) continue;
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
    for (auto c = seen.rbegin(); c != seen.rend(); ++c) table.use_color(*c);
    return table;
  }

  // The band's written change points through `table`, in raster order.
  void find_slots(color_table& table, band& b) const {
    b.slots.clear();
    b.last_point = no_point;
    for (std::size_t y = b.first; y < b.end; ++y) {
      const std::uint8_t* cells = y + 1 == b.end ? b.last_row.data() : cells_.get() + y * width_;
      const std::uint16_t* px = row(y);
      for (std::size_t x = next_cell_mark(cells, 0, width_); x < width_;
           x = next_cell_mark(cells, x + 1, width_)) {
        const int slot = table.use_color(px[x]);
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
    find_slots(table, b);
    b.guessed_out = table.recency();
    in_band_order(k, stage::guessed, stage::resolving, stage::resolved,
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
      find_slots(table, b);
      b.table_out = table.recency();
    }
    b.last_before = above != nullptr ? above->last_after : no_point;
    b.last_after = b.last_point != no_point ? b.last_point : b.last_before;
  }

  // Waits until the first `rows` rows hold their final marks and links (rows <= height);
  // returns how many do, or 0 once stopped.
  std::size_t wait_for(std::size_t rows) {
    std::unique_lock lock(signal_.mutex());
    return signal_.wait(
               lock, [&] { return final_rows() >= rows; }, band_step)
               ? final_rows()
               : 0;
  }

  // Under the lock: the rows whose marks and links are final. The last row of a band
  // takes its links from the band below.
  std::size_t final_rows() const {
    std::size_t n = 0;
    while (n < bands_.size() && bands_[n].reached >= stage::final) ++n;
    return n == bands_.size() ? height_ : n == 0 ? 0 : bands_[n - 1].end - 1;
  }

  // Packs resolved band k into a bit string of its own; its chains may run on into the
  // rows of later bands, which are waited for. False once stopped.
  bool pack(std::size_t k) {
    band& b = bands_[k];
    if (!signal_.wait([&] { return b.reached >= stage::resolved; }, band_step)) return false;
    const std::size_t w = width_;
    const std::uint8_t* cells = cells_.get();
    sink_buffer out(b.bytes, 4 * b.slots.size() + 64);
    bit_writer bits(out);
    std::size_t ready = 0;  // rows known final
    std::size_t last = b.last_before;
    const std::uint8_t* slot = b.slots.data();
    for (std::size_t y = b.first; y < b.end; ++y) {
      if (y >= ready && (ready = wait_for(y + 1)) == 0) return false;
      for (std::size_t i = next_cell_mark(cells, y * w, (y + 1) * w); i < (y + 1) * w;
           i = next_cell_mark(cells, i + 1, (y + 1) * w), ++slot) {
        unsigned link = cells[i] & link_bits;
        const int true_slot = *slot == miss ? color_table::none : b.renumber[*slot];
        bits.put_point(i - last, color_code(true_slot, px_[i]), link != 0 ? 1 : 0);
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
    signal_.change([&] { b.reached = stage::packed; }, packed_band);
    return true;
  }

  static constexpr std::size_t most_bands = 40;

  std::size_t guess_rows_;
  std::uint16_t* px_;
  std::size_t width_, height_;
  row_gate* gate_;
  std::unique_ptr<std::uint8_t[]> cells_;
  std::vector<band> bands_;
  // What threads wait for, each on a channel of its own: a job (idle workers), a band
  // made final or resolved (packers that wait for rows, or for their band's colour
  // codes), a band converted (searches that wait for the bands above), a band packed
  // (the calling thread).
  enum channel : std::size_t { new_job, band_step, converted_band, packed_band, channels };
  stop_signal signal_{channels};               // its lock guards what is "under the lock"
  std::size_t next_band_ = 0, next_code_ = 0;  // the next to take: by the workers, under the lock
  std::size_t running_ = 0, packers_ = 0;      // workers started, and packing: under the lock
  std::atomic<std::size_t> next_pack_ = 0;     // by the workers and the calling thread
  std::size_t checked_bands_ = 0, failed_checks_ = 0;  // by finalize, under the lock
  bool guessing_stopped_ = false;                      // by finalize, under the lock
  thread_group workers_;                               // by the constructor
};

}  // namespace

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

}  // namespace dralk::pic
