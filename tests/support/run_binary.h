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
  int status = -1;  // the exit status, or 128 + the signal that ended it
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// A child process in dir, with its standard output and error captured, not waited for
// yet: a test can act on it while it runs. `setup` runs in the child first; `body` then
// execs a program or does the child's work and returns its exit status.
class child_process {
 public:
  child_process(const std::filesystem::path& dir, const std::function<void()>& setup,
                const std::function<int()>& body);
  ~child_process();  // kills and waits for a child not waited for
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  int pid() const { return pid_; }
  // Reads standard error until it holds `text`, for half a minute at most; false if it
  // never did. What was read stays part of what wait() returns.
  bool error_shows(const std::string& text);
  run_output wait();

 private:
  int pid_ = -1;
  int out_ = -1, err_ = -1;  // read ends
  std::string err_so_far_;
};

// Runs command + args in dir (the command's first word is looked up on PATH). `setup`
// runs in the child just before the program starts, to set limits or the umask.
run_output run_program(const std::vector<std::string>& command, const std::filesystem::path& dir,
                       const std::vector<std::string>& args,
                       const std::function<void()>& setup = {});
// The same, started and left running.
std::function<int()> exec_body(const std::vector<std::string>& command,
                               const std::vector<std::string>& args);

// Runs the child as an ordinary user: nobody when the tests run as root, who may write
// anywhere, else the user running them. For `setup`.
inline constexpr unsigned nobody = 65534, nogroup = 65534;
bool is_root();
void as_ordinary_user();

// A FIFO at path through which the test hands a program its input piece by piece, so
// that the program is surely in the middle of its work when the test acts on it.
class fifo_feed {
 public:
  fifo_feed(std::string path, std::vector<std::uint8_t> file);
  ~fifo_feed();
  fifo_feed(const fifo_feed&) = delete;
  fifo_feed& operator=(const fifo_feed&) = delete;
  // Sends the file up to this share of it, as fast as the program takes it.
  void feed(double share);
  void close();
  const std::vector<std::uint8_t>& file() const { return file_; }

 private:
  std::string path_;
  std::vector<std::uint8_t> file_;
  int fd_ = -1;
  std::size_t sent_ = 0;
};

// Waits until the condition holds, for half a minute at most (Wine can be slow to start).
bool eventually(const std::function<bool()>& condition);
// Whether dir holds a temporary file of the program's (a name starting ".dralk-").
bool has_temporary_name(const std::filesystem::path& dir);

// A copy of the program at `binary` in a directory of its own under the system's
// temporary directory, that every user may enter: a test that switches to an ordinary
// user runs it even where the build tree lies under a directory that user may not enter
// (a root's home, a checkout made by mktemp -d). Removed when the tests end.
std::string reachable_copy(const std::string& binary);

// The program at `binary`, copied once (reachable_copy), and run with the given arguments
// (not counting its name).
const std::string& copy_of(const std::string& binary);
inline run_output run_copy_of(const std::string& binary, const std::filesystem::path& dir,
                              const std::vector<std::string>& args,
                              const std::function<void()>& setup) {
  return run_program({copy_of(binary)}, dir, args, setup);
}

#ifdef DRALK_EXE
// The dralk binary of this build.
inline const std::string& dralk_binary() {
  return copy_of(DRALK_EXE);
}
inline run_output run_dralk(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::function<void()>& setup = {}) {
  return run_copy_of(DRALK_EXE, dir, args, setup);
}
#endif

#ifdef DRALK_BATCH_EXE
// The dralk-batch binary of this build.
inline const std::string& batch_binary() {
  return copy_of(DRALK_BATCH_EXE);
}
inline run_output run_batch(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::function<void()>& setup = {}) {
  return run_copy_of(DRALK_BATCH_EXE, dir, args, setup);
}
#endif

}  // namespace testing_support
