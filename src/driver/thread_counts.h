// How many threads one conversion uses.
#pragma once

#include <cstddef>

namespace dralk {

struct thread_counts {
  unsigned writer = 1;   // for the writer
  unsigned decoder = 1;  // for the decoder, which runs beside the writer
};

// One for pictures of fewer than 2^21 pixels, which then start no thread and look at
// nothing; above that one for each 2^20 pixels of a BMP or 2^18 of a PIC, at most as
// many as the processors this process may run on that other processes do not keep busy.
// Where those processors are the limit, a BMP's decoder leaves the writer its threads.
thread_counts conversion_threads(std::size_t pixels, bool pic);

// The processors this process may run on: its affinity mask (taskset, a container's
// CPU set), not the machine's count.
unsigned usable_processors();

// Of the `usable` processors this process may run on, out of `online`, those that
// `busy` runnable threads elsewhere on the machine leave it, at least 1: where the
// process may use only some, it counts only its share of the busy ones.
unsigned idle_processors(unsigned usable, unsigned online, unsigned busy);

}  // namespace dralk
