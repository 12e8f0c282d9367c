#include "run_binary.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "dralk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::map<std::string, std::vector<std::uint8_t>> temp_dir::contents() const {
  std::map<std::string, std::vector<std::uint8_t>> found;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    const std::string name = fs::relative(entry.path(), path_).string();
    if (entry.is_directory()) {
      found[name + "/"] = {};
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      found[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  return found;
}

namespace {

// Output goes through pipes (a file would fall under the file-size limits that tests
// set), read once the program has ended: helper processes that it leaves running,
// such as Wine's services, keep the pipe open, so there is no waiting for its end. A
// pipe holds far more than the few lines the program prints.
class capture_pipe {
 public:
  capture_pipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~capture_pipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  capture_pipe(const capture_pipe&) = delete;
  capture_pipe& operator=(const capture_pipe&) = delete;
  int write_end() const { return fds_[1]; }
  void close_write_end() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string take() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

 private:
  int fds_[2];
};

}  // namespace

run_output run_program(const std::vector<std::string>& command, const fs::path& dir,
                       const std::vector<std::string>& args, const std::function<void()>& setup) {
  capture_pipe out, err;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out.write_end(), 1);
    ::dup2(err.write_end(), 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (setup) setup();
    std::vector<std::string> words = command;
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  out.close_write_end();
  err.close_write_end();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run_output result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.take();
  result.err = err.take();
  return result;
}

}  // namespace testing_support
