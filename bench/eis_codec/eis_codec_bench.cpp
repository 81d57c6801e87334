// Encode and decode cost per EIS type: every telegram on the bus, every unit
// update and every trace line passes the codec once or more.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "foundation/eis_codec.h"

namespace {

// A spread of values, so the 2-byte float's exponent loop runs a varied
// number of times and no branch is always taken.
constexpr double kValues[] = {0.0, 1.0, -21.56, 21.5, 100.0, 655.35, -273.15, 70000.0, 3e9, 670760.96, 1e-3, 42.0};
constexpr std::size_t kValueCount = sizeof kValues / sizeof kValues[0];

void BM_Encode(benchmark::State& state) {
  const unsigned eis = static_cast<unsigned>(state.range(0));
  uint8_t buf[kEisDataSize];
  std::size_t i = 0;
  for (auto _ : state) {
    eis_encode(eis, buf, kValues[i]);
    benchmark::DoNotOptimize(buf);
    i = i + 1 == kValueCount ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const unsigned eis = static_cast<unsigned>(state.range(0));
  uint8_t encoded[kValueCount][kEisDataSize];
  for (std::size_t k = 0; k < kValueCount; ++k) eis_encode(eis, encoded[k], kValues[k]);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(eis_decode(eis, encoded[i], 1));
    i = i + 1 == kValueCount ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeSized(benchmark::State& state) {
  const unsigned eis = static_cast<unsigned>(state.range(0));
  uint8_t encoded[kEisDataSize];
  eis_encode(eis, encoded, 21.5);
  const uint8_t* ro = encoded;
  for (auto _ : state) benchmark::DoNotOptimize(eis_decode(eis, ro, 4, 1));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Encode)->DenseRange(0, 16);
BENCHMARK(BM_Decode)->DenseRange(0, 16);
BENCHMARK(BM_DecodeSized)->Arg(5)->Arg(9)->Arg(11);

}  // namespace
