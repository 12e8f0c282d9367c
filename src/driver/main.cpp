#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dralk/run.h"
#include "process_setup.h"

namespace {

void print(const dralk::run_result& result) {
  if (!result.message.empty()) std::fputs(result.message.c_str(), stdout);
}

// A conversion that succeeded ends the process at once, without handing back what the
// run still holds: the system takes the memory and the threads back faster (run.h).
[[maybe_unused]] [[noreturn]] void end_succeeded(const dralk::run_result& result) {
  print(result);
  std::fflush(stdout);
  std::_Exit(result.status);
}

}  // namespace

int main(int argc, char** argv) {
  dralk::set_up_process();
  const std::vector<std::string_view> args(argv, argv + argc);
#ifdef _WIN32
  // On Windows the run returns as any other: its helper threads are joined before the
  // process ends. Ending it with one still running (std::_Exit) is not clean there:
  // under Wine the process is then killed instead of exiting with its status whenever
  // the helper is still scheduled on another processor.
  const dralk::run_result result = dralk::run(args);
#else
  const dralk::run_result result = dralk::run(args, end_succeeded);
#endif
  print(result);
  return result.status;
}
