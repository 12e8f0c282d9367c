// Reading the token stream into the decoder, on the caller's thread or on one of its
// own with a writer behind it.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "common/large_pages.h"
#include "common/thread_start.h"
#include "common/threads.h"
#include "dralk/b1.h"

namespace dralk {

namespace {

// What fill found: the bytes read, and whether a read error ended them.
struct filled {
  std::size_t size = 0;
  bool failed = false;
};

// Fills as much of piece as the stream has, in as many reads as it takes.
filled fill(const b1_source& read, std::span<std::uint8_t> piece) {
  std::size_t have = 0;
  while (have < piece.size()) {
    const std::optional<std::size_t> got = read(piece.subspan(have));
    if (!got) return {have, true};
    if (*got == 0) break;
    have += *got;
  }
  return {have, false};
}

// Reads pieces into the decoder until the end of the stream, or until every pixel is
// written: the rest could only be dropped, and a pipe may never end. A split decoder
// waits for whole pieces, so that each keeps its threads busy. Calls settled() after
// each piece. Allocates nothing. False on a read error that comes before the picture
// is full: the bytes read before it are decoded first, and they may be all it needs.
template <typename F>
bool read_into(b1_decoder& decoder, const b1_source& read, std::span<std::uint8_t> piece,
               F settled) {
  const bool whole_pieces = decoder.splits();
  std::size_t have = 0;
  while (!decoder.full()) {
    const std::optional<std::size_t> got = read(piece.subspan(have));
    if (!got) {
      if (have > 0) {
        decoder.feed(piece.first(have));
        settled();
      }
      return decoder.full();
    }
    have += *got;
    const bool at_end = *got == 0;
    if (at_end || have == piece.size() || !whole_pieces) {
      decoder.feed(piece.first(have));
      have = 0;
      settled();
    }
    if (at_end) break;
  }
  return true;
}

// read_into for a split decoder and a stream whose reads always end (a regular file),
// with the reading done on a thread of its own: while the decoder decodes one piece,
// the reader fills the other, so that neither waits for the other as long as the disk
// keeps up. The first piece is a quarter of the others: nothing can be decoded, and no
// row written, until it is read into fresh memory, most of that in mapping its pages,
// and after it the stream ends on a shorter piece too. For a writer that waits for rows
// more than the decoder waits for it (growing), the first is an eighth and each next one
// twice the last, up to a whole piece: a BMP writer converts and writes a window's rows
// in less time than the split decoder takes for a window of whole pieces, so with a
// whole piece second it would stand idle until that window is done.
// Once the picture is full the decoder takes no more, and the reader stops after the
// piece it is in, which is the only read past the picture's end; a pipe
// could block that read forever, which is why pipes are read one piece at a time.
// The same pieces reach the decoder in the same order, and a read error counts only
// where read_into would have met it: where the decoder still wants bytes after all
// those read before the error, which a piece cut short by it hands over first. Nothing
// when no thread can be had, before anything is read.
template <typename F>
std::optional<bool> read_ahead_into(b1_decoder& decoder, const b1_source& read,
                                    std::array<std::span<std::uint8_t>, 2> pieces, bool growing,
                                    F settled) {
  struct slot {
    bool ready = false;
    std::size_t wanted = 0;  // what the reader asked for
    filled got;
  };
  std::array<slot, 2> slots;
  bool stop = false;  // the decoder takes no more
  std::mutex mutex;
  std::condition_variable changed;

  thread_group reader(1, [&](std::size_t) {
    const std::size_t whole = pieces[0].size();
    std::size_t wanted = growing ? (whole + 7) / 8 : (whole + 3) / 4;
    for (std::size_t k = 0;; k ^= 1, wanted = growing ? std::min(whole, 2 * wanted) : whole) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !slots[k].ready; });
        if (stop) return;
      }
      const filled got = fill(read, pieces[k].first(wanted));
      {
        const std::lock_guard lock(mutex);
        slots[k] = {true, wanted, got};
      }
      changed.notify_all();
      if (got.failed || got.size < wanted) return;  // the end of the stream, or an error
    }
  });
  if (reader.empty()) return std::nullopt;

  bool ok = true;
  for (std::size_t k = 0; !decoder.full(); k ^= 1) {
    filled got;
    std::size_t wanted = 0;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[k].ready; });
      got = slots[k].got;
      wanted = slots[k].wanted;
    }
    decoder.feed(pieces[k].first(got.size));
    settled();
    if (got.failed) {
      ok = decoder.full();
      break;
    }
    // A full picture keeps its piece: the reader must not start another one.
    if (got.size < wanted || decoder.full()) break;
    {
      const std::lock_guard lock(mutex);
      slots[k].ready = false;
    }
    changed.notify_all();
  }
  {
    const std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  reader.join();
  return ok;
}

