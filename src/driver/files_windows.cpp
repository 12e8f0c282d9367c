// Windows file access through the Win32 calls, always binary. Names go to the ANSI
// calls as the byte strings the command line gave. The replace is MoveFileEx with
// MOVEFILE_REPLACE_EXISTING: a plain rename refuses to overwrite.
#include <windows.h>

#include "files.h"

namespace dralk {

namespace {

// Reads input and writes output through Win32 handles, each owned by a win_handle that closes it
// on destruction. An output's bytes go to a temporary file beside the target; commit closes that
// file and moves it over the target. Until the move succeeds, the output_file destructor deletes
// the temporary file, so an exception or an early return leaves the target as it was. Commit comes
// after the last write, since it gives up the handle.
class win_handle {
 public:
  explicit win_handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~win_handle() {
    if (valid()) ::CloseHandle(h_);
  }
  win_handle(const win_handle&) = delete;
  win_handle& operator=(const win_handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // Clears h_ before closing, so the destructor cannot close the same handle twice, even when
  // CloseHandle fails. Returns false if nothing was open.
  bool close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h != INVALID_HANDLE_VALUE && ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

struct input_file::handle {
  win_handle file;
};

std::unique_ptr<input_file> input_file::open(const std::string& path) {
  auto h = std::make_unique<handle>();
  h->file.reset(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h->file.valid()) return nullptr;
  return std::unique_ptr<input_file>(new input_file(std::move(h)));
}

input_file::input_file(std::unique_ptr<handle> h) : h_(std::move(h)) {}
input_file::~input_file() = default;

// Loops until the span is full or the file ends, so a count below into.size() means end of file.
// An error returns nullopt, even after some bytes were read.
std::optional<std::size_t> input_file::read(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    // ReadFile takes a 32-bit count: 4 GiB cast directly would become 0 and pass for the end of
    // the file.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(h_->file.get(), into.data() + got, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    got += n;
  }
  return got;
}

struct output_file::handle {
  std::string path;
  std::string temp;
  win_handle file;
  bool committed = false;
};

std::unique_ptr<output_file> output_file::create(const std::string& path) {
  auto h = std::make_unique<handle>();
  h->path = path;
  const auto slash = path.find_last_of("/\\");
  // Keeps the separator: "out/a" gives "out/", and "a" gives ".". The same directory means the
  // same volume, which MoveFileExA needs here.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char temp[MAX_PATH + 1];
  // Creates an empty file with a new name in that directory.
  if (::GetTempFileNameA(dir.c_str(), "drk", 0, temp) == 0)
    throw output_error{output_error::create};
  h->temp = temp;
  h->file.reset(::CreateFileA(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h->file.valid()) {
    ::DeleteFileA(temp);
    throw output_error{output_error::create};
  }
  return std::unique_ptr<output_file>(new output_file(std::move(h)));
}

output_file::output_file(std::unique_ptr<handle> h) : h_(std::move(h)) {}

output_file::~output_file() {
  if (h_->committed) return;
  // Closed first, because a file opened with share mode 0 cannot be deleted while open.
  h_->file.close();
  ::DeleteFileA(h_->temp.c_str());
}

void output_file::write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD done = 0;
    // Zero bytes written counts as a failure, or the loop might never end.
    if (!::WriteFile(h_->file.get(), p, want, &done, nullptr) || done == 0)
      throw output_error{output_error::write};
    p += done;
    left -= done;
  }
}

void output_file::commit() {
  if (!h_->file.close()) throw output_error{output_error::write};
  if (!::MoveFileExA(h_->temp.c_str(), h_->path.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw output_error{output_error::create};
  h_->committed = true;
}

}  // namespace dralk
