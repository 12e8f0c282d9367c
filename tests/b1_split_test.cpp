// The decoder on several threads against the plain one, token for token: every thread
// count, and chunks, windows and tables made tiny so that boundaries fall everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "picture.h"

namespace testing_support {

void PrintTo(const b1_repairs& r, std::ostream* os) {
  *os << r.written << " written, " << r.outside_copies << " from outside, " << r.tokens_past
      << " past, " << (r.odd_byte ? "odd byte" : "even");
}

}  // namespace testing_support

namespace {

using bytes = std::vector<std::uint8_t>;

std::vector<std::uint16_t> pixels_of(const dralk::pixel_image& image) {
  return {image.data(), image.data() + image.size()};
}

std::vector<std::uint16_t> plain(const dralk::b1_header& h, const bytes& tokens) {
  return pixels_of(dralk::decode_b1(h, tokens));
}

// Sizes that put chunk boundaries every few tokens, windows every few chunks, and
// fill tables after a handful of placeholders, beside the defaults.
const dralk::b1_split_sizes tiny_sizes[] = {
    {},
    {.window_tokens = 64, .chunk_tokens = 1, .table_entries = 1},
    {.window_tokens = 1000, .chunk_tokens = 3, .table_entries = 7},
    {.window_tokens = 1 << 20, .chunk_tokens = 16, .table_entries = 100},
    {.window_tokens = 5, .chunk_tokens = 2, .table_entries = 32768},
};

testing_support::b1_repairs repairs_of(const dralk::b1_damage& d) {
  return {d.written, d.outside_copies, d.tokens_past, d.odd_byte};
}

// The decoder's pixels and what it repaired, fed in one piece.
std::pair<std::vector<std::uint16_t>, testing_support::b1_repairs> decoded(
    const dralk::b1_header& h, const bytes& tokens, unsigned threads,
    const dralk::b1_split_sizes& sizes) {
  dralk::b1_decoder decoder(h, threads, sizes);
  decoder.feed(tokens);
  const auto repairs = repairs_of(decoder.damage());
  return {pixels_of(decoder.finish()), repairs};
}

void expect_same(const dralk::b1_header& h, const bytes& tokens, unsigned threads,
                 const dralk::b1_split_sizes& sizes, const std::string& what) {
  const auto [expected, expected_repairs] = decoded(h, tokens, 1, {});
  // The plain decoder's fast paths against the rules, pixel by pixel.
  testing_support::b1_repairs model;
  ASSERT_EQ(expected, testing_support::decode_b1_model(h.width, h.height, tokens, &model)) << what;
  ASSERT_EQ(expected_repairs, model) << what;
  const auto [got, repairs] = decoded(h, tokens, threads, sizes);
  const std::string where = what + ", " + std::to_string(threads) + " threads, window " +
                            std::to_string(sizes.window_tokens) + ", chunk " +
                            std::to_string(sizes.chunk_tokens) + ", table " +
                            std::to_string(sizes.table_entries);
  ASSERT_EQ(got, expected) << where;
  ASSERT_EQ(repairs, expected_repairs) << where;
}

testing_support::picture generated(int round, std::mt19937& rng) {
  const std::uint32_t w = 1 + rng() % 70, h = 1 + rng() % 50;
  switch (round % 4) {
    case 0:
      return testing_support::noise(w, h, rng, 1 + rng() % 4);
    case 1:
      return testing_support::flat_areas(w, h, rng, 1 + rng() % 6);
    case 2:
      return testing_support::gradient(w, h, rng);
    default:
      return testing_support::test_card(w, h);
  }
}

TEST(SplitDecode, GeneratedPicturesForEveryThreadCount) {
  std::mt19937 rng(11);
  for (unsigned threads = 1; threads <= 16; ++threads) {
    for (int round = 0; round < 8; ++round) {
      const auto p = generated(round, rng);
      // Random displacements and lengths: copies from every distance cross boundaries.
      const bytes file = testing_support::encode_b1(p, &rng);
      const auto header = dralk::parse_b1_header(file);
      ASSERT_TRUE(header);
      const bytes tokens(file.begin() + 8, file.end());
      for (const auto& sizes : tiny_sizes) {
        const auto got = pixels_of(dralk::decode_b1(*header, tokens, threads, sizes));
        ASSERT_EQ(got, p.pixels) << threads << " threads, round " << round << ", chunk "
                                 << sizes.chunk_tokens << ", table " << sizes.table_entries;
      }
    }
  }
}

// Arbitrary tokens: copies from every displacement and of every count, sources before
// pixel 0 and at or past the cursor, overruns, count-0 copies, a lone final byte.
bytes hostile_tokens(std::mt19937& rng, std::size_t count) {
  bytes t;
  const unsigned style = rng() % 4;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t first = static_cast<std::uint8_t>(rng());
    std::uint8_t second = static_cast<std::uint8_t>(rng());
    if (style == 1 && rng() % 4 != 0) first &= 0x7F;          // mostly copies
    if (style == 2 && rng() % 8 != 0) first = 0, second = 0;  // count-0 floods
    if (style == 3) first = static_cast<std::uint8_t>(rng() % 128), second = 0x81;  // far back
    t.push_back(first);
    t.push_back(second);
  }
  if (rng() % 3 == 0) t.push_back(static_cast<std::uint8_t>(rng()));
  return t;
}

