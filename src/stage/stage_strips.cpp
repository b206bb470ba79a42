#include "stage/stage_strips.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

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

namespace {

// The input's cells across one cell of the result, at least one.
double inputCellsAcross(const GridSpec& result, const GridSpec& input) {
  return std::max(1.0, result.cellSize / input.cellSize);
}

// The input's cells under one cell of the result: one unless it is finer.
std::uint64_t inputCellsPerResultCell(const GridSpec& result, const GridSpec& input) {
  const double perResultCell = result.cellSize / input.cellSize;
  return perResultCell > 1 ? static_cast<std::uint64_t>(std::ceil(perResultCell * perResultCell)) : 1;
}

}  // namespace

void countWindowedInput(const GridSpec& result, const GridSpec& input, std::uint64_t& bytesPerCell,
                        std::uint64_t& fixedBytes) {
  if (input.sameGeometry(result)) return;  // its windows are the strips
  // A strip's source window spans at most one column and one row more
  // than its share of the input's cells.
  const double perResultCell = result.cellSize / input.cellSize;
  bytesPerCell = saturatingSum(bytesPerCell, (inputCellsPerResultCell(result, input) - 1) * sizeof(float));
  const auto edge = static_cast<std::uint64_t>(
                        std::ceil(static_cast<double>(result.cols + result.rows) * std::max(1.0, perResultCell))) +
                    1;
  fixedBytes = saturatingSum(fixedBytes, edge * sizeof(float));
}

StageStrips planStripsOverDatasets(const std::function<GridSpec()>& resultGrid,
                                   const std::vector<std::string>& datasets, std::uint64_t bytesPerCell,
                                   bool zonesBurnt) {
  StageStrips plan;
  std::uint64_t perCell = bytesPerCell, fixed = 0;
  plan.grid = resultGrid();
  const GridSpec& grid = plan.grid;
  // GDAL's block cache holds the tiles of the windows a strip reads: of an
  // input finer than the result, its cells under each cell of the strip and
  // the tiles its window cuts at the edges. Only that strip's tiles, for the
  // dataset is closed after each read.
  std::uint64_t cachedGrids = 1;  // the result's
  std::uint64_t cachedPerCell = sizeof(float), cachedEdges = 0;
  for (const std::string& dataset : datasets) {
    const GridSpec input = readGridSpec(dataset);
    countWindowedInput(grid, input, perCell, fixed);
    const std::uint64_t cells = inputCellsPerResultCell(grid, input);
    cachedGrids = saturatingSum(cachedGrids, cells);
    cachedPerCell = saturatingSum(cachedPerCell, cells * sizeof(float));
    if (cells > 1) {
      // A tile column cut on either side, and a tile row above and below.
      const double across = inputCellsAcross(grid, input);
      const auto rows = static_cast<std::uint64_t>(std::ceil(static_cast<double>(grid.rows) * across)) + 1;
      cachedEdges = saturatingSum(cachedEdges, (2 * kGridTileSize * (rows + 2 * kGridTileSize)) * sizeof(float));
      cachedPerCell = saturatingSum(
          cachedPerCell, static_cast<std::uint64_t>(
                             std::ceil(2.0 * kGridTileSize * across / static_cast<double>(std::max(1L, grid.rows)))) *
                             sizeof(float));
    }
  }
  const std::uint64_t stripFixed = saturatingSum(
      fixed, saturatingSum(GridWriter::memoryFor(grid), zonesBurnt ? zonalWindowMemory(grid) : std::uint64_t{0}));
  // The cache counted whole, as much as the inputs' cells under the result
  // or GDAL's limit; when an input is finer, also counted by the strip's
  // width, which holds wider strips when the inputs' cells under the whole
  // result are more than the limit. The plan of fewer strips is taken.
  std::optional<std::vector<GridWindow>> strips;
  std::exception_ptr refused;
  try {
    strips = planStageStrips(grid, perCell, saturatingSum(stripFixed, gdalCacheBytesFor(grid, cachedGrids)));
  } catch (const ResourceError&) {
    refused = std::current_exception();
  }
  if (cachedGrids > datasets.size() + 1 && (!strips || strips->size() > 1)) {
    try {
      std::vector<GridWindow> byWidth =
          planStageStrips(grid, saturatingSum(perCell, cachedPerCell),
                          saturatingSum(stripFixed, std::min(gdalCacheBytes(), cachedEdges)));
      if (!strips || byWidth.size() < strips->size()) strips = std::move(byWidth);
    } catch (const ResourceError&) {
    }
  }
  if (!strips) std::rethrow_exception(refused);
  plan.strips = std::move(*strips);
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
