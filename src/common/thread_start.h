// Where a helper thread starts.
//
// A new thread starts on its creator's processor. With both busy, Linux may leave the
// two taking turns there for a good part of a conversion while another processor the
// process may use stands idle, before it moves either. So the threads that work beside the
// calling thread from its start move themselves, once, as they start: to a processor a
// few places on from their creator's, among those the process may use, after which they
// may run on all of them again. Only where a thread starts changes; the scheduler moves
// it later as it would any thread.
#pragma once

#include <span>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace dralk {

// Of the processors `usable` (ascending), the nth after `creator`, counting round: the
// first is the next one up from the creator's. -1 where that comes round to the
// creator's own, or where there are fewer than two.
inline int processor_after(int creator, std::span<const int> usable, unsigned nth) {
  const std::size_t count = usable.size();
  if (count < 2 || nth % count == 0) return -1;
  std::size_t next = 0;  // the first above the creator's, or the lowest
  while (next < count && usable[next] <= creator) ++next;
  return usable[(next + nth % count - 1) % count];
}

// The processor the calling thread runs on, or -1 where that cannot be told.
inline int this_processor() {
#if defined(__linux__)
  return ::sched_getcpu();
#else
  return -1;
#endif
}

// For a thread just started by one that ran on processor `creator`: moves it to
// processor_after(creator, ..., nth) of those it may use, and lets it run on all of them
// again. Nothing where the processors cannot be told or set.
inline void start_apart([[maybe_unused]] int creator, [[maybe_unused]] unsigned nth) {
#if defined(__linux__)
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (creator < 0 || ::sched_getaffinity(0, sizeof usable, &usable) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &usable)) cpus.push_back(cpu);
  const int to = processor_after(creator, cpus, nth);
  if (to < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(to, &one);
  if (::sched_setaffinity(0, sizeof one, &one) == 0) ::sched_setaffinity(0, sizeof usable, &usable);
#endif
}

}  // namespace dralk
