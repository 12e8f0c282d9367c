// Windows: the ANSI Win32 calls, which take the names as the command line's bytes.
// A plain rename refuses to overwrite, so the replace is MoveFileEx with
// MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include <algorithm>

#include "platform.h"

namespace dralk::platform {

namespace {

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
  return as_file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

file create_new(const std::string& path, bool& exists) {
  const file f = as_file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  exists = f == no_file && ::GetLastError() == ERROR_FILE_EXISTS;
  return f;
}

std::ptrdiff_t read_some(file f, std::uint8_t* into, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(as_handle(f), into, chunk(size), &n, nullptr)) return -1;
  return n;
}

std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size) {
  DWORD n = 0;
  if (!::WriteFile(as_handle(f), from, chunk(size), &n, nullptr)) return -1;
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

bool close(file f) {
  return ::CloseHandle(as_handle(f)) != 0;
}

bool replace(const std::string& from, const std::string& to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void remove(const std::string& path) {
  ::DeleteFileA(path.c_str());
}

unsigned long process_id() {
  return ::GetCurrentProcessId();
}

void prefault(void*, std::size_t) {}

}  // namespace dralk::platform
