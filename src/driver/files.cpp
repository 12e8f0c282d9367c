#include "files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace dralk {

std::optional<input_file> input_file::open(const std::string& path) {
  const platform::file f = platform::open_read(path);
  if (f == platform::no_file) return std::nullopt;
  return input_file(f);
}

input_file::~input_file() {
  if (file_ != platform::no_file) platform::close(file_);
}

namespace {

std::atomic<std::uint64_t> reads_fail_from{~std::uint64_t{0}};

}  // namespace

void input_file::fail_reads_from(std::uint64_t offset) {
  reads_fail_from = offset;
}

std::optional<std::size_t> input_file::read(std::span<std::uint8_t> into) {
  if (failed_) return std::nullopt;
  std::size_t got = 0;
  while (got < into.size()) {
    const std::uint64_t failing = reads_fail_from.load(std::memory_order_relaxed);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, failing - offset_));
    const std::ptrdiff_t n =
        offset_ >= failing ? -1 : platform::read_some(file_, into.data() + got, wanted);
    if (n < 0) {
      failed_ = true;
      if (got == 0) return std::nullopt;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
  }
  return got;
}

namespace {

// Outputs from this size on have their room set aside before the first write.
constexpr std::uint64_t set_aside_from = std::uint64_t{1} << 20;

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

void write_all_at(platform::file f, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  put_all(bytes, [f, offset](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return platform::write_some_at(f, offset + done, p, n);
  });
}

// Reads [at, end) of f in pieces, handing each to take(offset, bytes), which returns
// false to stop there. False on a read error, an end of file before `end`, or a stop.
template <typename F>
bool read_pieces(platform::file f, std::uint64_t at, std::uint64_t end, F take) {
  std::array<std::uint8_t, std::size_t{1} << 16> piece;
  while (at < end) {
    const std::ptrdiff_t n = platform::read_some_at(
        f, at, piece.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at)));
    if (n <= 0 || !take(at, std::span(piece).first(static_cast<std::size_t>(n)))) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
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
  comparing_ = out_.comparable;
}

output_file::~output_file() {
  if (open_) platform::abandon_output(out_);
}

void output_file::write(std::span<const std::uint8_t> bytes) {
  const std::uint64_t at = written_;
  written_ += bytes.size();
  if (!out_.in_order) return put_at(at, bytes);
  put_all(bytes, [this](const std::uint8_t* p, std::size_t n, std::size_t) {
    return platform::write_some(out_.f, p, n);
  });
}

void output_file::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (out_.in_order) {
    // The writer was told to go in order (takes_writes_out_of_order).
    if (offset != written_) throw output_error{output_error::write};
    return write(bytes);
  }
  put_at(offset, bytes);
}

void output_file::put_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  write_all_at(out_.f, offset, bytes);
  // Read after the write: a piece that another thread's difference has not seen yet
  // is one whose bytes that thread's write-back of the whole file takes along.
  if (comparing_) {
    if (older_has(offset, bytes)) return matched(offset, bytes.size());
    differs();
  }
  // A large piece, once written, is final. Where the output replaces an older file, it
  // starts on its way to the disk now, which the rename over that file would otherwise
  // wait for. A new output's name waits for nothing, and its pieces are left to the
  // system's write-back, as any program's writes are: starting each one here costs the
  // writing threads a third of their time again (docs/performance.md).
  if (out_.replaces_older() && bytes.size() >= std::size_t{1} << 16)
    platform::start_writeback(out_.f, offset, bytes.size());
}

void output_file::expect_size(std::uint64_t size) {
  // A file system that reserves a file's blocks as its pages are written makes each
  // write pay for that, and the writes to one file take turns; with the blocks set aside
  // first they cost a third less, which on all processors is what a large BMP waits for.
  // A small output pays more for the call than it saves. Over an older file the blocks
  // are left to the writes: the rename over it then has the file system write the new
  // data out before the new name, and blocks set aside ahead are not part of that, so
  // that a power cut could leave zeros in place of the older bytes. A new name has no
  // older bytes to lose (docs/performance.md). A device or a FIFO, written in place,
  // counts as replacing one and gets nothing set aside.
  if (size >= set_aside_from && !out_.replaces_older()) platform::set_aside(out_.f, size);
}

bool output_file::older_has(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  const std::uint64_t size = out_.older_stamp.size;
  if (offset > size || bytes.size() > size - offset) return false;
  // A read error, or an older file cut short meanwhile, is a difference like any other.
  return read_pieces(out_.older, offset, offset + bytes.size(),
                     [&](std::uint64_t at, std::span<const std::uint8_t> older) {
                       return std::memcmp(older.data(), bytes.data() + (at - offset),
                                          older.size()) == 0;
                     });
}

void output_file::matched(std::uint64_t offset, std::size_t size) {
  const std::lock_guard lock(matched_lock_);
  if (!matched_.empty() && matched_.back().second == offset)
    matched_.back().second += size;  // the next piece of an append
  else
    matched_.emplace_back(offset, offset + size);
}

void output_file::differs() {
  if (!comparing_.exchange(false)) return;
  // What was written while it matched starts on its way now, all of it at once.
  platform::start_writeback(out_.f, 0, 0);
  platform::replacing_older(out_);
}

// Whether the pieces that matched make up the whole older file, once each.
bool output_file::matched_all() const {
  auto ranges = matched_;
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t at = 0;
  for (const auto& [begin, end] : ranges) {
    if (begin != at) return false;
    at = end;
  }
  return at == out_.older_stamp.size;
}

void output_file::commit() {
  open_ = false;
  if (comparing_ && matched_all() && platform::keep_older(out_)) return;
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
