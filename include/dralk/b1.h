// The "b1" input format: an 8-byte header and a stream of two-byte tokens.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "dralk/pixel_image.h"
#include "dralk/progress.h"

namespace dralk {

inline constexpr std::size_t b1_header_size = 8;
// Pictures of this many pixels or more are refused.
inline constexpr std::uint64_t b1_pixel_limit = std::uint64_t{1} << 30;

struct b1_header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The header of a convertible file: at least 8 bytes, magic "b1", fewer than 2^30 pixels.
std::optional<b1_header> parse_b1_header(std::span<const std::uint8_t> file);

// How the decoder splits the stream over several threads. The defaults suit large
// pictures; tests shrink them to put every boundary where it hurts.
struct b1_split_sizes {
  std::size_t window_tokens = std::size_t{1} << 22;  // decoded together, one window after another
  std::size_t chunk_tokens = std::size_t{1} << 12;   // fewest tokens a chunk is given
  std::size_t table_entries = 32768;  // outside sources a chunk may name (at most 2^15)
};

class worker_pool;

// What the decoder repaired in a damaged stream (decode_b1.cpp tells how).
struct b1_damage {
  std::size_t pixels = 0;            // in the picture
  std::size_t written = 0;           // by the stream: fewer where it ended early, the rest black
  std::uint64_t outside_copies = 0;  // copy tokens that read a pixel outside those written
  std::uint64_t tokens_past = 0;     // tokens that went past the last pixel, whole or in part
  bool odd_byte = false;             // a lone byte at the end of the stream
  bool any() const {
    return written < pixels || outside_copies != 0 || tokens_past != 0 || odd_byte;
  }
};

// A buffer that reads fill, on a page boundary: copying from the file cache into one
// that starts less than 32 bytes past a page boundary, where the allocator puts blocks
// that it maps on their own, runs several times slower. A piece of a large page or more
// starts on a large page, in large pages, unless the decoder keeps its picture in small
// pages: the first read into a piece is on the way to the first row, and a large page
// there can cost as much as the whole read (src/common/large_pages.h).
struct read_piece_delete {
  std::align_val_t alignment;
  void operator()(std::uint8_t* p) const;
};
using read_piece = std::unique_ptr<std::uint8_t[], read_piece_delete>;

// Decodes the token stream (the bytes after the header) in pieces of any size, as they
// are read. Never fails on damaged data.
class b1_decoder {
 public:
  // Allocates the cleared picture; throws std::bad_alloc if it cannot be had. With three
  // threads or more, large pieces are decoded in chunks side by side, with the same
  // result; threads that cannot be started are done without.
  explicit b1_decoder(const b1_header& header, unsigned threads = 1, b1_split_sizes sizes = {});
  ~b1_decoder();
  b1_decoder(const b1_decoder&) = delete;
  b1_decoder& operator=(const b1_decoder&) = delete;

  // The next bytes of the stream; a token may be split between two calls.
  void feed(std::span<const std::uint8_t> bytes);
  // Every pixel is written: the rest of the stream would change nothing.
  bool full() const { return cursor_ == image_.size(); }
  // Whether large pieces are decoded on several threads, and how many bytes a piece
  // should have to keep them busy.
  bool splits() const { return splits_; }
  std::size_t piece_size() const;
  // A split decoder leaves its picture in small pages, which its chunks fault in side by
  // side, and the pieces read for it should stay in small pages too: there a large page
  // fresh to the host would fall on the way to the first row (src/common/large_pages.h).
  // A hint only, which changes no pixel.
  bool small_pages() const { return splits_; }
  // Ends the stream (a lone byte left at the end is ignored) and hands over the picture.
  pixel_image finish();
  // What the stream fed so far needed repairing; once it has ended, and before the
  // picture is handed over or released. Where the whole stream's length is known (a
  // regular file), the tokens past the last pixel that were never read count too.
  b1_damage damage(std::optional<std::uint64_t> stream_size = std::nullopt) const;

  // For a writer that works behind the decoder: the picture, which end_stream() makes
  // final, and how many of its rows are settled so far: written, and out of reach of
  // later copies (15 rows and 8 pixels back), so that a writer may read and change them.
  pixel_image& picture() { return image_; }
  void end_stream();
  std::size_t settled_rows() const;

