// The run sequence: name rules, input, decode, one writer, exit status.
//
// Name rules, which come from the Windows console:
//  - the argument is cut at its first "." anywhere (a dot in a directory counts too);
//    what is left is the stem, and the input is always stem + ".b1";
//  - the base name is the stem after its last backslash or colon ("/" is no separator);
//  - the output is base name + ".bmp" or ".pic", so it lands in the current directory.
#include "dralk/run.h"

#include <new>
#include <optional>

#include "convert.h"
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

run_result convert(std::span<const std::string_view> args, run_succeeded succeeded) {
  const std::string_view name = args[1];
  conversion_options options;
  options.pic = wants_pic(args);

  const std::string stem(name.substr(0, name.find('.')));
  std::optional<input_file> input = input_file::open(stem + ".b1");
  if (!input) return fail("file open error![%s]\n", stem);

  const auto separator = stem.find_last_of("\\:");
  const std::string base = separator == std::string::npos ? stem : stem.substr(separator + 1);
  const std::string output_path = base + (options.pic ? ".pic" : ".bmp");

  if (succeeded != nullptr) options.committed = [succeeded] { succeeded({}); };
  switch (convert_input(*input, output_path, options).what) {
    case conversion::done:
      return {};
    case conversion::unreadable:
      return fail("file open error![%s]\n", stem);
    case conversion::not_b1:
    case conversion::too_large:
      return fail("This file cannot convert!\n");
    case conversion::out_of_memory:
      return fail("memory allocation error.\n");
    case conversion::create_error:
      return fail("file create errror.[%s]\n", output_path);
    case conversion::write_error:
    case conversion::damaged:  // neither is asked for here
    case conversion::stopped:
      break;
  }
  return fail("file write error.[%s]\n", output_path);
}

}  // namespace

run_result run(std::span<const std::string_view> args, run_succeeded succeeded) {
  if (args.size() < 2) return fail(usage);
  try {
    return convert(args, succeeded);
  } catch (const std::bad_alloc&) {  // a name too long to be held
    return fail("memory allocation error.\n");
  }
}

}  // namespace dralk
