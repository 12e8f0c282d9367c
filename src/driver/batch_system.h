// What dralk-batch asks of the system beyond the output files (platform.h): the
// arguments, the directory walk, file status, directories to create, the terminal, and
// the interrupts. Names are byte strings on POSIX and UTF-8 on Windows, where the
// wide calls reach names outside the console's code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dralk::batch::sys {

// The separators of a path: "/", and on Windows "\" too.
bool is_separator(char c);
inline constexpr char separator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// The command line without the program's name, as UTF-8 on Windows.
std::vector<std::string> arguments(int argc, char** argv);

enum class kind { missing, regular, directory, other };

struct status {
  kind what = kind::missing;
  bool link = false;  // the name itself is a symbolic link (where the status followed it)
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  // Tells files apart: the same for two names of one file (POSIX: device and inode;
  // Windows: none, and files are told apart by their full names).
  std::string identity;
};

// The status of the file at path, following symbolic links (link tells whether the name
// is one); what == missing where there is none or it cannot be told.
status file_status(const std::string& path);

struct entry {
  std::string name;
  kind what = kind::other;
  bool link = false;   // a symbolic link (never a directory then, even if it leads to one)
  bool known = false;  // what and link are known without a status of its own
};

// The entries of a directory, without "." and "..", sorted by name; false where it
// cannot be read.
bool list_directory(const std::string& dir, std::vector<entry>& entries);

// The directory (an existing one) under a name that is the same for all its names:
// symbolic links, "..", case where the system ignores it. Empty where it cannot be told.
std::string directory_place(const std::string& dir);
// A name as the system compares it: as it is, or folded to one case on Windows.
std::string folded(std::string_view name);

// Makes dir and the directories above it that are missing; false on a failure.
bool make_directories(const std::string& dir);

// Whether standard error is a terminal (a console on Windows).
bool error_is_terminal();
// Writes all of text to standard output (1) or error (2). On a Windows console it goes
// as UTF-16, so that any name shows; elsewhere there lines end in CR LF.
enum class written { ok, broken_pipe, failed };
written write_out(int stream, std::string_view text);

// The whole of standard input.
std::string read_standard_input();

// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGPIPE; on Windows a console's Ctrl-C,
// Ctrl-Break or close) while pictures are being converted. hold() keeps them from
// ending the process, in this thread and every thread started after it, until take()
// has one; signals that were ignored when the program started stay ignored.
void hold_interrupts();
// The interrupt that came since the last call, taken, or 0 for none.
int take_interrupt();
// Ends the process as that interrupt would have.
[[noreturn]] void die_of(int interrupt);
// The interrupt that a broken pipe on standard output or error stands for (SIGPIPE),
// or 0 where that is ignored or has no such signal.
int broken_pipe_interrupt();

}  // namespace dralk::batch::sys
