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

// Called, where given, the moment a conversion has succeeded (its output in place),
// while the run still holds the picture, its buffers and its threads. A program that
// ends there leaves them to the system, which takes them back in one go, far faster
// than handing them back one by one.
using run_succeeded = void (*)(const run_result&);

// args[0] is the program name, args[1] the file name, args[2] the optional flag.
run_result run(std::span<const std::string_view> args, run_succeeded succeeded = nullptr);

}  // namespace dralk
