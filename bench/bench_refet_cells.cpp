// The per-cell reference ET pass over a cell table (1000 x 1000 cells, July),
// per method code, on all worker threads and on one.

#include <benchmark/benchmark.h>

#include "common/parallel.h"
#include "refet/calculate_refet.h"
#include "refet/cell_table.h"

namespace {

using fallowmere::CellColumn;

// Cells are numbered down the columns: k = i * rows + j, so with 1000 rows the cell at column 2,
// row 5 is k = 2005. appendRows comes before setValue because the writes go to row indices that
// must already exist.
fallowmere::CellTable makeTable(long cols, long rows) {
  fallowmere::CellTable t;
  fallowmere::GridSpec g;
  g.cols = cols;
  g.rows = rows;
  g.cellSize = 30;
  t.setGrid(g);
  t.appendRows(static_cast<std::size_t>(cols * rows));
  for (long i = 0; i < cols; ++i)
    for (long j = 0; j < rows; ++j) {
      auto k = static_cast<std::size_t>(i * rows + j);
      // 7919 shares no factor with 1000, so 1000 consecutive cells take each of the values 0.000
      // to 0.999 once: k = 1 gives 0.919, k = 2 gives 0.838. With f below 1, TM stays above 27, TN
      // between 10 and 13 and TD at most 6, so TD < TN < TM holds in every cell.
      double f = static_cast<double>((k * 7919) % 1000) / 1000.0;
      t.setValue(CellColumn::Latitude, k, 42.0 - 0.0003 * static_cast<double>(j));
      t.setValue(CellColumn::Elevation, k, 1300.0 + 800.0 * f);
      t.setValue(CellColumn::TM, k, 32.0 - 5.0 * f);
      t.setValue(CellColumn::TN, k, 13.0 - 3.0 * f);
      t.setValue(CellColumn::TD, k, 6.0 - f);
      t.setValue(CellColumn::SR, k, 27.0 - f);
      t.setValue(CellColumn::WS, k, 2.5 + f);
      t.setValue(CellColumn::GG, k, 0.05);
    }
  return t;
}

// Builds the table once, outside the timed loop; the iterations share it.
void run(benchmark::State& state, const char* code, unsigned threads, bool hasSR = true) {
  fallowmere::setWorkerThreads(threads);
  fallowmere::CellTable t = makeTable(1000, 1000);
  fallowmere::RefETMonth m;
  m.code = code;
  m.fill.hasTdew = m.fill.hasWS = true;
  // makeTable fills the SR column either way; this flag alone tells the calculation whether to
  // count on it.
  m.fill.hasSR = hasSR;
  m.month = 7;
  m.year = 2004;
  m.noData = -3.4028234663852886e+38;
  for (auto _ : state) {
    auto outcome = fallowmere::calculateRefETColumns(t, m, nullptr);
    benchmark::DoNotOptimize(outcome);
  }
  // The factor is the 1000 x 1000 table made above; change the two together or the rate is wrong.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
  // Sets the count back to 0, the value the all-threads case passes, so that a one-thread case
  // does not leave its setting to the next benchmark.
  fallowmere::setWorkerThreads(0);
}

void BM_RefETCells_Asce_AllThreads(benchmark::State& s) {
  run(s, "2", 0);
}
void BM_RefETCells_Asce_OneThread(benchmark::State& s) {
  run(s, "2", 1);
}
// Solar radiation estimated from the temperature range in every cell.
void BM_RefETCells_Asce_EstimatedRadiation_OneThread(benchmark::State& s) {
  run(s, "2", 1, false);
}
void BM_RefETCells_Hargreaves_OneThread(benchmark::State& s) {
  run(s, "4", 1);
}
void BM_RefETCells_BlaneyCriddle_OneThread(benchmark::State& s) {
  run(s, "5", 1);
}
BENCHMARK(BM_RefETCells_Asce_AllThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_Asce_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_Asce_EstimatedRadiation_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_Hargreaves_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_BlaneyCriddle_OneThread)->Unit(benchmark::kMillisecond);

}  // namespace

// The monthly read-in and write-out at the size of the stage's goal: a
// 4000 x 4000 grid copied into a column of the cell table (row-major float to
// cell-order double) and back.
namespace {

constexpr long kCopySide = 4000;

// The values repeat after 977 cells and run from 0 to 9.76, so no cell equals the no-data value
// -9999.
fallowmere::Raster copyGrid() {
  fallowmere::GridSpec g;
  g.cols = kCopySide;
  g.rows = kCopySide;
  g.cellSize = 30;
  fallowmere::Raster r(g, -9999.0f, 0.0f);
  for (std::size_t i = 0; i < r.cells.size(); ++i) r.cells[i] = static_cast<float>(i % 977) * 0.01f;
  return r;
}

// The table takes the raster's own grid and one row per raster cell, so both copy directions work
// on matching shapes.
fallowmere::CellTable copyTable(const fallowmere::Raster& r) {
  fallowmere::CellTable t;
  t.setGrid(r.grid);
  t.appendRows(r.cells.size());
  return t;
}

void BM_CopyGridToColumn_4000(benchmark::State& state) {
  const fallowmere::Raster r = copyGrid();
  fallowmere::CellTable t = copyTable(r);
  fallowmere::copyGridToColumn(r, t, CellColumn::TM);  // the column's storage exists, as after the first month
  for (auto _ : state) {
    fallowmere::copyGridToColumn(r, t, CellColumn::TM);
    benchmark::DoNotOptimize(t.data(CellColumn::TM));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCopySide * kCopySide);
}

void BM_CopyColumnToGrid_4000(benchmark::State& state) {
  // Not const, unlike in the benchmark above: the raster first fills the column and is then the
  // target of the timed copy.
  fallowmere::Raster r = copyGrid();
  fallowmere::CellTable t = copyTable(r);
  fallowmere::copyGridToColumn(r, t, CellColumn::RefET);
  for (auto _ : state) {
    fallowmere::copyColumnToGrid(t, CellColumn::RefET, -9999.0, r);
    benchmark::DoNotOptimize(r.cells.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCopySide * kCopySide);
}

}  // namespace

// Wall-clock time also covers work done on other threads, which the main thread's CPU time would
// miss.
BENCHMARK(BM_CopyGridToColumn_4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyColumnToGrid_4000)->Unit(benchmark::kMillisecond)->UseRealTime();
