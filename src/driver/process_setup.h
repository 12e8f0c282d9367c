// What both programs set up before anything else.
#pragma once

#include <csignal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace dralk {

inline void set_up_process() {
#ifdef SIGXFSZ
  // Past a file-size limit a write then fails (EFBIG) and is reported as a write error,
  // instead of the signal killing the program with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef __GLIBC__
  // A large picture is converted on some thirty threads. By default each would start a
  // memory pool of its own, in fresh pages, and blocks from 128 KiB up (a limit raised
  // as such blocks are freed) would get maps of their own, whose unmapping interrupts
  // each processor running another of the threads. One pool for all, and maps only for
  // blocks the size of a picture (docs/performance.md).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The pool grows in steps of a few MiB and is never cut back: the bands' buffers come
  // and go by the hundred, and each cut-back and growth was a system call under the
  // pool's lock, with fresh pages to fault in after it, while the other threads waited.
  mallopt(M_TOP_PAD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace dralk
