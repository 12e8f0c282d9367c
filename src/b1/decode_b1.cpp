// The "b1" format.
//
// Header, 8 bytes, big-endian fields:
//   0  "b1"      magic
//   2  width     unsigned 16-bit
//   4  height    unsigned 16-bit
//   6  (unused)
// Then two-byte tokens until the end of the file:
//   1hhhhhhh llllllll   literal pixel (first byte AND 0x7F) * 256 + second byte
//   0nnnnnnn xxxxyyyy   copy n pixels, one at a time in increasing order, from
//                       dx + dy * width pixels away in the row-major buffer;
//                       dx = x as signed 4-bit (-8..7), dy = 0 for y = 0, else y - 16
//                       (15 rows up .. 1 row up). No wrap-around: a negative dx at a
//                       row start reaches into the end of the row above.
//
// Damaged streams still decode, deterministically: the picture starts black, a copy
// source outside the pixels already written reads 0, anything that would land at or
// past width * height is dropped, and a lone final byte is ignored. The decoder also
// tells what it repaired (b1_damage), for a user who wants to find such files. That is
// counted where a token already leaves the short path, never in the loop that takes the
// common tokens: a copy from outside takes the long way anyway, and so does the token
// that would run past the last pixel; the tokens after it are counted from where the
// stream stood when the picture was full, without reading them.
//
// Decoding in chunks side by side. Tokens are two bytes, so a window of the stream
// cuts into chunks at any even offset, and the sum of each chunk's advances (1 for a
// literal, n for a copy, clipped at the picture's end) gives every chunk its first
// pixel. All chunks then decode at once. A source that lies in the window but before
// the chunk is not final yet: the chunk stores a placeholder in its place, bit 15 (which no
// literal sets) and the index of an entry in the chunk's own table that names the
// source pixel. Copying a placeholder copies it, and it still names the right
// source. Then, in chunk order, each table is resolved to pixel values (a source that
// is itself a placeholder is looked up in its own chunk's table, resolved just before), and
// last every chunk fills in its placeholders, all chunks at once again. A chunk whose table
// fills up stops where it is; in its turn, with all before it final, it fills in what
// it has and decodes the rest one token after the other. A copy reaches at most 15 rows
// and 8 pixels back, which is also why a writer behind the decoder may have the rows
// before that.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "common/large_pages.h"
#include "common/worker_pool.h"
#include "dralk/b1.h"

