/*
 * Checks the b1 header parser and decoder on small hand-built streams, whose expected pixels or
 * damage counts stand beside them, and on generated pictures that are encoded and decoded back.
 * Streams are joined from literals and raw copy bytes, then run in one call through decode_b1 or
 * in pieces through b1_decoder; where a test wants both results, damage() is read before finish()
 * takes the pixels. A token is two bytes. If bit 7 of the first is set, the other 15 bits are a
 * pixel, high byte first; otherwise the first byte is a copy count and the second says where the
 * source lies relative to the cursor.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dralk/b1.h"
#include "picture.h"

namespace {

using bytes = std::vector<std::uint8_t>;
// All of these fit in 15 bits, which lit() relies on: bit 15 is the literal flag, so a larger
// value would not survive the round trip.
constexpr std::uint16_t W = 0x7FFF, R = 0x001F, A = 0x1234, B = 0x0ABC, C = 0x3C3C, D = 0x0001;

std::vector<std::uint16_t> pixels_of(const dralk::pixel_image& image) {
  // Copies the pixels out, so the vector stays valid after the image is gone. The two pointers
  // select the range constructor.
  return {image.data(), image.data() + image.size()};
}

std::vector<std::uint16_t> decode(std::uint16_t width, std::uint16_t height, const bytes& tokens) {
  const dralk::pixel_image image = dralk::decode_b1({width, height}, tokens);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(image.width(), width);
  EXPECT_EQ(image.height(), height);
  return pixels_of(image);
}

bytes lit(std::uint16_t v) {
  // The shift binds tighter than the or: 0x1234 gives 0x80 | 0x12 = 0x92, then the cast keeps the
  // low byte 0x34.
  return {static_cast<std::uint8_t>(0x80 | v >> 8), static_cast<std::uint8_t>(v)};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint16_t> sequence(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  // Neighbouring pixels differ, so a copy taken from one pixel too far or too near shows up as a
  // wrong value. The values must stay below 0x8000 to be usable as literals; the longest sequence
  // here, 152 pixels, ends at 0x197.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(0x100 + i);
  return v;
}

bytes literals(const std::vector<std::uint16_t>& values) {
  bytes out;
  for (const auto v : values) out = cat({out, lit(v)});
  return out;
}

// One stream and the whole picture it must give, in raster order; expected has width x height
// entries, with zeros where the stream wrote nothing.
struct token_case {
  const char* what;
  std::uint16_t width, height;
  bytes tokens;
  std::vector<std::uint16_t> expected;
};

class TokenTest : public ::testing::TestWithParam<token_case> {};

TEST_P(TokenTest, DecodesToThePicture) {
  const token_case& c = GetParam();
  EXPECT_EQ(decode(c.width, c.height, c.tokens), c.expected) << c.what;
}

// Appends to its own copy of v, so the shared sequences below stay unchanged from case to case.
std::vector<std::uint16_t> with(std::vector<std::uint16_t> v,
                                const std::vector<std::uint16_t>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// Sized to end on a row boundary: one row of 10, one row of 12, and 15 rows of 3, which puts the
// cursor at the start of row 15 so that "15 rows up" is pixel 0.
const auto s10 = sequence(10);
const auto s12 = sequence(12);
const auto s45 = sequence(45);

// In a copy's second byte the high nibble is a signed column offset (F is 1 left, 8 is 8 left, 1
// is 1 right), and the low nibble is the row: 0 is the same row, F one row up, 1 fifteen rows up.
// Example: 03 8F in a picture 12 wide with 20 pixels written starts at 20 - 12 - 8 = 0. Each
// source pixel is judged on its own: after one literal, 03 E0 reads pixels -1, 0 and 1, giving 0,
// A, 0, the last being the zero just written.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    ::testing::Values(
        token_case{"literals fill in raster order",
                   2,
                   2,
                   cat({lit(A), lit(B), lit(C), lit(D)}),
                   {A, B, C, D}},
        token_case{"literal FF FF is 0x7FFF, bit 15 never set", 1, 1, {0xFF, 0xFF}, {0x7FFF}},
        token_case{"05 F0 repeats the previous pixel five times",
                   6,
                   1,
                   cat({lit(A), {0x05, 0xF0}}),
                   {A, A, A, A, A, A}},
        token_case{"0A 0F copies ten pixels from the row above", 10, 2,
                   cat({literals(s10), {0x0A, 0x0F}}), with(s10, s10)},
        token_case{"03 01 copies from 15 rows up", 3, 16, cat({literals(s45), {0x03, 0x01}}),
                   with(s45, {s45[0], s45[1], s45[2]})},
        token_case{
            "03 8F copies from one row up and 8 left", 12, 2,
            cat({literals(s12), literals(std::vector<std::uint16_t>(8, C)), {0x03, 0x8F}, lit(D)}),
            with(s12, {C, C, C, C, C, C, C, C, s12[0], s12[1], s12[2], D})},
        token_case{"01 F0 at x = 0 copies the last pixel of the row above",
                   3,
                   2,
                   cat({lit(A), lit(B), lit(C), {0x01, 0xF0}, lit(D), lit(D)}),
                   {A, B, C, C, D, D}},
        token_case{
            "a count-0 copy writes nothing", 2, 1, cat({lit(A), {0x00, 0xF0}, lit(B)}), {A, B}},
        token_case{"01 8F reaches 8 left of one row up: 17 pixels back", 9, 17,
                   cat({literals(sequence(9 * 16 + 8)), {0x01, 0x8F}}),
                   with(sequence(9 * 16 + 8), {0x100 + 9 * 16 + 8 - 17})},
        // Damaged streams: sources outside the pixels already written read 0.
        token_case{"copy reaching before pixel 0", 4, 1, cat({lit(A), {0x03, 0xE0}}), {A, 0, A, 0}},
        token_case{"copy from 15 rows above the top",
                   2,
                   3,
                   cat({lit(A), lit(B), {0x02, 0x01}, lit(C), lit(D)}),
                   {A, B, 0, 0, C, D}},
        token_case{"copy from ahead of the cursor",
                   4,
                   1,
                   cat({lit(A), {0x02, 0x10}, lit(B)}),
                   {A, 0, 0, B}},
        token_case{"copy of the cursor's own pixel",
                   4,
                   1,
                   cat({lit(A), {0x02, 0x00}, lit(B)}),
                   {A, 0, 0, B}},
        token_case{"copy overrunning the picture is cut, later tokens ignored",
                   2,
                   1,
                   cat({lit(A), {0x05, 0xF0}, lit(B)}),
                   {A, A}},
        token_case{
            "literals overrunning the picture are ignored", 1, 1, cat({lit(A), lit(B)}), {A}},
        token_case{"lone final byte after a literal", 2, 1, cat({lit(A), {0x80}}), {A, 0}},
        token_case{"lone final copy count", 3, 1, cat({lit(A), {0x01, 0xF0}, {0x05}}), {A, A, 0}},
        token_case{"stream shorter than the picture", 3, 1, lit(A), {A, 0, 0}},
        token_case{"no tokens at all", 2, 1, {}, {0, 0}},
        token_case{"width 0 with tokens", 0, 3, cat({lit(A), {0x05, 0xF0}}), {}},
        token_case{"height 0 with tokens", 3, 0, cat({lit(A), {0x05, 0xF0}}), {}}));

// The stream uses both token kinds: the second row is one copy of four pixels from the row above
// (04 0F), and 01 F0 repeats the pixel before it in the other two rows.
TEST(B1Header, WorkedExampleDecodesToTheThreeRows) {
  const bytes file{0x62, 0x31, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x80, 0x1F, 0xFF,
                   0xFF, 0x01, 0xF0, 0x04, 0x0F, 0xFF, 0xFF, 0x01, 0xF0, 0x80, 0x1F, 0xFF, 0xFF};
  for (const std::uint8_t unused : {0x00, 0xFF}) {  // header bytes 6 and 7 change nothing
    bytes f = file;
    f[6] = f[7] = unused;
    const auto header = dralk::parse_b1_header(f);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 4u);
    EXPECT_EQ(header->height, 3u);
    EXPECT_EQ(pixels_of(dralk::decode_b1(*header, std::span(f).subspan(8))),
              (std::vector<std::uint16_t>{W, R, W, W, W, R, W, W, W, W, R, W}));
  }
}

TEST(B1Header, RefusesShortFilesWrongMagicAndHugePictures) {
  const bytes good{'b', '1', 0, 1, 0, 1, 0, 0};
  // Stops at 7 bytes: a complete header is 8, even though the last two carry nothing.
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_FALSE(dralk::parse_b1_header(std::span(good).first(n))) << n << " bytes";
  EXPECT_FALSE(dralk::parse_b1_header(bytes{'B', '1', 0, 1, 0, 1, 0, 0}));
  EXPECT_FALSE(dralk::parse_b1_header(bytes{'b', '2', 0, 1, 0, 1, 0, 0}));
  EXPECT_TRUE(dralk::parse_b1_header(good));

  struct size_case {
    std::uint8_t w_hi, w_lo, h_hi, h_lo;
    bool accepted;
  };
  // Width and height are stored high byte first. The limit is on their product, which must stay
  // below 2^30, so neither side alone decides: 65535 wide passes with 16384 rows and fails with
  // 16385.
  for (const auto& s : {size_case{0x80, 0x00, 0x80, 0x00, false},    // 32768 x 32768 = 2^30
                        size_case{0x80, 0x00, 0x7F, 0xFF, true},     // 2^30 - 32768
                        size_case{0xFF, 0xFF, 0x40, 0x00, true},     // 65535 x 16384 < 2^30
                        size_case{0xFF, 0xFF, 0x40, 0x01, false},    // 65535 x 16385 > 2^30
                        size_case{0xFF, 0xFF, 0xFF, 0xFF, false},    // would overflow 32 bits
                        size_case{0x00, 0x00, 0xFF, 0xFF, true}}) {  // no pixels
    const bytes h{'b', '1', s.w_hi, s.w_lo, s.h_hi, s.h_lo, 0, 0};
    // The casts to int make the stream print numbers; a std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(dralk::parse_b1_header(h).has_value(), s.accepted)
        << int(s.w_hi) << ' ' << int(s.w_lo) << " x " << int(s.h_hi) << ' ' << int(s.h_lo);
  }
}

TEST(B1Decode, LongSingleRowAndSingleColumn) {
  // 65535 x 1: one literal repeated to the end; a copy from "one row up" reads 0.
  bytes row = lit(A);
  // 65535 / 127 + 1 is 517 copies of 127 pixels, 65659 in all. That is more than the row has left,
  // so the last copies also run into the end of the picture and must be cut there.
  for (std::size_t i = 0; i < 65535 / 127 + 1; ++i) row = cat({row, {0x7F, 0xF0}});
  // The copy goes in front of the literal: 7F 0F asks for the row above when there is none, so the
  // first 127 pixels are 0 and the literal A lands at index 127.
  const auto wide = decode(65535, 1, cat({{0x7F, 0x0F}, row}));
  // Fatal on purpose: the iterator arithmetic below needs at least 127 elements.
  ASSERT_EQ(wide.size(), 65535u);
  EXPECT_EQ(std::count(wide.begin(), wide.begin() + 127, 0), 127);
  EXPECT_EQ(std::count(wide.begin() + 127, wide.end(), A), 65535 - 127);

  // 1 x 65535: "one row up" is the pixel before, "15 rows up" fifteen before.
  bytes column = literals(sequence(15));
  for (std::size_t i = 0; i < 65535 / 127 + 1; ++i) column = cat({column, {0x7F, 0x01}});
  const auto tall = decode(1, 65535, column);
  ASSERT_EQ(tall.size(), 65535u);
  // Each copy is 127 long but starts only 15 pixels back, so it reads pixels it has itself just
  // written, and the first 15 values repeat to the end. Pixel 20, for example, must equal pixel 5,
  // 0x105.
  for (std::size_t i = 0; i < tall.size(); ++i) ASSERT_EQ(tall[i], 0x100 + i % 15) << i;
}

TEST(B1Decode, ALoneFinalByteIsIgnoredWhereverThePiecesEnd) {
  const bytes tokens = cat({lit(A), {0x01, 0xF0}, {0x05}});
  // Both ends are included, so the first or the last piece is empty in turn. An odd split cuts a
  // token in two, and the decoder must keep its first byte across the empty feed until the second
  // arrives.
  for (std::size_t split = 0; split <= tokens.size(); ++split) {
    dralk::b1_decoder d({3, 1});
    d.feed(std::span(tokens).first(split));
    d.feed({});
    d.feed(std::span(tokens).subspan(split));
    EXPECT_EQ(pixels_of(d.finish()), (std::vector<std::uint16_t>{A, A, 0})) << split;
  }
}

// What the decoder repaired, for each kind of damage alone and together; sound
// streams repair nothing.
struct damage_case {
  const char* what;
  std::uint16_t width, height;
  bytes tokens;
  std::size_t written;
  std::uint64_t outside, past;
  bool odd;
};

// Worked example, "a copy partly outside": with two pixels written, 04 D0 starts 3 left, at pixel
// -1. The four pixels are still written, making 6 of 8, and the copy counts once as outside. In
// "every kind at once", a copy of 3 from the cursor itself, a literal and a copy of 5 from above
// the top make 9 pixels and two outside copies, with one byte left over.
std::vector<damage_case> damage_cases() {
  const bytes worked = {0xFF, 0xFF, 0x80, 0x1F, 0xFF, 0xFF, 0x01, 0xF0, 0x04,
                        0x0F, 0xFF, 0xFF, 0x01, 0xF0, 0x80, 0x1F, 0xFF, 0xFF};
  return {
      {"the worked example", 4, 3, worked, 12, 0, 0, false},
      {"sound copies of every kind", 4, 4, cat({lit(A), {0x03, 0xF0}, {0x04, 0x0F}, {0x08, 0x0E}}),
       16, 0, 0, false},
      {"an empty picture and an empty stream", 0, 0, {}, 0, 0, 0, false},
      {"the stream ends early", 4, 3, cat({lit(A), lit(B), {0x03, 0xF0}}), 5, 0, 0, false},
      {"nothing at all", 4, 3, {}, 0, 0, 0, false},
      {"a copy of the pixel itself", 3, 1, cat({lit(A), {0x02, 0x00}}), 3, 1, 0, false},
      {"a copy from ahead", 3, 1, cat({lit(A), {0x02, 0x20}}), 3, 1, 0, false},
      {"copies from before the first pixel", 3, 2,
       cat({{0x02, 0x0F}, lit(A), {0x01, 0x8F}, {0x02, 0xF0}}), 6, 2, 0, false},
      // Partly outside: the first of its pixels lies before pixel 0, the rest do not.
      {"a copy partly outside", 8, 1, cat({lit(A), lit(B), {0x04, 0xD0}}), 6, 1, 0, false},
      {"a count-0 copy from outside reads nothing", 2, 1, cat({{0x00, 0x00}, lit(A), lit(B)}), 2, 0,
       0, false},
      {"tokens after the last pixel", 2, 1, cat({lit(A), lit(B), lit(C), {0x00, 0x00}}), 2, 0, 2,
       false},
      {"a copy cut at the last pixel", 3, 1, cat({lit(A), {0x05, 0xF0}}), 3, 0, 1, false},
      {"a copy cut at the last pixel and tokens after it", 3, 1,
       cat({lit(A), {0x05, 0xF0}, lit(B)}), 3, 0, 2, false},
      {"tokens into an empty picture", 0, 5, cat({lit(A), lit(B)}), 0, 0, 2, false},
      {"an odd byte in a short stream", 4, 1, cat({lit(A), {0x81}}), 1, 0, 0, true},
      {"an odd byte after the last pixel", 1, 1, cat({lit(A), {0x81}}), 1, 0, 0, true},
      {"every kind at once", 4, 4, cat({{0x03, 0x00}, lit(D), {0x05, 0x01}, {0x01}}), 9, 2, 0,
       true},
  };
}

TEST(B1Damage, TellsWhatTheDecoderRepairedWhereverThePiecesEnd) {
  for (const damage_case& c : damage_cases()) {
    // The same totals must come out at every cut, so counts may not depend on whether a token
    // arrived whole or in halves.
    for (std::size_t split = 0; split <= c.tokens.size(); ++split) {
      dralk::b1_decoder d({c.width, c.height});
      d.feed(std::span(c.tokens).first(split));
      d.feed(std::span(c.tokens).subspan(split));
      const dralk::b1_damage got = d.damage();
      const std::string where = std::string(c.what) + ", cut at " + std::to_string(split);
      // The product is taken in std::size_t, and is the picture's full size, not what the stream
      // managed to fill.
      EXPECT_EQ(got.pixels, std::size_t{c.width} * c.height) << where;
      EXPECT_EQ(got.written, c.written) << where;
      EXPECT_EQ(got.outside_copies, c.outside) << where;
      EXPECT_EQ(got.tokens_past, c.past) << where;
      EXPECT_EQ(got.odd_byte, c.odd) << where;
      // A stream that is merely too short counts as damage too, even with the other three counts
      // clean.
      EXPECT_EQ(got.any(), c.written < got.pixels || c.outside || c.past || c.odd) << where;
    }
  }
}

TEST(B1Damage, TokensNeverReadCountWhereTheStreamsLengthIsKnown) {
  // Full after two tokens; the decoder is fed only those, as a reader stops once the
  // picture is full, but the file holds 5 more tokens and a lone byte.
  dralk::b1_decoder d({2, 1});
  d.feed(cat({lit(A), lit(B)}));
  EXPECT_EQ(d.damage().tokens_past, 0u);
  // The argument is the length of the whole stream in bytes. Of 15 bytes, 4 were fed; the other 11
  // make 5 tokens past the end and one odd byte.
  EXPECT_EQ(d.damage(4 + 10 + 1).tokens_past, 5u);
  EXPECT_TRUE(d.damage(4 + 10 + 1).odd_byte);
  // A length equal to what was fed leaves nothing over, so the full picture reports no damage.
  EXPECT_FALSE(d.damage(4).any());
}

TEST(B1Decode, RoundTripsGeneratedPicturesThroughEveryDisplacement) {
  // A fixed seed makes each run produce the same pictures and streams, so a failing round can be
  // repeated, and the displacement check at the end gives the same answer every time.
  std::mt19937 rng(2026);
  // Indexed by a copy's second byte, both nibbles together, and gathered over all rounds; no
  // single picture has to use every displacement.
  std::array<bool, 256> used{};
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t w = 1 + rng() % 40, h = 1 + rng() % 30;
    testing_support::picture p;
    switch (round % 3) {
      case 0:
        p = testing_support::noise(w, h, rng, 1 + rng() % 4);
        break;
      case 1:
        p = testing_support::flat_areas(w, h, rng, 6);
        break;
      default:
        p = testing_support::gradient(w, h, rng);
        break;
    }
    const bytes file = testing_support::encode_b1(p, &rng);
    // Tokens start after the 8-byte header and are two bytes each, so the step of 2 keeps i on
    // first bytes. Literals are skipped, since their second byte is pixel data and not a
    // displacement.
    for (std::size_t i = 8; i + 1 < file.size(); i += 2)
      if ((file[i] & 0x80) == 0) used[file[i + 1]] = true;
    const auto header = dralk::parse_b1_header(file);
    ASSERT_TRUE(header);
    ASSERT_EQ(pixels_of(dralk::decode_b1(*header, std::span(file).subspan(8))), p.pixels)
        << w << " x " << h << " round " << round;
    // The same stream fed in small pieces, tokens cut in two among them.
    dralk::b1_decoder pieces(*header);
    for (std::size_t at = 8; at < file.size();) {
      // At least one byte, so the loop advances, and no more than what is left. Odd sizes up to 7
      // are what cut tokens in two.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 7, file.size() - at);
      pieces.feed(std::span(file).subspan(at, n));
      at += n;
    }
    // Asked before finish(), and expected to be empty: the encoder's streams fill the picture
    // exactly, with no bad source and nothing left over.
    EXPECT_FALSE(pieces.damage().any()) << "round " << round;
    ASSERT_EQ(pixels_of(pieces.finish()), p.pixels) << "in pieces, round " << round;
  }
  // Every horizontal nibble with every vertical nibble appeared in some copy, apart
  // from those that can only point at or ahead of the cursor.
  for (int u = 0; u < 256; ++u) {
    // Same row with a column offset of 0 to 7: the eight bytes 00, 10, up to 70. No written pixel
    // lies there, so a sound stream cannot use them; the other 248 must all have been seen.
    const bool forward = (u & 15) == 0 && (u >> 4) < 8;
    EXPECT_EQ(used[u], !forward) << "nibbles " << std::hex << u;
  }
}

}  // namespace

namespace {

// Ties the sample on disk to the generator: the file must decode to exactly what test_card draws
// at 160 x 120, so changing either one alone fails here. DRALK_EXAMPLES_DIR must be a string
// literal, as it is joined to the file name at compile time.
TEST(B1Decode, TheBundledSampleIsTheTestCard) {
  const auto file = testing_support::read_bytes(DRALK_EXAMPLES_DIR "/testcard.b1");
  const auto header = dralk::parse_b1_header(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(pixels_of(dralk::decode_b1(*header, std::span(file).subspan(8))),
            testing_support::test_card(160, 120).pixels);
}

}  // namespace
