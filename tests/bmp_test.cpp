#include <gtest/gtest.h>

#include <atomic>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "golden_files.h"
#include "parallel_sink.h"
#include "picture.h"
#include "releasing_gate.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// `pixels` may hold at most width * height values, since the copy runs unchecked into the image's
// buffer. An empty vector copies nothing, which suits pictures with a side of 0.
bytes bmp_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& pixels) {
  dralk::pixel_image image(width, height);
  std::copy(pixels.begin(), pixels.end(), image.data());
  dralk::memory_sink sink;
  dralk::write_bmp(image, sink);
  return sink.bytes();
}

// Needs at + 4 bytes in b, so callers assert the size first. The last byte is widened to unsigned
// before its shift: as an int, a value of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t le32(const bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(Bmp, WorkedExampleMatchesTheGoldenFile) {
  const bytes file = golden("bars.b1");
  const auto header = dralk::parse_b1_header(file);
  ASSERT_TRUE(header);
  dralk::memory_sink sink;
  dralk::write_bmp(dralk::decode_b1(*header, std::span(file).subspan(8)), sink);
  EXPECT_EQ(sink.bytes(), golden("bars.bmp"));
}

// Red sits in the low five bits, green in the next five and blue above them, while the file stores
// blue first. Each component is shifted left by 3 with nothing filled in below: 0x10 gives 0x80, 1
// gives 0x08, and full white is 0xF8, not 0xFF.
TEST(Bmp, ComponentsBecomeTheTopFiveBitsOfTheirBytes) {
  struct color_case {
    std::uint16_t pixel;
    bytes bgr;
  };
  for (const auto& c :
       {color_case{0x001F, {0x00, 0x00, 0xF8}}, color_case{0x03E0, {0x00, 0xF8, 0x00}},
        color_case{0x7C00, {0xF8, 0x00, 0x00}}, color_case{0x7FFF, {0xF8, 0xF8, 0xF8}},
        color_case{0xFFFF, {0xF8, 0xF8, 0xF8}},  // bit 15 ignored
        color_case{0x4210, {0x80, 0x80, 0x80}}, color_case{0x0421, {0x08, 0x08, 0x08}}}) {
    // One pixel takes three bytes and one of padding, so the file is 54 + 4 = 58 bytes.
    const bytes b = bmp_of(1, 1, {c.pixel});
    ASSERT_EQ(b.size(), 58u);
    EXPECT_EQ(le32(b, 2), 58u);
    EXPECT_EQ(bytes(b.begin() + 54, b.end()), (bytes{c.bgr[0], c.bgr[1], c.bgr[2], 0})) << c.pixel;
  }
}

// Every 15-bit value, with and without the unused top bit, in rows of every width up
// to well past the eight pixels that the faster conversion takes at once, so that every
// place in such a group and every length of a row's tail is covered.
TEST(Bmp, EveryValueAtEveryPlaceInARowBecomesItsThreeBytes) {
  for (std::uint32_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 4096u}) {
    const std::uint32_t height = (65536 + width - 1) / width;
    std::vector<std::uint16_t> pixels(std::size_t{width} * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<std::uint16_t>(i * 40503u);  // odd: every value once a round
    const bytes b = bmp_of(width, height, pixels);
    const std::size_t row = (width * 3 + 3) / 4 * 4;
    ASSERT_EQ(b.size(), 54 + height * row);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned v = pixels[std::size_t{y} * width + x];
        const std::uint8_t* at = &b[54 + (height - 1 - y) * row + x * 3];
        ASSERT_EQ(bytes(at, at + 3), (bytes{static_cast<std::uint8_t>((v >> 10 & 31) << 3),
                                            static_cast<std::uint8_t>((v >> 5 & 31) << 3),
                                            static_cast<std::uint8_t>((v & 31) << 3)}))
            << "width " << width << " x " << x << " value " << v;
      }
  }
}

