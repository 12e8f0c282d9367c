// POSIX: plain descriptors; rename(2) replaces an existing file atomically.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace dralk::platform {

file open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

file create_new(const std::string& path, bool& exists) {
  // 0666 less the umask, as any newly created file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  exists = fd < 0 && errno == EEXIST;
  return fd;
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

std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size) {
  return retried([&] { return ::write(static_cast<int>(f), from, size); });
}

std::ptrdiff_t write_some_at(file f, std::uint64_t offset, const std::uint8_t* from,
                             std::size_t size) {
  return retried(
      [&] { return ::pwrite(static_cast<int>(f), from, size, static_cast<off_t>(offset)); });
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

bool replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove(const std::string& path) {
  ::unlink(path.c_str());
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
