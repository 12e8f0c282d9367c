// The few file calls that differ between POSIX and Windows. Everything else about the
// files is common code (files.cpp). Names are passed on as the byte strings the
// command line gave; files are always binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace dralk::platform {

using file = std::intptr_t;  // a descriptor, or a handle
inline constexpr file no_file = -1;

file open_read(const std::string& path);
// Bytes moved, 0 at the end of a file, -1 on an error.
std::ptrdiff_t read_some(file f, std::uint8_t* into, std::size_t size);
// A regular file on a disk: its reads always end, unlike those of a pipe or a terminal.
bool is_regular(file f);
std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size);
std::ptrdiff_t write_some_at(file f, std::uint64_t offset, const std::uint8_t* from,
                             std::size_t size);
// Bytes moved from offset on, 0 at the end of the file, -1 on an error.
std::ptrdiff_t read_some_at(file f, std::uint64_t offset, std::uint8_t* into, std::size_t size);
// Has the system start writing [offset, offset + size) of f to the disk now, without
// waiting for it (size 0: to the end of the file); where it cannot, does nothing.
void start_writeback(file f, std::uint64_t offset, std::size_t size);
// Sets aside room on the disk for the first `size` bytes of f, without changing its
// size; where the system or the file system cannot, or the disk lacks the room, does
// nothing, and the writes find out.
void set_aside(file f, std::uint64_t size);
bool close(file f);
unsigned long process_id();

// An output on its way. Its bytes go to a temporary file in the directory of the file
// it replaces, which commit_output makes the output in one step; until then an older
// file stays as it was. Where the temporary file could not take the older file's name
// at the end (no temporary file can be made beside a file that this user may write,
// or the directory lets only the file's owner rename over it), the file itself is
// written (in_place), as a plain create would, decided before anything is written.
struct output {
  enum how_t {
    unnamed,   // a file without a name until commit (or deleted when closed, on Windows)
    named,     // a named temporary file, renamed at commit
    in_place,  // the older file itself, emptied
  };
  // What tells whether a file changed: the same file, of the same size, with the same
  // change time (which every write and every change of its attributes moves on).
  struct stamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool operator==(const stamp&) const = default;
  };
  file f = no_file;
  how_t how = named;
  bool in_order = false;  // a pipe or a device, written in place: it cannot seek
  std::string target;     // the file that commit replaces: the name given, or its link's end
  std::string temp;       // the temporary file's name, once it has one
  int armed = -1;         // where the interrupt handler finds that name, if anywhere
  std::thread dropping;   // drops the older file's cached pages, until commit or abandon
  // The older file that the temporary one replaces, held open until the output has
  // its name, so that the rename does not free its blocks; no_file where there is
  // none. comparable: open for reading, so that the output may be compared with it
  // (see files.h), and `older_stamp` is the file as it was opened.
  file older = no_file;
  bool comparable = false;
  stamp older_stamp;

  // Whether the output takes an older file's place: renamed over it, or written into it.
  bool replaces_older() const { return older != no_file || how == in_place; }
};

// false when the output cannot be created: no such directory, a directory of that
// name, no permission to write the older file or to create one.
bool begin_output(const std::string& path, output& out);
enum class commit_result { done, write_error, create_error };
// Gives the temporary file the output's name (the older file's attributes first) and
// closes everything; on a failure removes what it made.
commit_result commit_output(output& out);
// The output will not be the older file's bytes: a large older file's cached pages
// are dropped, on a thread of its own (which commit and abandon wait for). The file
// stays open. Called once at most, from any thread.
void replacing_older(output& out);
// Leaves the older file in place, its bytes being those of the output, with what
// rewriting it would have given it (both its times now, no set-user-ID bit), and
// removes the temporary file. Only where `older` is comparable and provably unchanged
// since it was opened (its stamp), and still under the output's name; false, leaving
// the output to be committed, otherwise and where its times or mode cannot be set.
bool keep_older(output& out);
// Closes an output that is not to be committed and removes what it left.
void abandon_output(output& out);

// A name in dir (empty, or ending in a separator) that no other run picks: the process
// and the clock, told apart further by attempt. Common code, in files.cpp.
std::string temporary_name(const std::string& dir, unsigned attempt);

// Has an interrupt (Ctrl-C, a hang-up, a termination request, a broken pipe; on
// Windows a console's Ctrl-C, Ctrl-Break or close) remove the temporary files before
// the process dies of it, from now on, on every thread. Signals that were ignored when
// the program started stay ignored. begin_output calls it where it needs it: on POSIX
// for a named temporary file; an unnamed one has a name only inside commit, where the
// committing thread holds the signals back, as every helper thread does all along
// (start_thread), so that the system keeps a signal pending until the name is final.
void remove_temporary_on_interrupt();

// For a program that takes the interrupts itself, with every thread holding them back
// and one that watches for them and stops the conversions in flight, which abandon
// their outputs (dralk-batch): from now on remove_temporary_on_interrupt does nothing,
// and no handler is installed nor any temporary file's name kept for one.
void leave_interrupts_to_caller();

// Names given from now on are UTF-8, not the system's code page (Windows; elsewhere
// names are bytes either way).
void use_utf8_names();

// Tests turn this off to run the named temporary file, the path taken where the
// system has no unnamed one.
void use_unnamed_temporaries(bool allowed);

}  // namespace dralk::platform
