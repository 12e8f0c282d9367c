#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "bit_string.h"
#include "bit_writer.h"
#include "color_table.h"
#include "dralk/b1.h"
#include "dralk/writers.h"
#include "golden_files.h"
#include "releasing_gate.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Everything a bit writer has produced so far, written groups and pending bits, as text.
struct recorder {
  explicit recorder(std::size_t capacity = 64) : buffer{sink, capacity} {}
  dralk::memory_sink sink;
  dralk::sink_buffer buffer;
  dralk::bit_writer bits{buffer};

  std::string written() {
    bits.flush();
    std::string s;
    for (const auto byte : sink.bytes())
      for (int b = 7; b >= 0; --b) s += ((byte >> b) & 1) ? '1' : '0';
    return s;
  }
  std::string all() {
    std::string s = written();
    for (int b = static_cast<int>(bits.pending_count()) - 1; b >= 0; --b)
      s += ((bits.pending_bits() >> b) & 1) ? '1' : '0';
    return s;
  }
};

TEST(BitWriter, WritesOnlyWholeGroupsMostSignificantBitFirst) {
  recorder r;
  for (int i = 0; i < 31; ++i) r.bits.put_bits(1, 1);
  EXPECT_EQ(r.written(), "");
  r.bits.put_bits(1, 1);
  EXPECT_EQ(r.written(), std::string(32, '1'));
  EXPECT_EQ(r.bits.pending_count(), 0u);
}

TEST(BitWriter, SplitsACodeAcrossTheGroupBoundary) {
  recorder r;
  r.bits.put_bits(20, 0xABCDE);
  r.bits.put_bits(16, 0x1234);
  r.bits.flush();
  EXPECT_EQ(r.sink.bytes(), (bytes{0xAB, 0xCD, 0xE1, 0x23}));
  EXPECT_EQ(r.bits.pending_count(), 4u);
  EXPECT_EQ(r.bits.pending_bits(), 0x4u);

  recorder z;
  z.bits.put_bits(31, 0);
  EXPECT_EQ(z.written(), "");
  EXPECT_EQ(z.bits.pending_count(), 31u);

  recorder m;  // bits above n are ignored, including those of a negative value
  m.bits.put_bits(3, 0xFFFFFFF5u);
  m.bits.put_bits(2, static_cast<std::uint32_t>(-2));
  EXPECT_EQ(m.all(), "10110");
}

TEST(BitWriter, EveryWidthAfterEveryFillLevelKeepsTheBitsInOrder) {
  std::mt19937 rng(7);
  recorder r;
  std::string expected;
  for (unsigned before = 0; before < 32; ++before)
    for (unsigned n = 1; n <= 31; ++n) {
      const std::uint32_t v = rng();
      r.bits.put_bits(n, v);
      for (int b = static_cast<int>(n) - 1; b >= 0; --b) expected += ((v >> b) & 1) ? '1' : '0';
    }
  EXPECT_EQ(r.all(), expected);
}

// Joined groups behind every fill level, in lengths around the writer's eight-byte
// steps and its pieces of 4 KiB: the same bits as putting each group on its own.
TEST(BitWriter, JoinedGroupsFollowThePendingBitsAtEveryFillLevel) {
  std::mt19937 rng(11);
  for (unsigned before = 0; before < 32; ++before)
    for (const std::size_t groups : {0, 1, 2, 3, 1023, 1024, 1025, 2051}) {
      bytes joined(4 * groups);
      for (auto& b : joined) b = static_cast<std::uint8_t>(rng());
      const std::uint32_t head = rng();
      recorder r(1 << 16), one_by_one;  // room for a piece of joined groups
      if (before != 0) {
        r.bits.put_bits(before, head);
        one_by_one.bits.put_bits(before, head);
      }
      r.bits.put_groups(joined);
      for (std::size_t g = 0; g < groups; ++g)
        one_by_one.bits.put_bits(32, std::uint32_t{joined[4 * g]} << 24 |
                                         std::uint32_t{joined[4 * g + 1]} << 16 |
                                         std::uint32_t{joined[4 * g + 2]} << 8 | joined[4 * g + 3]);
      ASSERT_EQ(r.all(), one_by_one.all()) << before << " bits before, " << groups << " groups";
    }
}

