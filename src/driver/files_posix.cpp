// POSIX file access: plain descriptors, a mkstemp temporary and rename(2), which
// replaces an existing file atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

mode_t plain_create_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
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
  h->temp =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".dralk-XXXXXX";
  const int fd = ::mkstemp(h->temp.data());
  if (fd < 0) throw output_error{output_error::create};
  h->fd.reset(fd);
  // Without this the file would keep the temporary's 0600.
  if (::fchmod(fd, plain_create_mode()) != 0) {
    ::unlink(h->temp.c_str());
    throw output_error{output_error::create};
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
