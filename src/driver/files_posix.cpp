// POSIX file access: plain descriptors, an O_EXCL temporary and rename(2), which
// replaces an existing file atomically.
#include <fcntl.h>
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

// A name for the temporary file that no other run picks: the process id and the
// clock; O_EXCL settles the rare collision, with another try.
std::string temporary_name(const std::string& dir, unsigned attempt) {
  const auto now =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char name[64];
  std::snprintf(name, sizeof name, ".dralk-%lx-%llx-%x", static_cast<long>(::getpid()), now,
                attempt);
  return dir + name;
}

}  // namespace

struct input_file::handle {
  descriptor fd{-1};
};

std::unique_ptr<input_file> input_file::open(const std::string& path) {
  auto h = std::make_unique<handle>();
  h->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (h->fd.get() < 0) return nullptr;
  return std::unique_ptr<input_file>(new input_file(std::move(h)));
}

input_file::input_file(std::unique_ptr<handle> h) : h_(std::move(h)) {}
input_file::~input_file() = default;

std::optional<std::size_t> input_file::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(h_->fd.get(), into.data() + got, into.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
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