TEST(BitWriter, LengthCodes) {
  struct length_case {
    std::uint32_t n;
    const char* code;
  };
  for (const auto& c : {length_case{1, "0 0"},
                        {2, "0 1"},
                        {3, "10 00"},
                        {6, "10 11"},
                        {7, "110 000"},
                        {14, "110 111"},
                        {15, "1110 0000"},
                        {30, "1110 1111"},
                        {31, "11110 00000"}}) {
    recorder r;
    r.bits.put_length(c.n);
    EXPECT_EQ(r.all(), only_bits(c.code)) << c.n;
  }
  // n = 2^k - 2 is the last code with c = k - 1; n = 2^k - 1 starts c = k.
  for (unsigned k = 2; k <= 30; ++k) {
    recorder last, first;
    last.bits.put_length((1u << k) - 2);
    first.bits.put_length((1u << k) - 1);
    EXPECT_EQ(last.all(), std::string(k - 2, '1') + "0" + std::string(k - 1, '1')) << k;
    EXPECT_EQ(first.all(), std::string(k - 1, '1') + "0" + std::string(k, '0')) << k;
  }
}

std::string binary(std::uint64_t v, unsigned n) {
  std::string s;
  for (unsigned b = n; b-- > 0;) s += ((v >> b) & 1) ? '1' : '0';
  return s;
}

// The length code of n composed as the format describes it: the smallest c >= 1 with
// n <= 2^(c+1) - 2, then c - 1 ones and a zero, then n + 1 - 2^c in c bits.
std::string length_bits(std::uint64_t n) {
  unsigned c = 1;
  for (std::uint64_t b = 4; n > b - 2; b *= 2) ++c;
  return std::string(c - 1, '1') + "0" + binary(n + 1 - (std::uint64_t{1} << c), c);
}

TEST(BitWriter, LengthCodeOfTheLongestTrailer) {
  // A picture of 2^30 - 1 pixels without a change point ends on the length 2^30.
  recorder r;
  r.bits.put_length(std::uint64_t{1} << 30);
  EXPECT_EQ(r.all(), std::string(29, '1') + "0" + binary(1, 30));
  EXPECT_EQ(r.all(), length_bits(std::uint64_t{1} << 30));
}

// Runs where a change point's codes stop fitting in one 64-bit piece: from 2^24 - 1 with
// a miss (48 + 16 + 1 bits), from 2^28 - 1 with a hit (56 + 8 + 1), up to a whole picture
// of 2^30 - 1 pixels (60 + 16 + 1).
constexpr std::uint64_t long_runs[] = {1,
                                       2,
                                       (1u << 24) - 3,
                                       (1u << 24) - 2,
                                       (1u << 24) - 1,
                                       1u << 24,
                                       (1u << 28) - 2,
                                       (1u << 28) - 1,
                                       1u << 28,
                                       (1u << 30) - 2,
                                       (1u << 30) - 1};

TEST(BitWriter, ChangePointCodesAreWrittenWholeForEveryLegalRun) {
  struct color_case {
    dralk::bit_writer::code code;
    const char* bits;
  };
  const color_case colors[] = {{{8, 128}, "1 0000000"},
                               {{8, 128 + 127}, "1 1111111"},
                               {{16, 0x001F}, "0 000000000011111"},
                               {{16, 0x7FFF}, "0 111111111111111"}};
  // Codes that follow in the same call: none, a chain's shortest, and long ones that
  // no longer fit in one 64-bit value with the point's.
  const dralk::bit_writer::code thens[] = {
      {0, 0}, {3, 0b010}, {20, 0xA5A5A}, {59, 0x5A5A5A5A5A5A5A5}, {64, 0xF00FF00FF00FF00F}};
  std::mt19937 rng(5);
  for (const std::uint64_t run : long_runs)
    for (const auto& color : colors)
      for (const unsigned chain : {0u, 1u})
        for (const auto& then : thens)
          for (unsigned pending = 0; pending < 32; ++pending) {
            recorder r;
            std::string expected;
            for (unsigned i = 0; i < pending; ++i) {
              const unsigned bit = rng() & 1;
              r.bits.put_bits(1, bit);
              expected += bit ? '1' : '0';
            }
            r.bits.put_point(run, color.code, chain, then);
            expected += length_bits(run) + only_bits(color.bits) + (chain ? "1" : "0") +
                        binary(then.value, then.bits);
            r.bits.put_bits(31, 0x2AAAAAAA);  // and the next code lands right behind
            expected += binary(0x2AAAAAAA, 31);
            ASSERT_EQ(r.all(), expected)
                << "run " << run << ", " << color.bits << ", chain " << chain << ", then "
                << then.bits << " bits, after " << pending << " bits";
          }
}

