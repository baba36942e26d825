// What counting costs a request: the updates one /get makes (its request
// count and latency, and the draw time), on one thread and on two threads
// that hit the same cells, against an empty loop; and one whole scrape.
#include <benchmark/benchmark.h>

#include "metrics/service.h"

namespace {

using namespace glyphgate::metrics;

ServiceMetrics& Shared() {
  static ServiceMetrics* m = new ServiceMetrics();
  return *m;
}

void BM_Baseline(benchmark::State& state) {
  double seconds = 0.0004;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seconds);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline)->Threads(1)->Threads(2);

void BM_CountGetRequest(benchmark::State& state) {
  ServiceMetrics& m = Shared();
  double seconds = 0.0004;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seconds);
    m.ObserveDraw(seconds);
    m.CountRequest(Route::kGet, 200, seconds);
  }
}
BENCHMARK(BM_CountGetRequest)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  ServiceMetrics& m = Shared();
  for (int code : {200, 302, 404, 429, 503}) m.CountRequest(Route::kGet, code, 0.001);
  for (auto _ : state) benchmark::DoNotOptimize(m.Scrape());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
