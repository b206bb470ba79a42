/*
 * Cuts a grid into windows and turns a memory budget into a strip width. stripColumnsFor returns a
 * width that columnStrips accepts, and windowGrid georeferences a window so it can stand as a grid
 * of its own. The cache functions put an upper bound on GDAL's share of the memory.
 */
#include "gis/grid_blocks.h"

#include <gdal.h>

#include <algorithm>

#include "common/error.h"
#include "common/memory.h"
#include "gis/gdal_util.h"

namespace fallowmere {

GridWindow wholeGrid(const GridSpec& grid) {
  return {0, 0, grid.cols, grid.rows};
}

std::vector<GridWindow> columnStrips(const GridSpec& grid, long stripCols) {
  if (stripCols <= 0 || (stripCols < grid.cols && stripCols % kGridTileSize != 0))
    throw InputError("A column strip must be a whole number of " + std::to_string(kGridTileSize) +
                     "-column tiles wide, not " + std::to_string(stripCols) + " columns");
  std::vector<GridWindow> strips;
  // With 600 columns and strips of 256 the widths are 256, 256 and 88.
  for (long col0 = 0; col0 < grid.cols; col0 += stripCols)
    strips.push_back({col0, 0, std::min(stripCols, grid.cols - col0), grid.rows});
  return strips;
}

GridSpec windowGrid(const GridSpec& grid, const GridWindow& window) {
  GridSpec g = grid;
  g.xmin = grid.xmin + static_cast<double>(window.col0) * grid.cellSize;
  if (grid.band)
    g.row0 = grid.row0 + window.row0;  // still counted from the whole grid's north edge
  else
    g.ymax = grid.ymax - static_cast<double>(window.row0) * grid.cellSize;
  g.cols = window.cols;
  g.rows = window.rows;
  return g;
}

std::uint64_t gdalCacheBytes() {
  gdal::ensureRegistered();
  // A negative limit is raised to 0 first, as the unsigned cast would turn it into a huge one.
  return static_cast<std::uint64_t>(std::max<GIntBig>(0, GDALGetCacheMax64()));
}

std::uint64_t gdalCacheBytesFor(const GridSpec& grid, std::uint64_t grids) {
  return std::min(gdalCacheBytes(), saturatingProduct(saturatingProduct(grid.cellCountTotal(), sizeof(float)), grids));
}

// For example, 8 bytes per cell over 1000 rows is 8000 bytes a column; a budget of 10,000,000 less
// 2,000,000 fixed fits 1000 columns, so a 5000-column grid gets 3 tiles, 768 columns.
long stripColumnsFor(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes, std::uint64_t budget) {
  const auto rows = static_cast<std::uint64_t>(std::max(1L, grid.rows));
  const std::uint64_t perColumn = std::max<std::uint64_t>(1, saturatingProduct(bytesPerCell, rows));
  // Unsigned subtraction would wrap when the fixed bytes exceed the budget.
  const std::uint64_t left = budget > fixedBytes ? budget - fixedBytes : 0;
  const std::uint64_t fit = left / perColumn;
  // The full width need not be a multiple of the tile size, since it makes a single strip.
  if (fit >= static_cast<std::uint64_t>(grid.cols)) return grid.cols;
  const long tiles = static_cast<long>(fit / static_cast<std::uint64_t>(kGridTileSize));
  if (tiles == 0) {
    const long narrowest = std::min(kGridTileSize, std::max(1L, grid.cols));
    const std::uint64_t strip =
        saturatingSum(fixedBytes, saturatingProduct(perColumn, static_cast<std::uint64_t>(narrowest)));
    throw ResourceError("A strip of " + std::to_string(narrowest) + " columns of the " + std::to_string(grid.cols) +
                        " x " + std::to_string(grid.rows) + " grid needs about " + formatBytes(strip) + " of memory (" +
                        formatBytes(fixedBytes) + " of it whatever the strip), but the memory budget is " +
                        formatBytes(budget) +
                        ": raise FALLOWMERE_MEMORY_LIMIT, free memory, or use a larger cell size");
  }
  return tiles * kGridTileSize;
}

}  // namespace fallowmere
