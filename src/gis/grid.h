#pragma once
// The modelling grid and the in-memory raster: the one raster type every
// stage and every GIS operation shares.
//
// Cells are stored row by row, row 0 at the north and column 0 at the west,
// as one contiguous float array (grids are Float32 on disk). A raster carries
// its NoData value explicitly; NaN also counts as NoData (isNoData is the one
// gate for that test).

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fallowmere {

// The NoData value of every grid the system writes (the lowest float).
inline constexpr float kNoData = -3.4028234663852886e+38f;

// The most columns or rows of a grid (what a GeoTIFF of ours can hold), and
// the most cells of one (2^48: any job's size in bytes still fits 64 bits).
inline constexpr long kMaxCellsAcross = 2147483647;
inline constexpr double kMaxCells = 281474976710656.0;

// Number of cells over an extent: (extent / cell size) rounded to the
// nearest integer, halves to even. Every caller counts cells with this.
// InputError, naming the sizes, past kMaxCellsAcross.
long cellCount(double extent, double cellSize);

struct Extent {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  double width() const { return xmax - xmin; }
  double height() const { return ymax - ymin; }
  bool operator==(const Extent&) const = default;
};

struct GridSpec {
  double xmin = 0;      // west edge
  double ymax = 0;      // north edge
  double cellSize = 0;  // square cells
  long cols = 0;
  long rows = 0;
  std::string crsWkt;  // empty: unknown

  // The grid over an extent at a cell size, counted with cellCount; the
  // origin is the extent's north-west corner. InputError past kMaxCells.
  static GridSpec fromExtent(const Extent& extent, double cellSize, std::string crsWkt = {});

  double xmax() const { return xmin + cellSize * static_cast<double>(cols); }
  double ymin() const { return ymax - cellSize * static_cast<double>(rows); }
  Extent extent() const { return {xmin, ymin(), xmax(), ymax}; }
  std::size_t cellCountTotal() const { return static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows); }
  double cellCentreX(long col) const { return xmin + (static_cast<double>(col) + 0.5) * cellSize; }
  double cellCentreY(long row) const { return ymax - (static_cast<double>(row) + 0.5) * cellSize; }
  std::size_t index(long col, long row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col);
  }
  // Same origin, cell size and shape (the CRS is not compared).
  bool sameGeometry(const GridSpec& other) const {
    return xmin == other.xmin && ymax == other.ymax && cellSize == other.cellSize && cols == other.cols &&
           rows == other.rows;
  }
};

struct Raster {
  GridSpec grid;
  float noData = kNoData;
  std::vector<float> cells;  // grid.rows * grid.cols, row-major from the north-west

  Raster() = default;
  // A raster of the grid with every cell set to the fill value.
  Raster(GridSpec spec, float noDataValue, float fill);

  bool isNoData(float v) const { return v == noData || std::isnan(v); }
  float at(long col, long row) const { return cells[grid.index(col, row)]; }
  float& at(long col, long row) { return cells[grid.index(col, row)]; }
};

// The smallest and largest value of a raster's cells that are not NoData.
struct ValueRange {
  double min = 0, max = 0;
};
// Empty when every cell is NoData.
std::optional<ValueRange> valueRange(const Raster& raster);

// The overlap of two extents; empty (zero width or height) when they do not overlap.
Extent intersect(const Extent& a, const Extent& b);

// Nearest cell centre from one grid onto another: the source column of each
// target column and the source row of each target row, -1 outside the
// source. resampleNearest and the block-wise readers share it.
struct NearestCellMap {
  std::vector<long> cols, rows;
};
NearestCellMap nearestCellMap(const GridSpec& source, const GridSpec& target);

// The raster read onto another grid: each target cell takes the source cell
// that holds its centre (nearest cell centre), NoData outside the source.
// The result keeps the source's NoData value; the CRS is the target's.
Raster resampleNearest(const Raster& source, const GridSpec& target);

}  // namespace fallowmere