namespace dralk {

std::optional<b1_header> parse_b1_header(std::span<const std::uint8_t> file) {
  if (file.size() < b1_header_size || file[0] != 'b' || file[1] != '1') return std::nullopt;
  b1_header h;
  h.width = std::uint32_t{file[2]} << 8 | file[3];
  h.height = std::uint32_t{file[4]} << 8 | file[5];
  if (std::uint64_t{h.width} * h.height >= b1_pixel_limit) return std::nullopt;
  return h;
}

namespace {

constexpr source_pixel placeholder_bit = 0x8000;
constexpr std::size_t max_table = 0x8000;  // what the 15 bits below the placeholder bit can index
constexpr std::size_t sequential_piece = std::size_t{1} << 16;

// Displacement of a copy token by its second byte, for one width.
std::array<std::ptrdiff_t, 256> displacements(std::ptrdiff_t width) {
  std::array<std::ptrdiff_t, 256> d{};
  for (int u = 0; u < 256; ++u) {
    const std::ptrdiff_t dx = ((u >> 4) ^ 8) - 8;
    const std::ptrdiff_t dy = (u & 15) == 0 ? 0 : (u & 15) - 16;
    d[u] = dx + dy * width;
  }
  return d;
}

// How far back the farthest copy reaches: 15 rows and 8 pixels.
std::size_t farthest_back(std::size_t width) {
  return 15 * width + 8;
}

// The inner decoding loop (run_tokens) stores blocks of this many pixels, and reads
// them from `zeros` where it wants none.
constexpr std::size_t inner_block = 16;
alignas(64) constexpr source_pixel zeros[inner_block] = {};

constexpr std::uint64_t every_lane = 0x0001000100010001;  // a pixel in each of 4
constexpr std::uint64_t every_pair = 0x0000000100000001;  // two pixels in each half

// What a token means on the short path (see run_tokens), for one width: an entry for
// each second byte of a copy, and one more (literal_entry) for every literal. Which
// counts take the short path (up to inner_block for a copy from 1 or 2 back or from 8
// back or more, none for another copy, every literal); where the block comes from; and
// for 1 or 2 back, how the pattern is read and spread over the block (see put_copy).
constexpr std::size_t literal_entry = 256;

template <class Source>
std::array<Source, 257> copy_sources(std::size_t width) {
  const auto d = displacements(static_cast<std::ptrdiff_t>(width));
  const std::size_t max_back = farthest_back(width);
  const auto none = reinterpret_cast<std::uintptr_t>(zeros);
  std::array<Source, 257> s{};
  for (int u = 0; u < 256; ++u) {
    const auto back = static_cast<std::size_t>(-d[u]);
    const bool repeat = back - 1 < 2;
    const bool block = back - 8 <= max_back - 8;  // 8 back or more, and not from ahead
    s[u].short_limit = repeat || block ? inner_block + 1 : 0;
    s[u].from_mask = block ? ~std::uintptr_t{0} : 0;
    s[u].from_add = block ? 0 - back * sizeof(source_pixel) : none;
    const std::uintptr_t pattern_bytes = back == 1 ? 2 : 4;
    s[u].pattern_mask = repeat ? ~std::uintptr_t{0} : 0;
    s[u].pattern_add = repeat ? 0 - pattern_bytes : none;
    s[u].pattern_bits = back == 1 ? 0xFFFF : repeat ? 0xFFFFFFFF : 0;
    s[u].spread = back == 1 ? every_lane : every_pair;
  }
  s[literal_entry].short_limit = 256;
  s[literal_entry].from_add = none;
  s[literal_entry].pattern_add = none;
  return s;
}

// Copies n pixels to dst from `back` pixels behind it, all of them already written,
// with the result of copying one at a time in increasing order: where the two overlap,
// the last `back` pixels repeat. Long copies are the whole of a flat picture, so they go
// in blocks: a source that ends before dst in one piece, a repeated pixel as a fill, and
// any other repeat from the nearest multiple of `back` that is 8 or more behind, which
// holds the same pixels once the first of the copy are written.
void copy_written(source_pixel* dst, std::size_t back, std::size_t n) {
  const source_pixel* const src = dst - back;
  if (back >= n) {
    std::memcpy(dst, src, n * sizeof(source_pixel));
    return;
  }
  if (back == 1) {
    std::fill_n(dst, n, *src);
    return;
  }
  const std::size_t far = (back + 7) / back * back;
  const std::size_t first = std::min(n, far - back);
  std::size_t i = 0;
  for (; i < first; ++i) dst[i] = src[i];
  for (; i + 8 <= n; i += 8) std::memcpy(dst + i, dst + i - far, 8 * sizeof(source_pixel));
  for (; i < n; ++i) dst[i] = src[i];
}

// Where one run of tokens may write and read. The plain decoder owns every pixel
// before it; a chunk owns the pixels from `own` on, stores no block past `fence`, and
// stores placeholders for sources from `final_end` up to `own`, which are not final yet.
struct token_run {
  std::size_t own = 0;
  std::size_t final_end = 0;
  std::size_t fence = 0;
  std::uint32_t* table = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  // What the run repaired, counted where tokens already leave the short path: copies
  // that read a pixel outside those written, and whether the token that wrote the last
  // pixel was cut there. `done` is the token after the last one taken.
  std::uint64_t outside_copies = 0;
  bool cut_at_end = false;
  const std::uint8_t* done = nullptr;
};

// A token taken apart, as the outer decoding loop needs it: a literal (its colour in `lit`),
// or a copy of n pixels from `back` behind (0 for a copy of the pixel itself, and
// wrapped around to a huge value for one from ahead), and whether its block repeats a
// pattern (a literal, or a copy from 1 or 2 back).
struct token {
  bool literal;
  std::size_t n;
  std::size_t back;
  bool repeat;
  source_pixel lit;
};

inline token read_token(const std::uint8_t* p,
                        const std::array<std::ptrdiff_t, 256>& displacement) {
  const std::size_t t = p[0];
  const std::size_t u = p[1];
  const bool literal = (t & 0x80) != 0;
  const auto back = static_cast<std::size_t>(-displacement[u]);
  const bool repeat = literal | (back - 1 < 2);
  return {literal, literal ? 1 : t, back, repeat, static_cast<source_pixel>((t & 0x7F) << 8 | u)};
}

// The blocks of the short path (see run_tokens), 8 or 16 pixels stored at once at dst,
// are built as little-endian words.
static_assert(std::endian::native == std::endian::little, "blocks are little-endian words");

// A literal's block: its colour in every lane, from the lanes of each of its two bytes.
constexpr auto low_byte_lanes = [] {
  std::array<std::uint64_t, 256> lanes{};
  for (std::uint64_t b = 0; b < 256; ++b) lanes[b] = b * every_lane;
  return lanes;
}();
constexpr auto high_byte_lanes = [] {
  std::array<std::uint64_t, 256> lanes{};
  for (std::uint64_t b = 0; b < 256; ++b) lanes[b] = ((b & 0x7F) << 8) * every_lane;
  return lanes;
}();

// How far a token advances, by its first byte, on the short path: 1 for a literal, its
// count for a copy.
constexpr auto advance_of = [] {
  std::array<std::uint8_t, 256> a{};
  for (std::size_t t = 0; t < 256; ++t) a[t] = static_cast<std::uint8_t>(t < 0x80 ? t : 1);
  return a;
}();

inline void put_literal(source_pixel* dst, std::size_t t, std::size_t u) {
  const std::uint64_t lanes = high_byte_lanes[t] | low_byte_lanes[u];
  const std::uint64_t block[2] = {lanes, lanes};
  std::memcpy(dst, block, sizeof block);
}

// A copy's block: the pattern of the last pixel or the last two (1 or 2 back) in every
// lane, or the 8 pixels `back` behind. A far copy reads its pattern, and a repeat its 8
// pixels, from `zeros`, so that the two are simply or-ed (see copy_source). The pattern
// is one 4-byte read: the last two pixels, or for 1 back the last and the next, which
// pattern_bits drops.
template <class Source>
inline std::uint64_t pattern_lanes(std::uintptr_t here, const Source& c) {
  // Read from the last pixels, the pattern would make a far copy wait for the store of
  // the token before it (docs/performance.md).
  std::uint32_t two;
  std::memcpy(&two, reinterpret_cast<const void*>((here & c.pattern_mask) + c.pattern_add),
              sizeof two);
  return (two & c.pattern_bits) * c.spread;
}

template <class Source>
inline void put_copy(source_pixel* dst, const Source& c) {
  const auto here = reinterpret_cast<std::uintptr_t>(dst);
  const std::uint64_t lanes = pattern_lanes(here, c);
  std::uint64_t block[2];
  std::memcpy(block, reinterpret_cast<const void*>((here & c.from_mask) + c.from_add),
              sizeof block);
  block[0] |= lanes;
  block[1] |= lanes;
  std::memcpy(dst, block, sizeof block);
}

// A literal's block or a copy's, as put_literal and put_copy make them but of
// inner_block pixels, without a branch between the two: in photographs the kind
// changes from one token to the next about as often as a coin would, and a branch on
// it was mispredicted every second token. A literal's entry (literal_entry) reads its
// source block and its pattern from `zeros`, and its colour's lanes are or-ed in by the
// mask `literal`. The block is stored in halves, the second read after the first is
// stored: a copy from 8 to 15 back reads pixels of the first half.
template <class Source>
inline void put_token(source_pixel* dst, std::size_t t, std::size_t u, const Source& c,
                      std::uintptr_t literal) {
  static_assert(inner_block == 16, "two halves of 8 pixels");
  const auto here = reinterpret_cast<std::uintptr_t>(dst);
  const std::uint64_t lanes =
      pattern_lanes(here, c) | ((high_byte_lanes[t] | low_byte_lanes[u]) & literal);
  const auto from = (here & c.from_mask) + c.from_add;
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t block[2];
    std::memcpy(block, reinterpret_cast<const void*>(from + half * sizeof block), sizeof block);
    block[0] |= lanes;
    block[1] |= lanes;
    std::memcpy(dst + half * 8, block, sizeof block);
  }
}

// Decodes whole tokens from p to end, from pixel `cursor` on. Returns end, or the
// token at which the table filled up (its pixels are written again when the chunk is
// finished in order); `cursor` is left at that token's first pixel.
template <bool chunked, class Source>
const std::uint8_t* run_tokens(const std::uint8_t* p, const std::uint8_t* const end,
                               pixel_image& image,
                               const std::array<std::ptrdiff_t, 256>& displacement,
                               const std::array<Source, 257>& sources, std::size_t& cursor,
                               token_run& run) {
  source_pixel* const px = image.data();
  const std::size_t total = image.size();

  // The common tokens take one short path: a literal, or a copy of up to a block that
  // repeats the last pixel or the last two (1 or 2 back), or comes from at least 8
  // back, where a block copy is exact. Each stores a whole block of pixels. Pixels past
  // the token's own are not written yet, or lie in the slack; later tokens overwrite
  // them and the end clears what is left. Everything else (longer copies, copies from 3
  // to 7 back, sources outside the pixels written) goes the long way. A chunk takes the
  // short path only where the block stays inside it, both ways.
  //
  // Most tokens lie more than the farthest reach of a copy (15 rows and 8 pixels) past
  // the first pixel this run owns, and more than inner_block pixels before the end:
  // there every source of a copy is written and every block fits, so an inner loop
  // takes the common tokens (put_token) with only the test of their limit, and leaves
  // the rest to the outer one, whose blocks are 8 pixels (put_literal, put_copy). The
  // two loops keep their own block functions: with put_token in both, the compiler laid
  // out the inner loop differently and slower on some pictures (docs/performance.md).
  // Decoding costs what that loop does a token, so it does no more than that, but for
  // one test every four tokens: four literals in a row, as a noisy picture has them,
  // are taken apart in one word.
  const std::size_t own = run.own;
  std::size_t cur = cursor;
  const std::size_t max_back = farthest_back(image.width());
  const std::size_t inner_begin = own + max_back;
  const std::size_t limit = chunked ? std::min(total, run.fence) : total;
  const std::size_t inner_end = limit > inner_block ? limit - inner_block : 0;
  while (p != end && cur < total) {
    if (cur >= inner_begin) {
      bool short_path = true;
      while (short_path && end - p >= 2 && cur < inner_end) {
        // A token advances a block at most, so this many (one at least) fit before
        // either end.
        auto k = std::min(static_cast<std::size_t>(end - p) / 2,
                          (inner_end - cur + inner_block - 1) / inner_block);
        const auto one = [&] {
          const std::size_t t = p[0];
          const std::size_t u = p[1];
          const std::uintptr_t literal = 0 - (t >> 7);  // all ones for a literal
          const Source& c = sources[t >= 0x80 ? literal_entry : u];
          if (t >= c.short_limit) return false;
          p += 2;
          put_token(px + cur, t, u, c, literal);
          cur += advance_of[t];
          return true;
        };
        for (; short_path && k >= 4; k -= 4) {
          std::uint64_t four;
          std::memcpy(&four, p, sizeof four);
          if ((four & 0x0080008000800080) == 0x0080008000800080) {
            const std::uint64_t even = 0x00FF00FF00FF00FF;
            const std::uint64_t pixels =
                ((four & even) << 8 | ((four >> 8) & even)) & 0x7FFF7FFF7FFF7FFF;
            std::memcpy(px + cur, &pixels, sizeof pixels);
            p += 8;
            cur += 4;
            continue;
          }
          short_path = one() && one() && one() && one();
        }
        for (; short_path && k > 0; --k) short_path = one();
      }
      if (p == end || cur >= total) break;
    }
    const auto [literal, n, back, repeat, lit] = read_token(p, displacement);
    const std::size_t t = p[0];
    const std::size_t u = p[1];
    p += 2;
    const std::size_t written = cur - own;
    bool fast =
        (n <= 8) & (n <= total - cur) & (literal | ((back <= written) & (repeat | (back >= 8))));
    if constexpr (chunked) fast = fast & (written >= 2) & (cur + 8 <= run.fence);
    if (fast) {
      if (literal)
        put_literal(px + cur, t, u);
      else
        put_copy(px + cur, sources[u]);
      cur += n;
      continue;
    }
    if (chunked && literal) {
      px[cur++] = lit;
      continue;
    }
    const std::size_t m = std::min(n, total - cur);
    run.cut_at_end = m < n;
    const auto d = -static_cast<std::ptrdiff_t>(back);  // the source's distance
    if (d < 0 && back <= written) {
      copy_written(px + cur, back, m);
    } else {
      // Some sources fall before pixel 0 or at or past the cursor: those read 0. In a
      // chunk, those between the final pixels and the chunk's own get placeholders.
      bool outside = false;
      for (std::size_t i = 0; i < m; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(cur + i);
        const std::ptrdiff_t src = at + d;
        source_pixel v = 0;
        if (src >= 0 && src < at) {
          const auto s = static_cast<std::size_t>(src);
          if (!chunked || s >= own || s < run.final_end) {
            v = px[s];
          } else {
            if (run.used == run.capacity) {
              cursor = cur;
              run.done = p - 2;
              return p - 2;
            }
            run.table[run.used] = static_cast<std::uint32_t>(s);
            v = static_cast<source_pixel>(placeholder_bit | run.used++);
          }
        } else {
          outside = true;
        }
        px[cur + i] = v;
      }
      run.outside_copies += outside;
    }
    cur += m;
  }
  cursor = cur;
  run.done = p;
  return end;
}

}  // namespace

