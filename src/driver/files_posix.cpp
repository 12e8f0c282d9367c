// POSIX file access: plain descriptors, an O_EXCL temporary and rename(2), which
// replaces an existing file atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "files.h"

namespace dralk {

namespace {

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and says whether the close went well.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads until end of file; false on a read error.
bool read_rest(int fd, std::vector<std::uint8_t>& data) {
  for (;;) {
    if (data.size() == data.capacity()) data.reserve(data.size() + (std::size_t{1} << 20));
    const std::size_t have = data.size();
    data.resize(data.capacity());
    const ssize_t got = ::read(fd, data.data() + have, data.size() - have);
    data.resize(have + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// A name for the temporary file that no other run picks: the process id and the
// clock; O_EXCL settles the rare collision, with another try.
std::string temporary_name(const std::string& dir, unsigned attempt) {
  const auto now = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  char name[64];
  std::snprintf(name, sizeof name, ".dralk-%lx-%llx-%x", static_cast<long>(::getpid()), now, attempt);
  return dir + name;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);  // + 1 to meet end of file
  if (!read_rest(fd.get(), data)) return std::nullopt;
  return data;
}

struct output_file::handle {
  std::string path;
  std::string temp;
  descriptor fd{-1};
  bool committed = false;
};

std::unique_ptr<output_file> output_file::create(const std::string& path) {
  auto h = std::make_unique<handle>();
  h->path = path;
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Created like any new file (0666 less the umask), only under a name of its own.
  for (unsigned attempt = 0;; ++attempt) {
    h->temp = temporary_name(dir, attempt);
    const int fd = ::open(h->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      h->fd.reset(fd);
      break;
    }
    if (errno != EEXIST || attempt == 100) throw output_error{output_error::create};
  }
  return std::unique_ptr<output_file>(new output_file(std::move(h)));
}

output_file::output_file(std::unique_ptr<handle> h) : h_(std::move(h)) {}

output_file::~output_file() {
  if (h_->committed) return;
  h_->fd.close();
  ::unlink(h_->temp.c_str());
}

void output_file::write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(h_->fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw output_error{output_error::write};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void output_file::commit() {
  if (!h_->fd.close()) throw output_error{output_error::write};
  if (::rename(h_->temp.c_str(), h_->path.c_str()) != 0) throw output_error{output_error::create};
  h_->committed = true;
}

}  // namespace dralk
