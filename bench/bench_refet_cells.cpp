// The per-cell reference ET pass over a cell table (1000 x 1000 cells, July),
// per method code, on all worker threads and on one.

#include <benchmark/benchmark.h>

#include "common/parallel.h"
#include "refet/calculate_refet.h"

namespace {

using fallowmere::CellColumn;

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

void run(benchmark::State& state, const char* code, unsigned threads) {
  fallowmere::setWorkerThreads(threads);
  fallowmere::CellTable t = makeTable(1000, 1000);
  fallowmere::RefETMonth m;
  m.code = code;
  m.fill.hasTdew = m.fill.hasSR = m.fill.hasWS = true;
  m.month = 7;
  m.year = 2004;
  m.noData = -3.4028234663852886e+38;
  for (auto _ : state) {
    auto outcome = fallowmere::calculateRefETColumns(t, m, nullptr);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
  fallowmere::setWorkerThreads(0);
}

void BM_RefETCells_Asce_AllThreads(benchmark::State& s) {
  run(s, "2", 0);
}
void BM_RefETCells_Asce_OneThread(benchmark::State& s) {
  run(s, "2", 1);
}
void BM_RefETCells_Hargreaves_OneThread(benchmark::State& s) {
  run(s, "4", 1);
}
void BM_RefETCells_BlaneyCriddle_OneThread(benchmark::State& s) {
  run(s, "5", 1);
}
BENCHMARK(BM_RefETCells_Asce_AllThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_Asce_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_Hargreaves_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefETCells_BlaneyCriddle_OneThread)->Unit(benchmark::kMillisecond);

}  // namespace
