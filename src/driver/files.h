// The files of one run: the input, read in pieces, and the output, which appears only
// once it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dralk/byte_sink.h"
#include "platform.h"

namespace dralk {

class input_file {
 public:
  // Nothing when the file cannot be opened.
  static std::optional<input_file> open(const std::string& path);
  input_file(input_file&& other) noexcept : file_(other.file_) { other.file_ = platform::no_file; }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  input_file& operator=(input_file&&) = delete;
  ~input_file();

  // Fills as much of `into` as the file has left: the count, 0 at the end, or nothing
  // on a read error (a directory, a failing disk).
  std::optional<std::size_t> read(std::span<std::uint8_t> into);
  // A regular file, whose reads always end: it may be read ahead of the decoder.
  bool regular() const { return platform::is_regular(file_); }

 private:
  explicit input_file(platform::file f) : file_(f) {}
  platform::file file_;
};

// Thrown by output_file. "create" covers the temporary file and the final rename.
struct output_error {
  enum kind { create, write } what;
};

// The bytes go to a new temporary file beside the file that the output replaces,
// which commit() makes the output in one step (platform::begin_output tells the
// details). Until then an older file of that name stays as it was; a temporary file
// that is never committed is removed.
//
// A re-run over a collection mostly converts to the bytes that its outputs already
// hold. So while every piece so far equals the older file's bytes at its offset, none
// is written; an output that comes out the same throughout leaves the older file in
// place, with the modification time a rewrite gives it, and costs no disk write, no
// rename and no freeing of the older file's blocks. The first piece that differs ends
// that: the pieces that matched are copied from the older file into the temporary one,
// and from then on everything is written as it comes.
class output_file final : public byte_sink {
 public:
  explicit output_file(const std::string& path);  // throws output_error
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::span<const std::uint8_t> bytes) override;  // throws output_error
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;  // throws
  // Each piece goes to its offset and starts its own write-back: nothing is shared.
  bool takes_parallel_writes() const override { return !out_.in_order; }
  bool takes_writes_out_of_order() const override { return !out_.in_order; }
  void commit();  // throws output_error

 private:
  void put_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void start_writeback(std::uint64_t offset, std::size_t size);
  // Whether bytes, at offset, are the older file's and still need not be written.
  bool same_so_far(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  bool older_has(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  bool matched_all() const;
  void stop_comparing();  // throws output_error

  platform::output out_;
  std::uint64_t written_ = 0;  // by write(), which appends
  bool open_ = false;
  // Writers compare side by side under a shared lock; the end of comparing, which
  // closes the older file, takes it alone.
  std::atomic<bool> comparing_{false};
  std::shared_mutex compare_lock_;
  std::mutex matched_lock_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> matched_;  // [begin, end), as written
};

}  // namespace dralk
