// POSIX: plain descriptors; rename(2) replaces an existing file atomically.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "common/threads.h"
#include "platform.h"

namespace dralk::platform {

file open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Calls f again while a signal interrupts it.
template <typename F>
std::ptrdiff_t retried(F f) {
  for (;;) {
    const ssize_t n = f();
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t read_some(file f, std::uint8_t* into, std::size_t size) {
  return retried([&] { return ::read(static_cast<int>(f), into, size); });
}

bool is_regular(file f) {
  struct stat st {};
  return ::fstat(static_cast<int>(f), &st) == 0 && S_ISREG(st.st_mode);
}

std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size) {
  return retried([&] { return ::write(static_cast<int>(f), from, size); });
}

std::ptrdiff_t write_some_at(file f, std::uint64_t offset, const std::uint8_t* from,
                             std::size_t size) {
  return retried(
      [&] { return ::pwrite(static_cast<int>(f), from, size, static_cast<off_t>(offset)); });
}

std::ptrdiff_t read_some_at(file f, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
  return retried(
      [&] { return ::pread(static_cast<int>(f), into, size, static_cast<off_t>(offset)); });
}

void start_writeback([[maybe_unused]] file f, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::size_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(static_cast<int>(f), static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#endif
}

bool close(file f) {
  return ::close(static_cast<int>(f)) == 0;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

void prefault([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(page - 1);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

}  // namespace dralk::platform

// The output. Replacing a file keeps what a plain create into it would keep, except its
// bytes until the new ones are complete:
//  - a symbolic link (or a chain of them, or a dangling one) stays, and the file at its
//    end is replaced, in that file's own directory;
//  - the new file gets the older one's permission bits, and its owner and group where
//    this process may give them;
//  - permission to write the older file decides, not permission to create one beside
//    it: an older file that this user may not write is refused, and one in a directory
//    where no temporary file can be made is written in place.
// On Linux the temporary file is made with O_TMPFILE: it has no name until commit links
// it into the directory, so a process killed outright leaves nothing behind. Elsewhere,
// or where the file system or a missing /proc refuses it, it is a named file from the
// start. Either way an interrupt leaves no name behind (see below).
//
// Interrupts. A named temporary file has its name for the whole run, so handlers for
// the four signals (installed before the name exists) remove it and then die of the
// signal. An unnamed one has a name only from linkat to rename, a moment at the end:
// the committing thread holds the signals back for it, and one that came meanwhile
// ends the process right after the rename, when the new file is complete (or after
// the name is removed again, when the rename fails). That costs two calls instead of
// eight at every start. Holding back changes no disposition, so a signal ignored at
// start stays ignored. It covers the process only while no other thread runs, since
// the system hands a signal to any thread that does not hold it back: a run with
// helper threads that live past the writer installs the handlers first, and then
// commit names the file for them too.
namespace dralk::platform {

namespace {

std::atomic<bool> unnamed_allowed{true};

// The temporary file's name while it has one, for the signal handler, which may only
// read a buffer that is already there. It may run on any thread: the decoder's too.
char interrupt_name[PATH_MAX];
std::atomic<bool> interrupt_armed{false};
std::atomic<bool> handlers_installed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Arms before the name exists, so that no moment goes uncovered: the name is this
// process's own (temporary_name), so nothing but this run's file can be removed.
// Without handlers there is nobody to read it.
void arm(const std::string& name) {
  interrupt_armed = false;
  if (!handlers_installed) return;
  if (name.size() >= sizeof interrupt_name) return;  // too long to be created anyway
  std::memcpy(interrupt_name, name.c_str(), name.size() + 1);
  interrupt_armed = true;
}

void disarm() {
  interrupt_armed = false;
}

extern "C" void on_interrupt(int signal) {
  if (interrupt_armed) ::unlink(interrupt_name);
  // Dies of the same signal, so that a shell loop stops as it does for other tools:
  // blocked while the handler runs, it is delivered the moment the handler returns.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The end of a chain of symbolic links starting at path: the name a plain create would
// write to, whether a file is there or not. Nothing for a loop.
std::optional<std::string> end_of_links(std::string path) {
  std::vector<char> to(256);
  for (int hops = 0; hops < 40; ++hops) {  // Linux's own limit
    ssize_t n;
    while ((n = ::readlink(path.c_str(), to.data(), to.size())) == static_cast<ssize_t>(to.size()))
      to.resize(to.size() * 2);
    if (n < 0) return path;  // not a link, or nothing there: the create says which
    const std::string next(to.data(), static_cast<std::size_t>(n));
    path = !next.empty() && next.front() == '/' ? next : directory_of(path) + next;
  }
  return std::nullopt;
}

// The /proc name through which linkat gives an unnamed file a name, if it leads to the
// file (it does not where /proc is missing); by_fd gets the file's status.
std::optional<std::string> proc_name(int fd, struct stat& by_fd) {
  char name[32] = "/proc/self/fd/";
  *std::to_chars(name + 14, std::end(name) - 1, fd).ptr = '\0';
  struct stat by_name {};
  if (::stat(name, &by_name) != 0 || ::fstat(fd, &by_fd) != 0) return std::nullopt;
  if (by_name.st_dev != by_fd.st_dev || by_name.st_ino != by_fd.st_ino) return std::nullopt;
  return name;
}

// The permission bits a copy keeps: not set-user- or set-group-ID, which a copy must
// not gain.
mode_t kept_mode(const struct stat& st) {
  return st.st_mode & 01777;
}

// Gives the new file the older one's owner, group and permission bits, where `now`
// (the new file's status, if known) differs. Keeping the owner needs privilege, and the
// group membership of it: where the process may not, the file stays its own.
void keep_owner_and_mode(int fd, const struct stat& older, const struct stat* now) {
  if (now == nullptr || now->st_uid != older.st_uid || now->st_gid != older.st_gid) {
    if (::fchown(fd, older.st_uid, older.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), older.st_gid) != 0) {
      // Not an error: the new file is this user's own.
    }
  }
  if (now == nullptr || kept_mode(*now) != kept_mode(older)) ::fchmod(fd, kept_mode(older));
}

// A temporary file in dir, unnamed where the system can, with the older file's owner
// and mode if there is one. -1 with errno on a failure.
int create_temporary(const std::string& dir, const struct stat* older, output& out) {
#ifdef O_TMPFILE
  if (unnamed_allowed) {
    // Without a name nobody else can open it, so it starts with the older file's
    // permission bits: as the umask mostly leaves them, fchmod is rarely needed.
    const mode_t mode = older ? older->st_mode & 0777 : 0666;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      struct stat now {};
      if (const auto name = proc_name(fd, now)) {
        if (older) keep_owner_and_mode(fd, *older, &now);
        out.how = output::unnamed;
        out.temp = *name;  // renamed at commit
        return fd;
      }
      ::close(fd);
    }
    // Refused (EOPNOTSUPP, EISDIR or EINVAL where the system or file system lacks it):
    // the named file below meets any real failure again and reports it.
  }
#endif
  remove_temporary_on_interrupt();  // before the name exists
  for (unsigned attempt = 0;; ++attempt) {
    out.how = output::named;
    out.temp = temporary_name(dir, attempt);
    arm(out.temp);
    // Private until it gets the older file's owner and permissions.
    const int fd =
        ::open(out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, older ? 0600 : 0666);
    if (fd >= 0) {
      if (older) keep_owner_and_mode(fd, *older, nullptr);
      return fd;
    }
    if (errno != EEXIST || attempt == 100) {
      disarm();
      return fd;
    }
  }
}

// The older file at path, opened for writing as a plain create would (not truncated),
// following links; target gets the name at their end. -1 with errno ENOENT where there
// is none, -1 with another errno where none can be written there.
int open_older(const std::string& path, std::string& target, struct stat& older) {
  target = path;
  // Most outputs are no link: one call tells, and a link (ELOOP) is followed by name,
  // so that a dangling one leads to where its file is to be created.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    const std::optional<std::string> end = end_of_links(path);
    if (!end) {
      errno = ELOOP;
      return -1;
    }
    target = *end;
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (fd >= 0 && ::fstat(fd, &older) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Closes an older file that is being replaced. A large one's pages leave the cache
// first, while the picture is still being converted, rather than inside the rename that
// drops the file, where they were a large share of its cost; its bytes stay as they
// are. Dropping them takes longer than the first rows take to decode, so it has a
// thread of its own, which commit and abandon wait for. For a small file the call would
// cost more than it moves.
void drop_and_close(int fd, off_t size, output& out) {
  const auto drop = [fd] {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
    ::close(fd);
  };
  if (size < off_t{1} << 22 || out.dropping.joinable()) {
    ::close(fd);
    return;
  }
  try {
    out.dropping = start_thread(drop);
  } catch (const std::system_error&) {
    drop();
  }
}

// The older file at target, open for reading, if it is the file that `older` describes
// and has bytes to compare; -1 otherwise (one this user may write but not read, too).
// Without waiting, should a FIFO have taken the name meanwhile.
int open_to_compare(const std::string& target, const struct stat& older) {
  if (older.st_size == 0) return -1;
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 &&
      (::fstat(fd, &st) != 0 || st.st_dev != older.st_dev || st.st_ino != older.st_ino)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_older(output& out) {
  if (out.older == no_file) return;
  ::close(static_cast<int>(out.older));
  out.older = no_file;
}

}  // namespace

bool begin_output(const std::string& path, output& out) {
  // What a plain create needs: permission to write the older file, which is not a
  // directory (EISDIR).
  struct stat older {};
  const int older_fd = open_older(path, out.target, older);
  const bool exists = older_fd >= 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(older.st_mode)) {
    // A device or a FIFO of that name, or at the end of its link, is written to, not
    // replaced.
    out.f = older_fd;
    out.how = output::in_place;
    out.in_order = true;
    return true;
  }
  const int fd = create_temporary(directory_of(out.target), exists ? &older : nullptr, out);
  const int error = errno;
  if (fd >= 0) {
    if (exists) {
      // Until the output differs from the older file, its cached pages are what the
      // output is compared with.
      const int compared = open_to_compare(out.target, older);
      if (compared >= 0) {
        ::close(older_fd);
        out.older = compared;
        out.older_size = static_cast<std::uint64_t>(older.st_size);
      } else {
        drop_and_close(older_fd, older.st_size, out);
      }
    }
    out.f = fd;
    return true;
  }
  if (exists && (error == EACCES || error == EPERM) && ::ftruncate(older_fd, 0) == 0) {
    out.f = older_fd;
    out.how = output::in_place;
    return true;
  }
  if (exists) ::close(older_fd);
  return false;
}

void replacing_older(output& out) {
  if (out.older == no_file) return;
  drop_and_close(static_cast<int>(out.older), static_cast<off_t>(out.older_size), out);
  out.older = no_file;
}

bool keep_older(output& out) {
  struct stat now {};
  if (::fstat(static_cast<int>(out.older), &now) != 0 ||
      static_cast<std::uint64_t>(now.st_size) != out.older_size)
    return false;
  // The time a rewrite would have given it, so that whatever goes by the time (make, a
  // backup) sees the file as written now. Where the system refuses, the bytes are still
  // the output's.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(static_cast<int>(out.older), times);
  abandon_output(out);  // which closes the older file too
  return true;
}

commit_result commit_output(output& out) {
  close_older(out);
  if (out.dropping.joinable()) out.dropping.join();
  std::optional<interrupts_held> held;
  if (out.how == output::unnamed) {
    // A name beside the target, then the rename over it: the name exists only between
    // the two, with the interrupts held back (see above).
    held.emplace();
    const std::string proc = out.temp;
    for (unsigned attempt = 0;; ++attempt) {
      out.temp = temporary_name(directory_of(out.target), attempt);
      arm(out.temp);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, out.temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
        break;
      disarm();
      if (errno != EEXIST || attempt == 100) {
        ::close(static_cast<int>(out.f));
        return commit_result::create_error;
      }
    }
  }
  const bool closed = close(out.f);
  commit_result result = commit_result::done;
  if (!closed)
    result = commit_result::write_error;
  else if (out.how != output::in_place && ::rename(out.temp.c_str(), out.target.c_str()) != 0)
    result = commit_result::create_error;
  if (result != commit_result::done && out.how != output::in_place) ::unlink(out.temp.c_str());
  disarm();
  return result;
}

void abandon_output(output& out) {
  close_older(out);
  if (out.dropping.joinable()) out.dropping.join();
  close(out.f);
  if (out.how == output::named) ::unlink(out.temp.c_str());
  disarm();
}

void remove_temporary_on_interrupt() {
  if (handlers_installed.exchange(true)) return;
  struct sigaction handler {};
  handler.sa_handler = on_interrupt;
  sigemptyset(&handler.sa_mask);
  for (const int s : interrupt_signals) sigaddset(&handler.sa_mask, s);  // one at a time
  for (const int s : interrupt_signals) {
    struct sigaction was {};
    // A signal ignored by whoever started the program (nohup, a background job) stays so.
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
      ::sigaction(s, &handler, nullptr);
  }
}

void use_unnamed_temporaries(bool allowed) {
  unnamed_allowed = allowed;
}

}  // namespace dralk::platform
