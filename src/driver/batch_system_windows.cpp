// The wide calls throughout, the names turned from and to UTF-8.
#include <windows.h>
//
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "batch_system.h"

namespace dralk::batch::sys {

namespace {

// The first call asks only for the length, the second fills the string. The length is passed in,
// so no terminator is needed or counted, and empty text gives an empty string.
std::wstring widen(std::string_view s) {
  const int size = static_cast<int>(s.size());
  std::wstring w(static_cast<std::size_t>(
                     std::max(0, ::MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0))),
                 L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), size, w.data(), static_cast<int>(w.size()));
  return w;
}

std::string narrow(std::wstring_view w) {
  const int size = static_cast<int>(w.size());
  std::string s(
      static_cast<std::size_t>(std::max(
          0, ::WideCharToMultiByte(CP_UTF8, 0, w.data(), size, nullptr, 0, nullptr, nullptr))),
      '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), size, s.data(), static_cast<int>(s.size()), nullptr,
                        nullptr);
  return s;
}

// FILETIME counts steps of 100 ns since 1601 in two 32-bit halves: high 1 and low 5 give (2^32 +
// 5) * 100. The epoch is not Unix's.
std::int64_t nanoseconds(const FILETIME& t) {
  return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) * 100);
}

kind kind_of(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kind::directory : kind::regular;
}

}  // namespace

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The parameters are ignored because they come in the process's code page; the wide command line
// keeps every character. Counting from 1 leaves out the program's name.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

status file_status(const std::string& path) {
  status s;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return s;
  // A reparse point (a symbolic link, a junction) is not followed: a directory of that
  // kind is not walked into, and a file of that kind is read as the system reads it.
  s.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  s.what = kind_of(data.dwFileAttributes);
  s.size = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  s.modified = nanoseconds(data.ftLastWriteTime);
  return s;
}

// False with entries untouched when the listing cannot start; false with the entries read so far,
// sorted, when it breaks off midway.
bool list_directory(const std::string& dir, std::vector<entry>& entries) {
  std::wstring pattern = widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return false;
  entries.clear();
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entry e{narrow(name)};
    e.what = kind_of(found.dwFileAttributes);
    e.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.known = true;
    entries.push_back(std::move(e));
  } while (::FindNextFileW(h, &found));
  // Asked before FindClose, which may overwrite the last error. Any other code means that the
  // listing was cut short.
  const bool read_all = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(h);
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return read_all;
}

// Gives one spelling for comparing directories: "out" and ".\OUT" come out the same, absolute and
// in upper case. Anything but an existing directory gives an empty string.
std::string directory_place(const std::string& dir) {
  const std::wstring name = widen(dir.empty() ? std::string(".") : dir);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return {};
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    // On success n leaves out the terminator, otherwise it is the room needed with it. A path of
    // 300 characters first returns 301, then 300 in a buffer of 301.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  return folded(narrow(full));
}

std::string folded(std::string_view name) {
  std::wstring w = widen(name);
  ::CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

// Tries the whole path first and goes up only when a parent is missing: for "a/b/c" with nothing
// there, the recursion creates "a", then "a/b", then the last.
bool make_directories(const std::string& dir) {
  if (dir.empty()) return true;
  const std::wstring name = widen(dir);
  const auto is_directory = [&] {
    const DWORD a = ::GetFileAttributesW(name.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (is_directory() || ::CreateDirectoryW(name.c_str(), nullptr)) return true;
  if (::GetLastError() == ERROR_PATH_NOT_FOUND) {
    // Trailing separators are skipped before the cut, so "a/b//" has the parent "a", not "a/b".
    const auto last = dir.find_last_not_of("/\\");
    const auto cut = last == std::string::npos ? std::string::npos : dir.find_last_of("/\\", last);
    if (cut != std::string::npos && cut > 0 && !make_directories(dir.substr(0, cut))) return false;
    if (::CreateDirectoryW(name.c_str(), nullptr)) return true;
  }
  // Creation also fails when something else made the directory meanwhile, so what exists now
  // decides.
  return is_directory();
}

bool error_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

written write_out(int stream, std::string_view text) {
  const HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Succeeds only for a console, which takes UTF-16. A file or pipe gets the UTF-8 bytes below,
  // with "\n" turned into "\r\n".
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring w = widen(text);
    DWORD n = 0;
    return w.empty() || ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr)
               ? written::ok
               : written::failed;
  }
  std::string lines;
  for (const char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    DWORD n = 0;
    // A write may take only part of the bytes, so the loop goes on with the rest; one that takes
    // none ends it.
    if (!::WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0)
      return ::GetLastError() == ERROR_NO_DATA ? written::broken_pipe : written::failed;
    rest.remove_prefix(n);
  }
  return written::ok;
}

// A pipe whose writer has closed makes ReadFile fail, so a failure ends the input just as a count
// of 0 does.
std::string read_standard_input() {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string all;
  char piece[1 << 16];
  DWORD n = 0;
  while (::ReadFile(h, piece, sizeof piece, &n, nullptr) && n > 0) all.append(piece, n);
  return all;
}

namespace {

// The console event that came, plus one (Ctrl-C is 0), until taken.
std::atomic<int> console_event{0};

// The system calls this on a thread of its own, hence the atomic. TRUE keeps the default handler
// from ending the process at Ctrl-C.
BOOL WINAPI on_console_event(DWORD event) {
  // Taken by the main loop, which stops the batch. The temporary files are deleted when
  // closed however the process ends, so a close of the console that ends it before the
  // summary leaves nothing either.
  console_event = static_cast<int>(event) + 1;
  return TRUE;
}

}  // namespace

void hold_interrupts() {
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int take_interrupt() {
  // Reading and clearing in one step reports an event once and loses none that arrives in between;
  // 0 means none came.
  return console_event.exchange(0);
}

void die_of(int) {
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Windows raises no signal for a broken pipe; write_out reports it through its result instead.
int broken_pipe_interrupt() {
  return 0;
}

}  // namespace dralk::batch::sys