// One chunk of a window: its tokens, and where its table filled up.
struct b1_decoder::chunk {
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;
  const std::uint8_t* stopped = nullptr;  // the token it stopped at, or end
  std::size_t stopped_cursor = 0;
  std::size_t advance = 0;  // pixels its tokens advance, unclipped
  token_run run;
};

// Where a block comes from: (here & from_mask) + from_add, with `here` the block's
// address; where its pattern is read: (here & pattern_mask) + pattern_add. An entry
// that wants none reads `zeros`. Sums and masks: written as plain choices, they become
// branches that the processor could not predict.
struct b1_decoder::copy_source {
  std::uintptr_t from_mask = 0;     // all ones for a copy from 8 back or more
  std::uintptr_t from_add = 0;      // minus its distance in bytes, or the address of zeros
  std::uintptr_t pattern_mask = 0;  // all ones for a copy from 1 or 2 back
  std::uintptr_t pattern_add = 0;   // minus the pattern's 4 bytes' distance, or zeros
  std::uint64_t spread = 0;         // how its pattern fills the block
  std::uint32_t pattern_bits = 0;   // the bits kept of the 4 bytes read
  std::uint32_t short_limit = 0;    // tokens whose first byte is below it take the short path
};

b1_decoder::b1_decoder(const b1_header& header, unsigned threads, b1_split_sizes sizes)
    : image_(header.width, header.height),
      displacement_(displacements(static_cast<std::ptrdiff_t>(header.width))),
      sources_(std::make_unique<const std::array<copy_source, 257>>(
          copy_sources<copy_source>(header.width))),
      sizes_(sizes) {
  // On two threads the split gains nothing: the extra passes (advances, placeholders) eat
  // what the second thread brings, and a writer wants that thread anyway.
  if (threads < 3) return;
  sizes_.window_tokens = std::max<std::size_t>(sizes_.window_tokens, 2);
  sizes_.chunk_tokens = std::max<std::size_t>(sizes_.chunk_tokens, 1);
  // A chunk stores at most one placeholder a pixel.
  sizes_.table_entries =
      std::clamp<std::size_t>(sizes_.table_entries, 1, std::min(max_table, image_.size() + 1));
  pool_ = std::make_unique<worker_pool>(threads);
  if (pool_->threads() < 2) {
    pool_.reset();
    return;
  }
  splits_ = true;
  // Small pages, which the chunks fault in side by side: a large page fresh to the host
  // would cost as much as reading and decoding the first window (large_pages.h).
  want_small_pages(image_.buffer(), image_.buffer_bytes());
  // A few chunks a thread, so that one that takes long holds up no one.
  const std::size_t count = 2 * std::size_t{pool_->threads()};
  chunks_.resize(count);
  first_.resize(count + 1);
  // Left unwritten: only the entries that chunks use are ever touched.
  tables_ = std::make_unique_for_overwrite<std::uint32_t[]>(count * sizes_.table_entries);
  for (std::size_t c = 0; c < count; ++c) {
    chunks_[c].run.table = tables_.get() + c * sizes_.table_entries;
    chunks_[c].run.capacity = sizes_.table_entries;
  }
}

