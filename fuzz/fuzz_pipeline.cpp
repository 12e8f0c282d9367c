// Arbitrary bytes as a b1 file, through the whole in-memory pipeline: decode (against a
// pixel-by-pixel model of the format's rules; whole, in two pieces, and split over
// threads with chunks, windows and tables made small), write BMP and PIC (on the finished
// picture, and behind a gate that copies the decoded rows in only as it lets them
// through, a few at a time, as the decoder settles them; BMP in order and into a sink
// that takes parallel writes), and read the PIC back, which must give the decoded
// picture; the PIC writer's two-stage, split and banded paths must write the same. The same
// bytes also serve as a list of change points with runs as long as the largest picture's,
// which the bit writer must write whole: pictures that size are too slow to fuzz.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bit_writer.h"
#include "dralk/b1.h"
#include "dralk/writers.h"
#include "parallel_sink.h"
#include "picture.h"
#include "releasing_gate.h"

namespace {

// Large pictures exercise nothing that small ones do not, and slow the search down.
constexpr std::size_t pixel_cap = std::size_t{1} << 12;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every 8 bytes: a run of 1 to 2^30 - 1 (about as often short as long), a hit or a
// miss, its slot or colour, and the chain bit; the first byte also sets how many bits
// are pending before the first point. The reader must find them all again.
void check_long_runs(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  dralk::memory_sink sink;
  std::vector<testing_support::pic_point> points;
  {
    dralk::sink_buffer out(sink, 1024);
    dralk::bit_writer bits(out);
    const unsigned pending = data[0] % 32;
    for (unsigned i = 0; i < pending; ++i) bits.put_bits(1, 0);
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      std::uint32_t run_bits;
      std::memcpy(&run_bits, data + at, sizeof run_bits);
      testing_support::pic_point p;
      p.run = std::max<std::uint32_t>(1, (run_bits & ((1u << 30) - 1)) >> (data[at + 4] % 30));
      p.hit = (data[at + 5] & 1) != 0;
      p.chain = (data[at + 5] & 2) != 0;
      p.color = (std::uint32_t{data[at + 6]} << 8 | data[at + 7]) & (p.hit ? 0x7F : 0x7FFF);
      bits.put_point(p.run, {p.hit ? 8u : 16u, (p.hit ? 128u : 0u) + p.color}, p.chain ? 1 : 0);
      points.push_back(p);
    }
    bits.put_bits(31, 0);  // push the last real bits out
    bits.put_bits(31, 0);
    bits.flush();
  }
  const auto back = testing_support::read_pic_points(sink.bytes(), data[0] % 32, points.size());
  check(back.size() == points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    check(back[i].run == points[i].run && back[i].hit == points[i].hit &&
          back[i].color == points[i].color && back[i].chain == points[i].chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_long_runs(data, size);
  const std::span<const std::uint8_t> file(data, size);
  const auto header = dralk::parse_b1_header(file);
  if (!header || std::size_t{header->width} * header->height > pixel_cap) return 0;
  const auto tokens = file.subspan(dralk::b1_header_size);
  dralk::pixel_image image = dralk::decode_b1(*header, tokens);
  // The fast paths against the format's rules, pixel by pixel, and what they repaired.
  testing_support::b1_repairs repairs;
  const auto model =
      testing_support::decode_b1_model(header->width, header->height, tokens, &repairs);
  check(std::equal(image.data(), image.data() + image.size(), model.begin(), model.end()));
  const auto repaired = [&](const dralk::b1_decoder& d) {
    const dralk::b1_damage damage = d.damage();
    return testing_support::b1_repairs{damage.written, damage.outside_copies, damage.tokens_past,
                                       damage.odd_byte} == repairs;
  };

  // Fed in two pieces, cut anywhere, the stream decodes the same.
  dralk::b1_decoder pieces(*header);
  pieces.feed(tokens.first(tokens.size() / 3));
  pieces.feed(tokens.subspan(tokens.size() / 3));
  check(repaired(pieces));
  const dralk::pixel_image again = pieces.finish();
  check(std::equal(image.data(), image.data() + image.size(), again.data()));

  // Split over threads, with chunks, windows and tables sized by the file's length so
  // that each input meets other boundaries.
  const unsigned threads = 3 + static_cast<unsigned>(size % 6);
  const dralk::b1_split_sizes sizes{
      .window_tokens = 2 + size % 97, .chunk_tokens = 1 + size % 5, .table_entries = 1 + size % 13};
  dralk::b1_decoder split_decoder(*header, threads, sizes);
  split_decoder.feed(tokens);
  check(repaired(split_decoder));
  const dralk::pixel_image split = split_decoder.finish();
  check(std::equal(image.data(), image.data() + image.size(), split.data()));

  const testing_support::picture decoded{
      image.width(), image.height(), {image.data(), image.data() + image.size()}};
  dralk::memory_sink bmp, gated_bmp;
  dralk::write_bmp(image, bmp);
  const std::size_t row = (std::size_t{image.width()} * 3 + 3) / 4 * 4;
  check(bmp.bytes().size() == 54 + row * image.height());
  dralk::pixel_image behind(image.width(), image.height());
  testing_support::releasing_gate bmp_gate(decoded, behind, static_cast<unsigned>(size));
  dralk::write_bmp(behind, gated_bmp, &bmp_gate, 1 + static_cast<unsigned>(size % 4));
  check(!bmp_gate.asked_too_far() && gated_bmp.bytes() == bmp.bytes());
  // Again into a sink that takes parallel writes, where each helper writes its own bands.
  dralk::pixel_image behind_again(image.width(), image.height());
  testing_support::releasing_gate side_gate(decoded, behind_again, static_cast<unsigned>(size) * 3);
  testing_support::parallel_sink side_bmp;
  dralk::write_bmp(behind_again, side_bmp, &side_gate, 2 + static_cast<unsigned>(size % 3));
  check(!side_gate.asked_too_far() && !side_bmp.appended() && side_bmp.bytes() == bmp.bytes());

  dralk::pixel_image spare(image.width(), image.height());
  dralk::memory_sink pic, gated_pic;
  dralk::write_pic(image, pic);
  const auto back = testing_support::read_pic(pic.bytes());
  check(back.ok);
  check(back.colors == testing_support::pic_colors(decoded));
  testing_support::releasing_gate pic_gate(decoded, spare, static_cast<unsigned>(size) * 7);
  dralk::write_pic(spare, gated_pic, &pic_gate);
  check(!pic_gate.asked_too_far() && gated_pic.bytes() == pic.bytes());

  // The two-stage writer, on the finished picture and behind a gate, writes the same.
  dralk::pixel_image threaded(again.width(), again.height());
  std::copy(again.data(), again.data() + again.size(), threaded.data());
  dralk::memory_sink threaded_pic, gated_threaded_pic;
  dralk::write_pic(threaded, threaded_pic, nullptr, 2);
  check(threaded_pic.bytes() == pic.bytes());
  dralk::pixel_image gated_threaded(image.width(), image.height());
  testing_support::releasing_gate threaded_gate(decoded, gated_threaded,
                                                static_cast<unsigned>(size) * 13);
  dralk::write_pic(gated_threaded, gated_threaded_pic, &threaded_gate, 2 + size % 15);
  check(!threaded_gate.asked_too_far() && gated_threaded_pic.bytes() == pic.bytes());

  // The split search, anywhere in the picture, its guess from 0 to 32 rows above the
  // split, checked by the order in which the guessed chains compete, a failed guess
  // searched again or (no room kept) written again on one thread, writes the same.
  const dralk::pic_band_sizes split_sizes{.flat_ratio = 0,
                                          .split_rows = 2,
                                          .split_chained = 0,
                                          .split_share = 1 + size % 255,
                                          .split_guess_rows = size % 33,
                                          .split_kept_bytes = size / 33 % 2};
  dralk::pixel_image split_picture(again.width(), again.height());
  std::copy(again.data(), again.data() + again.size(), split_picture.data());
  dralk::memory_sink split_pic;
  dralk::write_pic(split_picture, split_pic, nullptr, 2, split_sizes);
  check(split_pic.bytes() == pic.bytes());

  // The banded writer, taken with two threads too, with guesses from 0 to 32 rows, often
  // wrong in the chains' order and in what they hold, on the finished picture and behind
  // a gate, writes the same.
  const dralk::pic_band_sizes bands{.fewest_threads = 2,
                                    .bands_per_worker = 1 + size % 4,
                                    .guess_rows = size / 7 % 33,
                                    .flat_ratio = 0};
  dralk::pixel_image banded(again.width(), again.height());
  std::copy(again.data(), again.data() + again.size(), banded.data());
  dralk::memory_sink banded_pic, gated_banded_pic;
  dralk::write_pic(banded, banded_pic, nullptr, 2 + size % 15, bands);
  check(banded_pic.bytes() == pic.bytes());
  dralk::pixel_image gated_banded(image.width(), image.height());
  testing_support::releasing_gate banded_gate(decoded, gated_banded,
                                              static_cast<unsigned>(size) * 17);
  dralk::write_pic(gated_banded, gated_banded_pic, &banded_gate, 2 + size % 7, bands);
  check(!banded_gate.asked_too_far() && gated_banded_pic.bytes() == pic.bytes());
  return 0;
}
