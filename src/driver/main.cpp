#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dralk/run.h"

namespace {

void print(const dralk::run_result& result) {
  if (!result.message.empty()) std::fputs(result.message.c_str(), stdout);
}

// A conversion that succeeded ends the process at once, without handing back what the
// run still holds: the system takes the memory and the threads back faster (run.h).
[[noreturn]] void end_succeeded(const dralk::run_result& result) {
  print(result);
  std::fflush(stdout);
  std::_Exit(result.status);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past a file-size limit a write then fails (EFBIG) and is reported as a write error,
  // instead of the signal killing the program with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  const std::vector<std::string_view> args(argv, argv + argc);
  const dralk::run_result result = dralk::run(args, end_succeeded);
  print(result);
  return result.status;
}
