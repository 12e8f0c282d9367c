// POSIX: plain descriptors; rename(2) replaces an existing file atomically.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iterator>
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

void set_aside([[maybe_unused]] file f, [[maybe_unused]] std::uint64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  ::fallocate(static_cast<int>(f), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#endif
}

bool close(file f) {
  return ::close(static_cast<int>(f)) == 0;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace dralk::platform

// The output. Replacing a file keeps what a plain create into it would keep, except its
// bytes until the new ones are complete:
//  - a symbolic link (or a chain of them, or a dangling one) stays, and the file at its
//    end is replaced, in that file's own directory;
//  - the new file gets the older one's permission bits, its owner and group where this
//    process may give them, and its extended attributes (the access ACL among them)
//    where it may set them;
//  - permission to write the older file decides, not permission to create one beside
//    it: an older file that this user may not write is refused, and one whose name the
//    temporary file could not take at the end (no temporary file can be made in its
//    directory, or a sticky directory keeps another owner's file from being renamed
//    over) is written in place.
// On Linux the temporary file is made with O_TMPFILE: it has no name until commit links
// it into the directory, so a process killed outright leaves nothing behind, except in
// the moment between the link and the rename over an older file (below). Elsewhere, or
// where the file system or a missing /proc refuses it, it is a named file from the
// start. Either way an interrupt leaves no name behind.
//
// Interrupts. A named temporary file has its name for the whole run, so handlers for
// the four signals (installed before the name exists) remove it and then die of the
// signal. An unnamed one has a name only inside commit: the committing thread holds
// the signals back for it, and every helper thread holds them back for its whole life
// (start_thread), so a signal sent meanwhile stays pending and ends the process right
// after the rename, when the new file is complete (or after the name is removed again,
// when the rename fails). That costs two calls instead of eight at every start.
// Holding back changes no disposition, so a signal ignored at start stays ignored.
//
// The moment with a name that is not the output's. A new output is linked under its own
// name at once. Over an older file the system has no call that links an unnamed file
// in its place, so the file is linked under a temporary name and renamed over the
// older one, and a SIGKILL (or a crash) between the two leaves the complete new file
// under that name. Commit makes that moment as short as it can be: the file has been
// started on its way to the disk and the older file's attributes are copied before the
// link, and the older file is held open across the rename and closed after it, so
// that neither writing the new file's blocks out nor freeing the older one's happens
// inside it (docs/performance.md).
namespace dralk::platform {

namespace {

std::atomic<bool> unnamed_allowed{true};
std::atomic<bool> interrupts_left_to_caller{false};

// The temporary files' names while they have one, for the signal handler, which may
// only read memory that is already there, on whichever thread it runs. Several outputs
// of one process may be on their way at once, each with a slot of its own; one that
// finds none free goes without, as it does where no handlers are installed. The slots
// are made with the handlers: as part of the program's image, their pages alone made
// every run slower, most of which need none.
struct armed_name {
  std::atomic<bool> taken{false};
  std::atomic<bool> armed{false};
  char name[PATH_MAX];
};
constexpr int armed_slots = 64;
std::atomic<armed_name*> armed_names{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<armed_name*>::is_always_lock_free);

// Arms before the name exists, so that no moment goes uncovered: the name is this
// process's own (temporary_name), or a new output's, so nothing but this run's file can
// be removed. Without handlers there is nobody to read it.
void arm(output& out, const std::string& name) {
  armed_name* const slots = armed_names;
  if (slots == nullptr) return;
  if (out.armed < 0) {
    for (int i = 0; i < armed_slots && out.armed < 0; ++i)
      if (!slots[i].taken.exchange(true)) out.armed = i;
    if (out.armed < 0) return;
  }
  armed_name& slot = slots[out.armed];
  slot.armed = false;
  if (name.size() >= sizeof slot.name) return;
  std::memcpy(slot.name, name.c_str(), name.size() + 1);
  slot.armed = true;
}

void disarm(output& out) {
  if (out.armed < 0) return;
  armed_name& slot = armed_names.load()[out.armed];
  slot.armed = false;
  slot.taken = false;
  out.armed = -1;
}

extern "C" void on_interrupt(int signal) {
  if (const armed_name* slots = armed_names)
    for (int i = 0; i < armed_slots; ++i)
      if (slots[i].armed) ::unlink(slots[i].name);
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

// The permission bits a rewrite keeps: not set-user-ID, nor set-group-ID, which a
// rewrite clears (and a copy must not gain).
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

#ifdef __linux__
// File capabilities, which a rewrite clears as it clears set-user-ID.
constexpr const char* capabilities = "security.capability";
constexpr const char* access_acl = "system.posix_acl_access";

// The names of fd's extended attributes, each ending in a zero byte.
std::vector<char> attribute_names(int fd) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      return names;
    }
    if (errno != ERANGE) return {};  // ERANGE: one was added meanwhile
  }
}

// Gives the new file the older one's extended attributes, as a rewrite keeps them, the
// access ACL among them; one this process may not read or set (a security attribute
// without the right, a file system without them) is left. Where the directory's default
// ACL gave the new file an access ACL that the older file lacks, it goes.
void keep_attributes(int older, int to, const struct stat& older_status) {
  const std::vector<char> names = attribute_names(older);
  bool has_acl = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (std::strcmp(name, capabilities) == 0) continue;
    has_acl = has_acl || std::strcmp(name, access_acl) == 0;
    for (;;) {
      const ssize_t size = ::fgetxattr(older, name, nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      const ssize_t n = ::fgetxattr(older, name, value.data(), value.size());
      if (n >= 0) {
        ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0);
        break;
      }
      if (errno != ERANGE) break;
    }
  }
  if (!has_acl && ::fremovexattr(to, access_acl) == 0) ::fchmod(to, kept_mode(older_status));
}
#else
void keep_attributes(int, int, const struct stat&) {}
#endif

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
    arm(out, out.temp);
    // Private until it gets the older file's owner and permissions.
    const int fd =
        ::open(out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, older ? 0600 : 0666);
    if (fd >= 0) {
      if (older) keep_owner_and_mode(fd, *older, nullptr);
      return fd;
    }
    if (errno != EEXIST || attempt == 100) {
      const int error = errno;
      disarm(out);
      errno = error;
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

// Whether a rename over the older file at target would be refused: in a directory with
// the sticky bit (as /tmp) only the file's owner, the directory's or root may.
bool rename_refused(const std::string& target, const struct stat& older) {
  const uid_t me = ::geteuid();
  if (me == 0 || older.st_uid == me) return false;
  const std::string dir = directory_of(target);
  struct stat st {};
  return ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0 &&
         st.st_uid != me;
}

output::stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// The older file at target, open for reading, if it is the file that `older` describes
// and has bytes to compare; -1 otherwise (one this user may write but not read, too).
// Without waiting, should a FIFO have taken the name meanwhile. `now` gets its status.
int open_to_compare(const std::string& target, const struct stat& older, struct stat& now) {
  if (older.st_size == 0) return -1;
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 &&
      (::fstat(fd, &now) != 0 || now.st_dev != older.st_dev || now.st_ino != older.st_ino)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_in_place(int older_fd, output& out) {
  if (::ftruncate(older_fd, 0) != 0) {
    ::close(older_fd);
    return false;
  }
  out.f = older_fd;
  out.how = output::in_place;
  return true;
}

void close_older(output& out) {
  if (out.dropping.joinable()) out.dropping.join();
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
  if (exists && rename_refused(out.target, older)) return write_in_place(older_fd, out);
  const int fd = create_temporary(directory_of(out.target), exists ? &older : nullptr, out);
  const int error = errno;
  if (fd < 0) {
    if (exists && (error == EACCES || error == EPERM)) return write_in_place(older_fd, out);
    if (exists) ::close(older_fd);
    return false;
  }
  out.f = fd;
  if (exists) {
    // Until the output differs from the older file, the older file's cached pages are
    // what the output is compared with.
    struct stat now {};
    const int compared = open_to_compare(out.target, older, now);
    if (compared >= 0) {
      ::close(older_fd);
      out.older = compared;
      out.comparable = true;
      out.older_stamp = stamp_of(now);
    } else {
      out.older = older_fd;
      replacing_older(out);
    }
  }
  return true;
}

// A large older file's pages leave the cache while the picture is still being converted,
// rather than when the file is freed after the rename, a good part of that cost; its
// bytes stay as they are. That takes longer than the first rows take to decode, so it
// has a thread of its own. For a small file the call would cost more than it moves.
void replacing_older(output& out) {
  if (out.older == no_file || out.dropping.joinable()) return;
  struct stat st {};
  if (::fstat(static_cast<int>(out.older), &st) != 0 || st.st_size < off_t{1} << 22) return;
  [[maybe_unused]] const int fd = static_cast<int>(out.older);
  const auto drop = [fd] {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
  };
  try {
    out.dropping = start_thread(drop);
  } catch (const std::system_error&) {
    drop();
  }
}

bool keep_older(output& out) {
  if (!out.comparable) return false;
  const int fd = static_cast<int>(out.older);
  struct stat now {
  }, named{};
  // The same file under the name, unchanged since it was opened: the compared bytes
  // are still its bytes. (Every write moves the change time on, and the first after a
  // look at it moves it on by at least a nanosecond.)
  if (::fstat(fd, &now) != 0 || stamp_of(now) != out.older_stamp ||
      ::stat(out.target.c_str(), &named) != 0 || named.st_dev != now.st_dev ||
      named.st_ino != now.st_ino)
    return false;
  // What a rewrite clears: the set-ID bits, and file capabilities.
  if ((now.st_mode & 07777) != kept_mode(now) && ::fchmod(fd, kept_mode(now)) != 0) return false;
#ifdef __linux__
  if (::fgetxattr(fd, capabilities, nullptr, 0) >= 0 && ::fremovexattr(fd, capabilities) != 0)
    return false;
#endif
  // The times a rewrite would have given it, so that whatever goes by them (make, a
  // backup) sees the file as written now. Both to now, which any user who may write the
  // file may do (the modification time alone, only its owner).
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (::futimens(fd, times) != 0) return false;
  abandon_output(out);  // which closes the older file too
  return true;
}

commit_result commit_output(output& out) {
  if (out.how == output::in_place) {
    close_older(out);
    return close(out.f) ? commit_result::done : commit_result::write_error;
  }
  // All that the rename over an older file would otherwise wait for, done before it
  // (a new output's link waits for nothing).
  if (out.replaces_older()) start_writeback(out.f, 0, 0);
  if (out.dropping.joinable()) out.dropping.join();
  if (out.older != no_file) {
    struct stat older {};
    if (::fstat(static_cast<int>(out.older), &older) == 0)
      keep_attributes(static_cast<int>(out.older), static_cast<int>(out.f), older);
  }
  commit_result result = commit_result::done;
  {
    std::optional<interrupts_held> held;
    bool has_its_name = false;
    if (out.how == output::unnamed) {
      // A name beside the target, then the rename over it: the name exists only between
      // the two, with the interrupts held back (see above). A new output takes its own
      // name at once.
      held.emplace();
      const std::string proc = out.temp;
      if (out.older == no_file) {
        arm(out, out.target);
        has_its_name =
            ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, out.target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (has_its_name) out.temp = out.target;
      }
      for (unsigned attempt = 0; !has_its_name; ++attempt) {
        out.temp = temporary_name(directory_of(out.target), attempt);
        arm(out, out.temp);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, out.temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
          break;
        if (errno != EEXIST || attempt == 100) {
          disarm(out);
          ::close(static_cast<int>(out.f));
          close_older(out);
          return commit_result::create_error;
        }
      }
    }
    if (!close(out.f))
      result = commit_result::write_error;
    else if (!has_its_name && ::rename(out.temp.c_str(), out.target.c_str()) != 0)
      result = commit_result::create_error;
    if (result != commit_result::done) ::unlink(out.temp.c_str());
    disarm(out);
  }
  // Outside the moment above: the older file's blocks are freed as it closes.
  close_older(out);
  return result;
}

void abandon_output(output& out) {
  close_older(out);
  close(out.f);
  if (out.how == output::named) ::unlink(out.temp.c_str());
  disarm(out);
}

void remove_temporary_on_interrupt() {
  if (interrupts_left_to_caller) return;
  // Once, on whichever thread comes first; the others wait until it is done.
  [[maybe_unused]] static const bool installed = [] {
    armed_names = new armed_name[armed_slots];
    struct sigaction handler {};
    handler.sa_handler = on_interrupt;
    sigemptyset(&handler.sa_mask);
    for (const int s : interrupt_signals) sigaddset(&handler.sa_mask, s);  // one at a time
    for (const int s : interrupt_signals) {
      struct sigaction was {};
      // A signal ignored by whoever started the program (nohup, a background job) stays
      // so.
      if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
        ::sigaction(s, &handler, nullptr);
    }
    return true;
  }();
}

void leave_interrupts_to_caller() {
  interrupts_left_to_caller = true;
}

void use_utf8_names() {}

void use_unnamed_temporaries(bool allowed) {
  unnamed_allowed = allowed;
}

}  // namespace dralk::platform