// Widths 1 to 5 need 1, 2, 3, 0 and 1 bytes of padding, so each possible amount occurs.
TEST(Bmp, RowsArePaddedToFourBytesAndStoredBottomUp) {
  for (std::uint32_t width = 1; width <= 5; ++width) {
    const std::uint32_t height = 3;
    std::vector<std::uint16_t> pixels(width * height);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        pixels[y * width + x] = static_cast<std::uint16_t>(y + 1);  // red = row + 1
    const bytes b = bmp_of(width, height, pixels);
    // Rounds up to a multiple of four: width 5 has 15 bytes of pixels, (15 + 3) / 4 * 4 = 16. The
    // next line gets the same by adding the padding, where the outer % 4 turns a padding of 4 into
    // 0 at width 4.
    const std::size_t row = (width * 3 + 3) / 4 * 4;
    EXPECT_EQ(row, std::size_t{width * 3 + (4 - width * 3 % 4) % 4});
    ASSERT_EQ(b.size(), 54 + height * row) << width;
    EXPECT_EQ(le32(b, 2), b.size());
    EXPECT_EQ(le32(b, 18), width);
    EXPECT_EQ(le32(b, 22), height);
    // File row r holds picture row height - 1 - r, whose red is height - r. The first row in the
    // file therefore has red 3, stored as 3 << 3 = 24 in the third byte of each pixel.
    for (std::uint32_t r = 0; r < height; ++r) {
      const std::size_t at = 54 + r * row;
      for (std::uint32_t x = 0; x < width; ++x)
        EXPECT_EQ(b[at + x * 3 + 2], (height - r) << 3) << "width " << width << " file row " << r;
      for (std::size_t pad = width * 3; pad < row; ++pad) EXPECT_EQ(b[at + pad], 0);
    }
  }
}

TEST(Bmp, EmptyPictureIsTheHeaderAlone) {
  const bytes worked = golden("bars.bmp");
  for (const auto& [w, h] : {std::pair{0u, 0u}, {0u, 7u}, {7u, 0u}}) {
    const bytes b = bmp_of(w, h, {});
    ASSERT_EQ(b.size(), 54u);
    EXPECT_EQ(le32(b, 2), 54u);
    EXPECT_EQ(le32(b, 18), w);
    EXPECT_EQ(le32(b, 22), h);
    // Everything but size, width and height is as in the worked example.
    EXPECT_EQ(bytes(b.begin(), b.begin() + 2), bytes(worked.begin(), worked.begin() + 2));
    EXPECT_EQ(bytes(b.begin() + 6, b.begin() + 18), bytes(worked.begin() + 6, worked.begin() + 18));
    // This range includes the image size field at offset 34, which must thus be the same for an
    // empty picture as for the worked example.
    EXPECT_EQ(bytes(b.begin() + 26, b.end()), bytes(worked.begin() + 26, worked.begin() + 54));
  }
}

