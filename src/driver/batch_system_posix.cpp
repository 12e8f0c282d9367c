/*
 * Carries out the batch's file, stream and signal requests with plain POSIX calls. The file
 * functions report failure through their results, and device and inode numbers identify both files
 * and directories. The signal functions share one set, filled by hold_interrupts before the
 * workers start: they inherit its mask, so a signal stays pending until take_interrupt collects it
 * or die_of lets it act.
 */
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "batch_system.h"
#include "common/threads.h"

namespace dralk::batch::sys {

bool is_separator(char c) {
  return c == '/';
}

std::vector<std::string> arguments(int argc, char** argv) {
  // The min keeps the range valid when argc is 0; with argc 3 it yields argv[1] and argv[2].
  return {argv + std::min(argc, 1), argv + argc};
}

namespace {

kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return kind::regular;
  if (S_ISDIR(mode)) return kind::directory;
  return kind::other;
}

std::string identity_of(const struct stat& st) {
  // The colon keeps pairs apart: device 1, inode 23 gives "1:23", device 12, inode 3 gives "12:3".
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

}  // namespace

status file_status(const std::string& path) {
  status s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.link = S_ISLNK(st.st_mode);
  // The second call overwrites st with the target's data, so link must be taken first. A dangling
  // link returns with link true and what still missing.
  if (s.link && ::stat(path.c_str(), &st) != 0) return s;  // a dangling link
  s.what = kind_of(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.identity = identity_of(st);
  return s;
}

bool list_directory(const std::string& dir, std::vector<entry>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  entries.clear();
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entry found{std::string(name)};
#ifdef DT_UNKNOWN
    found.known = e->d_type != DT_UNKNOWN;
    found.link = e->d_type == DT_LNK;
    found.what = e->d_type == DT_REG   ? kind::regular
                 : e->d_type == DT_DIR ? kind::directory
                                       : kind::other;
#endif
    entries.push_back(std::move(found));
  }
  // Taken before closedir, which may change errno. After a read error the entries found so far are
  // still sorted and left to the caller.
  const bool read_all = errno == 0;
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return read_all;
}

std::string directory_place(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return identity_of(st);
}

std::string folded(std::string_view name) {
  return std::string(name);
}

bool make_directories(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return true;
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  if (errno == ENOENT) {
    // Skips trailing slashes to find the parent: "a/b/" gives last 2 and cut 1, so "a" is made
    // first. A cut of 0 means the parent is the root, which needs no making.
    const auto last = dir.find_last_not_of('/');
    const auto cut = last == std::string::npos ? std::string::npos : dir.rfind('/', last);
    if (cut != std::string::npos && cut > 0 && !make_directories(dir.substr(0, cut))) return false;
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
  }
  // Made meanwhile by another thread, or by someone else: as good.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool error_is_terminal() {
  return ::isatty(2) == 1;
}

written write_out(int stream, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(stream, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return written::broken_pipe;
    // A return of 0 counts as failure too, since retrying it could loop for ever.
    if (n <= 0) return written::failed;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return written::ok;
}

std::string read_standard_input() {
  std::string all;
  char piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(piece, static_cast<std::size_t>(n));
  }
}

namespace {

// The interrupt signals that were not ignored when the program started.
sigset_t held_signals;

}  // namespace

void hold_interrupts() {
  sigemptyset(&held_signals);
  for (const int s : interrupt_signals) {
    struct sigaction was {};
    // The null action only queries. Ignored signals stay out of the set, which is also how
    // broken_pipe_interrupt comes to return 0 for an ignored SIGPIPE.
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
      sigaddset(&held_signals, s);
  }
  ::pthread_sigmask(SIG_BLOCK, &held_signals, nullptr);
}

int take_interrupt() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (const int s : interrupt_signals) {
    if (sigismember(&held_signals, s) != 1 || sigismember(&pending, s) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    int got = 0;
    // The signal is already pending, so sigwait takes it without waiting. Any others stay pending
    // for later calls.
    if (::sigwait(&one, &got) == 0) return got;
  }
  return 0;
}

void die_of(int interrupt) {
  struct sigaction plain {};
  // The default action must be in place before the signal is unblocked, or a handler could run
  // instead.
  plain.sa_handler = SIG_DFL;
  ::sigaction(interrupt, &plain, nullptr);
  ::raise(interrupt);  // held back until the line below lets it through
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, interrupt);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Reached only if the signal did not end the process; SIGINT, 2, then gives status 130, as
  // shells report it.
  std::_Exit(128 + interrupt);
}

int broken_pipe_interrupt() {
  return sigismember(&held_signals, SIGPIPE) == 1 ? SIGPIPE : 0;
}

}  // namespace dralk::batch::sys
