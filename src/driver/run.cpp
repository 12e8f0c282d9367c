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
#include <vector>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "files.h"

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

run_result convert(std::span<const std::string_view> args) {
  const std::string_view name = args[1];
  const bool pic = wants_pic(args);

  const std::string stem(name.substr(0, name.find('.')));
  std::optional<input_file> input = input_file::open(stem + ".b1");
  if (!input) return fail("file open error![%s]\n", stem);

  const auto separator = stem.find_last_of("\\:");
  const std::string base = separator == std::string::npos ? stem : stem.substr(separator + 1);

  // The file is read in pieces and decoded as it comes: it never has to fit in memory
  // beside the picture.
  std::array<std::uint8_t, b1_header_size> header_bytes{};
  const std::optional<std::size_t> header_size = input->read(header_bytes);
  if (!header_size) return fail("file open error![%s]\n", stem);
  const std::optional<b1_header> header =
      parse_b1_header(std::span(header_bytes).first(*header_size));
  if (!header) return fail("This file cannot convert!\n");
  b1_decoder decoder(*header);
  std::vector<std::uint8_t> piece(std::size_t{1} << 16);
  for (;;) {
    const std::optional<std::size_t> got = input->read(piece);
    if (!got) return fail("file open error![%s]\n", stem);
    if (*got == 0) break;
    decoder.feed(std::span(piece).first(*got));
  }
  pixel_image image = decoder.finish();

  const std::string output_path = base + (pic ? ".pic" : ".bmp");
  try {
    output_file output(output_path);
    if (pic)
      write_pic(image, output);
    else
      write_bmp(image, output);
    output.commit();
  } catch (const output_error& e) {
    return fail(
        e.what == output_error::create ? "file create errror.[%s]\n" : "file write error.[%s]\n",
        output_path);
  }
  return {};
}

}  // namespace

run_result run(std::span<const std::string_view> args) {
  if (args.size() < 2) return fail(usage);
  try {
    return convert(args);
  } catch (const std::bad_alloc&) {
    return fail("memory allocation error.\n");
  }
}

}  // namespace dralk
