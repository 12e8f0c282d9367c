/*
 * Builds test pictures in memory as rows of 15-bit pixels and moves whole files of bytes to and
 * from disk. A generator starts from a zeroed vector of width times height pixels, multiplied as
 * size_t so that large sizes don't wrap at 32 bits, and paints over it. The card is fixed by its
 * size alone. The others draw from the caller's rng and leave it advanced, so a picture depends on
 * the seed, on earlier calls and on the exact order of draws: one extra draw changes what follows
 * it.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "picture.h"

namespace testing_support {

namespace {

// Red sits in the low five bits and blue in the top ones, with bit 15 clear. The masks wrap rather
// than clamp: a red of 32 becomes 0.
std::uint16_t rgb(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>((b & 31) << 10 | (g & 31) << 5 | (r & 31));
}

}  // namespace

picture test_card(std::uint32_t width, std::uint32_t height) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  static const std::uint16_t bars[] = {rgb(31, 31, 31), rgb(31, 31, 0), rgb(0, 31, 31),
                                       rgb(0, 31, 0),   rgb(31, 0, 31), rgb(31, 0, 0),
                                       rgb(0, 0, 31),   rgb(0, 0, 0)};
  const double cx = width / 2.0, cy = height / 2.0, radius = std::min(width, height) * 0.35;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint16_t v;
      // The scaled indices stay in range because x < width: at width 160, x = 159 gives bar 1272 /
      // 160 = 7 and, in the ramp below, red 5088 / 160 = 31 with green 0.
      if (y < height / 2)
        v = bars[x * 8 / width];
      else if (y < height * 3 / 4)
        v = rgb(x * 32 / width, 31 - x * 32 / width, y * 32 / height);
      else
        v = ((x / 8 + y / 8) % 2) ? rgb(24, 24, 24) : rgb(6, 6, 6);
      // Measured from the pixel's centre, hence the 0.5. The ring and then the cross overwrite the
      // band colour, so the cross wins where they meet.
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (std::abs(d - radius) < 1.5) v = rgb(31, 31, 31);
      if (x == width / 2 || y == height / 2) v = rgb(31, 16, 0);
      p.pixels[std::size_t{y} * width + x] = v;
    }
  }
  return p;
}

// `colors` must not be 0 for a picture with pixels, as it is the divisor. The palette may repeat a
// colour, so it is an upper limit on the distinct ones.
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
      // Red can reach 31 + 2 with the grain; unclamped, 33 would wrap to 1 in rgb. Green stays
      // below 31 because w is less than 1.
      p.pixels[std::size_t{y} * width + x] = rgb(std::min(r, 31u), g, b);
    }
  return p;
}

picture flat_areas(std::uint32_t width, std::uint32_t height, std::mt19937& rng, unsigned colors) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  std::vector<std::uint16_t> palette(colors);
  for (auto& c : palette) c = static_cast<std::uint16_t>(rng() & 0x7FFF);
  // Rectangles and slanted bands over a background: edges that run straight down,
  // and edges that move by one or two pixels a row.
  for (int shape = 0; shape < 12; ++shape) {
    const std::uint16_t color = palette[rng() % colors];
    // The max calls keep the divisors above zero for empty or one-pixel sides.
    const std::uint32_t x0 = rng() % std::max(1u, width), y0 = rng() % std::max(1u, height);
    const std::uint32_t w = 1 + rng() % std::max(1u, width / 2),
                        h = 1 + rng() % std::max(1u, height / 2);
    const int slant = static_cast<int>(rng() % 5) - 2;
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
      // Signed, since a slant of -2 has moved the row 6 pixels left by the third row below y0.
      // Pixels pushed past either side are dropped, not wrapped into a neighbouring row.
      const long shift = long(slant) * long(y - y0);
      for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
        const long sx = long(x) + shift;
        if (sx >= 0 && sx < long(width)) p.pixels[std::size_t{y} * width + std::size_t(sx)] = color;
      }
    }
  }
  return p;
}

picture competing_chains(std::uint32_t width, std::uint32_t height, std::mt19937& rng,
                         std::uint32_t born_every) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  const std::uint16_t background = rgb(2, 3, 4);
  const std::uint16_t colors[] = {rgb(31, 0, 0), rgb(0, 31, 0)};
  for (auto& v : p.pixels) v = background;
  // A zero width would divide by zero below and give clamp an upper bound of -1.
  if (width == 0) return p;
  struct walker {
    long x;
    std::uint16_t color;
  };
  // Kept in order of age: births append and erasing preserves the order.
  std::vector<walker> walkers;
  for (std::uint32_t y = 0; y < height; ++y) {
    // New lines start to the right of the older ones near them, so that a guess which
    // meets them in a row, left to right, has the older ones in the wrong order.
    if (y % std::max(1u, born_every) == 0 || walkers.empty())
      for (int k = 0; k < 2; ++k) {
        const long at = static_cast<long>(rng() % width);
        // Either a random column or two columns left of a random existing line: 10 gives 8, and 1
        // gives -1, which the clamp turns into 0.
        const long x =
            walkers.empty() || rng() % 2 == 0 ? at : walkers[rng() % walkers.size()].x - 2;
        walkers.push_back({std::clamp(x, 0L, long(width) - 1), colors[rng() % 2]});
      }
    // Where two lines share a pixel, the younger one is painted last and shows.
    for (auto& w : walkers) {
      if (rng() % 3 == 0) w.x = std::clamp(w.x + long(rng() % 5) - 2, 0L, long(width) - 1);
      p.pixels[std::size_t{y} * width + std::size_t(w.x)] = w.color;
    }
    // Now and then a line ends, so that a row has fewer pixels of a colour than chains
    // that could take them.
    if (walkers.size() > 40 || (rng() % 8 == 0 && walkers.size() > 4))
      walkers.erase(walkers.begin() + static_cast<long>(rng() % walkers.size()));
  }
  return p;
}

picture column_tiles(std::uint32_t width, std::uint32_t height, std::mt19937& rng,
                     std::uint32_t tile) {
  picture p{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
  const std::uint16_t palette[] = {rgb(0, 0, 0), rgb(31, 31, 31), rgb(31, 0, 0)};
  // A tile of 0 would never advance the loops.
  tile = std::max(tile, 1u);
  for (std::uint32_t ty = 0; ty < height; ty += tile)
    for (std::uint32_t tx = 0; tx < width; tx += tile) {
      // Columns of few colours, one to three pixels wide, that run the tile's height,
      // some leaning one pixel every few rows.
      std::vector<std::uint16_t> column(tile + 8);
      // Neighbouring runs may draw the same colour and merge into a wider stripe.
      for (std::uint32_t x = 0; x < column.size();) {
        const std::uint16_t c = palette[rng() % 3];
        for (std::uint32_t n = 1 + rng() % 3; n-- > 0 && x < column.size(); ++x) column[x] = c;
      }
      const std::uint32_t lean = rng() % 4;
      for (std::uint32_t y = ty; y < std::min(height, ty + tile); ++y)
        for (std::uint32_t x = tx; x < std::min(width, tx + tile); ++x) {
          // A lean of 1 shifts one pixel every 3 rows, a lean of 3 every 5, and the shift returns
          // to 0 after 7. The largest index is therefore tile - 1 + 7, which the 8 spare entries
          // in `column` cover.
          const std::uint32_t shift = lean == 0 ? 0 : (y - ty) / (2 + lean) % 8;
          p.pixels[std::size_t{y} * width + x] = column[x - tx + shift];
        }
    }
  return p;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // An empty file gives an empty vector; only a failed open throws above.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing_support
