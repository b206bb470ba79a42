// Map algebra, zonal statistics and the cell-table copy against the
// machine's streaming bandwidth, measured in the same run: a plain loop
// reading three preallocated 4000 x 4000 float buffers and writing a fourth
// (out = a * b + c), at one thread and at every worker thread. Prints cells
// per second of each (the copies write 8-byte fields: 12 bytes a cell) and
// the ratio of the three-input expression, evaluated
// into a reused raster, to the plain loop (goal: >= 0.5).
//
// Times are the best of several repetitions: the machine may be shared.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/feature_class.h"
#include "gis/map_algebra.h"
#include "gis/zonal.h"
#include "refet/cell_table.h"

namespace {

using namespace fallowmere;

constexpr long kSide = 4000;
constexpr double kCells = static_cast<double>(kSide) * kSide;

GridSpec benchGrid() {
  GridSpec g;
  g.xmin = 400000;
  g.ymax = 4500000;
  g.cellSize = 30;
  g.cols = kSide;
  g.rows = kSide;
  return g;
}

// Smooth fields with NoData outside an ellipse (a study area).
Raster makeField(double base, double amplitude, double phase) {
  Raster r(benchGrid(), kNoData, 0.0f);
  parallelFor(0, kSide, [&](std::size_t r0, std::size_t r1) {
    for (long row = static_cast<long>(r0); row < static_cast<long>(r1); ++row)
      for (long col = 0; col < kSide; ++col) {
        double x = (col - 2000.0) / 2000.0, y = (row - 2000.0) / 2000.0;
        float v = static_cast<float>(base + amplitude * std::sin(col / 310.0 + phase) * std::cos(row / 470.0));
        r.at(col, row) = x * x + 1.4 * y * y > 1.0 ? kNoData : v;
      }
  });
  return r;
}

// Seconds of the fastest of `repeats` runs (after one warm-up run).
double best(int repeats, const std::function<void()>& run) {
  run();
  double fastest = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return fastest;
}

std::string fixed(double v, int decimals) {
  return formatFixed(v, decimals);
}

}  // namespace

int main(int argc, char** argv) {
  // bench_memory_speed [REPEATS]; options of the other benchmarks (scripts/bench) are ignored.
  int repeats = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 10;
  const unsigned all = workerThreads();
  std::printf("4000 x 4000 cells, best of %d runs, %u worker threads available\n", repeats, all);

  auto a = std::make_shared<const Raster>(makeField(5.0, 2.0, 0.0));
  auto b = std::make_shared<const Raster>(makeField(0.8, 0.3, 1.0));
  auto c = std::make_shared<const Raster>(makeField(2.0, 1.5, 2.0));
  MapAlgebra algebra;
  algebra.bind("A", a);
  algebra.bind("B", b);
  algebra.bind("C", c);
  const MapExpression expression = MapExpression::parse("[A] * [B] + [C]");

  // Zones: a 5 x 4 pattern of rectangles over the grid.
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("fallowmere_bench_" + std::to_string(static_cast<long>(getpid()))))
                                 .string();
  std::filesystem::create_directories(folder);
  auto zones = FeatureClass::create(folder, "zones", GeometryKind::Polygon, "", {{"ID", FieldType::Integer}});
  const GridSpec g = benchGrid();
  for (int i = 0; i < 20; ++i) {
    double x0 = g.xmin + (i % 5) * g.cellSize * 800 + 10, y0 = g.ymin() + (i / 5) * g.cellSize * 1000 + 10;
    double x1 = x0 + g.cellSize * 790, y1 = y0 + g.cellSize * 990;
    auto p = [](double x, double y) { return formatGeneral(x, 17) + " " + formatGeneral(y, 17); };
    zones.appendFeature("POLYGON ((" + p(x0, y0) + ", " + p(x1, y0) + ", " + p(x1, y1) + ", " + p(x0, y1) + ", " +
                            p(x0, y0) + "))",
                        {static_cast<long long>(i)});
  }
  zones.flush();

  std::vector<float> out(a->cells.size());
  Raster reused;
  bool same = true;
  std::vector<unsigned> threadCounts{1};
  if (all > 1) threadCounts.push_back(all);
  std::vector<std::string> ratios;
  for (unsigned threads : threadCounts) {
    setWorkerThreads(threads);
    const float* pa = a->cells.data();
    const float* pb = b->cells.data();
    const float* pc = c->cells.data();
    float* po = out.data();
    double plain = best(repeats, [&] {
      parallelFor(
          0, out.size(),
          [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) po[i] = pa[i] * pb[i] + pc[i];
          },
          std::size_t{1} << 16);
    });
    double into = best(repeats, [&] { algebra.evaluate(expression, reused); });
    double fresh = best(repeats, [&] {
      Raster r = algebra.evaluate(expression);
      if (r.cells.empty()) std::abort();
    });
    double zonal = best(std::max(1, repeats / 3), [&] {
      if (zonalStatistics(*a, zones, "ID").size() != 20) std::abort();
    });
    double copy = best(std::max(1, repeats / 3), [&] {
      CellTable table;
      table.appendRows(a->cells.size());
      copyGridToColumn(*a, table, CellColumn::Elevation);
    });
    // The monthly copies overwrite a column the table already has.
    CellTable kept;
    kept.appendRows(a->cells.size());
    double copyKept = best(repeats, [&] { copyGridToColumn(*a, kept, CellColumn::TM); });
    Raster check = algebra.evaluate(expression);
    same = same && check.cells == reused.cells;

    auto rate = [](double seconds) { return fixed(kCells / seconds / 1e9, 2) + " G cells/s"; };
    std::printf("\n%u thread%s\n", threads, threads == 1 ? "" : "s");
    std::printf("  plain loop, preallocated     %s  (%s GB/s streamed)\n", rate(plain).c_str(),
                fixed(kCells * 16 / plain / 1e9, 1).c_str());
    std::printf("  expression into reused       %s\n", rate(into).c_str());
    std::printf("  expression, fresh result     %s\n", rate(fresh).c_str());
    std::printf("  zonal statistics (20 zones)  %s\n", rate(zonal).c_str());
    std::printf("  grid to new cell-table column %s\n", rate(copy).c_str());
    std::printf("  grid to kept cell-table column %s\n", rate(copyKept).c_str());
    ratios.push_back("  " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s") + ": " +
                     fixed(plain / into, 2) + " (fresh result " + fixed(plain / fresh, 2) + ")");
  }
  setWorkerThreads(0);
  std::filesystem::remove_all(folder);
  std::printf("\nresults of reused and fresh evaluation identical: %s\n", same ? "yes" : "NO");
  std::printf("ratio expression / plain loop (goal >= 0.5):\n");
  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  return same ? 0 : 1;
}
