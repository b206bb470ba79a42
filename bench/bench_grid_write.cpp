// Writing a 4000 x 4000 "GRID" dataset: time and file size by codec, to pick
// the default compression (saveGrid) so that writing never dominates a stage.
// The field is smooth like an interpolated or computed grid, with full float
// mantissas, and NoData outside an ellipse as outside a study area.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "common/parallel.h"
#include "gis/raster_io.h"

namespace {

using namespace fallowmere;

// The raster is built once, on the first call, and kept for the whole run, so every codec
// compresses exactly the same cells. Both benchmark functions call this before their timed loop,
// which keeps the cost of building it out of the timings.
const Raster& field() {
  static Raster r = [] {
    GridSpec g;
    g.xmin = 400000;
    g.ymax = 4500000;
    g.cellSize = 30;
    g.cols = 4000;
    g.rows = 4000;
    Raster out(g, kNoData, 0.0f);
    for (long row = 0; row < g.rows; ++row)
      for (long col = 0; col < g.cols; ++col) {
        double x = (col - 2000.0) / 2000.0, y = (row - 2000.0) / 2000.0;
        // Column and row are scaled to about -1..1 from the centre, so the test draws an ellipse
        // flattened in y. At column 2000, row 3800, y is 0.9 and 1.4 * 0.81 = 1.134, which is
        // NoData. Inside, values stay between 2.7 and 7.3.
        out.at(col, row) = x * x + 1.4 * y * y > 1.0
                               ? kNoData
                               : static_cast<float>(5.0 + 2.0 * std::sin(col / 310.0) * std::cos(row / 470.0) +
                                                    0.3 * std::sin(col * 0.05 + row * 0.031));
      }
    return out;
  }();
  return r;
}

void writeGrid(benchmark::State& state, GridCompression compression, int level,
               GridPredictor predictor = GridPredictor::Horizontal) {
  const Raster& r = field();
  auto dir = std::filesystem::temp_directory_path() / "fallowmere-bench-write";
  std::filesystem::create_directories(dir);
  std::string path;
  // Each iteration saves under the same name; the path of the last save is kept to measure the
  // file after timing ends.
  for (auto _ : state) path = saveGrid(r, dir.string(), "grid", {compression, level, predictor});
  double bytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["MB"] = bytes / 1e6;
  // Uncompressed cell bytes over file bytes: the cells take 4000 * 4000 * 4 = 64 MB, so a 16 MB
  // file gives a ratio of 4.
  state.counters["ratio"] = static_cast<double>(r.cells.size() * sizeof(float)) / bytes;
  state.counters["threads"] = workerThreads();
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(r.cells.size()), benchmark::Counter::kIsIterationInvariantRate);
  // Must come after file_size() has read the file's length.
  std::filesystem::remove_all(dir);
}

void readGrid(benchmark::State& state, GridCompression compression,
              GridPredictor predictor = GridPredictor::Horizontal) {
  const Raster& r = field();
  auto dir = std::filesystem::temp_directory_path() / "fallowmere-bench-read";
  std::filesystem::create_directories(dir);
  // Saved once before the loop so that only reading is timed, with level 0 for every codec.
  std::string path = saveGrid(r, dir.string(), "grid", {compression, 0, predictor});
  // The raster is a temporary, so allocating and freeing its cells is part of each timed read.
  for (auto _ : state) benchmark::DoNotOptimize(readRaster(path).cells.data());
  std::filesystem::remove_all(dir);
}

BENCHMARK_CAPTURE(writeGrid, zstd_default, GridCompression::Zstd, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(writeGrid, zstd_1, GridCompression::Zstd, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Same codec and level as zstd_1, so the difference between the two shows the predictor alone.
BENCHMARK_CAPTURE(writeGrid, zstd_1_float_predictor, GridCompression::Zstd, 1, GridPredictor::FloatingPoint)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(writeGrid, zstd_3, GridCompression::Zstd, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(writeGrid, deflate_default, GridCompression::Deflate, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(writeGrid, deflate_1, GridCompression::Deflate, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readGrid, zstd_default, GridCompression::Zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readGrid, zstd_default_float_predictor, GridCompression::Zstd, GridPredictor::FloatingPoint)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(readGrid, deflate_default, GridCompression::Deflate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