TEST(SplitDecode, HostileStreamsForEveryThreadCount) {
  std::mt19937 rng(12);
  for (unsigned threads = 1; threads <= 16; ++threads) {
    for (int round = 0; round < 40; ++round) {
      const dralk::b1_header h{1 + std::uint32_t(rng() % 40), 1 + std::uint32_t(rng() % 40)};
      // From a fraction of the picture to several times over it.
      const bytes tokens = hostile_tokens(rng, rng() % (std::size_t{h.width} * h.height * 2));
      expect_same(h, tokens, threads, tiny_sizes[round % std::size(tiny_sizes)],
                  "hostile round " + std::to_string(round));
    }
  }
}

// Streams built to hurt the split: each case is checked on every thread count with
// every size, against the plain decoder.
struct built_case {
  const char* what;
  std::uint32_t width, height;
  bytes tokens;
};

bytes repeated(std::uint8_t first, std::uint8_t second, std::size_t times) {
  bytes t;
  for (std::size_t i = 0; i < times; ++i) {
    t.push_back(first);
    t.push_back(second);
  }
  return t;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes literal_run(std::size_t n) {
  bytes t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back(static_cast<std::uint8_t>(0x80 | (i * 37 >> 8 & 0x7F)));
    t.push_back(static_cast<std::uint8_t>(i * 37));
  }
  return t;
}

std::vector<built_case> built_cases() {
  return {
      // 01 81 reaches 15 rows and 8 pixels back, the farthest a copy goes: from
      // everywhere, every chunk stores as many placeholders as it can and tiny tables fill up.
      {"copies from 15 rows and 8 pixels back everywhere", 9, 40,
       cat({literal_run(9 * 15 + 8), repeated(0x01, 0x81, 9 * 25)})},
      {"long copies from 15 rows up everywhere", 20, 60,
       cat({literal_run(20 * 15), repeated(0x7F, 0x01, 60)})},
      // Long copies that repeat the last pixels: a chunk starts inside the run they make.
      {"long repeats", 50, 50,
       cat({literal_run(3), repeated(0x7F, 0xF0, 10), literal_run(5), repeated(0x7F, 0xE0, 10),
            repeated(0x7F, 0x0F, 10)})},
      {"overrun in the middle of a long copy", 10, 10,
       cat({literal_run(30), repeated(0x7F, 0x0F, 3), literal_run(40)})},
      {"count-0 flood between literals", 4, 4,
       cat({literal_run(5), repeated(0x00, 0x0F, 3000), literal_run(5), repeated(0x00, 0x00, 3000),
            repeated(0x05, 0xF0, 2)})},
      {"stream ends inside the picture with a lone byte", 30, 30,
       cat({literal_run(100), repeated(0x20, 0x8F, 10), {0x05}})},
      {"vertical copies carry placeholders through whole chunks", 16, 64,
       cat({literal_run(16), repeated(0x10, 0x0F, 63)})},
  };
}

TEST(SplitDecode, BuiltStreamsForEveryThreadCount) {
  for (const built_case& c : built_cases())
    for (unsigned threads = 1; threads <= 16; ++threads)
      for (const auto& sizes : tiny_sizes)
        expect_same({c.width, c.height}, c.tokens, threads, sizes, c.what);
}