// Bands on one thread hold up to 256 KiB of rows: 10 rows at widths 8000 to 8003 (every
// padding), 65535 rows at width 1, one row at width 65535. Most cases give the threads
// bands of that size too; the last few give them their own: the default 1 MiB (5 rows
// at width 65535) and 100000 bytes (4 rows at width 8001), where one thread takes 10.
TEST(Bmp, EveryThreadCountGivesTheBytesOfOne) {
  constexpr std::size_t block = dralk::sink_buffer::max_capacity;
  struct size_case {
    std::uint32_t width, height;
    std::size_t threaded_bytes = block;
  };
  // A row at width 8000 is 24000 bytes, so heights 9, 10 and 11 fall just under, on and just over
  // one band of 262144 bytes. Others leave a single row for the last band: 21 is 2 * 10 + 1, 31 is
  // 3 * 10 + 1 and 131071 is 2 * 65535 + 1.
  const std::vector<size_case> sizes = {{8000, 1},
                                        {8000, 9},
                                        {8000, 10},
                                        {8000, 11},
                                        {8001, 21},
                                        {8002, 19},
                                        {8003, 31},
                                        {8003, 2},
                                        {1, 131071},
                                        {65535, 1},
                                        {65535, 3},
                                        {0, 40},
                                        {40, 0},
                                        {0, 0},
                                        {3, 5},
                                        {65535, 6, dralk::bmp_band_sizes{}.threaded_bytes},
                                        {8001, 21, 100000},
                                        {8001, 3, 100000}};
  std::mt19937 rng(11);
  for (const auto& [width, height, threaded_bytes] : sizes) {
    const dralk::bmp_band_sizes bands{threaded_bytes};
    testing_support::picture p{width, height,
                               std::vector<std::uint16_t>(std::size_t{width} * height)};
    for (auto& v : p.pixels) v = static_cast<std::uint16_t>(rng());  // bit 15 too
    dralk::pixel_image whole(width, height);
    std::copy(p.pixels.begin(), p.pixels.end(), whole.data());
    dralk::memory_sink expected;
    dralk::write_bmp(whole, expected);
    ASSERT_EQ(expected.bytes().size(), 54 + std::size_t{height} * ((width * 3 + 3) / 4 * 4));
    // Small cases have fewer bands than threads, so some threads may find no work.
    for (unsigned threads = 1; threads <= 16; ++threads) {
      dralk::memory_sink got;
      dralk::write_bmp(whole, got, nullptr, threads, bands);
      ASSERT_EQ(got.bytes(), expected.bytes()) << width << " x " << height << ", " << threads;
      testing_support::parallel_sink side_by_side;
      dralk::write_bmp(whole, side_by_side, nullptr, threads, bands);
      // The writer must place its bytes by offset here even with one thread or an empty picture.
      EXPECT_FALSE(side_by_side.appended());
      ASSERT_EQ(side_by_side.bytes(), expected.bytes())
          << width << " x " << height << ", " << threads << " side by side";
      // Behind a gate, which the writer must not run ahead of: in order, side by side,
      // and into a pipe, which takes the file's bytes from its first to its last.
      for (const char* kind : {"in order", "side by side", "into a pipe"}) {
        // Starts without the picture's pixels, which can reach it only through the gate. A row
        // converted too early would show up as wrong bytes.
        dralk::pixel_image gated(width, height);
        testing_support::releasing_gate gate(p, gated, rng());
        dralk::memory_sink in_order;
        testing_support::parallel_sink side;
        testing_support::pipe_sink pipe;
        // As a string_view, the comparisons below look at the text and not at the pointers.
        const std::string_view k = kind;
        dralk::byte_sink& sink = k == "in order"       ? static_cast<dralk::byte_sink&>(in_order)
                                 : k == "side by side" ? static_cast<dralk::byte_sink&>(side)
                                                       : pipe;
        dralk::write_bmp(gated, sink, &gate, threads, bands);
        EXPECT_FALSE(gate.asked_too_far());
        EXPECT_FALSE(pipe.out_of_order());
        const bytes& got = k == "in order"       ? in_order.bytes()
                           : k == "side by side" ? side.bytes()
                                                 : pipe.bytes();
        ASSERT_EQ(got, expected.bytes())
            << width << " x " << height << ", " << threads << " behind a gate, " << kind;
      }
    }
  }
}

// A disk that fills up after a few writes, while helpers are still converting: the
// error reaches the caller and every helper ends.
TEST(Bmp, AWriteErrorEndsEveryThread) {
  // A type of its own, so that no other exception, such as a failed allocation, can satisfy
  // EXPECT_THROW.
  struct disk_full {};
  class failing_sink final : public dralk::byte_sink {
   public:
    failing_sink(int writes, bool parallel) : left_(writes), parallel_(parallel) {}
    void write(std::span<const std::uint8_t>) override { ADD_FAILURE() << "appended"; }
    void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
      // Lets exactly `writes` calls through and fails each one after them. The counter is atomic
      // because helpers may call this at the same time when the sink takes parallel writes.
      if (left_-- <= 0) throw disk_full{};
    }
    bool takes_parallel_writes() const override { return parallel_; }

   private:
    std::atomic<int> left_;
    bool parallel_;
  };
  dralk::pixel_image image(8000, 120);  // 12 bands of 256 KiB
  for (unsigned threads = 1; threads <= 16; ++threads) {
    // With 0 the first write fails. With 12 the test passes only if the writer makes a thirteenth
    // call, so the bands alone are not its only writes.
    for (const int writes : {0, 1, 2, 7, 12}) {
      for (const bool parallel : {false, true}) {
        failing_sink sink(writes, parallel);
        // An exception that escaped a helper thread would end the process, so the writer has to
        // carry it over to this one. The sink dies at the end of each round, so no helper may
        // still be using it by then.
        EXPECT_THROW(dralk::write_bmp(image, sink, nullptr, threads,
                                      {.threaded_bytes = dralk::sink_buffer::max_capacity}),
                     disk_full)
            << threads << " threads, " << writes << " writes, parallel " << parallel;
      }
    }
  }
}

}  // namespace
