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
#include <string_view>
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

// A band of rows of the modelling grid, rows [first, end), and the y-range it
// stands for: (bottom, top]. Another grid's rows belong to the band whose
// range holds their cell centres; the first band reaches up and the last down
// without end, so every row of every grid lies in exactly one band.
struct RowBand {
  long first = 0, end = 0;
  double top = 0, bottom = 0;
  bool operator==(const RowBand&) const = default;
};
struct GridSpec {
  double xmin = 0;      // west edge
  double ymax = 0;      // north edge (of the whole grid when row0 > 0)
  double cellSize = 0;  // square cells
  long cols = 0;
  long rows = 0;
  std::string crsWkt;  // empty: unknown
  // A band of rows of a taller grid: row 0 here is row row0 of the grid whose
  // north edge is ymax. Cell centres are computed from the taller grid's row
  // indices, so a band's cells are that grid's cells bit for bit (a north
  // edge recomputed as ymax - row0 * cellSize would differ in the last bits).
  long row0 = 0;
  long wholeRows = 0;                // that grid's rows; 0 when this grid is whole
  std::optional<RowBand> band = {};  // the band of a split run these rows were cut by

  // The grid over an extent at a cell size, counted with cellCount; the
  // origin is the extent's north-west corner. InputError past kMaxCells.
  static GridSpec fromExtent(const Extent& extent, double cellSize, std::string crsWkt = {});

  // The grid this is a band of (itself when it is whole).
  GridSpec whole() const {
    GridSpec g = *this;
    g.rows = wholeRows > 0 ? wholeRows : rows;
    g.row0 = 0;
    g.wholeRows = 0;
    g.band.reset();
    return g;
  }
  double top() const { return row0 == 0 ? ymax : ymax - cellSize * static_cast<double>(row0); }
  double xmax() const { return xmin + cellSize * static_cast<double>(cols); }
  double ymin() const { return ymax - cellSize * static_cast<double>(row0 + rows); }
  Extent extent() const { return {xmin, ymin(), xmax(), top()}; }
  std::size_t cellCountTotal() const { return static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows); }
  double cellCentreX(long col) const { return xmin + (static_cast<double>(col) + 0.5) * cellSize; }
  double cellCentreY(long row) const { return ymax - (static_cast<double>(row0 + row) + 0.5) * cellSize; }
  std::size_t index(long col, long row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col);
  }
  // Same origin, cell size and shape (the CRS is not compared; a band and a
  // grid of its own with the same north edge are the same).
  bool sameGeometry(const GridSpec& other) const {
    return xmin == other.xmin && top() == other.top() && cellSize == other.cellSize && cols == other.cols &&
           rows == other.rows;
  }
};

// The band of rows [first, end) of the modelling grid; InputError unless
// 0 <= first < end <= rows.
RowBand rowBand(const GridSpec& modelling, long first, long end);
// The rows of a grid whose cell centres lie in the band (possibly none).
// The result is the same band of the grid's whole grid when the grid is a
// band already.
GridSpec bandOf(const GridSpec& grid, const RowBand& band);
// The rows of a grid whose cells reach into the band: those of bandOf and,
// for a grid not aligned with the modelling grid's rows, the ones across the
// band's edges, so that a result on the band's rows of another grid finds
// every cell it reads. InputError saying that `what` has no row in the band
// when there is none. (A merge keeps of each part the rows of bandOf.)
GridSpec coveringBandOf(const GridSpec& grid, const RowBand& band, std::string_view what);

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

// False when a band source lacks a row of its whole grid that a target cell's
// centre falls in (a band cut from a grid not aligned with the target's rows).
bool bandHoldsTargetRows(const GridSpec& source, const GridSpec& target);

}  // namespace fallowmere
