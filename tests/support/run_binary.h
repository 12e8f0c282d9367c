// Runs the real dralk binary in a directory of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Every file below it, by relative path, with its bytes; directories end in "/".
  std::map<std::string, std::vector<std::uint8_t>> contents() const;

 private:
  std::filesystem::path path_;
};

struct run_output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs command + args in dir (the command's first word is looked up on PATH). `setup`
// runs in the child just before the program starts, to set limits or the umask.
run_output run_program(const std::vector<std::string>& command, const std::filesystem::path& dir,
                       const std::vector<std::string>& args,
                       const std::function<void()>& setup = {});

#ifdef DRALK_EXE
// The dralk binary of this build, with the given arguments (not counting its name).
inline run_output run_dralk(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::function<void()>& setup = {}) {
  return run_program({DRALK_EXE}, dir, args, setup);
}
#endif

}  // namespace testing_support