b1_decoder::~b1_decoder() = default;

std::size_t b1_decoder::piece_size() const {
  return splits_ ? 2 * sizes_.window_tokens : sequential_piece;
}

void b1_decoder::feed(std::span<const std::uint8_t> bytes) {
  std::uint64_t offset = fed_;  // of the first of bytes in the stream
  fed_ += bytes.size();
  if (bytes.empty() || full()) return;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  if (has_odd_byte_) {  // the token that the last piece cut in two
    const std::array<std::uint8_t, 2> token{odd_byte_, *p++};
    decode_window(token.data(), token.data() + 2, offset - 1);
    has_odd_byte_ = false;
    ++offset;
  }
  const std::uint8_t* const whole = p + ((end - p) & ~std::ptrdiff_t{1});
  while (p != whole && !full()) {
    const std::size_t n = std::min(static_cast<std::size_t>(whole - p), piece_size());
    decode_window(p, p + n, offset);
    p += n;
    offset += n;
  }
  if (whole != end) {
    has_odd_byte_ = true;
    odd_byte_ = *whole;
  }
}

void b1_decoder::end_stream() {
  // Whatever the block stores left beyond the last pixel written goes back to black.
  std::memset(image_.data() + cursor_, 0,
              (image_.size() - cursor_ + pixel_image::slack) * sizeof(source_pixel));
}

