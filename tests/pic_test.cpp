#include <gtest/gtest.h>

#include <algorithm>

#include "bit_string.h"
#include "bit_writer.h"
#include "color_table.h"
#include "dralk/b1.h"
#include "dralk/writers.h"
#include "golden_files.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Everything a bit writer has produced so far, written groups and pending bits, as text.
struct recorder {
  dralk::memory_sink sink;
  dralk::sink_buffer buffer{sink, 64};
  dralk::bit_writer bits{buffer};

  std::string written() {
    buffer.flush();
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
  r.buffer.flush();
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

// The circle from least to most recently used.
std::vector<int> circle(const dralk::color_table& t) {
  std::vector<int> order;
  for (int s = t.next(t.newest()), i = 0; i < 128; ++i, s = t.next(s)) order.push_back(s);
  return order;
}

std::uint16_t colour(int i) {
  return static_cast<std::uint16_t>((i + 1) << 1);
}

TEST(ColorTable, StartsWithColourZeroEverywhereAndSlotZeroNewest) {
  dralk::color_table t;
  EXPECT_EQ(t.find(0), 0);
  const auto before = circle(t);
  t.use(0);
  EXPECT_EQ(circle(t), before);
  EXPECT_EQ(t.newest(), 0);
  EXPECT_EQ(t.find(colour(0)), dralk::color_table::none);
}

TEST(ColorTable, MissesFillSlotsInOrderAndCycleThrough128) {
  dralk::color_table t;
  for (int i = 0; i < 127; ++i) {
    EXPECT_EQ(t.insert(colour(i)), i + 1);
    EXPECT_EQ(t.find(0), 0) << "slot 0 keeps colour 0";
  }
  EXPECT_EQ(t.insert(colour(127)), 0);
  EXPECT_EQ(t.find(0), dralk::color_table::none);
  EXPECT_EQ(t.find(colour(127)), 0);
  EXPECT_EQ(t.insert(colour(128)), 1);
  EXPECT_EQ(t.find(colour(0)), dralk::color_table::none);
  EXPECT_EQ(t.insert(0), 2);  // colour 0 is a colour like any other once it left the table
  EXPECT_EQ(t.find(0), 2);
}

TEST(ColorTable, AHitRelinksItsSlotAsNewest) {
  dralk::color_table t;
  const std::uint16_t a = colour(1), b = colour(2);
  EXPECT_EQ(t.insert(a), 1);
  EXPECT_EQ(t.insert(b), 2);
  EXPECT_EQ(t.find(a), 1);
  t.use(1);
  EXPECT_EQ(t.newest(), 1);
  EXPECT_EQ(t.next(1), 3);
  EXPECT_EQ(t.insert(colour(3)), 3);
}

TEST(ColorTable, AHitOnTheLeastRecentlyUsedSlotOnlyMovesIt) {
  dralk::color_table t;
  for (int i = 0; i < 127; ++i) t.insert(colour(i));
  t.insert(colour(127));  // the circle is now 1, 2, ..., 127, 0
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

}  // namespace
