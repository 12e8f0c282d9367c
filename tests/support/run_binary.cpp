/*
 * Starts programs in forked children, gathers their output through pipes and gives tests the
 * directories and FIFOs around them. run_program pairs a child_process with an exec_body and waits
 * at once; a test that must act midway holds the child_process itself, may call error_shows, and
 * then calls wait once. copy_of keeps one copy of each binary, made by reachable_copy, so that a
 * child which as_ordinary_user has switched can still start it.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "dralk-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Without its owner permissions the directory could be neither listed nor emptied. Errors are
  // dropped because a destructor must not throw.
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
std::string take(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // The loop ends at 0, when no writer is left, or at -1, when the pipe is empty but some process
  // still holds it open.
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

child_process::child_process(const fs::path& dir, const std::function<void()>& setup,
                             const std::function<int()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    // _exit, unlike exit, runs none of the handlers and flushes none of the buffers that the fork
    // copied from the test process.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (setup) setup();
    const int status = body();
    // Reached only when body returns instead of replacing the process. _exit would lose whatever
    // body left in stdout's buffer.
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

child_process::~child_process() {
  // After wait() pid_ is -1, so a process that has since been given the same number is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  ::close(err_);
}

bool child_process::error_shows(const std::string& text) {
  // One deadline for all rounds: each poll below gets only the time still left, so steady output
  // without the text cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (err_so_far_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{err_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    err_so_far_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

run_output child_process::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  run_output result;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // A child ended by SIGKILL, signal 9, gets status 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + result.signal;
  result.out = take(out_);
  // error_shows has already taken the first part out of the pipe, so the two are joined in the
  // order they were written.
  result.err = err_so_far_ + take(err_);
  return result;
}

std::function<int()> exec_body(const std::vector<std::string>& command,
                               const std::vector<std::string>& args) {
  // Captures copies, so the function may outlive the vectors it was made from.
  return [=] {
    std::vector<std::string> words = command;
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must therefore be complete before the
    // first one is taken.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // execvp returns only when it fails; 127 is what a shell reports for a command it cannot find.
    return 127;
  };
}

run_output run_program(const std::vector<std::string>& command, const fs::path& dir,
                       const std::vector<std::string>& args, const std::function<void()>& setup) {
  return child_process(dir, setup, exec_body(command, args)).wait();
}

std::string reachable_copy(const std::string& binary) {
  static const temp_dir dir;  // lives until the tests end
  const fs::path copy = dir.path() / fs::path(binary).filename();
  // mkdtemp creates the directory for its owner alone, so other users have to be let in.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy.string();
}

const std::string& copy_of(const std::string& binary) {
  static std::mutex lock;
  static std::map<std::string, std::string> copies;  // kept until the tests end
  const std::lock_guard held(lock);
  auto it = copies.find(binary);
  // The lock is held while copying, so two threads asking for one binary make one copy. Later
  // insertions do not move a map's elements, so the returned reference stays good.
  if (it == copies.end()) it = copies.emplace(binary, reachable_copy(binary)).first;
  return it->second;
}

bool is_root() {
  return ::geteuid() == 0;
}

void as_ordinary_user() {
  if (!is_root()) return;
  // The order matters: once setuid has given up root, the groups could no longer be changed. A
  // failure ends the child, so that a test never goes on with root's rights.
  if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(125);
}

fifo_feed::fifo_feed(std::string path, std::vector<std::uint8_t> file)
    : path_(std::move(path)), file_(std::move(file)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  // Open for reading too, so that the open does not wait for the program, and a program
  // that opens the FIFO without waiting for a writer (as Wine does) finds one there.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
}

fifo_feed::~fifo_feed() {
  if (fd_ >= 0) ::close(fd_);
}

void fifo_feed::feed(double share) {
  // Measured from the start of the file, not from the last call: with 1000 bytes, feed(0.5) and
  // then feed(1.0) send 500 each.
  const auto end = static_cast<std::size_t>(static_cast<double>(file_.size()) * share);
  while (sent_ < end) {
    pollfd room{fd_, POLLOUT, 0};
    if (::poll(&room, 1, 30000) != 1) throw std::runtime_error("the program stopped reading");
    const ssize_t n = ::write(fd_, file_.data() + sent_, end - sent_);
    // The FIFO had no room for this piece after all, so wait again. A partial write only moves
    // sent_ on.
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) throw std::runtime_error("the FIFO cannot be written");
    sent_ += static_cast<std::size_t>(n);
  }
}

void fifo_feed::close() {
  ::close(fd_);
  // Keeps the destructor from closing the number again, which may belong to another file by then.
  fd_ = -1;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 30000; ++i) {
    // Tried before the first sleep, so a condition that already holds costs no wait.
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool has_temporary_name(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".dralk-", 0) == 0) return true;
  return false;
}

}  // namespace testing_support
