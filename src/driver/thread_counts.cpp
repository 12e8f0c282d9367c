// A thread pays for itself once it has about a millisecond of work: converting 2^20
// pixels to BMP takes about that, and so does writing 2^18 as PIC, which costs more a
// pixel (docs/performance.md). The processors counted are those
// of the process's affinity mask (taskset, a container's CPU set), not the machine's. On
// Linux the processors that are busy right now, as the scheduler counts its runnable
// threads (/proc/loadavg), are left out: sixteen conversions started at once on sixteen
// processors then take one thread each instead of sixteen, which would only queue
// behind each other. That count is the whole machine's, so a process held to some of
// the processors counts its share of it (idle_processors).
#include "thread_counts.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "dralk/writers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace dralk {

namespace {

constexpr std::size_t bmp_pixels_per_thread = std::size_t{1} << 20;
constexpr std::size_t pic_pixels_per_thread = std::size_t{1} << 18;

}  // namespace

#ifdef _WIN32
unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

namespace {

unsigned busy_elsewhere() {
  return 0;
}

unsigned online_processors() {
  return usable_processors();  // nothing else is counted busy here
}

}  // namespace
#else
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

namespace {

// Runnable threads other than this one: the fourth field of /proc/loadavg is
// "running/total" at the moment of reading.
unsigned busy_elsewhere() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return 0;
  unsigned running = 0;
  const bool got = std::fscanf(f, "%*s %*s %*s %u", &running) == 1;
  std::fclose(f);
  return got && running > 1 ? running - 1 : 0;
}

unsigned online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace
#endif

unsigned idle_processors(unsigned usable, unsigned online, unsigned busy) {
  // Busy threads as likely on any processor as on another: a process held to 2 of 15
  // processors, beside one thread busy somewhere, still has both.
  const std::uint64_t here =
      usable >= online ? busy : std::uint64_t{busy} * usable / std::max(online, 1u);
  return usable > here ? usable - static_cast<unsigned>(here) : 1;
}

thread_counts conversion_threads(std::size_t pixels, bool pic) {
  if (pixels < 2 * bmp_pixels_per_thread) return {};
  const unsigned idle = idle_processors(usable_processors(), online_processors(), busy_elsewhere());
  const std::size_t per_thread = pic ? pic_pixels_per_thread : bmp_pixels_per_thread;
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(pixels / per_thread, idle));
  if (pic) return {threads, threads};
  // The BMP writer behind the decoder keeps up to bmp_max_threads busy from the first
  // rows on. A decoder that took processors the writer uses would have its chunks wait
  // for them, and a window waits for its last chunk; so the decoder takes only the
  // processors the writer leaves, and decodes on one thread where that is fewer than
  // three (docs/performance.md, "Threads and their count").
  const unsigned spare = idle > bmp_max_threads ? idle - bmp_max_threads : 0;
  return {threads, std::min(threads, std::max(spare, 1u))};
}

}  // namespace dralk
