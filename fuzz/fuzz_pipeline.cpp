// Arbitrary bytes as a b1 file, through the whole in-memory pipeline: decode, write
// BMP, write PIC, and read the PIC back, which must give the decoded picture.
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

  dralk::memory_sink bmp;
  dralk::write_bmp(image, bmp);
  const std::size_t row = (std::size_t{image.width()} * 3 + 3) / 4 * 4;
  check(bmp.bytes().size() == 54 + row * image.height());

  testing_support::picture decoded{
      image.width(), image.height(), {image.data(), image.data() + image.size()}};
  dralk::memory_sink pic;
  dralk::write_pic(image, pic);
  const auto back = testing_support::read_pic(pic.bytes());
  check(back.ok);
  check(back.colours == testing_support::pic_colours(decoded));
  return 0;
}
