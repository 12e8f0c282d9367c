#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "dralk/run.h"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past a file-size limit a write then fails (EFBIG) and is reported as a write error,
  // instead of the signal killing the program with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  const std::vector<std::string_view> args(argv, argv + argc);
  const dralk::run_result result = dralk::run(args);
  if (!result.message.empty()) std::fputs(result.message.c_str(), stdout);
  return result.status;
}
