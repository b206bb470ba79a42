// Writing the cell table to the work database: rows per second of the bulk
// append (eleven nullable double columns, one transaction).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "refet/work_database.h"

namespace {

void BM_SaveCellTable(benchmark::State& state) {
  // The row count comes from Arg below: 1 << 20 is 1,048,576 rows.
  const auto rows = static_cast<std::size_t>(state.range(0));
  fallowmere::CellTable table;
  table.appendRows(rows);
  // Ten columns are filled through their raw arrays with values from 1000 to about 1120.
  // appendRows has to come first, since the loop writes d[0] to d[rows - 1].
  for (auto c :
       {fallowmere::CellColumn::Latitude, fallowmere::CellColumn::Elevation, fallowmere::CellColumn::TM,
        fallowmere::CellColumn::TN, fallowmere::CellColumn::TD, fallowmere::CellColumn::GG, fallowmere::CellColumn::SA,
        fallowmere::CellColumn::SR, fallowmere::CellColumn::WS, fallowmere::CellColumn::RefET}) {
    double* d = table.mutableData(c);
    for (std::size_t k = 0; k < rows; ++k) d[k] = 1000.0 + static_cast<double>(k % 977) * 0.123;
  }
  auto dir = std::filesystem::temp_directory_path() / "fallowmere-bench-workdb";
  std::filesystem::create_directories(dir);
  std::string db = (dir / "GridOP").string();
  for (auto _ : state) {
    // The setup runs before each save with the clock stopped, so the reported rate covers
    // saveCellTable alone. Without the pause, the time to set up the database would count as
    // append time.
    state.PauseTiming();
    fallowmere::SetupWorkDatabase(db, "GGG");
    state.ResumeTiming();
    fallowmere::saveCellTable(db, "GGG", table);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(rows));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveCellTable)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
