// Where helper threads start.
#include "common/thread_start.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace dralk {
namespace {

TEST(ThreadStart, TheNthProcessorAfterTheCreatorsCountsRoundThoseUsable) {
  struct pick {
    int creator;
    std::vector<int> usable;
    unsigned nth;
    int to;
  };
  // The second after 5 in {2, 5, 7} passes 7 and comes round to 2. A creator not in the list
  // counts from where it would stand: 3 gives 5, and 9 wraps to 2. The result is -1 when the count
  // lands on the creator itself or the list is empty.
  const pick picks[] = {
      {0, {0, 1}, 1, 1},    {1, {0, 1}, 1, 0},    {0, {0, 1}, 2, -1},   {0, {0, 1}, 3, 1},
      {5, {2, 5, 7}, 1, 7}, {5, {2, 5, 7}, 2, 2}, {7, {2, 5, 7}, 1, 2}, {3, {2, 5, 7}, 1, 5},
      {9, {2, 5, 7}, 1, 2}, {4, {4}, 1, -1},      {0, {}, 1, -1},       {14, {0, 1, 14}, 2, 1},
  };
  for (const pick& p : picks)
    EXPECT_EQ(processor_after(p.creator, p.usable, p.nth), p.to)
        << "creator " << p.creator << ", nth " << p.nth;
}

#if defined(__linux__)
// The move is only where the thread starts: afterwards it may run wherever it could.
TEST(ThreadStart, AThreadMovedApartMayRunOnEveryProcessorAgain) {
  cpu_set_t before, after;
  CPU_ZERO(&before);
  CPU_ZERO(&after);
  bool read = false;
  // The capture is evaluated in the creating thread, so creator is that thread's processor and not
  // the new one's.
  std::thread t([&, creator = this_processor()] {
    read = sched_getaffinity(0, sizeof before, &before) == 0;
    start_apart(creator, 1);
    read = read && sched_getaffinity(0, sizeof after, &after) == 0;
  });
  t.join();
  ASSERT_TRUE(read);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}
#endif

}  // namespace
}  // namespace dralk
