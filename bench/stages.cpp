// Times the in-memory stages on one b1 file: stages FILE.b1 [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "picture.h"

namespace {

std::vector<std::uint8_t> file;

class null_sink final : public dralk::byte_sink {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
  }
};

dralk::pixel_image decoded() {
  const auto header = dralk::parse_b1_header(file);
  return dralk::decode_b1(*header, std::span(file).subspan(8));
}

void decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decoded().data());
}

void bmp(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  null_sink sink;
  for (auto _ : state) dralk::write_bmp(image, sink);
}

void pic(benchmark::State& state) {
  const dralk::pixel_image image = decoded();
  null_sink sink;
  for (auto _ : state) {
    state.PauseTiming();
    dralk::pixel_image copy(image.width(), image.height());
    std::copy(image.data(), image.data() + image.size(), copy.data());
    state.ResumeTiming();
    dralk::write_pic(copy, sink);
  }
}

}  // namespace

BENCHMARK(decode)->Unit(benchmark::kMillisecond);
BENCHMARK(bmp)->Unit(benchmark::kMillisecond);
BENCHMARK(pic)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: stages FILE.b1 [benchmark flags]\n", stderr);
    return 2;
  }
  file = testing_support::read_bytes(argv[1]);
  if (!dralk::parse_b1_header(file)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