// The writer fills the sink buffer's block through a window of its own, which it hands
// back when fewer than 4 bytes are left: whatever the block's size, even less than a
// group, the bits come out in order.
TEST(BitWriter, EveryBlockSizeKeepsTheBitsInOrder) {
  for (const std::size_t capacity : {1, 3, 4, 5, 8, 64}) {
    std::mt19937 rng(static_cast<unsigned>(capacity));
    recorder r(capacity);
    std::string expected;
    for (int k = 0; k < 1000; ++k) {
      const unsigned n = 1 + rng() % 32;
      const std::uint32_t v = rng();
      r.bits.put_bits(n, v);
      expected += binary(v & (~std::uint64_t{0} >> (64 - n)), n);
    }
    ASSERT_EQ(r.all(), expected) << "a block of " << capacity << " bytes";
  }
}

// Bytes the writer has stored in its window are the buffer's only once handed back, so
// the buffer refuses to be flushed or written past the writer meanwhile.
TEST(BitWriter, TheBufferTakesNothingElseWhileAWriterHoldsItsBlock) {
  recorder r;
  r.bits.put_bits(32, 0xDEADBEEF);
  EXPECT_THROW(r.buffer.flush(), std::logic_error);
  EXPECT_THROW(r.buffer.put(bytes{1}), std::logic_error);
  EXPECT_EQ(r.all(), binary(0xDEADBEEF, 32));
}

// A random run of 1 to 2^30 - 1, about as often short as long.
std::uint64_t random_run(std::mt19937& rng) {
  const unsigned width = 1 + rng() % 30;
  return std::max<std::uint64_t>(1, rng() & ((std::uint64_t{1} << width) - 1));
}

TEST(BitWriter, RandomChangePointsReadBackThroughTheReader) {
  std::mt19937 rng(17);
  for (int round = 0; round < 20; ++round) {
    recorder r;
    std::string expected;
    std::vector<testing_support::pic_point> points;
    for (int i = 0; i < 500; ++i) {
      testing_support::pic_point p;
      p.run = random_run(rng);
      p.hit = rng() % 2 == 0;
      p.color = static_cast<std::uint32_t>(rng() % (p.hit ? 128 : 1 << 15));
      p.chain = rng() % 2 == 0;
      r.bits.put_point(p.run, {p.hit ? 8u : 16u, (p.hit ? 128u : 0u) + p.color}, p.chain);
      expected += length_bits(p.run);
      expected += p.hit ? '1' : '0';
      expected += binary(p.color, p.hit ? 7 : 15);
      expected += p.chain ? '1' : '0';
      points.push_back(p);
    }
    ASSERT_EQ(r.all(), expected) << round;
    r.bits.put_bits(31, 0);
    r.bits.put_bits(31, 0);
    r.bits.flush();
    const auto back = testing_support::read_pic_points(r.sink.bytes(), 0, points.size());
    ASSERT_EQ(back.size(), points.size()) << round;
    for (std::size_t i = 0; i < points.size(); ++i) {
      ASSERT_EQ(back[i].run, points[i].run) << round << ", point " << i;
      ASSERT_EQ(back[i].hit, points[i].hit) << round << ", point " << i;
      ASSERT_EQ(back[i].color, points[i].color) << round << ", point " << i;
      ASSERT_EQ(back[i].chain, points[i].chain) << round << ", point " << i;
    }
  }
}

// The circle from least to most recently used.
std::vector<int> circle(const dralk::color_table& t) {
  std::vector<int> order;
  for (int s = t.next(t.newest()), i = 0; i < 128; ++i, s = t.next(s)) order.push_back(s);
  return order;
}

std::uint16_t color(int i) {
  return static_cast<std::uint16_t>((i + 1) << 1);
}

TEST(ColorTable, StartsWithColorZeroEverywhereAndSlotZeroNewest) {
  dralk::color_table t;
  EXPECT_EQ(t.find(0), 0);
  const auto before = circle(t);
  t.use(0);
  EXPECT_EQ(circle(t), before);
  EXPECT_EQ(t.newest(), 0);
  EXPECT_EQ(t.find(color(0)), dralk::color_table::none);
}