std::size_t b1_decoder::settled_rows() const {
  if (image_.width() == 0) return image_.height();
  const std::size_t reach = farthest_back(image_.width());
  return cursor_ > reach ? (cursor_ - reach) / image_.width() : 0;
}

void b1_decoder::release_split_state() {
  pool_.reset();
  tables_.reset();
  chunks_ = {};
  first_ = {};
}

void b1_decoder::release_picture() {
  try {
    image_ = pixel_image();
  } catch (const std::bad_alloc&) {
    // Not even an empty picture to put in its place: this one stays to the end.
  }
}

b1_damage b1_decoder::damage(std::optional<std::uint64_t> stream_size) const {
  b1_damage d;
  d.pixels = image_.size();
  d.written = cursor_;
  d.outside_copies = outside_copies_;
  // Tokens are whole pairs of bytes up to the one that wrote the last pixel; whatever
  // the stream holds after that, read or not, went past the picture.
  const std::uint64_t length = full() && stream_size ? std::max(*stream_size, fed_) : fed_;
  if (full()) d.tokens_past = (length - filled_at_) / 2 + (cut_at_end_ ? 1 : 0);
  d.odd_byte = length % 2 != 0;
  return d;
}

void b1_decoder::note_filled(std::uint64_t at, bool cut) {
  filled_at_ = at;
  cut_at_end_ = cut;
}

