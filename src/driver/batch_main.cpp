#include <csignal>

#include "batch.h"
#include "batch_system.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // Past a file-size limit a write then fails (EFBIG) and is reported as a write error,
  // instead of the signal ending the batch.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef __GLIBC__
  // One memory pool for all threads, and maps only for blocks the size of a large
  // picture, as in dralk (main.cpp tells why).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  return dralk::batch::run(dralk::batch::sys::arguments(argc, argv));
}