TEST(ColorTable, MissesFillSlotsInOrderAndCycleThrough128) {
  dralk::color_table t;
  for (int i = 0; i < 127; ++i) {
    EXPECT_EQ(t.insert(color(i)), i + 1);
    EXPECT_EQ(t.find(0), 0) << "slot 0 keeps colour 0";
  }
  EXPECT_EQ(t.insert(color(127)), 0);
  EXPECT_EQ(t.find(0), dralk::color_table::none);
  EXPECT_EQ(t.find(color(127)), 0);
  EXPECT_EQ(t.insert(color(128)), 1);
  EXPECT_EQ(t.find(color(0)), dralk::color_table::none);
  EXPECT_EQ(t.insert(0), 2);  // colour 0 is a colour like any other once it left the table
  EXPECT_EQ(t.find(0), 2);
}

TEST(ColorTable, AHitRelinksItsSlotAsNewest) {
  dralk::color_table t;
  const std::uint16_t a = color(1), b = color(2);
  EXPECT_EQ(t.insert(a), 1);
  EXPECT_EQ(t.insert(b), 2);
  EXPECT_EQ(t.find(a), 1);
  t.use(1);
  EXPECT_EQ(t.newest(), 1);
  EXPECT_EQ(t.next(1), 3);
  EXPECT_EQ(t.insert(color(3)), 3);
}

TEST(ColorTable, AHitOnTheLeastRecentlyUsedSlotOnlyMovesIt) {
  dralk::color_table t;
  for (int i = 0; i < 127; ++i) t.insert(color(i));
  t.insert(color(127));  // the circle is now 1, 2, ..., 127, 0
  const int oldest = t.next(t.newest());
  ASSERT_EQ(oldest, 1);
  auto expected = circle(t);
  std::rotate(expected.begin(), expected.begin() + 1, expected.end());
  t.use(oldest);
  EXPECT_EQ(t.newest(), oldest);
  EXPECT_EQ(circle(t), expected);
}

TEST(ColorTable, GivesTheSameSlotsAsTheLinearScan) {
  std::mt19937 rng(11);
  for (const unsigned palette : {3u, 100u, 130u, 300u}) {
    dralk::color_table fast;
    testing_support::linear_color_table slow;
    for (int i = 0; i < 20000; ++i) {
      const auto c = static_cast<std::uint16_t>((rng() % palette) << 1);
      const int slot = slow.find(c);
      ASSERT_EQ(fast.find(c), slot == -1 ? dralk::color_table::none : slot) << i;
      if (slot == -1) {
        ASSERT_EQ(fast.insert(c), slow.insert(c));
      } else {
        fast.use(slot);
        slow.use(slot);
      }
      ASSERT_EQ(fast.newest(), slow.newest());
    }
  }
}

bytes pic_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels) {
  dralk::pixel_image image(width, height);
  std::copy(pixels.begin(), pixels.end(), image.data());
  dralk::memory_sink sink;
  dralk::write_pic(image, sink);
  return sink.bytes();
}

bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Pic, WorkedExamplesMatchTheGoldenFiles) {
  for (const char* name : {"square", "edges"}) {
    const bytes file = golden(std::string(name) + ".b1");
    const auto header = dralk::parse_b1_header(file);
    ASSERT_TRUE(header);
    dralk::pixel_image image = dralk::decode_b1(*header, std::span(file).subspan(8));
    dralk::memory_sink sink;
    dralk::write_pic(image, sink);
    EXPECT_EQ(sink.bytes(), golden(std::string(name) + ".pic")) << name;
  }
}