// Left unwritten: the reads fill it.
read_piece make_read_piece(std::size_t size, bool large_pages) {
  large_pages = large_pages && size >= large_page;
  const std::align_val_t alignment{large_pages ? large_page : 4096};
  auto* const p = static_cast<std::uint8_t*>(::operator new[](size, alignment));
  if (large_pages) want_large_pages(p, size);
  return read_piece(p, {alignment});
}

}  // namespace

void read_piece_delete::operator()(std::uint8_t* p) const {
  ::operator delete[](p, alignment);
}

bool decode_stream(b1_decoder& decoder, const b1_source& read) {
  const auto piece = make_read_piece(decoder.piece_size(), !decoder.small_pages());
  const bool ok = read_into(decoder, read, {piece.get(), decoder.piece_size()}, [] {});
  decoder.end_stream();
  return ok;
}

background_decoding::background_decoding(b1_decoder& decoder, b1_source read, bool reads_end,
                                         bool rows_soon)
    : decoder_(decoder),
      read_(std::move(read)),
      piece_size_(decoder.splits() && reads_end ? decoder.piece_size() / 2 : decoder.piece_size()),
      piece_(make_read_piece(piece_size_, !decoder.small_pages())),
      second_(decoder.splits() && reads_end ? make_read_piece(piece_size_, !decoder.small_pages())
                                            : nullptr),
      thread_(start_thread([this, rows_soon, creator = this_processor()] {
        start_apart(creator, 1);
        {
          const std::lock_guard lock(mutex_);
          started_ = true;
        }
        changed_.notify_all();
        const auto settled = [this] { progress_.advance_to(decoder_.settled_rows()); };
        const std::span first(piece_.get(), piece_size_);
        bool ok = true;
        bool read_ahead = second_ != nullptr;
        if (read_ahead) {
          const std::optional<bool> read_ok = read_ahead_into(
              decoder_, read_, {first, {second_.get(), piece_size_}}, rows_soon, settled);
          read_ahead = read_ok.has_value();  // without a thread for the reader, one piece at a time
          ok = read_ok.value_or(true);
        }
        if (!read_ahead) ok = read_into(decoder_, read_, first, settled);
        decoder_.end_stream();
        {
          const std::lock_guard lock(mutex_);
          ok_ = ok;
          ended_ = true;
        }
        changed_.notify_all();
        // All rows, so that the writer ends either way.
        progress_.advance_to(decoder_.picture().height());
        // Freeing memory now would slow the writer's last bands down (each unmapping
        // interrupts every processor that runs one of this process's threads), so it
        // waits for the word.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return after_ != after_end::wait; });
        if (after_ == after_end::keep_picture) return;
        lock.unlock();
        decoder_.release_split_state();
        piece_.reset();
        second_.reset();
        decoder_.release_picture();
      })) {}

background_decoding::~background_decoding() {
  tell(after_end::keep_picture);
  thread_.join();
}

void background_decoding::wait_started() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

bool background_decoding::finished() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_; });
  return ok_;
}

void background_decoding::release_picture() {
  tell(after_end::release_picture);
}

// The first word counts: a picture let go stays let go.
void background_decoding::tell(after_end what) {
  {
    const std::lock_guard lock(mutex_);
    if (after_ == after_end::wait) after_ = what;
  }
  changed_.notify_all();
}

}  // namespace dralk
