// decode(write_pic(image)) gives the converted image back, over many generated pictures.
#include <gtest/gtest.h>

#include "dralk/writers.h"
#include "picture.h"
#include "releasing_gate.h"

namespace {

using testing_support::picture;

// Bands whose left edges move by a fixed slope each row, from -3 to +3 pixels, in
// colours that include 0, so that chains go straight, diagonal and break.
picture slanted_edges(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  picture p{w, h,
            std::vector<std::uint16_t>(std::size_t{w} * h,
                                       static_cast<std::uint16_t>(rng() % 2 ? 0 : 0x2108))};
  const int bands = 1 + static_cast<int>(rng() % 4);
  for (int b = 0; b < bands; ++b) {
    // The reader's chain codes move at most two columns a row, so no chain can follow the edge of
    // a band whose slope is 3 or -3.
    const int slope = static_cast<int>(rng() % 7) - 3;
    const long x0 = static_cast<long>(rng() % w);
    const long width = 1 + static_cast<long>(rng() % 6);
    const auto color = static_cast<std::uint16_t>(rng() % 3 == 0 ? 0 : rng() & 0x7FFF);
    // x is signed because a band can slide out on the left; x >= 0 has to be tested before the
    // cast, or a negative column would become a huge index.
    for (std::uint32_t y = 0; y < h; ++y)
      for (long x = x0 + slope * long(y); x < x0 + slope * long(y) + width; ++x)
        if (x >= 0 && x < long(w)) p.pixels[std::size_t{y} * w + std::size_t(x)] = color;
  }
  return p;
}

picture generated(int round, std::mt19937& rng) {
  std::uint32_t w = 1 + rng() % 48, h = 1 + rng() % 32;
  // The two switches repeat together every 12 rounds. Width 1 falls on odd rounds and meets cases
  // 1, 3 and 5 below; height 1 falls on even rounds and meets 0, 2 and 4. Round 9, for instance,
  // gives flat areas one pixel wide.
  switch (round % 4) {  // thin pictures now and then
    case 1:
      w = 1;
      break;
    case 2:
      h = 1;
      w = 1 + rng() % 600;
      break;
    default:
      break;
  }
  switch (round % 6) {
    case 0:
      return slanted_edges(w, h, rng);
    case 1:
      return testing_support::noise(w, h, rng, 300);  // replaces slots over and over
    case 2:
      return testing_support::noise(w, h, rng, 1 + rng() % 3);
    case 3:
      return testing_support::flat_areas(w, h, rng, 1 + rng() % 200);
    case 4:
      return testing_support::gradient(w, h, rng);
    default:
      return slanted_edges(w, h, rng);
  }
}

TEST(PicRoundTrip, TheReaderGetsTheConvertedPictureBack) {
  // The fixed seed gives the same pictures on each run, so the round number in a failure message
  // is enough to find the picture again.
  std::mt19937 rng(42);
  for (int round = 0; round < 1500; ++round) {
    const picture p = generated(round, rng);
    dralk::pixel_image image(p.width, p.height);
    std::copy(p.pixels.begin(), p.pixels.end(), image.data());
    dralk::memory_sink sink;
    dralk::write_pic(image, sink);
    const auto back = testing_support::read_pic(sink.bytes());
    ASSERT_TRUE(back.ok) << back.error << " in round " << round << ", " << p.width << " x "
                         << p.height;
    ASSERT_EQ(back.width, p.width);
    ASSERT_EQ(back.height, p.height);
    ASSERT_EQ(back.colors, testing_support::pic_colors(p)) << "round " << round;
    // Every mark the writer set was written or chained.
    for (std::size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image.data()[i] & 1, 0) << i;
  }
}

TEST(PicRoundTrip, TheReaderRefusesStreamsThatMissTheEnd) {
  const std::vector<std::uint8_t> good = [] {
    dralk::pixel_image image(2, 1);
    image.data()[1] = 0x7FFF;
    dralk::memory_sink sink;
    dralk::write_pic(image, sink);
    return sink.bytes();
  }();
  ASSERT_TRUE(testing_support::read_pic(good).ok);
  auto longer = good;
  // Byte 20 is the low byte of the height. Position 2, which ended the stream, now counts as a
  // change point, and the reader takes the trailer's zeros for its colour code.
  longer[20] = 2;  // width 2 -> 2 x 2: the trailer stops short of the end
  EXPECT_FALSE(testing_support::read_pic(longer).ok);
  auto shorter = good;
  // Byte 18 is the low byte of the width. Position 1 is now the end, and the one bits of the white
  // pixel's colour code lie where only zeros may follow.
  shorter[18] = 1;  // 1 x 1: the stream goes on past the end
  EXPECT_FALSE(testing_support::read_pic(shorter).ok);
  auto cut = good;
  // Four bytes are one whole group, so the reader's check for whole groups still passes and the
  // loss has to show in the stream itself.
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(testing_support::read_pic(cut).ok);
}

}  // namespace

namespace {

TEST(WritersBehindADecoder, GiveTheSameBytesAsOnTheFinishedPicture) {
  std::mt19937 rng(8);
  for (int round = 0; round < 200; ++round) {
    const picture p = generated(round, rng);
    for (const bool pic : {false, true}) {
      dralk::pixel_image whole(p.width, p.height), gated(p.width, p.height);
      std::copy(p.pixels.begin(), p.pixels.end(), whole.data());
      dralk::memory_sink expected, got;
      // The gate's constructor fills gated with wrong pixels, so it has to run before the write.
      // Its seed comes from the shared generator, which varies how many rows each wait releases.
      testing_support::releasing_gate gate(p, gated, rng());
      if (pic) {
        dralk::write_pic(whole, expected);
        dralk::write_pic(gated, got, &gate);
      } else {
        dralk::write_bmp(whole, expected);
        dralk::write_bmp(gated, got, &gate);
      }
      EXPECT_FALSE(gate.asked_too_far());
      ASSERT_EQ(got.bytes(), expected.bytes()) << "round " << round << (pic ? " PIC" : " BMP");
    }
  }
}

}  // namespace
