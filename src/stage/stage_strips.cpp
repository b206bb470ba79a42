#include "stage/stage_strips.h"

#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "common/memory.h"
#include "gis/raster_io.h"
#include "gis/zonal.h"

namespace fallowmere {

std::uint64_t stageStripFixedBytes(const GridSpec& grid, std::uint64_t grids) {
  return saturatingSum(saturatingSum(GridWriter::memoryFor(grid), zonalWindowMemory(grid)),
                       gdalCacheBytesFor(grid, grids));
}

std::vector<GridWindow> planStageStrips(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes) {
  return columnStrips(grid, stripColumnsFor(grid, bytesPerCell, fixedBytes, memoryBudget()));
}

void countWindowedInput(const GridSpec& result, const GridSpec& input, std::uint64_t& bytesPerCell,
                        std::uint64_t& fixedBytes) {
  if (input.sameGeometry(result)) return;  // its windows are the strips
  // A strip's source window spans at most one column and one row more
  // than its share of the input's cells.
  const double perResultCell = result.cellSize / input.cellSize;
  if (perResultCell > 1) {
    const auto extra = static_cast<std::uint64_t>(std::ceil(perResultCell * perResultCell)) - 1;
    bytesPerCell = saturatingSum(bytesPerCell, extra * sizeof(float));
  }
  const auto edge = static_cast<std::uint64_t>(
                        std::ceil(static_cast<double>(result.cols + result.rows) * std::max(1.0, perResultCell))) +
                    1;
  fixedBytes = saturatingSum(fixedBytes, edge * sizeof(float));
}

StageStrips planStripsOverDatasets(const std::function<GridSpec()>& resultGrid,
                                   const std::vector<std::string>& datasets, std::uint64_t bytesPerCell) {
  StageStrips plan;
  std::uint64_t perCell = bytesPerCell, fixed = 0;
  plan.grid = resultGrid();
  for (const std::string& dataset : datasets) countWindowedInput(plan.grid, readGridSpec(dataset), perCell, fixed);
  fixed = saturatingSum(fixed, stageStripFixedBytes(plan.grid, datasets.size() + 1));
  plan.strips = planStageStrips(plan.grid, perCell, fixed);
  return plan;
}

namespace {

std::string writeStrips(const StageStrips& plan, const std::string& folder, const std::string& name, ZonalStrips* zonal,
                        const std::function<void(const GridWindow&, Raster&)>& makeStrip,
                        const std::function<void(std::size_t)>& afterStrip) {
  GridWriter writer(plan.grid, folder, name);
  Raster strip;
  for (std::size_t i = 0; i < plan.strips.size(); ++i) {
    const GridWindow& window = plan.strips[i];
    makeStrip(window, strip);
    writer.write(window, strip.cells, strip.noData);
    if (zonal) zonal->add(strip, window);
    if (afterStrip) afterStrip(i);
  }
  return writer.finish();
}

}  // namespace

std::string writeStageGrid(const StageStrips& plan, const std::string& folder, const std::string& name,
                           ZonalStrips& zonal, const std::function<void(const GridWindow&, Raster&)>& makeStrip,
                           const std::function<void(std::size_t)>& afterStrip) {
  return writeStrips(plan, folder, name, &zonal, makeStrip, afterStrip);
}

std::string writeStageGrid(const StageStrips& plan, const std::string& folder, const std::string& name,
                           const std::function<void(const GridWindow&, Raster&)>& makeStrip,
                           const std::function<void(std::size_t)>& afterStrip) {
  return writeStrips(plan, folder, name, nullptr, makeStrip, afterStrip);
}

std::function<void(std::size_t)> stripProgress(StepRunner& runner, long monthIndex, long months, std::size_t strips,
                                               std::string what) {
  return [&runner, monthIndex, months, strips, what = std::move(what)](std::size_t i) {
    if (strips < 2) return;
    runner.progress((static_cast<double>(monthIndex) + static_cast<double>(i + 1) / static_cast<double>(strips)) /
                        static_cast<double>(months),
                    what);
  };
}

}  // namespace fallowmere
