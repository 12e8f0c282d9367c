// The files of one run: the input, read in pieces, and the output, which appears only
// once it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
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
  input_file(input_file&& other) noexcept
      : file_(other.file_), offset_(other.offset_), failed_(other.failed_) {
    other.file_ = platform::no_file;
  }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  input_file& operator=(input_file&&) = delete;
  ~input_file();

  // Fills as much of `into` as the file has left: the count, 0 at the end, or nothing
  // on a read error (a directory, a failing disk). A read that meets an error after
  // some bytes hands those over and the next one reports it, so that no byte before an
  // error is lost: they may be all that the picture needs.
  std::optional<std::size_t> read(std::span<std::uint8_t> into);
  // Whether a read has met an error, so that a short read was not the end of the file.
  bool failed() const { return failed_; }
  // A regular file, whose reads always end: it may be read ahead of the decoder.
  bool regular() const { return platform::is_regular(file_); }

  // For tests: every read of an input from this offset on fails, as a failing disk's
  // does (one that ends before it returns the bytes up to it).
  static void fail_reads_from(std::uint64_t offset);

 private:
  explicit input_file(platform::file f) : file_(f) {}
  platform::file file_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
};

// Thrown by output_file. "create" covers the temporary file and the final rename.
struct output_error {
  enum kind { create, write } what;
};

// The bytes go to a new temporary file beside the file that the output replaces,
// which commit() makes the output in one step (platform::begin_output tells the
// details). Until then an older file of that name stays as it was; a temporary file
// that is never committed is removed. The output holds only bytes that this conversion
// wrote, whatever another process does to the older file meanwhile.
//
// A re-run over a collection mostly converts to the bytes that its outputs already
// hold. So while every piece so far equals the older file's bytes at its offset, the
// pieces go to the temporary file without being started on their way to the disk; an
// output that comes out the same throughout, from an older file that provably did not
// change meanwhile, leaves the older file in place, with what a rewrite gives it, and
// drops the temporary file unwritten: no disk write, no rename, no freeing of the older
// file's blocks. The first piece that differs ends the comparing, and everything
// written so far and from then on starts on its way to the disk.
//
// Several threads may write pieces at once, and outputs of several conversions may be
// on their way in one process, each on threads of its own.
class output_file final : public byte_sink {
 public:
  explicit output_file(const std::string& path);  // throws output_error
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::span<const std::uint8_t> bytes) override;  // throws output_error
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;  // throws
  // Each piece goes to its offset on its own: only the list of matched pieces is shared.
  bool takes_parallel_writes() const override { return !out_.in_order; }
  bool takes_writes_out_of_order() const override { return !out_.in_order; }
  void expect_size(std::uint64_t size) override;
  void commit();  // throws output_error

 private:
  void put_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Whether bytes, at offset, are the older file's.
  bool older_has(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  void matched(std::uint64_t offset, std::size_t size);
  void differs();
  bool matched_all() const;

  platform::output out_;
  std::uint64_t written_ = 0;  // by write(), which appends
  bool open_ = false;
  // While every piece so far matched; read after each piece is written, cleared once.
  std::atomic<bool> comparing_{false};
  std::mutex matched_lock_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> matched_;  // [begin, end), as written
};

}  // namespace dralk
