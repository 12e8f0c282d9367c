// Writes the benchmark's pictures, each as NAME.b1 and as the same pixels in an 8-bit
// PPM (each 5-bit component shifted left by 3): make_inputs DIR
//
// make_inputs DIR NAME... takes DIR/NAME.ppm (8-bit binary PPM) instead, keeps the top
// 5 bits of each component, and writes DIR/NAME.b1 and the same pixels again as
// DIR/NAME.ppm, so that every program measured reads the same picture.
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "picture.h"

namespace {

using testing_support::picture;

void write_ppm(const std::string& path, const picture& p) {
  std::vector<std::uint8_t> out;
  const std::string header =
      "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  out.assign(header.begin(), header.end());
  out.reserve(out.size() + p.pixels.size() * 3);
  for (const std::uint16_t v : p.pixels) {
    out.push_back(static_cast<std::uint8_t>((v & 31) << 3));
    out.push_back(static_cast<std::uint8_t>(((v >> 5) & 31) << 3));
    out.push_back(static_cast<std::uint8_t>(((v >> 10) & 31) << 3));
  }
  testing_support::write_bytes(path, out);
}

picture read_ppm(const std::string& path) {
  const std::vector<std::uint8_t> in = testing_support::read_bytes(path);
  // "P6", width, height, 255, each after white space, then one white space and the pixels.
  std::size_t at = 2;
  const auto number = [&] {
    while (at < in.size() && std::isspace(in[at]) != 0) ++at;
    std::uint32_t n = 0;
    for (; at < in.size() && std::isdigit(in[at]) != 0; ++at) n = n * 10 + (in[at] - '0');
    return n;
  };
  if (in.size() < 2 || in[0] != 'P' || in[1] != '6') throw std::runtime_error(path + ": not P6");
  picture p;
  p.width = number();
  p.height = number();
  if (number() != 255) throw std::runtime_error(path + ": not 8-bit");
  ++at;
  const std::size_t count = std::size_t{p.width} * p.height;
  if (in.size() < at + 3 * count) throw std::runtime_error(path + ": short");
  p.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* rgb = &in[at + 3 * i];
    p.pixels[i] =
        static_cast<std::uint16_t>((rgb[2] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[0] >> 3);
  }
  return p;
}

void write_both(const std::string& dir, const std::string& name, const picture& p) {
  testing_support::write_bytes(dir + "/" + name + ".b1",
                               testing_support::encode_b1(p, nullptr, true));
  write_ppm(dir + "/" + name + ".ppm", p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: make_inputs DIR [NAME...]\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  if (argc > 2) {
    for (int k = 2; k < argc; ++k) write_both(dir, argv[k], read_ppm(dir + "/" + argv[k] + ".ppm"));
    return 0;
  }
  std::mt19937 rng(1234);
  write_both(dir, "photo", testing_support::gradient(4096, 4096, rng));
  write_both(dir, "graphics", testing_support::flat_areas(4096, 4096, rng, 8));
  write_both(dir, "noise", testing_support::noise(2048, 2048, rng, 1 << 15));
  // The batch: 64 files of 1024 x 768, eight different pictures eight times over.
  for (int i = 0; i < 8; ++i) {
    const picture p = testing_support::gradient(1024, 768, rng);
    const std::vector<std::uint8_t> b1 = testing_support::encode_b1(p, nullptr, true);
    for (int copy = 0; copy < 8; ++copy) {
      std::string name = dir + "/b";  // built in steps: GCC 12 warns wrongly on a + chain
      name += std::to_string(copy * 8 + i);
      testing_support::write_bytes(name + ".b1", b1);
      write_ppm(name + ".ppm", p);
    }
  }
  for (int i = 0; i < 200; ++i)
    testing_support::write_bytes(
        dir + "/t" + std::to_string(i) + ".b1",
        testing_support::encode_b1(testing_support::test_card(32, 24), nullptr, true));
  // Made to defeat the PIC writer's guesses: tiles of long same-colour columns, a new
  // order of chains at every tile seam. Its own generator, so that the pictures above
  // stay as they were.
  std::mt19937 tiles_rng(5);
  write_both(dir, "tiles", testing_support::column_tiles(4096, 4096, tiles_rng, 256));
  return 0;
}
