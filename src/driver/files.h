// The file system as the driver sees it. The platform's own code lives behind this,
// one source file per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dralk/byte_sink.h"

namespace dralk {

// A file read from start to end in pieces.
class input_file {
 public:
  // Nothing when it cannot be opened.
  static std::unique_ptr<input_file> open(const std::string& path);
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // Fills as much of `into` as the file has left: the count, 0 at the end, or nothing
  // on a read error (a directory, a failing disk).
  std::optional<std::size_t> read(std::span<std::uint8_t> into);

 private:
  struct handle;
  explicit input_file(std::unique_ptr<handle> h);
  std::unique_ptr<handle> h_;
};

// Thrown by output_file. "create" covers the temporary file and the final rename.
struct output_error {
  enum kind { create, write } what;
};

// An output that appears under its name only once it is complete: the bytes go to a
// new temporary file in the same directory, which commit() closes and renames over
// the name. Until then an older file of that name stays as it was; a file that is
// never committed is removed.
class output_file final : public byte_sink {
 public:
  static std::unique_ptr<output_file> create(const std::string& path);  // throws
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::span<const std::uint8_t> bytes) override;  // throws
  void commit();                                             // throws

 private:
  struct handle;
  explicit output_file(std::unique_ptr<handle> h);
  std::unique_ptr<handle> h_;
};

}  // namespace dralk
