// The few file calls that differ between POSIX and Windows. Everything else about the
// files is common code (files.cpp). Names are passed on as the byte strings the
// command line gave; files are always binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dralk::platform {

using file = std::intptr_t;  // a descriptor, or a handle
inline constexpr file no_file = -1;

file open_read(const std::string& path);
// A new file that did not exist, with the permissions of a plain create; no_file if
// it exists or cannot be made. `exists` tells the two apart.
file create_new(const std::string& path, bool& exists);
// Bytes moved, 0 at the end of a file, -1 on an error.
std::ptrdiff_t read_some(file f, std::uint8_t* into, std::size_t size);
std::ptrdiff_t write_some(file f, const std::uint8_t* from, std::size_t size);
std::ptrdiff_t write_some_at(file f, std::uint64_t offset, const std::uint8_t* from,
                             std::size_t size);
// Has the system start writing [offset, offset + size) of f to the disk now, without
// waiting for it; where it cannot, does nothing.
void start_writeback(file f, std::uint64_t offset, std::size_t size);
bool close(file f);
// Renames from over to, replacing a file of that name in one step.
bool replace(const std::string& from, const std::string& to);
void remove(const std::string& path);
unsigned long process_id();
// Has the system map fresh memory for [p, p + size) now, in this thread, rather than
// page by page when it is first written; where it cannot, does nothing.
void prefault(void* p, std::size_t size);

}  // namespace dralk::platform
