// Writes the benchmark's pictures, each as NAME.b1 and as the same pixels in an 8-bit
// PPM (each 5-bit component shifted left by 3): make_inputs DIR
#include <cstdio>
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

void write_both(const std::string& dir, const std::string& name, const picture& p) {
  testing_support::write_bytes(dir + "/" + name + ".b1",
                               testing_support::encode_b1(p, nullptr, true));
  write_ppm(dir + "/" + name + ".ppm", p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_inputs DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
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
  return 0;
}