TEST(Pic, SmallPicturesBitForBit) {
  const std::string trailer_zeros(39, '0');
  struct pic_case {
    const char* what;
    std::uint16_t width, height;
    std::vector<std::uint16_t> pixels;
    std::string bits;
  };
  const std::vector<pic_case> cases = {
      {"1 x 1 of colour 0: no change point", 1, 1, {0x0000}, "01"},
      {"1 x 1 of white", 1, 1, {0x7FFF}, "00 0 111111111111111 0  00"},
      {"single colour 0", 3, 2, std::vector<std::uint16_t>(6, 0), "110 000"},
      {"no pixels", 0, 0, {}, "00"},
      {"no rows", 5, 0, {}, "00"},
      // Row 0: 0 X 0, row 1: X 0 X. X's chain prefers the left neighbour; so does 0's.
      {"left before right",
       3,
       2,
       {0, 0x7FFF, 0, 0x7FFF, 0, 0x7FFF},
       "01 0111111111111111 1 01 000   00 10000000 1 01 000   1000 10000001 0   00"},
      // Row 0: R R, row 1: G G; G at column 0 changes only against the row above's end.
      {"change point at column 0",
       2,
       2,
       {0x001F, 0x001F, 0x03E0, 0x03E0},
       "00 0 000001111100000 0   01 0 111110000000000 0   01"},
      // Steeper than two a row: no chain; the last row never starts one.
      {"a jump of three breaks the chain",
       4,
       2,
       {0x7FFF, 0, 0, 0, 0, 0, 0, 0x7FFF},
       "00 0111111111111111 0   00 10000000 0   10 11 10000001 0   00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pic_of(c.width, c.height, c.pixels),
              cat(pic_header(c.width, c.height), whole_groups(c.bits + trailer_zeros)))
        << c.what;
}

// Large pictures that are black but for a few pixels; all but those pages stay the
// calloc's untouched zero pages until the writer converts them.
struct sparse_case {
  const char* what;
  std::uint16_t width, height;
  std::vector<std::pair<std::size_t, std::uint16_t>> pixels;  // index, source colour
  std::string bits;                                           // up to the trailer's zeros
};

void expect_sparse_pic(const sparse_case& c) {
  dralk::pixel_image image(c.width, c.height);
  for (const auto& [at, v] : c.pixels) image.data()[at] = v;
  dralk::memory_sink sink;
  dralk::write_pic(image, sink);
  EXPECT_EQ(sink.bytes(),
            cat(pic_header(c.width, c.height), whole_groups(c.bits + std::string(39, '0'))))
      << c.what;
}

// The format's codes, for the cases below.
const std::string red_miss = "0 000001111100000";    // source 0x001F
const std::string green_miss = "0 111110000000000";  // source 0x03E0
const std::string black_hit = "1 0000000";           // slot 0 still holds colour 0
const std::string red_hit = "1 0000001";             // red went into slot 1
constexpr std::uint16_t red = 0x001F, green = 0x03E0;
// A red first pixel and the black after it, both a run of 1.
const std::string red_then_black = "00" + red_miss + "0" + "00" + black_hit + "0";

TEST(Pic, ChangePointsAfterRunsOf2To24PixelsBitForBit) {
  constexpr std::size_t m = std::size_t{1} << 24;
  const std::vector<sparse_case> cases = {
      {"8192 x 2048 black, the last pixel red: a miss 2^24 pixels in",
       8192,
       2048,
       {{m - 1, red}},
       length_bits(m) + red_miss + "0" + "00"},
      // With a red first pixel and the black after it, the last change point is 2^24 - 2
      // pixels on: the longest run whose codes fit in 64 bits.
      {"8192 x 2048, a miss 2^24 - 2 pixels on",
       8192,
       2048,
       {{0, red}, {m - 1, green}},
       red_then_black + length_bits(m - 2) + green_miss + "0" + "00"},
      {"257 x 65281 (2^24 + 1 pixels), a miss 2^24 - 1 pixels on",
       257,
       65281,
       {{0, red}, {m, green}},
       red_then_black + length_bits(m - 1) + green_miss + "0" + "00"},
      {"257 x 65281, a hit 2^24 - 1 pixels on",
       257,
       65281,
       {{0, red}, {m, red}},
       red_then_black + length_bits(m - 1) + red_hit + "0" + "00"},
      // Red in the last column of the last two rows: the upper one is written with a
      // chain straight down, the black at the start of the last row follows it.
      {"4096 x 4097, a miss 2^24 pixels in with a chain",
       4096,
       4097,
       {{m - 1, red}, {m + 4095, red}},
       length_bits(m) + red_miss + "1 10 000" + "00" + black_hit + "0" + length_bits(4096)},
      {"4096 x 4097, a hit 2^24 - 2 pixels on with a chain",
       4096,
       4097,
       {{0, red}, {m - 1, red}, {m + 4095, red}},
       red_then_black + length_bits(m - 2) + red_hit + "1 10 000" + "00" + black_hit + "0" +
           length_bits(4096)},
  };
  for (const auto& c : cases) expect_sparse_pic(c);
}

// MemAvailable from /proc/meminfo, or 0 where there is none.
std::uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

TEST(Pic, TheLargestPictureBitForBit) {
  // 32767 x 32769 = 2^30 - 1 pixels, the most a picture may have: 2 GiB of buffer. Its
  // last pixel as the only change point takes the longest codes there are, 60 + 17 bits.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a minute and 8 GiB of shadow memory under ThreadSanitizer, for one thread; "
                  "the other builds run it";
#endif
  constexpr std::uint64_t need = std::uint64_t{3} << 30;
  if (available_memory() < need)
    GTEST_SKIP() << "needs 3 GiB of free memory for a picture of 2 GiB";
  constexpr std::size_t last = (std::size_t{1} << 30) - 2;
  expect_sparse_pic({"black, the last pixel red: a miss 2^30 - 1 pixels in",
                     32767,
                     32769,
                     {{last, red}},
                     length_bits(last + 1) + red_miss + "0" + "00"});
}

// Pictures for the threaded writer: generated ones large enough for many blocks of
// change points, thin and empty ones, and pictures decoded from random token streams.
std::vector<testing_support::picture> pictures_for_threads() {
  using testing_support::picture;
  std::mt19937 rng(23);
  std::vector<picture> out = {
      testing_support::test_card(320, 200),
      testing_support::noise(257, 190, rng, 300),
      testing_support::noise(300, 100, rng, 2),
      testing_support::flat_areas(200, 150, rng, 40),
      testing_support::gradient(128, 96, rng),
      testing_support::noise(1, 300, rng, 3),
      testing_support::noise(5000, 1, rng, 200),
      picture{0, 0, {}},
      picture{7, 0, {}},
  };
  // Vertical edges down the whole picture: chains as long as the picture is high.
  picture edges{64, 300, std::vector<std::uint16_t>(64 * 300)};
  for (std::size_t y = 0; y < 300; ++y)
    for (std::size_t x = 0; x < 64; ++x)
      edges.pixels[y * 64 + x] = static_cast<std::uint16_t>((x + y / 100) / 8 % 2 ? 0x7FFF : 0);
  out.push_back(edges);
  for (int k = 0; k < 6; ++k) {
    const auto side = [&rng] { return static_cast<std::uint32_t>(1 + rng() % 200); };
    const dralk::b1_header header{side(), side()};
    std::vector<std::uint8_t> tokens(rng() % 40000);
    for (auto& b : tokens) b = static_cast<std::uint8_t>(rng());
    const dralk::pixel_image image = dralk::decode_b1(header, tokens);
    out.push_back({image.width(), image.height(), {image.data(), image.data() + image.size()}});
  }
  return out;
}

// Bands as the defaults choose them, bands for two threads and more (on flat pictures
// too), bands whose guesses start from nothing or from two rows above, so that the
// search is done again from the true state and must find where it meets the guess, and
// flat pictures whose conversion is shared in parts of a few pixels. With two threads:
// a scan split in the middle, near the top and at row 1; split with guesses from
// nothing, wrong wherever a chain crosses the split, so that the bottom half is searched
// again, or (with no room to keep the top half's points) the one-thread loop writes the
// file again behind the bytes already out; and from three rows above the split.
constexpr std::size_t one_mib = std::size_t{1} << 20;
const std::vector<dralk::pic_band_sizes> band_sizes = {{},
                                                       {2, 1, 128, 0},
                                                       {2, 3, 0, 0},
                                                       {2, 5, 2, 0},
                                                       {4, 2, 32, 64, 16},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 128, 128},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 20, 128},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 1, 1},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 128, 0},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 128, 0, 1},
                                                       {3, 4, 32, 0, one_mib, 2, 0, 200, 3}};

