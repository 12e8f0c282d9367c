// Test-side pictures: plain vectors, generated, encoded and read back independently of
// the converter's own code.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

struct picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> pixels;  // 15-bit source pixels, row-major, top row first

  bool operator==(const picture&) const = default;
};

// Encodes as a "b1" file. With an rng, each copy takes a random displacement among
// those that match, and a random length, so that every nibble gets exercised; without
// one, the longest match wins. `quick` tries only a few near displacements, for large
// pictures.
std::vector<std::uint8_t> encode_b1(const picture& p, std::mt19937* rng = nullptr,
                                    bool quick = false);

// What a damaged stream needs repairing, counted as the format's rules meet it.
struct b1_repairs {
  std::size_t written = 0;  // pixels the stream wrote
  std::uint64_t outside_copies =
      0;  // copy tokens that read a pixel not written yet, or before the first
  std::uint64_t tokens_past = 0;  // tokens that went past the last pixel, whole or in part
  bool odd_byte = false;          // a lone final byte
  bool operator==(const b1_repairs&) const = default;
};

// The pixels of a "b1" token stream (the bytes after the header), decoded pixel by pixel
// from the format's rules: the model for the decoder, damaged streams included; with
// `repairs`, also what it repaired.
std::vector<std::uint16_t> decode_b1_model(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> tokens,
                                           b1_repairs* repairs = nullptr);

// The PIC colour of every pixel (green, red, blue, from the top bit down, bit 0 clear).
std::vector<std::uint16_t> pic_colors(const picture& p);

// The colour table exactly as the format describes it: 128 slots in a circle from least
// to most recently used, found by a scan from slot 0 up.
class linear_color_table {
 public:
  linear_color_table();
  int find(std::uint16_t c) const;  // -1 when absent
  void use(int j);
  int insert(std::uint16_t c);
  int newest() const { return newest_; }
  int next(int j) const { return next_[j]; }
  std::uint16_t color(int j) const { return color_[j]; }

 private:
  std::array<std::uint16_t, 128> color_{};
  std::array<int, 128> next_{};
  std::array<int, 128> prev_{};
  int newest_ = 0;
};

struct pic_read {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> colors;  // as pic_colors gives them
};

// Replays a PIC file: length codes, colour codes through its own colour table, chains.
// Refuses anything a correct writer would not produce.
pic_read read_pic(const std::vector<std::uint8_t>& file);

// The codes that open one written change point: its length, its colour code and the
// first bit of its chain.
struct pic_point {
  std::uint64_t run = 0;
  bool hit = false;
  std::uint32_t color = 0;  // the slot on a hit, the 15-bit colour on a miss
  bool chain = false;
};

// Reads `count` change points' opening codes, one straight after the other, from bit
// `from_bit` of `bytes`, without a picture around them. Empty if the bits run out.
std::vector<pic_point> read_pic_points(const std::vector<std::uint8_t>& bytes, std::size_t from_bit,
                                       std::size_t count);

// Generated content.
picture test_card(std::uint32_t width, std::uint32_t height);
picture noise(std::uint32_t width, std::uint32_t height, std::mt19937& rng, unsigned colors);
picture gradient(std::uint32_t width, std::uint32_t height, std::mt19937& rng);
picture flat_areas(std::uint32_t width, std::uint32_t height, std::mt19937& rng, unsigned colors);
// Pictures that defeat guessed chain states. Lines of two colours, one pixel wide, that
// wander down the picture and end, new ones starting every `born_every` rows, many of
// them beside an older one: same-colour chains longer than any look-back window that
// compete for the same pixels, in an order that a guess gets wrong.
picture competing_chains(std::uint32_t width, std::uint32_t height, std::mt19937& rng,
                         std::uint32_t born_every);
// Tiles `tile` pixels square of narrow columns in three colours that run the tile's
// height, straight or leaning: long vertical structure, and a seam of new chain order at
// every tile row.
picture column_tiles(std::uint32_t width, std::uint32_t height, std::mt19937& rng,
                     std::uint32_t tile);

std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace testing_support
