// Map algebra on 4000 x 4000 grids against a hand-written C++ loop doing the
// same arithmetic with the same NoData tests over the same arrays, in the same
// run, at one thread and at every worker thread. Prints cells per second and,
// at the end, the ratio evaluator / hand loop for each case (goal: <= 1.5).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "common/parallel.h"
#include "gis/map_algebra.h"

namespace {

using namespace fallowmere;

constexpr long kSide = 4000;

GridSpec benchGrid() {
  GridSpec g;
  g.xmin = 400000;
  g.ymax = 4500000;
  g.cellSize = 30;
  g.cols = kSide;
  g.rows = kSide;
  return g;
}

// Smooth fields with NoData outside an ellipse (a study area) and, for EF,
// a few zero cells (divisions by zero).
Raster makeField(double base, double amplitude, double phase, bool zeros = false) {
  // Starts as all 0; the loop below then overwrites every cell.
  Raster r(benchGrid(), kNoData, 0.0f);
  for (long row = 0; row < kSide; ++row)
    for (long col = 0; col < kSide; ++col) {
      double x = (col - 2000.0) / 2000.0, y = (row - 2000.0) / 2000.0;
      float v = static_cast<float>(base + amplitude * std::sin(col / 310.0 + phase) * std::cos(row / 470.0));
      // Hits one column in every 997 along a row, because 7 and the prime 997 share no factor. The
      // ellipse test comes afterwards, so zeros outside it turn into NoData.
      if (zeros && (col * 7 + row * 13) % 997 == 0) v = 0.0f;
      r.at(col, row) = x * x + 1.4 * y * y > 1.0 ? kNoData : v;
    }
  return r;
}

struct Data {
  std::shared_ptr<const Raster> et, ppt, allCell, posiOne, ef;
  MapAlgebra algebra;
};

// Built on the first call and shared by the evaluator and the hand loops, so both read the very
// same arrays. The names bound here must match the bracketed names in kNir and kIrr.
Data& data() {
  static Data d = [] {
    Data x;
    x.et = std::make_shared<const Raster>(makeField(5.0, 2.0, 0.0));
    x.ppt = std::make_shared<const Raster>(makeField(2.0, 1.5, 1.0));
    x.allCell = std::make_shared<const Raster>(makeField(3.0, 2.0, 2.0));
    // With amplitude 0 this is exactly 1 inside the ellipse, so multiplying by it leaves the value
    // unchanged.
    x.posiOne = std::make_shared<const Raster>(makeField(1.0, 0.0, 0.0));
    // The smooth part stays between 0.3 and 0.9, so zero divisors come only from the planted
    // cells.
    x.ef = std::make_shared<const Raster>(makeField(0.6, 0.3, 3.0, true));
    x.algebra.bind("ET", x.et);
    x.algebra.bind("PPT", x.ppt);
    x.algebra.bind("AllCell", x.allCell);
    x.algebra.bind("PosiOne", x.posiOne);
    x.algebra.bind("EF", x.ef);
    return x;
  }();
  return d;
}

// The NaN test is needed as well because NaN compares unequal to everything, including the NoData
// value.
inline bool nd(const Raster& r, float v) {
  return v == r.noData || std::isnan(v);
}

// The loops a developer would write for the two expressions.
Raster handNir() {
  const Raster& a = *data().et;
  const Raster& b = *data().ppt;
  Raster out;
  out.grid = a.grid;
  // Allocated on each call, as evaluate(e) also returns a new raster, so both timings include the
  // cost of a fresh result.
  out.cells.resize(a.cells.size());
  parallelFor(
      0, a.cells.size(),
      [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
          float x = a.cells[i], y = b.cells[i];
          // 0.8 is a double, so the arithmetic runs in double and is rounded to float once: 5 and
          // 2 give 5 - 1.6 = 3.4. Doing it in float could change last bits and fail sameResults().
          out.cells[i] = (nd(a, x) || nd(b, y)) ? kNoData : static_cast<float>(x - 0.8 * y);
        }
      },
      1 << 15);
  return out;
}

