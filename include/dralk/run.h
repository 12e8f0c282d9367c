// One run of the converter, callable in-process: the arguments in, the message for
// standard output and the exit status out.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dralk {

struct run_result {
  int status = 0;
  std::string message;  // printed as it stands on standard output; empty on success
};

// args[0] is the program name, args[1] the file name, args[2] the optional flag.
run_result run(std::span<const std::string_view> args);

}  // namespace dralk