  // Once the stream has ended, hand memory back to the system: the split decoder's
  // threads and tables, which nothing needs any more, and then the picture, once no
  // writer needs it either; after that the decoder is spent.
  void release_split_state();
  void release_picture();

 private:
  struct chunk;
  // offset: p's in the stream.
  void decode_window(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t offset);
  void note_filled(std::uint64_t at, bool cut);
  void finish_in_order(std::size_t c);
  void resolve(std::size_t c);
  void fill_placeholders(std::size_t from, std::size_t to);

  // What the second byte of a copy token means on the decoder's short path, for this
  // picture's width (decode_b1.cpp).
  struct copy_source;

  pixel_image image_;
  std::array<std::ptrdiff_t, 256> displacement_{};
  std::unique_ptr<const std::array<copy_source, 257>> sources_;  // and literals
  std::size_t cursor_ = 0;
  bool has_odd_byte_ = false;
  std::uint8_t odd_byte_ = 0;

  // What was repaired, counted only where tokens leave the decoder's short path.
  std::uint64_t fed_ = 0;  // stream bytes fed
  std::uint64_t outside_copies_ = 0;
  std::uint64_t filled_at_ = 0;  // the offset just past the token that wrote the last pixel
  bool cut_at_end_ = false;      // that token went past the last pixel

  // The split decoder's state, allocated once.
  b1_split_sizes sizes_;
  bool splits_ = false;
  std::unique_ptr<worker_pool> pool_;
  std::vector<chunk> chunks_;
  std::vector<std::size_t> first_;  // each chunk's first pixel, and the window's end
  std::unique_ptr<std::uint32_t[]> tables_;
  std::size_t filled_ = 0;  // chunks of the window whose placeholders are filled in
};

// The whole token stream at once.
pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens,
                      unsigned threads = 1, b1_split_sizes sizes = {});

// Where the stream comes from: fills as much of `into` as it can; 0 at the end, nothing
// on a read error. A read that meets an error after some bytes returns those, and the
// next one reports the error.
using b1_source = std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>;

// Reads the stream into the decoder to its end, or until every pixel is written, and
// ends it; false on a read error before every pixel is written.
bool decode_stream(b1_decoder& decoder, const b1_source& read);

// decode_stream on a thread of its own, with a writer working behind it through the
// gate: a row is let through once the decoder has settled it. For a split decoder and
// a stream whose reads always end (a regular file, never a pipe), another thread
// reads the next piece while one is decoded (reads_end); the pieces read ahead start
// smaller and grow where the writer waits for rows more than the decoder waits for it,
// as a BMP writer does (rows_soon). At the end of the stream the thread stays until it
// is told whether to hand the decoder's memory back to the system.
class background_decoding final : public row_gate {
 public:
  // Throws std::system_error when no thread can be had.
  background_decoding(b1_decoder& decoder, b1_source read, bool reads_end = false,
                      bool rows_soon = false);
  // Waits for the thread; the picture stays unless release_picture() was called.
  ~background_decoding();
  background_decoding(const background_decoding&) = delete;
  background_decoding& operator=(const background_decoding&) = delete;

  std::size_t wait_for(std::size_t rows) override { return progress_.wait_for(rows); }
  // Waits until the thread runs on a processor of its own, where there is one.
  void wait_started();
  // Waits for the end of the stream; false if it could not be read.
  bool finished();
  // No writer needs the picture any more: the thread hands it back to the system, with
  // the read pieces and the split decoder's threads and tables (milliseconds for a large
  // picture), while the caller goes on. Returns at once.
  void release_picture();

 private:
  enum class after_end { wait, keep_picture, release_picture };
  void tell(after_end what);

  b1_decoder& decoder_;
  b1_source read_;
  std::size_t piece_size_;
  read_piece piece_;
  read_piece second_;  // the piece read ahead, if any
  row_progress progress_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // the thread runs where it will decode
  bool ended_ = false;    // the stream has ended, and ok_ says how
  bool ok_ = false;
  after_end after_ = after_end::wait;
  std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace dralk
