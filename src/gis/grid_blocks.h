#pragma once
// Grids by windows: reading a window of a raster, writing a grid strip by
// strip, and the column strips a stage plans from its memory budget.
//
// A strip is columns [col0, col0 + cols) of every row: the cell table and
// the work database are in cell order (column by column from the west, north
// to south), so a strip's rows of them are contiguous. Strips start at a
// multiple of kGridTileSize (the GeoTIFF tile width) and are a whole number
// of tile columns wide; the last one may be narrower.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gis/grid.h"
#include "gis/raster_io.h"

namespace fallowmere {

inline constexpr long kGridTileSize = 256;

// A window of a grid, in its cells.
struct GridWindow {
  long col0 = 0, row0 = 0, cols = 0, rows = 0;
  std::size_t cellCount() const { return static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows); }
  bool operator==(const GridWindow&) const = default;
};

GridWindow wholeGrid(const GridSpec& grid);

// The grid's column strips, west to east, stripCols wide (a multiple of
// kGridTileSize, or at least the grid's width for one strip). InputError for
// any other width.
std::vector<GridWindow> columnStrips(const GridSpec& grid, long stripCols);

// The window's own georeferencing, for rasters that hold a window's cells.
// Code that fills such a raster computes cell centres from the whole grid's
// indices, never from this spec, so values do not depend on the strip.
GridSpec windowGrid(const GridSpec& grid, const GridWindow& window);

// Band 1 of the window of a raster dataset, row-major window.cols wide, its
// grid windowGrid(dataset's grid, window); NoData as readRaster keeps it.
// IoError naming the dataset when it does not open or the window is not
// inside it.
Raster readRasterWindow(const std::string& path, const GridWindow& window);
// Several windows of one raster dataset, each as readRasterWindow gives it,
// the dataset opened once (a few cells under many points, say).
std::vector<Raster> readRasterWindows(const std::string& path, std::span<const GridWindow> windows);

// Bytes GDAL's block cache may take: set once for the process (GDAL_CACHEMAX
// when the user gives it, else a fixed share), counted in every budget.
std::uint64_t gdalCacheBytes();
// What of it a job over this grid can fill: the cache holds blocks of the
// grids the job reads and writes, about `grids` of them, so a small grid's
// job takes no more than its grids' bytes.
std::uint64_t gdalCacheBytesFor(const GridSpec& grid, std::uint64_t grids);

// Writes one grid folder/name.tif strip by strip, as saveGrid writes a whole
// one: the same checks, the same file options, a temporary file renamed into
// place only by finish(). Tiles go to the file in one fixed order (tile
// column by tile column, north to south) and the statistics are reduced over
// a fixed partition (per tile, combined in tile order), so the file's bytes
// are the same whatever the strip width and the thread count.
//
// Windows are column strips of the full height, written west to east, each
// starting where the last one ended at a multiple of kGridTileSize; anything
// else is refused with an InputError.
class GridWriter {
 public:
  GridWriter(GridSpec grid, std::string folder, std::string name, GridWriteOptions options = {});
  ~GridWriter();  // not finished: the partial file is removed, the old grid of the name untouched
  GridWriter(const GridWriter&) = delete;
  GridWriter& operator=(const GridWriter&) = delete;

  // Cells row-major, window.cols wide; the noData value and NaN are written as kNoData.
  void write(const GridWindow& window, std::span<const float> cells, float noData);
  // Statistics, close, rename into place, then the older grids of the name
  // go as saveGrid does; returns the path. IoError when not every column was written.
  std::string finish();

  const GridSpec& grid() const { return grid_; }

  // Bytes a writer holds while it writes (one tile column and GDAL's
  // compression queue), besides the caller's cells.
  static std::uint64_t memoryFor(const GridSpec& grid);
  // Bytes an open writer holds between its writes (its compression queue:
  // the tile column is taken for a write and given back after it). Many
  // writers open at once, written one after another, hold memoryFor of one
  // and heldMemoryFor of each of the others.
  static std::uint64_t heldMemoryFor(const GridSpec& grid);

  struct State;

 private:
  GridSpec grid_;
  std::unique_ptr<State> state_;
};

}  // namespace fallowmere