TEST(SplitDecode, PiecesOfAnySizeDecodeTheSame) {
  std::mt19937 rng(13);
  for (int round = 0; round < 60; ++round) {
    const dralk::b1_header h{1 + std::uint32_t(rng() % 50), 1 + std::uint32_t(rng() % 50)};
    const bytes tokens = hostile_tokens(rng, std::size_t{h.width} * h.height);
    const unsigned threads = 3 + rng() % 6;
    dralk::b1_decoder pieces(h, threads, tiny_sizes[1 + round % 4]);
    for (std::size_t at = 0; at < tokens.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 300, tokens.size() - at);
      pieces.feed(std::span(tokens).subspan(at, n));
      at += n;
    }
    testing_support::b1_repairs model;
    testing_support::decode_b1_model(h.width, h.height, tokens, &model);
    ASSERT_EQ(repairs_of(pieces.damage()), model) << "round " << round;
    ASSERT_EQ(pixels_of(pieces.finish()), plain(h, tokens)) << "round " << round;
  }
}

TEST(SplitDecode, ALargePictureOnDefaultSizes) {
  // Large enough for full chunks and several windows at the default sizes.
  std::mt19937 rng(14);
  const auto p = testing_support::gradient(1500, 1400, rng);
  const bytes file = testing_support::encode_b1(p, nullptr, true);
  const bytes tokens(file.begin() + 8, file.end());
  const dralk::b1_split_sizes small_windows{.window_tokens = 100000};
  for (const unsigned threads : {3u, 8u, 16u}) {
    EXPECT_EQ(pixels_of(dralk::decode_b1({p.width, p.height}, tokens, threads)), p.pixels);
    EXPECT_EQ(pixels_of(dralk::decode_b1({p.width, p.height}, tokens, threads, small_windows)),
              p.pixels);
  }
}

// A source that hands out a stream a few bytes at a time, and counts what it was asked.
struct trickling_source {
  const bytes& stream;
  std::size_t at = 0;
  std::size_t reads = 0;
  std::optional<std::size_t> operator()(std::span<std::uint8_t> into) {
    ++reads;
    const std::size_t n = std::min({into.size(), stream.size() - at, std::size_t{777}});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    at += n;
    return n;
  }
};

TEST(DecodeStream, StopsReadingOnceEveryPixelIsWritten) {
  for (const unsigned threads : {1u, 4u}) {
    // A 2 x 1 picture, then count-0 copies that would never end.
    std::size_t reads = 0;
    dralk::b1_decoder decoder({2, 1}, threads);
    const bool ok = dralk::decode_stream(decoder, [&](std::span<std::uint8_t> into) {
      ++reads;
      std::fill(into.begin(), into.end(), 0);
      if (reads == 1) into[0] = 0x81, into[1] = 0x23, into[2] = 0x80, into[3] = 0x45;
      return std::optional<std::size_t>(into.size());
    });
    EXPECT_TRUE(ok);
    EXPECT_LE(reads, 2u);
    EXPECT_EQ(pixels_of(decoder.finish()), (std::vector<std::uint16_t>{0x0123, 0x0045}));
  }
}

TEST(DecodeStream, AReadErrorIsReportedAndThePictureStillEnds) {
  std::size_t reads = 0;
  dralk::b1_decoder decoder({3, 1});
  EXPECT_FALSE(dralk::decode_stream(decoder, [&](std::span<std::uint8_t> into) {
    if (reads++ > 0) return std::optional<std::size_t>();
    into[0] = 0x81, into[1] = 0x23, into[2] = 0x01;
    return std::optional<std::size_t>(3);
  }));
  EXPECT_EQ(pixels_of(decoder.finish()), (std::vector<std::uint16_t>{0x0123, 0, 0}));
}

TEST(DecodeStream, BytesBeforeAReadErrorThatFillThePictureAreEnough) {
  // The read that meets the error hands over what came before it; that is the whole
  // picture, so the error, reported by the next read, is never asked for.
  for (const unsigned threads : {1u, 4u}) {
    std::size_t reads = 0;
    dralk::b1_decoder decoder({2, 1}, threads);
    EXPECT_TRUE(dralk::decode_stream(decoder, [&](std::span<std::uint8_t> into) {
      if (reads++ > 0) return std::optional<std::size_t>();
      into[0] = 0x81, into[1] = 0x23, into[2] = 0x80, into[3] = 0x45;
      return std::optional<std::size_t>(4);
    }));
    EXPECT_EQ(pixels_of(decoder.finish()), (std::vector<std::uint16_t>{0x0123, 0x0045}));
  }
}