Raster handIrr() {
  const Raster& a = *data().allCell;
  const Raster& b = *data().posiOne;
  const Raster& c = *data().ef;
  Raster out;
  out.grid = a.grid;
  out.cells.resize(a.cells.size());
  parallelFor(
      0, a.cells.size(),
      [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
          float x = a.cells[i], y = b.cells[i], z = c.cells[i];
          // A zero divisor gives NoData instead of infinity or NaN. The cast makes both the
          // product and the quotient double, with one rounding to float at the end.
          out.cells[i] = (nd(a, x) || nd(b, y) || nd(c, z) || z == 0.0f)
                             ? kNoData
                             : static_cast<float>(static_cast<double>(x) * y / z);
        }
      },
      1 << 15);
  return out;
}

const char* kNir = "[ET] - 0.8 * [PPT]";
const char* kIrr = "[AllCell] * [PosiOne] / [EF]";

// Called after the timed loop. The rate counter multiplies the cells of one pass by the iterations
// and divides by the elapsed time. The thread setting is reset so that one case's count does not
// carry over into later work.
void finish(benchmark::State& state) {
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(kSide * kSide), benchmark::Counter::kIsIterationInvariantRate);
  setWorkerThreads(0);
}

void evaluator(benchmark::State& state, const char* text) {
  setWorkerThreads(static_cast<unsigned>(state.range(0)));
  // Parsed once outside the loop, so only evaluation is timed.
  MapExpression e = MapExpression::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(data().algebra.evaluate(e).cells.data());
  finish(state);
}

void handLoop(benchmark::State& state, Raster (*loop)()) {
  setWorkerThreads(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(loop().cells.data());
  finish(state);
}

// Both sides must agree cell for cell, or the ratio compares different work.
bool sameResults() {
  // Cells are compared by value with no tolerance, so a single differing bit in an ordinary
  // number, or a NaN on either side, makes the answer NO.
  bool ok = data().algebra.evaluate(kNir).cells == handNir().cells;
  ok = ok && data().algebra.evaluate(kIrr).cells == handIrr().cells;
  return ok;
}

// Prints the usual console table and also keeps each benchmark's time by name, for the ratios
// main() prints at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are skipped. With repetitions, the last one overwrites the
    // earlier times under the same name.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  // Read before any benchmark changes the thread setting, so it holds the full worker count.
  const long all = static_cast<long>(workerThreads());
  for (const auto& [name, text, loop] : {std::tuple{"nir", kNir, &handNir}, std::tuple{"irr", kIrr, &handIrr}}) {
    for (long threads : {1L, all}) {
      benchmark::RegisterBenchmark((std::string("evaluator/") + name).c_str(), evaluator, text)
          ->Arg(threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark((std::string("handLoop/") + name).c_str(), handLoop, loop)
          ->Arg(threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // With a single worker both entries of the thread list are 1, and the second pass would
      // register the same cases again.
      if (all == 1) break;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Runs before the benchmarks, which also builds the shared grids here; otherwise the first timed
  // iteration would pay for them.
  std::printf("results identical to the hand loops: %s\n", sameResults() ? "yes" : "NO");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio evaluator / hand loop (goal <= 1.5):\n");
  for (const auto& [key, secs] : reporter.seconds) {
    if (key.rfind("evaluator/", 0) != 0) continue;
    // "evaluator/" has 10 characters, so the rest of the key, including the thread count, is
    // reused to find the hand loop of the same case. If a filter left that one out, no ratio is
    // printed.
    std::string hand = "handLoop/" + key.substr(10);
    auto it = reporter.seconds.find(hand);
    // Times are in milliseconds (the benchmarks' unit).
    if (it != reporter.seconds.end())
      std::printf("  %-30s %.2f   evaluator %.0f Mcells/s, hand loop %.0f Mcells/s\n", key.substr(10).c_str(),
                  secs / it->second, kSide * kSide / secs / 1e3, kSide * kSide / it->second / 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
