// The server's cost of checking a proof of work: one SHA-256 of
// hash + ":" + nonce and the leading-bits test, for a nonce that passes and
// one that fails (the same steps, by design).
#include <benchmark/benchmark.h>

#include <string>

#include "server/pow.h"

namespace {

using glyphgate::server::VerifyPow;

// A 16-character hash as issued, and a nonce found for it at 16 bits.
const std::string& Hash() {
  static const std::string hash = "AbCdEfGhIjKlMnOp";
  return hash;
}
const std::string& GoodNonce() {
  static const std::string nonce = [] {
    for (uint64_t n = 0;; ++n) {
      if (VerifyPow(Hash(), std::to_string(n), 16)) return std::to_string(n);
    }
  }();
  return nonce;
}

void BM_VerifyPass(benchmark::State& state) {
  const std::string& nonce = GoodNonce();
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPow(Hash(), nonce, 16));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPass);

void BM_VerifyFail(benchmark::State& state) {
  const std::string nonce = "12345678";
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPow(Hash(), nonce, 16));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyFail);

}  // namespace

BENCHMARK_MAIN();
