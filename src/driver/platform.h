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
// waiting for it; where it cannot, does nothing.
void start_writeback(file f, std::uint64_t offset, std::size_t size);
bool close(file f);
unsigned long process_id();
// Has the system map fresh memory for [p, p + size) now, in this thread, rather than
// page by page when it is first written; where it cannot, does nothing.
void prefault(void* p, std::size_t size);

// An output on its way. Its bytes go to a temporary file in the directory of the file
// it replaces, which commit_output makes the output in one step; until then an older
// file stays as it was. Where no temporary file can be made beside a file that this
// user may write, the file itself is written (in_place), as a plain create would.
struct output {
  enum how_t {
    unnamed,   // a file without a name until commit (or deleted when closed, on Windows)
    named,     // a named temporary file, renamed at commit
    in_place,  // the older file itself, emptied
  };
  file f = no_file;
  how_t how = named;
  bool in_order = false;  // a pipe or a device, written in place: it cannot seek
  std::string target;     // the file that commit replaces: the name given, or its link's end
  std::string temp;       // the temporary file's name, once it has one
  std::thread dropping;   // drops the older file's cached pages, until commit or abandon
  // The older file that the temporary one replaces, open for reading, while the output
  // may still come out the same as it (see files.h); no_file where it cannot be read.
  file older = no_file;
  std::uint64_t older_size = 0;
};

// false when the output cannot be created: no such directory, a directory of that
// name, no permission to write the older file or to create one.
bool begin_output(const std::string& path, output& out);
enum class commit_result { done, write_error, create_error };
commit_result commit_output(output& out);
// The output will not be the older file's bytes: closes `older`, first dropping its
// cached pages where it is large (on a thread of its own, which commit and abandon wait
// for), as begin_output does where it cannot be read.
void replacing_older(output& out);
// Leaves the older file in place, its bytes being those of the output, with the
// modification time that rewriting it would have given it, and removes the temporary
// file. Only where `older` is open; false, changing nothing, where the older file no
// longer has the size it had (another process wrote to it meanwhile).
bool keep_older(output& out);
// Closes an output that is not to be committed and removes what it left.
void abandon_output(output& out);

// A name in dir (empty, or ending in a separator) that no other run picks: the process
// and the clock, told apart further by attempt. Common code, in files.cpp.
std::string temporary_name(const std::string& dir, unsigned attempt);

// Has an interrupt (Ctrl-C, a hang-up, a termination request, a broken pipe; on
// Windows a console's Ctrl-C, Ctrl-Break or close) remove the temporary file before
// the process dies of it, from now on, on every thread. Signals that were ignored when
// the program started stay ignored. begin_output calls it where it needs it; on POSIX
// an unnamed temporary file needs it only where other threads may still run when the
// output is committed (the committing thread alone holds the signals back).
void remove_temporary_on_interrupt();

// For a program that takes the interrupts itself, with every thread holding them back
// and one that watches for them and stops the conversions in flight, which abandon
// their outputs (dralk-batch): from now on remove_temporary_on_interrupt does nothing,
// and no handler's copy of a temporary file's name is kept, so that outputs may be
// made on several threads at once.
void leave_interrupts_to_caller();

// Names given from now on are UTF-8, not the system's code page (Windows; elsewhere
// names are bytes either way).
void use_utf8_names();

// Tests turn this off to run the named temporary file, the path taken where the
// system has no unnamed one.
void use_unnamed_temporaries(bool allowed);

}  // namespace dralk::platform