pixel_image b1_decoder::finish() {
  end_stream();
  return std::move(image_);
}

pixel_image decode_b1(const b1_header& header, std::span<const std::uint8_t> tokens,
                      unsigned threads, b1_split_sizes sizes) {
  b1_decoder decoder(header, threads, sizes);
  decoder.feed(tokens);
  return decoder.finish();
}

// Decodes whole tokens from p to end: one after the other when they are too few to
// split, else in chunks side by side.
void b1_decoder::decode_window(const std::uint8_t* p, const std::uint8_t* const end,
                               std::uint64_t offset) {
  const std::size_t tokens = static_cast<std::size_t>(end - p) / 2;
  const std::size_t count =
      pool_ ? std::min(chunks_.size(), tokens / sizes_.chunk_tokens) : std::size_t{0};
  if (count < 2) {
    token_run whole;
    run_tokens<false>(p, end, image_, displacement_, *sources_, cursor_, whole);
    outside_copies_ += whole.outside_copies;
    if (full()) note_filled(offset + static_cast<std::uint64_t>(whole.done - p), whole.cut_at_end);
    return;
  }

  // Each chunk's tokens, and how far they advance.
  for (std::size_t c = 0; c < count; ++c) {
    chunks_[c].begin = p + 2 * (tokens * c / count);
    chunks_[c].end = p + 2 * (tokens * (c + 1) / count);
  }
  auto measure = [&](std::size_t c) {
    std::size_t advance = 0;
    const std::uint8_t* const t = chunks_[c].begin;
    const std::size_t n = static_cast<std::size_t>(chunks_[c].end - t) / 2;
    for (std::size_t i = 0; i < n; ++i) {  // no branch, so that it vectorises
      const std::uint32_t b = t[2 * i];
      const std::uint32_t literal = b >> 7;
      advance += (b & (literal - 1)) | literal;
    }
    chunks_[c].advance = advance;
  };
  pool_->run(count, measure);
  const std::size_t total = image_.size();
  first_[0] = cursor_;
  for (std::size_t c = 0; c < count; ++c)
    first_[c + 1] = std::min(total, first_[c] + chunks_[c].advance);
  // All chunks at once, with placeholders for the sources that are not final yet.
  auto decode_chunk = [&](std::size_t c) {
    chunk& k = chunks_[c];
    k.run.own = first_[c];
    k.run.final_end = first_[0];
    k.run.fence = first_[c + 1];
    k.run.used = 0;
    k.run.outside_copies = 0;
    k.run.cut_at_end = false;
    k.stopped_cursor = first_[c];
    k.stopped =
        run_tokens<true>(k.begin, k.end, image_, displacement_, *sources_, k.stopped_cursor, k.run);
  };
  pool_->run(count, decode_chunk);

  // In chunk order: every table resolved, or the chunk finished if it stopped.
  filled_ = 1;  // the first chunk had everything before it final
  for (std::size_t c = 1; c < count; ++c) {
    if (chunks_[c].stopped != chunks_[c].end)
      finish_in_order(c);
    else
      resolve(c);
  }
  fill_placeholders(filled_, count);
  cursor_ = first_[count];
  for (std::size_t c = 0; c < count; ++c) outside_copies_ += chunks_[c].run.outside_copies;
  if (full()) {
    // The chunk that wrote the last pixel: the first to end there.
    const auto c = static_cast<std::size_t>(
        std::find(first_.begin() + 1, first_.begin() + static_cast<std::ptrdiff_t>(count) + 1,
                  first_[count]) -
        first_.begin() - 1);
    const token_run& run = chunks_[c].run;
    note_filled(offset + static_cast<std::uint64_t>(run.done - p), run.cut_at_end);
  }
}

