// The run sequence: name rules, input, decode, one writer, exit status.
//
// Name rules, which come from the Windows console:
//  - the argument is cut at its first "." anywhere (a dot in a directory counts too);
//    what is left is the stem, and the input is always stem + ".b1";
//  - the base name is the stem after its last backslash or colon ("/" is no separator);
//  - the output is base name + ".bmp" or ".pic", so it lands in the current directory.
#include "dralk/run.h"

#include <array>
#include <new>
#include <optional>
#include <system_error>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "files.h"
#include "thread_counts.h"

namespace dralk {

namespace {

constexpr std::string_view usage = "dralk file [flag]\n  flag:b=BMP,p=PIC\n";

run_result fail(std::string_view text, std::string_view name = {}) {
  // Messages carry one "%s" at most, filled with a file name.
  std::string message(text);
  if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, name);
  return {1, std::move(message)};
}

bool wants_pic(std::span<const std::string_view> args) {
  return args.size() > 2 && !args[2].empty() && (args[2][0] == 'p' || args[2][0] == 'P');
}

// Pictures this large are decoded on a thread of their own, with the writer behind it.
constexpr std::size_t background_threshold = std::size_t{1} << 18;

run_result convert(std::span<const std::string_view> args, run_succeeded succeeded) {
  const std::string_view name = args[1];
  const bool pic = wants_pic(args);

  const std::string stem(name.substr(0, name.find('.')));
  std::optional<input_file> input = input_file::open(stem + ".b1");
  if (!input) return fail("file open error![%s]\n", stem);
  const run_result unreadable = fail("file open error![%s]\n", stem);

  const auto separator = stem.find_last_of("\\:");
  const std::string base = separator == std::string::npos ? stem : stem.substr(separator + 1);

  // The file is read in pieces and decoded as it comes: it never has to fit in memory
  // beside the picture.
  std::array<std::uint8_t, b1_header_size> header_bytes{};
  const std::optional<std::size_t> header_size = input->read(header_bytes);
  // A header cut short by a read error is unreadable, not a file too short to convert.
  if (!header_size || (*header_size < header_bytes.size() && input->failed())) return unreadable;
  const std::optional<b1_header> header =
      parse_b1_header(std::span(header_bytes).first(*header_size));
  if (!header) return fail("This file cannot convert!\n");
  const std::size_t pixels = std::size_t{header->width} * header->height;
  const thread_counts threads = conversion_threads(pixels, pic);
  b1_decoder decoder(*header, threads.decoder);
  const std::string output_path = base + (pic ? ".pic" : ".bmp");
  const auto output_failure = [&](const output_error& e) {
    return fail(
        e.what == output_error::create ? "file create errror.[%s]\n" : "file write error.[%s]\n",
        output_path);
  };

  // Large pictures are decoded on a thread of their own, with the writer behind it;
  // without a thread to be had, one after the other.
  const b1_source read = [&](std::span<std::uint8_t> into) { return input->read(into); };
  std::optional<background_decoding> background;
  if (pixels >= background_threshold) {
    try {
      background.emplace(decoder, read, input->regular());
    } catch (const std::system_error&) {
    }
  }
  pixel_image& image = decoder.picture();
  if (!background) {
    if (!decode_stream(decoder, read)) return unreadable;
  } else if (!decoder.splits() && !pic) {
    // Beside a BMP writer, a decoder on one thread is the slower side: while it starts,
    // this thread has the picture's memory mapped, which would otherwise cost it a page
    // fault every 2048 pixels. Beside a split decoder, or a PIC writer, which costs
    // several times as much a pixel, the writer is the slower side and starts at once.
    platform::prefault(image.buffer(), image.buffer_bytes());
  }

  // An unreadable input wins over any output failure, as it would one after the other.
  const auto input_ok = [&] { return !background || background->finished(); };
  try {
    output_file output(output_path);
    row_gate* gate = background ? &*background : nullptr;
    if (pic)
      write_pic(image, output, gate, threads.writer);
    else
      write_bmp(image, output, gate, threads.writer);
    if (!input_ok()) return unreadable;
    // Handing a large picture's memory back takes milliseconds, as does the commit:
    // the decoding thread does the one while this thread does the other.
    if (background) background->release_picture();
    output.commit();
    if (succeeded != nullptr) succeeded({});
  } catch (const output_error& e) {
    if (!input_ok()) return unreadable;
    return output_failure(e);
  }
  return {};
}

}  // namespace

run_result run(std::span<const std::string_view> args, run_succeeded succeeded) {
  if (args.size() < 2) return fail(usage);
  try {
    return convert(args, succeeded);
  } catch (const std::bad_alloc&) {
    return fail("memory allocation error.\n");
  }
}

}  // namespace dralk