// A source for the read-ahead: the stream, then count-0 copies for ever; it fails at
// byte `fail_at`, as a disk does: a read that comes to it returns the bytes before it,
// and every read from there on fails. It counts the bytes it handed out.
struct endless_source {
  const bytes& stream;
  std::size_t fail_at = SIZE_MAX;
  std::size_t at = 0;
  std::optional<std::size_t> operator()(std::span<std::uint8_t> into) {
    if (at >= fail_at) return std::nullopt;
    const std::size_t n = std::min({into.size(), std::size_t{777}, fail_at - at});
    for (std::size_t i = 0; i < n; ++i)
      into[i] = at + i < stream.size() ? stream[at + i] : std::uint8_t{0};
    at += n;
    return n;
  }
};

// How many bytes of stream the picture needs: with one fewer it is not full.
std::size_t bytes_needed(const testing_support::picture& p, const bytes& stream) {
  std::size_t low = 0, high = stream.size();  // not full at low, full at high
  while (high - low > 1) {
    const std::size_t mid = (low + high) / 2;
    dralk::b1_decoder decoder({p.width, p.height});
    decoder.feed(std::span(stream).first(mid));
    (decoder.full() ? high : low) = mid;
  }
  return high;
}

// Reading ahead hands the decoder the same bytes, across pieces of any size (odd ones
// cut tokens in two), and stops within a piece past the one that fills the picture: the
// decoder's piece_size() is the bound both ways. A read error counts only before the
// picture is full.
TEST(BackgroundDecoding, ReadingAheadLosesNoByteAndStopsAfterAFullPicture) {
  std::mt19937 rng(17);
  for (int round = 0; round < 6; ++round) {
    const auto p = round % 2 ? testing_support::gradient(40, 30 + rng() % 20, rng)
                             : testing_support::noise(30, 20 + rng() % 20, rng, 3);
    const bytes file = testing_support::encode_b1(p, &rng);
    const bytes stream(file.begin() + 8, file.end());
    for (const std::size_t window : {std::size_t{301}, std::size_t{1000}, std::size_t{4097}}) {
      for (const unsigned threads : {1u, 3u, 8u}) {
        for (const auto& [reads_end, rows_soon] :
             {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
          const std::string where =
              "round " + std::to_string(round) + ", window " + std::to_string(window) + ", " +
              std::to_string(threads) + " threads, " +
              (reads_end ? rows_soon ? "read ahead, growing" : "read ahead" : "in turn");
          const dralk::b1_split_sizes sizes{
              .window_tokens = window, .chunk_tokens = 2, .table_entries = 30};
          {
            dralk::b1_decoder decoder({p.width, p.height}, threads, sizes);
            endless_source source{stream};
            dralk::background_decoding background(decoder, std::ref(source), reads_end, rows_soon);
            EXPECT_TRUE(background.finished()) << where;
            EXPECT_LE(source.at, stream.size() + decoder.piece_size()) << where;
            ASSERT_EQ(pixels_of(decoder.finish()), p.pixels) << where;
          }
          // An error half-way, or in the last byte the picture needs, fails; one in the
          // first byte it does not need, a byte later, or in the piece read ahead past
          // the one that fills the picture (or, one piece at a time, past that piece)
          // does not: the bytes before an error are decoded first.
          const std::size_t needed = bytes_needed(p, stream);
          const std::size_t piece =
              dralk::b1_decoder({p.width, p.height}, threads, sizes).piece_size();
          const std::size_t past = reads_end ? piece / 2 : piece;
          for (const auto& [fail_at, ok] :
               {std::pair{stream.size() / 2, false}, std::pair{needed - 1, false},
                std::pair{needed, true}, std::pair{needed + 1, true},
                std::pair{needed + past, true}}) {
            dralk::b1_decoder decoder({p.width, p.height}, threads, sizes);
            endless_source source{stream, fail_at};
            dralk::background_decoding background(decoder, std::ref(source), reads_end, rows_soon);
            EXPECT_EQ(background.finished(), ok)
                << where << ", failing at " << fail_at << " of " << needed;
            if (ok) {
              EXPECT_EQ(pixels_of(decoder.finish()), p.pixels) << where;
            }
          }
        }
      }
    }
  }
}

// The gate lets a row through only once it is final: every row it has let through is
// compared with the finished picture while the decoder goes on.
TEST(BackgroundDecoding, LetsThroughOnlyFinalRows) {
  std::mt19937 rng(15);
  const auto p = testing_support::gradient(64, 300, rng);
  const bytes file = testing_support::encode_b1(p, &rng);
  const bytes stream(file.begin() + 8, file.end());
  for (const unsigned threads : {1u, 3u, 8u}) {
    dralk::b1_decoder decoder({p.width, p.height}, threads,
                              {.window_tokens = 500, .chunk_tokens = 4, .table_entries = 50});
    trickling_source source{stream};
    dralk::background_decoding background(decoder, std::ref(source));
    const dralk::pixel_image& image = decoder.picture();
    std::size_t checked = 0;
    while (checked < p.height) {
      const std::size_t ready = background.wait_for(checked + 1);
      ASSERT_GT(ready, checked);
      ASSERT_LE(ready, p.height);
      for (std::size_t i = checked * p.width; i < ready * p.width; ++i)
        ASSERT_EQ(image.data()[i], p.pixels[i])
            << "row " << i / p.width << ", " << threads << " threads";
      checked = ready;
    }
    EXPECT_TRUE(background.finished());
    EXPECT_GT(source.reads, 10u);  // the rows came in many steps
  }
}

// The picture outlives the decoding thread unless it is handed back, which may be
// asked for before the stream has ended.
TEST(BackgroundDecoding, HandsBackThePictureOnlyWhenTold) {
  std::mt19937 rng(18);
  const auto p = testing_support::gradient(50, 40, rng);
  const bytes file = testing_support::encode_b1(p, &rng);
  const bytes stream(file.begin() + 8, file.end());
  for (const unsigned threads : {1u, 3u}) {
    for (const bool release : {false, true}) {
      dralk::b1_decoder decoder({p.width, p.height}, threads,
                                {.window_tokens = 200, .chunk_tokens = 4, .table_entries = 50});
      {
        trickling_source source{stream};
        dralk::background_decoding background(decoder, std::ref(source));
        if (release) background.release_picture();
        EXPECT_TRUE(background.finished());
      }
      const std::string where =
          std::to_string(threads) + (release ? " threads, released" : " threads");
      if (release)
        EXPECT_EQ(decoder.picture().size(), 0u) << where;
      else
        EXPECT_EQ(pixels_of(decoder.picture()), p.pixels) << where;
    }
  }
}

// Both writers behind the decoder give the bytes they give on the finished picture.
TEST(BackgroundDecoding, WritersBehindItGiveTheSameBytes) {
  std::mt19937 rng(16);
  for (int round = 0; round < 8; ++round) {
    const auto p = round % 2 ? testing_support::gradient(80 + rng() % 40, 200, rng)
                             : testing_support::flat_areas(100, 150 + rng() % 50, rng, 5);
    const bytes file = testing_support::encode_b1(p, &rng);
    const bytes stream(file.begin() + 8, file.end());
    for (const bool pic : {false, true}) {
      dralk::pixel_image whole = dralk::decode_b1({p.width, p.height}, stream);
      dralk::memory_sink expected, got;
      if (pic)
        dralk::write_pic(whole, expected);
      else
        dralk::write_bmp(whole, expected);
      dralk::b1_decoder decoder({p.width, p.height}, 3 + round,
                                {.window_tokens = 300, .chunk_tokens = 5, .table_entries = 20});
      trickling_source source{stream};
      dralk::background_decoding background(decoder, std::ref(source));
      if (pic)
        dralk::write_pic(decoder.picture(), got, &background);
      else
        dralk::write_bmp(decoder.picture(), got, &background);
      EXPECT_TRUE(background.finished());
      ASSERT_EQ(got.bytes(), expected.bytes()) << "round " << round << (pic ? " PIC" : " BMP");
    }
  }
}

}  // namespace
