// Windows: the wide Win32 calls, with the names turned from the command line's bytes in
// the system's code page (dralk), or from UTF-8 (dralk-batch, which takes its names
// from the wide calls and so reaches those outside the code page).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform.h"

namespace dralk::platform {

namespace {

std::atomic<UINT> names_code_page{CP_ACP};

std::wstring widen(const std::string& name) {
  const int size = static_cast<int>(name.size());
  const UINT page = names_code_page;
  std::wstring wide(static_cast<std::size_t>(
                        std::max(0, ::MultiByteToWideChar(page, 0, name.data(), size, nullptr, 0))),
                    L'\0');
  ::MultiByteToWideChar(page, 0, name.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

HANDLE as_handle(file f) {
  return reinterpret_cast<HANDLE>(f);
}

file as_file(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<file>(h);
}

DWORD chunk(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
}

}  // namespace

file open_read(const std::string& path) {
  return as_file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

std::ptrdiff_t read_some(file f, std::uint8_t* into, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(as_handle(f), into, chunk(size), &n, nullptr)) return -1;
  return n;
}

bool is_regular(file f) {
  return ::GetFileType(as_handle(f)) == FILE_TYPE_DISK;
}

std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size) {
  DWORD n = 0;
  if (!::WriteFile(as_handle(f), from, chunk(size), &n, nullptr)) return -1;
  return n;
}

std::ptrdiff_t read_some_at(file f, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::ReadFile(as_handle(f), into, chunk(size), &n, &at))
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return n;
}

std::ptrdiff_t write_some_at(file f, std::uint64_t offset, const std::uint8_t* from,
                             std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::WriteFile(as_handle(f), from, chunk(size), &n, &at)) return -1;
  return n;
}

void start_writeback(file, std::uint64_t, std::size_t) {}

void set_aside(file, std::uint64_t) {}

bool close(file f) {
  return ::CloseHandle(as_handle(f)) != 0;
}

unsigned long process_id() {
  return ::GetCurrentProcessId();
}

// The output's temporary file is marked to be deleted when its handle closes, which
// happens however the process ends, and commit clears the mark and renames it by its
// handle. Where the system refuses either call, the file is a plain one that the
// console handler removes, renamed over the output with MoveFileEx (a plain rename
// refuses to overwrite). A read-only older file refuses the replace, as it refuses a
// plain create.
namespace {

std::atomic<bool> handle_calls_allowed{true};
std::atomic<bool> interrupts_left_to_caller{false};

// The temporary file's name for the console handler, which runs on a thread of its own
// while the program goes on.
wchar_t interrupt_name[MAX_PATH];
std::atomic<bool> interrupt_armed{false};

BOOL WINAPI on_console_event(DWORD) {
  if (interrupt_armed) ::DeleteFileW(interrupt_name);
  return FALSE;  // on to the default handler, which ends the process
}

bool set_delete_on_close(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = on;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Renames the open file to target, a name relative to the current directory, as the
// temporary file's own is. Where the system refuses it, the caller renames by name.
bool rename_by_handle(HANDLE h, std::string target) {
  std::replace(target.begin(), target.end(), '/', '\\');
  const std::wstring wide = widen(target);
  if (wide.empty()) return false;
  std::vector<std::uint8_t> block(sizeof(FILE_RENAME_INFO) + sizeof(WCHAR) * wide.size());
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(sizeof(WCHAR) * wide.size());
  std::copy(wide.begin(), wide.end(), info->FileName);
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(block.size()));
}

}  // namespace

bool begin_output(const std::string& path, output& out) {
  remove_temporary_on_interrupt();
  out.target = path;
  const auto slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (unsigned attempt = 0;; ++attempt) {
    out.temp = temporary_name(dir, attempt);
    const std::wstring temp = widen(out.temp);
    if (!interrupts_left_to_caller && temp.size() < std::size(interrupt_name)) {
      std::copy(temp.c_str(), temp.c_str() + temp.size() + 1, interrupt_name);
      interrupt_armed = true;
    }
    // Shared for deletion, so that the console handler can remove it while it is open.
    out.f = as_file(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.f != no_file) break;
    interrupt_armed = false;
    if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) return false;
  }
  out.how = handle_calls_allowed && set_delete_on_close(as_handle(out.f), true) ? output::unnamed
                                                                                : output::named;
  return true;
}

commit_result commit_output(output& out) {
  const HANDLE h = as_handle(out.f);
  commit_result result = commit_result::done;
  if (out.how == output::unnamed && set_delete_on_close(h, false)) {
    // From here on a file to remove by its name: the console handler still covers an
    // interrupt, but a process killed before the rename leaves it behind.
    out.how = output::named;
    if (rename_by_handle(h, out.target)) {
      interrupt_armed = false;
      return ::CloseHandle(h) ? commit_result::done : commit_result::write_error;
    }
  }
  if (!::CloseHandle(h))
    result = commit_result::write_error;
  else if (out.how == output::unnamed)
    result = commit_result::create_error;  // deleted as it closed
  else if (!::MoveFileExW(widen(out.temp).c_str(), widen(out.target).c_str(),
                          MOVEFILE_REPLACE_EXISTING))
    result = commit_result::create_error;
  if (result != commit_result::done && out.how == output::named)
    ::DeleteFileW(widen(out.temp).c_str());
  interrupt_armed = false;
  return result;
}

// Here the older file is not held open to be compared with: every output replaces it.
void replacing_older(output&) {}

bool keep_older(output&) {
  return false;
}

void abandon_output(output& out) {
  ::CloseHandle(as_handle(out.f));
  if (out.how == output::named) ::DeleteFileW(widen(out.temp).c_str());
  interrupt_armed = false;
}

void remove_temporary_on_interrupt() {
  if (interrupts_left_to_caller) return;
  [[maybe_unused]] static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void leave_interrupts_to_caller() {
  interrupts_left_to_caller = true;
}

void use_utf8_names() {
  names_code_page = CP_UTF8;
}

void use_unnamed_temporaries(bool allowed) {
  handle_calls_allowed = allowed;
}

}  // namespace dralk::platform
