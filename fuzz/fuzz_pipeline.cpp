// Arbitrary bytes as a b1 file, through the whole in-memory pipeline: decode (whole, in
// two pieces, and split over threads with chunks, windows and tables made small), write
// BMP and PIC (on the finished picture and behind a gate that lets rows through a few at
// a time, as the decoder thread does), and read the PIC back, which must give the decoded
// picture.
#include <algorithm>
#include <cstdlib>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "picture.h"

namespace {

// Large pictures exercise nothing that small ones do not, and slow the search down.
constexpr std::size_t pixel_cap = std::size_t{1} << 12;

void check(bool ok) {
  if (!ok) std::abort();
}

class trickle_gate final : public dralk::row_gate {
 public:
  trickle_gate(std::size_t height, unsigned seed) : height_(height), seed_(seed) {}
  std::size_t wait_for(std::size_t rows) override {
    check(rows <= height_);
    seed_ = seed_ * 1103515245 + 12345;
    ready_ = std::min(height_, std::max(ready_, rows) + (seed_ >> 16) % 3);
    return ready_;
  }

 private:
  std::size_t height_;
  unsigned seed_;
  std::size_t ready_ = 0;
};

dralk::pixel_image copy_of(const dralk::pixel_image& image) {
  dralk::pixel_image copy(image.width(), image.height());
  std::copy(image.data(), image.data() + image.size(), copy.data());
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto header = dralk::parse_b1_header(file);
  if (!header || std::size_t{header->width} * header->height > pixel_cap) return 0;
  const auto tokens = file.subspan(dralk::b1_header_size);
  dralk::pixel_image image = dralk::decode_b1(*header, tokens);

  // Fed in two pieces, cut anywhere, the stream decodes the same.
  dralk::b1_decoder pieces(*header);
  pieces.feed(tokens.first(tokens.size() / 3));
  pieces.feed(tokens.subspan(tokens.size() / 3));
  const dralk::pixel_image again = pieces.finish();
  check(std::equal(image.data(), image.data() + image.size(), again.data()));

  // Split over threads, with chunks, windows and tables sized by the file's length so
  // that each input meets other boundaries.
  const unsigned threads = 3 + static_cast<unsigned>(size % 6);
  const dralk::b1_split_sizes sizes{
      .window_tokens = 2 + size % 97, .chunk_tokens = 1 + size % 5, .table_entries = 1 + size % 13};
  const dralk::pixel_image split = dralk::decode_b1(*header, tokens, threads, sizes);
  check(std::equal(image.data(), image.data() + image.size(), split.data()));

  dralk::memory_sink bmp, gated_bmp;
  dralk::write_bmp(image, bmp);
  const std::size_t row = (std::size_t{image.width()} * 3 + 3) / 4 * 4;
  check(bmp.bytes().size() == 54 + row * image.height());
  trickle_gate bmp_gate(image.height(), static_cast<unsigned>(size));
  dralk::write_bmp(image, gated_bmp, &bmp_gate);
  check(gated_bmp.bytes() == bmp.bytes());

  testing_support::picture decoded{
      image.width(), image.height(), {image.data(), image.data() + image.size()}};
  dralk::pixel_image spare = copy_of(image);
  dralk::memory_sink pic, gated_pic;
  dralk::write_pic(image, pic);
  const auto back = testing_support::read_pic(pic.bytes());
  check(back.ok);
  check(back.colours == testing_support::pic_colours(decoded));
  trickle_gate pic_gate(spare.height(), static_cast<unsigned>(size) * 7);
  dralk::write_pic(spare, gated_pic, &pic_gate);
  check(gated_pic.bytes() == pic.bytes());
  return 0;
}