// Looks up each entry of chunk c's table; the chunks before it are resolved.
void b1_decoder::resolve(std::size_t c) {
  const source_pixel* const px = image_.data();
  token_run& run = chunks_[c].run;
  for (std::size_t i = 0; i < run.used; ++i) {
    const std::size_t src = run.table[i];
    std::uint32_t v = px[src];
    if ((v & placeholder_bit) != 0) {
      // The source's own chunk: the last one that starts at or before it.
      const auto owner = std::upper_bound(first_.begin() + 1, first_.begin() + c, src) - 1;
      v = chunks_[static_cast<std::size_t>(owner - first_.begin())].run.table[v & ~placeholder_bit];
    }
    run.table[i] = v;
  }
}

// Chunk c stopped with a full table: once every pixel before it is final, its placeholders
// are filled in and the rest of its tokens decoded one after the other.
void b1_decoder::finish_in_order(std::size_t c) {
  chunk& k = chunks_[c];
  fill_placeholders(filled_, c);
  resolve(c);
  source_pixel* const px = image_.data();
  for (std::size_t i = first_[c]; i < k.stopped_cursor; ++i)
    if ((px[i] & placeholder_bit) != 0)
      px[i] = static_cast<source_pixel>(k.run.table[px[i] & ~placeholder_bit]);
  token_run rest;  // owns every pixel before it: no placeholders
  rest.fence = first_[c + 1];
  run_tokens<true>(k.stopped, k.end, image_, displacement_, *sources_, k.stopped_cursor, rest);
  k.run.outside_copies += rest.outside_copies;
  k.run.cut_at_end = rest.cut_at_end;
  k.run.done = rest.done;
  filled_ = c + 1;
}

// Replaces the placeholders in chunks from..to by the values their tables resolved to.
void b1_decoder::fill_placeholders(std::size_t from, std::size_t to) {
  if (from >= to) return;
  source_pixel* const px = image_.data();
  auto fix = [&](std::size_t i) {
    const std::size_t c = from + i;
    if (chunks_[c].run.used == 0) return;  // no placeholders
    const std::uint32_t* const table = chunks_[c].run.table;
    // No branch on whether a pixel is a placeholder, which the processor could not predict:
    // every pixel looks up an entry, entry 0 for those that are not.
    for (std::size_t at = first_[c]; at < first_[c + 1]; ++at) {
      const std::uint32_t v = px[at];
      const std::uint32_t placeholder = 0u - (v >> 15);
      const std::uint32_t found = table[v & 0x7FFF & placeholder];
      px[at] = static_cast<source_pixel>((found & placeholder) | (v & ~placeholder));
    }
  };
  pool_->run(to - from, fix);
  filled_ = std::max(filled_, to);
}

}  // namespace dralk
