#include "files.h"

#include <chrono>
#include <cstdio>

namespace dralk {

std::optional<input_file> input_file::open(const std::string& path) {
  const platform::file f = platform::open_read(path);
  if (f == platform::no_file) return std::nullopt;
  return input_file(f);
}

input_file::~input_file() {
  if (file_ != platform::no_file) platform::close(file_);
}

std::optional<std::size_t> input_file::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::ptrdiff_t n = platform::read_some(file_, into.data() + got, into.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

namespace {

// Hands all of bytes to write_some(from, count, done so far), which may take less.
template <typename F>
void put_all(std::span<const std::uint8_t> bytes, F write_some) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::ptrdiff_t n = write_some(bytes.data() + done, bytes.size() - done, done);
    if (n <= 0) throw output_error{output_error::write};
    done += static_cast<std::size_t>(n);
  }
}

// A name that no other run picks: the process and the clock; create_new settles the
// rare collision, and another attempt gets another name.
std::string temporary_name(const std::string& dir, unsigned attempt) {
  const auto now =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char name[64];
  std::snprintf(name, sizeof name, ".dralk-%lx-%llx-%x", platform::process_id(), now, attempt);
  return dir + name;
}

}  // namespace

output_file::output_file(const std::string& path) : path_(path) {
  // The base name holds no backslash or colon, so "/" is the only separator left.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (unsigned attempt = 0; file_ == platform::no_file; ++attempt) {
    temp_ = temporary_name(dir, attempt);
    bool exists = false;
    file_ = platform::create_new(temp_, exists);
    if (file_ == platform::no_file && (!exists || attempt == 100))
      throw output_error{output_error::create};
  }
}

output_file::~output_file() {
  if (committed_) return;
  if (file_ != platform::no_file) platform::close(file_);
  platform::remove(temp_);
}

void output_file::write(std::span<const std::uint8_t> bytes) {
  put_all(bytes, [this](const std::uint8_t* p, std::size_t n, std::size_t) {
    return platform::write_some(file_, p, n);
  });
}

void output_file::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  put_all(bytes, [this, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return platform::write_some_at(file_, offset + done, p, n);
  });
  // A large piece written out of order is final: it starts on its way to the disk now,
  // which a rename over an older file would otherwise wait for (see the README).
  if (bytes.size() >= std::size_t{1} << 16) platform::start_writeback(file_, offset, bytes.size());
}

void output_file::commit() {
  const platform::file f = file_;
  file_ = platform::no_file;
  if (!platform::close(f)) throw output_error{output_error::write};
  if (!platform::replace(temp_, path_)) throw output_error{output_error::create};
  committed_ = true;
}

}  // namespace dralk
