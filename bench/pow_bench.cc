// The server's cost of checking a proof of work: one digest of the posted
// nonce and the leading-bits count, for a nonce that passes and one that
// fails (the same steps, by design). SHA-256 costs about a microsecond;
// Argon2id costs one evaluation at pow_memory_kib, the same as one try of a
// bot's search, and that is the CPU a bogus /check can make the server spend.
#include <benchmark/benchmark.h>

#include <string>

#include "server/pow.h"

namespace {

using glyphgate::server::PowAlgorithm;
using glyphgate::server::PowOptions;
using glyphgate::server::PowProvenBits;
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

// One Argon2id check at the default difficulty, for memory given as the
// argument in KiB: a bogus nonce and one that proves the bits.
PowOptions Argon2(int memory_kib) {
  return {.algorithm = PowAlgorithm::kArgon2id,
          .bits = glyphgate::server::DefaultPowDifficulty(PowAlgorithm::kArgon2id),
          .memory_kib = memory_kib};
}

void BM_Argon2idBogus(benchmark::State& state) {
  const PowOptions options = Argon2(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PowProvenBits(options, Hash(), "12345678"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idBogus)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_Argon2idRight(benchmark::State& state) {
  const PowOptions options = Argon2(static_cast<int>(state.range(0)));
  std::string nonce;
  for (uint64_t n = 0; nonce.empty(); ++n) {
    if (PowProvenBits(options, Hash(), std::to_string(n)) >= options.bits) nonce = std::to_string(n);
  }
  for (auto _ : state) benchmark::DoNotOptimize(PowProvenBits(options, Hash(), nonce));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idRight)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
