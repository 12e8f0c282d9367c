// Large pages for the buffers that are as big as the picture, and mapping them ahead.
//
// Fresh memory costs a page fault at the first touch of each page. With 4 KiB pages a
// 4096 x 4096 picture (32 MiB) takes 8192 of them, and so do its read pieces and its
// marks, each fault a trip into the kernel that the threads filling the buffer make in
// turn. Where the system backs memory with 2 MiB pages on request (Linux's transparent
// huge pages in their "madvise" mode, as Debian sets them), one fault maps 512 times as
// much and the processor's address cache covers the whole picture. Elsewhere, or where
// the system has no such page to give, the request changes nothing.
//
// Mapping ahead. On a virtual machine whose host backs the guest's memory only once it
// is touched, the first touch of a large page can cost the host's work for every small
// page under it, and several threads that touch fresh large pages at once wait for each
// other far longer than one thread that touches them in turn (docs/performance.md).
// So a buffer that several threads are about to fill side by side is mapped first, on
// one thread: map_now.
//
// Giving them up. A large page that the host backs already the system clears in tens of
// microseconds. But the guest hands its free memory back to the host within a second or
// two, and a large page that comes back from there takes milliseconds, the picture's
// pages ten to fifty times as long as in other runs: only the large pages freed a moment
// before, as by a run just ended, come back backed, and fewer of them than a run asks
// for. Small pages do not come back that way. So:
//  - a picture beside a split decoder stays in small pages (want_small_pages), before a
//    BMP and a PIC writer alike, and so do the pieces its input is read into: the first
//    piece and the first window are on the way to the first row, a fresh large page
//    there costs as long as reading and decoding them, and the decoder's chunks fault
//    their small pages in side by side;
//  - a BMP's picture beside a one-thread decoder is mapped one large page at a time
//    (map_ahead) while the decoder starts, and at the first that takes as long as a
//    fresh one the rest of it is left in small pages for the writer's threads;
//  - a PIC's picture beside a one-thread decoder, and the bands' marks, written and read
//    again and again, keep their large pages: there the small pages cost more than the
//    fresh large ones (docs/performance.md, "Large pages the host backs anew").
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace dralk {

constexpr std::size_t large_page = std::size_t{1} << 21;

// Asks for large pages under every whole large page inside [p, p + bytes). A hint
// only: the bytes, and what they read, stay as they are.
inline void want_large_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + large_page - 1) & ~(large_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(large_page - 1);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

#if defined(__linux__)
// The whole pages inside [p, p + bytes): their first byte and the end of the last.
struct page_span {
  std::uintptr_t start = 0, end = 0;
};
inline page_span whole_pages(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return {(at + page - 1) & ~(page - 1), (at + bytes) & ~(page - 1)};
}
#endif

// Has the system map fresh memory for the whole pages inside [p, p + bytes) now, on this
// thread, as a first write would, without writing anything; pages mapped already stay as
// they are. Where it cannot, nothing happens.
inline void map_now([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto [start, end] = whole_pages(p, bytes);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

// Asks for small pages under the whole pages inside [p, p + bytes), large pages asked
// for or not. A hint only, as above.
inline void want_small_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  const auto [start, end] = whole_pages(p, bytes);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_NOHUGEPAGE);
#endif
}

// Far above what the system takes to clear a large page, far below what a fresh one costs.
constexpr std::chrono::microseconds fresh_large_page{1000};

// map_now over a whole buffer that is written once, a large page at a time, up to the
// first that is as slow as a fresh one: the pages from there on are left unmapped and in
// small pages, and mapping more of the buffer ahead would only cost more.
inline void map_ahead([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  auto [at, end] = whole_pages(p, bytes);
  while (at < end) {
    // One large page a step where the system gives them; only such a step is judged.
    const auto next = std::min(end, (at + large_page) & ~(large_page - 1));
    const auto started = std::chrono::steady_clock::now();
    ::madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE);
    if (next - at == large_page && std::chrono::steady_clock::now() - started > fresh_large_page) {
      want_small_pages(reinterpret_cast<void*>(next), end - next);
      return;
    }
    at = next;
  }
#endif
}

}  // namespace dralk
