#include <cstdio>
#include <string_view>
#include <vector>

#include "dralk/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const dralk::run_result result = dralk::run(args);
  if (!result.message.empty()) std::fputs(result.message.c_str(), stdout);
  return result.status;
}
