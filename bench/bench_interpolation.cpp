// Interpolation of 100 points onto a 1000 x 1000 grid: inverse distance
// weighting, kriging with a given variogram, and the full kriging request
// (variogram fit included). The comparison with the peer tools is
// interpolation_vs_peers.sh.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <random>

#include "gis/interpolation.h"
#include "support/direct_interpolation.h"

namespace {

using namespace fallowmere;

std::vector<InterpolationPoint> stations() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 10000);
  std::vector<InterpolationPoint> pts;
  for (int i = 0; i < 100; ++i) {
    double x = u(rng), y = u(rng);
    pts.push_back({x, y, 50 + 20 * std::sin(x / 1700.0) + 15 * std::cos(y / 2300.0)});
  }
  return pts;
}

const GridSpec kGrid = GridSpec::fromExtent({0, 0, 10000, 10000}, 10);

void BM_Idw(benchmark::State& state) {
  auto pts = stations();
  for (auto _ : state) benchmark::DoNotOptimize(interpolateIdw(pts, kGrid).cells.data());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_Idw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KrigingGivenModel(benchmark::State& state) {
  auto pts = stations();
  SphericalVariogram model{1, 300, 6000};
  for (auto _ : state) benchmark::DoNotOptimize(interpolateKriging(pts, kGrid, model)->cells.data());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_KrigingGivenModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KrigingOrIdw(benchmark::State& state) {
  auto pts = stations();
  for (auto _ : state) benchmark::DoNotOptimize(interpolatePoints(pts, kGrid).raster.cells.data());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_KrigingOrIdw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The leave-one-out cross-validation every interpolated grid carries: its
// cost beside the grid's (BM_KrigingOrIdw includes it).
void BM_CrossValidation(benchmark::State& state) {
  auto pts = stations();
  const SphericalVariogram model{1, 300, 6000};
  for (auto _ : state) benchmark::DoNotOptimize(crossValidate(pts, model).kriging.rmse);
}
BENCHMARK(BM_CrossValidation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The neighbour search alone, and one more field over a plan already made (what
// every grid but the first of a reference ET run costs).
void BM_PlanBuild(benchmark::State& state) {
  auto pts = stations();
  for (auto _ : state) {
    InterpolationPlan plan(pts, kGrid);
    benchmark::DoNotOptimize(plan.runCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_PlanBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KrigingOrIdwOverPlan(benchmark::State& state) {
  auto pts = stations();
  InterpolationPlan plan(pts, kGrid);
  for (auto _ : state) benchmark::DoNotOptimize(interpolatePoints(plan, pts).raster.cells.data());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_KrigingOrIdwOverPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six fields at the same stations (a month of weather parameters), one at a
// time and all at once over one plan.
std::vector<std::vector<InterpolationPoint>> sixFields() {
  std::vector<std::vector<InterpolationPoint>> fields;
  for (int f = 0; f < 6; ++f) {
    auto pts = stations();
    for (auto& p : pts) p.value += 3.0 * f * std::sin(p.x / (900.0 + 300.0 * f));
    fields.push_back(pts);
  }
  return fields;
}

void BM_SixFieldsOneByOneOverPlan(benchmark::State& state) {
  auto fields = sixFields();
  InterpolationPlan plan(fields[0], kGrid);
  for (auto _ : state)
    for (const auto& f : fields) benchmark::DoNotOptimize(interpolatePoints(plan, f).raster.cells.data());
  state.SetItemsProcessed(state.iterations() * 6 * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_SixFieldsOneByOneOverPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixFieldsAtOnceOverPlan(benchmark::State& state) {
  auto fields = sixFields();
  InterpolationPlan plan(fields[0], kGrid);
  std::vector<std::span<const InterpolationPoint>> spans(fields.begin(), fields.end());
  for (auto _ : state) benchmark::DoNotOptimize(interpolateFields(plan, spans).data());
  state.SetItemsProcessed(state.iterations() * 6 * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_SixFieldsAtOnceOverPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six fields whose fitted variograms differ (four ranges of their own and two
// at the longest range tried), so fewer of them share variogram values.
void BM_SixDistinctVariogramsAtOnceOverPlan(benchmark::State& state) {
  std::vector<std::vector<InterpolationPoint>> fields;
  for (int f = 0; f < 6; ++f) {
    auto pts = stations();
    for (auto& p : pts)
      p.value = 20 * std::sin(p.x / (500.0 + 150.0 * f)) * std::cos(p.y / (600.0 + 100.0 * f)) + 0.002 * p.x * f;
    fields.push_back(pts);
  }
  InterpolationPlan plan(fields[0], kGrid);
  std::vector<std::span<const InterpolationPoint>> spans(fields.begin(), fields.end());
  for (auto _ : state) benchmark::DoNotOptimize(interpolateFields(plan, spans).data());
  state.SetItemsProcessed(state.iterations() * 6 * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_SixDistinctVariogramsAtOnceOverPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdwOverPlan(benchmark::State& state) {
  auto pts = stations();
  InterpolationPlan plan(pts, kGrid);
  for (auto _ : state)
    benchmark::DoNotOptimize(interpolatePoints(plan, pts, InterpolationRequest::IdwOnly).raster.cells.data());
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kGrid.cellCountTotal()));
}
BENCHMARK(BM_IdwOverPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plan of a 20000 x 20000 grid (400 million cells) with 100 stations:
// its bytes (the runs along every row and the sets), the process's peak
// resident memory while it is built, and a 256-column strip of a month's six
// fields filled over it. Run alone (--benchmark_filter=Large) for the peak.
const GridSpec kLargeGrid = GridSpec::fromExtent({0, 0, 200000, 200000}, 10);

std::vector<InterpolationPoint> largeStations(int field) {
  auto pts = stations();
  for (auto& p : pts) {
    p.x *= 20;
    p.y *= 20;
    p.value += 3.0 * field * std::sin(p.x / (18000.0 + 6000.0 * field));
  }
  return pts;
}

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_LargePlanBuild(benchmark::State& state) {
  auto pts = largeStations(0);
  for (auto _ : state) {
    InterpolationPlan plan(pts, kLargeGrid);
    state.counters["plan_MB"] = static_cast<double>(plan.bytes()) / (1 << 20);
    state.counters["sets"] = static_cast<double>(plan.setCount());
    state.counters["runs_per_row"] = static_cast<double>(plan.runCount()) / static_cast<double>(kLargeGrid.rows);
  }
  state.counters["peak_RSS_MB"] = peakResidentMB();
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kLargeGrid.cellCountTotal()));
}
BENCHMARK(BM_LargePlanBuild)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_LargePlanSixFieldStrip(benchmark::State& state) {
  std::vector<std::vector<InterpolationPoint>> fields;
  for (int f = 0; f < 6; ++f) fields.push_back(largeStations(f));
  InterpolationPlan plan(fields[0], kLargeGrid);
  std::vector<std::span<const InterpolationPoint>> spans(fields.begin(), fields.end());
  const FieldInterpolation interpolation(plan, spans);
  const GridWindow strip{kLargeGrid.cols / 2, 0, 256, kLargeGrid.rows};
  std::vector<std::vector<float>> cells(6, std::vector<float>(strip.cellCount()));
  std::vector<float*> outs;
  for (auto& c : cells) outs.push_back(c.data());
  for (auto _ : state) {
    interpolation.fill(strip, outs);
    benchmark::DoNotOptimize(cells[0].data());
  }
  state.counters["interpolation_KB"] = static_cast<double>(interpolation.bytes()) / 1024.0;
  state.SetItemsProcessed(state.iterations() * 6 * static_cast<long>(strip.cellCount()));
}
BENCHMARK(BM_LargePlanSixFieldStrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
