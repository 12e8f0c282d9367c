/*
 * Draws the pictures that the tests feed to the encoder and the writers, and moves whole files
 * between disk and memory. Pixels have 15 bits and are stored row by row. Apart from the test
 * card, which is the same for a given size, the pictures depend on the caller's random generator
 * and advance it, so the order of calls decides what later calls draw.
 */
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "picture.h"

namespace testing_support {

namespace {

// Red takes the low five bits, then green, then blue: rgb(31, 16, 0) is 0x021F. A value above 31
// wraps rather than saturates, so 32 becomes 0.
std::uint16_t rgb(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>((b & 31) << 10 | (g & 31) << 5 | (r & 31));
}

}  // namespace

picture test_card(std::uint32_t width, std::uint32_t height) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  static const std::uint16_t bars[] = {rgb(31, 31, 31), rgb(31, 31, 0), rgb(0, 31, 31),
                                       rgb(0, 31, 0),   rgb(31, 0, 31), rgb(31, 0, 0),
                                       rgb(0, 0, 31),   rgb(0, 0, 0)};
  // At 160 x 120 the centre is (80, 60) and the radius 120 * 0.35 = 42.
  const double cx = width / 2.0, cy = height / 2.0, radius = std::min(width, height) * 0.35;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint16_t v;
      // The index stays below 8 because x is below width: at width 160 each bar is 20 pixels wide,
      // and x = 159 gives 1272 / 160 = 7.
      if (y < height / 2)
        v = bars[x * 8 / width];
      else if (y < height * 3 / 4)
        v = rgb(x * 32 / width, 31 - x * 32 / width, y * 32 / height);
      else
        v = ((x / 8 + y / 8) % 2) ? rgb(24, 24, 24) : rgb(6, 6, 6);
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (std::abs(d - radius) < 1.5) v = rgb(31, 31, 31);
      // Later layers win: the ring is drawn over the background, and the cross over the ring.
      if (x == width / 2 || y == height / 2) v = rgb(31, 16, 0);
      p.pixels[std::size_t{y} * width + x] = v;
    }
  }
  return p;
}

// colors must be at least 1, since it is the divisor of the remainder below. Palette entries are
// drawn independently and may repeat, so the picture can hold fewer distinct colours.
picture noise(std::uint32_t width, std::uint32_t height, std::mt19937& rng, unsigned colors) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  std::vector<std::uint16_t> palette(colors);
  for (auto& c : palette) c = static_cast<std::uint16_t>(rng() & 0x7FFF);
  for (auto& v : p.pixels) v = palette[rng() % colors];
  return p;
}

picture gradient(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  const double fx = 1.0 + rng() % 7, fy = 1.0 + rng() % 5;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / std::max(1u, width), w = double(y) / std::max(1u, height);
      const unsigned grain = rng() % 3;
      const unsigned r = unsigned(15.5 + 15.5 * std::sin(6.28 * fx * u)) + grain;
      const unsigned g = unsigned(31 * w);
      const unsigned b = unsigned(15.5 + 15.5 * std::cos(6.28 * fy * (u + w)));
      // The grain can lift red to 31 + 2 = 33, which rgb would wrap to 1, a dark speck in the
      // brightest part; min prevents that. Green stays at 30 or less because w is below 1.
      p.pixels[std::size_t{y} * width + x] = rgb(std::min(r, 31u), g, b);
    }
  return p;
}

picture flat_areas(std::uint32_t width, std::uint32_t height, std::mt19937& rng, unsigned colors) {
  // Pixels that no shape covers keep the value 0, whatever the palette holds.
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  std::vector<std::uint16_t> palette(colors);
  for (auto& c : palette) c = static_cast<std::uint16_t>(rng() & 0x7FFF);
  // Rectangles and slanted bands over a background: edges that run straight down,
  // and edges that move by one or two pixels a row.
  for (int shape = 0; shape < 12; ++shape) {
    const std::uint16_t color = palette[rng() % colors];
    const std::uint32_t x0 = rng() % std::max(1u, width), y0 = rng() % std::max(1u, height);
    // For a width of 1, width / 2 is 0; max keeps the divisor at 1 or more.
    const std::uint32_t w = 1 + rng() % std::max(1u, width / 2),
                        h = 1 + rng() % std::max(1u, height / 2);
    const int slant = static_cast<int>(rng() % 5) - 2;
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
      const long shift = long(slant) * long(y - y0);
      for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
        const long sx = long(x) + shift;
        if (sx >= 0 && sx < long(width)) p.pixels[std::size_t{y} * width + std::size_t(sx)] = color;
      }
    }
  }
  return p;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writing to a stream that failed to open does nothing, so the check below also covers a failed
  // open.
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing_support
