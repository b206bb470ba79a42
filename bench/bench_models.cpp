// Nanoseconds per call of the five model operations, on varied inputs so the
// compiler cannot fold the calls away.

#include <benchmark/benchmark.h>

#include <array>

#include "refet/models.h"

namespace {

using fallowmere::clsModels;

struct Inputs {
  double tmax, tmin, tdew, rs, u2, g, z, lat;
};

std::array<Inputs, 64> makeInputs() {
  std::array<Inputs, 64> in{};
  for (std::size_t i = 0; i < in.size(); ++i) {
    double f = static_cast<double>(i) / in.size();
    in[i] = {24 + 10 * f, 8 + 6 * f, 2 + 5 * f, 18 + 8 * f, 1 + 3 * f, 0.1 * f, 200 + 1500 * f, 30 + 15 * f};
  }
  return in;
}

const std::array<Inputs, 64> kInputs = makeInputs();

void BM_AscePM_Tall(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(
        m.AscePM(1, 0, c.tmax, c.tmin, c.tdew, 999, 999, c.rs, c.u2, c.g, c.z, c.lat, 16, 7, 2003));
  }
}
void BM_AscePM_Short(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(
        m.AscePM(1, 1, c.tmax, c.tmin, c.tdew, 999, 999, c.rs, c.u2, c.g, c.z, c.lat, 16, 7, 2003));
  }
}
void BM_Taylor(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(
        m.Taylor(1, 0, c.tmax, c.tmin, c.tdew, 999, 999, c.rs, c.u2, c.g, c.z, c.lat, 16, 7, 2003));
  }
}
void BM_Hargreaves1985(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(m.Hargreaves1985(c.tmax, c.tmin, c.lat, 16, 7, 2003));
  }
}
// Every cell of a grid row has one latitude, so the daylight table is reused
// along a row; the second case changes the latitude on every call.
void BM_SCS_Blaney_Criddle_SameRow(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(m.SCS_Blaney_Criddle(c.tmax, c.tmin, 40.0, 7, 2003));
  }
}
void BM_SCS_Blaney_Criddle_NewLatitude(benchmark::State& state) {
  clsModels m;
  std::size_t i = 0;
  for (auto _ : state) {
    const Inputs& c = kInputs[i++ & 63];
    benchmark::DoNotOptimize(m.SCS_Blaney_Criddle(c.tmax, c.tmin, c.lat, 7, 2003));
  }
}

}  // namespace

BENCHMARK(BM_AscePM_Tall);
BENCHMARK(BM_AscePM_Short);
BENCHMARK(BM_Taylor);
BENCHMARK(BM_Hargreaves1985);
BENCHMARK(BM_SCS_Blaney_Criddle_SameRow);
BENCHMARK(BM_SCS_Blaney_Criddle_NewLatitude);
