// Cost of the profiling node's recording step (one latency sample into a
// histogram), and of a summary. Prints figures; asserts nothing.
//   build/bench/perf/latency_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "latency_histogram.h"

namespace {

using moxfs::perf_iopx::latency_histogram;

latency_histogram shared_histogram;

// Spans of a few hundred microseconds with a tail, as a volume gives them.
std::vector<uint64_t> spans() {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(12.2, 0.6);  // median ~200 us
  std::vector<uint64_t> v(4096);
  for (auto& x : v) x = static_cast<uint64_t>(d(rng));
  return v;
}

void BM_record(benchmark::State& state) {
  static const std::vector<uint64_t> v = spans();
  size_t i = 0;
  for (auto _ : state) {
    shared_histogram.record(v[i++ & 4095]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record);
BENCHMARK(BM_record)->Threads(2);

void BM_summarize(benchmark::State& state) {
  latency_histogram h;
  for (uint64_t x : spans()) h.record(x);
  for (auto _ : state) benchmark::DoNotOptimize(h.summarize());
}
BENCHMARK(BM_summarize);

}  // namespace

BENCHMARK_MAIN();
