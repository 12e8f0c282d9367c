#include "files.h"

#include <charconv>
#include <chrono>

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

}  // namespace

std::string platform::temporary_name(const std::string& dir, unsigned attempt) {
  // Created exclusively: the rare collision fails, and another attempt gets another name.
  // The numbers in hexadecimal, as ".dralk-PID-CLOCK-ATTEMPT"; by hand rather than
  // through printf, whose code a run would map for this alone.
  const auto now =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string name = dir + ".dralk";
  for (const unsigned long long n : {static_cast<unsigned long long>(platform::process_id()), now,
                                     static_cast<unsigned long long>(attempt)}) {
    char digits[17] = {'-'};
    name.append(digits, std::to_chars(digits + 1, std::end(digits), n, 16).ptr);
  }
  return name;
}

output_file::output_file(const std::string& path) {
  if (!platform::begin_output(path, out_)) throw output_error{output_error::create};
  open_ = true;
}

output_file::~output_file() {
  if (open_) platform::abandon_output(out_);
}

void output_file::write(std::span<const std::uint8_t> bytes) {
  put_all(bytes, [this](const std::uint8_t* p, std::size_t n, std::size_t) {
    return platform::write_some(out_.f, p, n);
  });
  written_ += bytes.size();
  start_writeback(written_ - bytes.size(), bytes.size());
}

void output_file::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (out_.in_order) {
    // The writer was told to go in order (takes_writes_out_of_order).
    if (offset != written_) throw output_error{output_error::write};
    return write(bytes);
  }
  put_all(bytes, [this, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return platform::write_some_at(out_.f, offset + done, p, n);
  });
  start_writeback(offset, bytes.size());
}

void output_file::start_writeback(std::uint64_t offset, std::size_t size) {
  // A large piece, once written, is final: it starts on its way to the disk now, which
  // a rename over an older file would otherwise wait for (see the README).
  if (size >= std::size_t{1} << 16) platform::start_writeback(out_.f, offset, size);
}

void output_file::commit() {
  open_ = false;
  switch (platform::commit_output(out_)) {
    case platform::commit_result::done:
      return;
    case platform::commit_result::write_error:
      throw output_error{output_error::write};
    case platform::commit_result::create_error:
      throw output_error{output_error::create};
  }
}

}  // namespace dralk
