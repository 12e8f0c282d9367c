// Times the in-memory stages on one b1 file: stages FILE.b1 [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "picture.h"

namespace {

// Set once by main before the benchmarks run, then only read; each benchmark decodes its picture
// from these bytes.
std::vector<std::uint8_t> file;

// Drops the output but hands each pointer to DoNotOptimize, so what is timed is the writer's own
// work, without file costs.
class null_sink final : public dralk::byte_sink {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
  }
};

dralk::pixel_image decoded(unsigned threads = 1) {
  const auto header = dralk::parse_b1_header(file);
  return dralk::decode_b1(*header, std::span(file).subspan(8), threads);
}

// On one thread, and split over several (from three on).
void decode(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decoded(threads).data());
}

void bmp(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  null_sink sink;
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) dralk::write_bmp(image, sink, nullptr, threads);
}

// Into a new file in the current directory, as the converter writes it (without the
// rename): the page cache takes the bytes from one thread at a time.
class file_sink final : public dralk::byte_sink {
 public:
  file_sink() : fd_(::open("stages-bmp.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0666)) {}
  ~file_sink() {
    ::close(fd_);
    ::unlink("stages-bmp.tmp");
  }
  void write(std::span<const std::uint8_t> bytes) override {
    if (::write(fd_, bytes.data(), bytes.size()) < 0) std::abort();
  }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) < 0) std::abort();
  }

 private:
  int fd_;
};

void bmp_file(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    // Built inside the loop, so every pass starts on an empty file and its time includes creating,
    // closing and unlinking it.
    file_sink sink;
    dralk::write_bmp(image, sink, nullptr, threads);
  }
}

void pic(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  null_sink sink;
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    // A writer may change the rows it reads, so each pass gets a fresh copy, made off the clock;
    // freeing it is still timed.
    state.PauseTiming();
    dralk::pixel_image copy(image.width(), image.height());
    std::copy(image.data(), image.data() + image.size(), copy.data());
    state.ResumeTiming();
    dralk::write_pic(copy, sink, nullptr, threads);
  }
}

// The same, with the strategy chosen by hand: range(1) 0 for what write_pic chooses, 1
// for two stages at every thread count, 2 for bands at every thread count, 3 for either
// without the flat picture's one-thread loop.
void pic_strategy(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  null_sink sink;
  const auto threads = static_cast<unsigned>(state.range(0));
  dralk::pic_band_sizes sizes;
  if (state.range(1) == 1) sizes.fewest_threads = threads + 1;
  if (state.range(1) == 2) sizes.fewest_threads = 2;
  if (state.range(1) == 3) sizes.flat_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dralk::pixel_image copy(image.width(), image.height());
    std::copy(image.data(), image.data() + image.size(), copy.data());
    state.ResumeTiming();
    dralk::write_pic(copy, sink, nullptr, threads, sizes);
  }
}

}  // namespace

BENCHMARK(decode)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(bmp)->Unit(benchmark::kMillisecond)->DenseRange(1, 6)->Arg(16)->UseRealTime();
BENCHMARK(bmp_file)->Unit(benchmark::kMillisecond)->DenseRange(1, 6)->Arg(16)->UseRealTime();
BENCHMARK(pic)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(2)->Arg(3)->Arg(16)->UseRealTime();
BENCHMARK(pic_strategy)
    ->Unit(benchmark::kMillisecond)
    ->ArgsProduct({{2, 3, 4, 8}, {1, 2}})
    ->Args({16, 2})
    ->Args({2, 3})
    ->Args({8, 3})
    ->UseRealTime();

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: stages FILE.b1 [benchmark flags]\n", stderr);
    return 2;
  }
  // The file must come first, ahead of any benchmark flags.
  file = testing_support::read_bytes(argv[1]);
  if (!dralk::parse_b1_header(file)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
