// Nanoseconds per power over the models' input ranges: the fast forms of
// pow(x, 2), pow(x, 4) and pow(x, 0.5) against the library's pow.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/exact_powers.h"

namespace {

using fallowmere::opaque;

// Temperatures -60..70 C shifted as the models shift them, or ranges 0..60,
// in an order no branch predictor learns.
std::vector<double> inputs(double low, double width, double shift) {
  std::vector<double> v(1 << 16);
  std::uint64_t s = 88172645463325252ull;
  for (double& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = low + width * static_cast<double>(s >> 11) * 0x1p-53 + shift;
  }
  return v;
}

template <class Power>
void run(benchmark::State& state, const std::vector<double>& in, Power power) {
  for (auto _ : state) {
    double sum = 0.0;
    for (double x : in) sum += power(x);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

const std::vector<double> kKelvin = inputs(-60.0, 130.0, 273.16);
const std::vector<double> kShifted = inputs(-60.0, 130.0, 237.3);
const std::vector<double> kRanges = inputs(0.0, 60.0, 0.0);

void BM_Pow2_Library(benchmark::State& s) {
  run(s, kShifted, [](double x) { return std::pow(x, opaque(2.0)); });
}
void BM_Pow2_Fast(benchmark::State& s) {
  run(s, kShifted, [](double x) { return fallowmere::pow2(x); });
}
void BM_Pow4_Library(benchmark::State& s) {
  run(s, kKelvin, [](double x) { return std::pow(x, opaque(4.0)); });
}
void BM_Pow4_Fast(benchmark::State& s) {
  run(s, kKelvin, [](double x) { return fallowmere::pow4(x); });
}
void BM_PowHalf_Library(benchmark::State& s) {
  run(s, kRanges, [](double x) { return std::pow(x, opaque(0.5)); });
}
void BM_PowHalf_Fast(benchmark::State& s) {
  run(s, kRanges, [](double x) { return fallowmere::powHalf(x); });
}

}  // namespace

BENCHMARK(BM_Pow2_Library);
BENCHMARK(BM_Pow2_Fast);
BENCHMARK(BM_Pow4_Library);
BENCHMARK(BM_Pow4_Fast);
BENCHMARK(BM_PowHalf_Library);
BENCHMARK(BM_PowHalf_Fast);