TEST(PicThreads, EveryThreadCountWritesTheSameBytesAsOneThread) {
  for (const auto& p : pictures_for_threads()) {
    dralk::pixel_image reference_image(p.width, p.height);
    std::copy(p.pixels.begin(), p.pixels.end(), reference_image.data());
    dralk::memory_sink reference;
    dralk::write_pic(reference_image, reference);
    for (unsigned threads = 1; threads <= 16; ++threads)
      for (const auto& sizes : band_sizes)
        for (const bool gated : {false, true}) {
          dralk::pixel_image image(p.width, p.height);
          dralk::memory_sink sink;
          if (gated) {
            testing_support::releasing_gate gate(p, image, threads);
            dralk::write_pic(image, sink, &gate, threads, sizes);
            EXPECT_FALSE(gate.asked_too_far());
          } else {
            std::copy(p.pixels.begin(), p.pixels.end(), image.data());
            dralk::write_pic(image, sink, nullptr, threads, sizes);
          }
          ASSERT_EQ(sink.bytes(), reference.bytes())
              << p.width << " x " << p.height << ", " << threads << " threads, guesses from "
              << sizes.guess_rows << " rows, " << sizes.bands_per_worker
              << " bands a worker, split at " << sizes.split_share << "/256 guessed from "
              << sizes.split_guess_rows << " rows" << (gated ? ", behind a gate" : "");
        }
  }
}

