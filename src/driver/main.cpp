#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dralk/run.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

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
#ifdef SIGXFSZ
  // Past a file-size limit a write then fails (EFBIG) and is reported as a write error,
  // instead of the signal killing the program with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef __GLIBC__
  // A large picture is converted on some thirty threads. By default each would start a
  // memory pool of its own, in fresh pages, and blocks from 128 KiB up (a limit raised
  // as such blocks are freed) would get maps of their own, whose unmapping interrupts
  // each processor running another of the threads. One pool for all, and maps only for
  // blocks the size of a picture (docs/performance.md).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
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