TEST(PicThreads, AWrongGuessAtTheSplitIsSearchedAgainOrWrittenAgainBehindTheBytesOut) {
  // Noise: every change point of the row above the split is open, so a guess from no
  // rows is wrong; the output before the first open chain is several blocks, which are
  // out before the guess is known to be wrong. The bottom half is searched again and
  // the top half's points from the first open chain coded again; or, where the coder
  // has no room to keep those points, the one-thread loop writes the rest again.
  // With a chain down column 5 from the top row, a guess from a few rows is
  // wrong too, and all the top half's output waits for the verdict.
  std::mt19937 rng(11);
  const auto noise = testing_support::noise(600, 900, rng, 300);
  auto striped = noise;
  for (std::size_t y = 0; y < striped.height; ++y) striped.pixels[y * striped.width + 5] = 0x7FFF;
  for (const auto& p : {noise, striped}) {
    dralk::pixel_image reference_image(p.width, p.height);
    std::copy(p.pixels.begin(), p.pixels.end(), reference_image.data());
    dralk::memory_sink reference;
    dralk::write_pic(reference_image, reference);
    ASSERT_GT(reference.bytes().size(), 3 * dralk::sink_buffer::max_capacity);
    for (const std::size_t guess_rows : {0, 1, 128})
      for (const std::size_t kept_bytes : {0, 1}) {
        dralk::pic_band_sizes sizes;
        sizes.split_rows = 2;
        sizes.split_chained = 0;  // noise has few chains
        sizes.split_guess_rows = guess_rows;
        sizes.split_kept_bytes = kept_bytes;
        dralk::pixel_image image(p.width, p.height);
        dralk::memory_sink sink;
        testing_support::releasing_gate gate(p, image, 3);
        dralk::write_pic(image, sink, &gate, 2, sizes);
        EXPECT_EQ(sink.bytes(), reference.bytes())
            << (&p == &noise ? "noise" : "striped") << ", guesses from " << guess_rows << " rows"
            << (kept_bytes != 0 ? ", nothing kept" : "");
      }
  }
}

struct write_failure {};

class failing_sink final : public dralk::byte_sink {
 public:
  void write(std::span<const std::uint8_t>) override { throw write_failure{}; }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override { throw write_failure{}; }
};

class failing_gate final : public dralk::row_gate {
 public:
  explicit failing_gate(std::size_t fail_at) : fail_at_(fail_at) {}
  std::size_t wait_for(std::size_t rows) override {
    if (rows >= fail_at_) throw write_failure{};
    return rows;
  }

 private:
  std::size_t fail_at_;
};

TEST(PicThreads, AFailureOnEitherSideEndsTheWriteWithIt) {
  std::mt19937 rng(5);
  const auto p = testing_support::noise(600, 400, rng, 300);  // output well over one block
  for (const unsigned threads : {1u, 2u, 3u, 16u})
    for (const auto& sizes : band_sizes) {
      dralk::pixel_image image(p.width, p.height);
      std::copy(p.pixels.begin(), p.pixels.end(), image.data());
      failing_sink sink;
      EXPECT_THROW(dralk::write_pic(image, sink, nullptr, threads, sizes), write_failure)
          << threads;

      dralk::pixel_image gated(p.width, p.height);
      std::copy(p.pixels.begin(), p.pixels.end(), gated.data());
      failing_gate gate(100);  // before the output fills its first block
      dralk::memory_sink memory;
      EXPECT_THROW(dralk::write_pic(gated, memory, &gate, threads, sizes), write_failure)
          << threads;
      EXPECT_TRUE(memory.bytes().empty()) << threads << ": no trailer after a failure";
    }
}

}  // namespace
