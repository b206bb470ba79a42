#include "gis/grid.h"

#include <algorithm>
#include <cfenv>
#include <limits>

#include "common/error.h"
#include "common/numbers.h"
#include "common/parallel.h"

namespace fallowmere {

long cellCount(double extent, double cellSize) {
  if (!(cellSize > 0) || !std::isfinite(cellSize)) throw InputError("The cell size must be a positive number");
  if (!(extent >= 0) || !std::isfinite(extent)) throw InputError("The extent must be a non-negative number");
  // nearbyint rounds halves to even in the default rounding mode. The count
  // is checked as a double first: converting one out of range is undefined.
  const double count = std::nearbyint(extent / cellSize);
  if (!(count <= static_cast<double>(kMaxCellsAcross)))
    throw InputError("An extent of " + formatGeneral(extent, 10) + " at a cell size of " + formatGeneral(cellSize, 10) +
                     " gives " + formatGeneral(count, 4) + " cells across, more than a grid can hold (" +
                     std::to_string(kMaxCellsAcross) + ")");
  return static_cast<long>(count);
}

GridSpec GridSpec::fromExtent(const Extent& extent, double cellSize, std::string crsWkt) {
  GridSpec g;
  g.xmin = extent.xmin;
  g.ymax = extent.ymax;
  g.cellSize = cellSize;
  g.cols = cellCount(extent.width(), cellSize);
  g.rows = cellCount(extent.height(), cellSize);
  const double total = static_cast<double>(g.cols) * static_cast<double>(g.rows);
  if (total > kMaxCells)
    throw InputError("An extent of " + formatGeneral(extent.width(), 10) + " by " + formatGeneral(extent.height(), 10) +
                     " at a cell size of " + formatGeneral(cellSize, 10) + " gives " + std::to_string(g.cols) + " x " +
                     std::to_string(g.rows) + " cells, more than a grid can hold");
  g.crsWkt = std::move(crsWkt);
  return g;
}

RowBand rowBand(const GridSpec& modelling, long first, long end) {
  if (!(first >= 0 && first < end && end <= modelling.rows))
    throw InputError("The rows " + std::to_string(first) + ":" + std::to_string(end) +
                     " are not a band of the modelling grid's " + std::to_string(modelling.rows) +
                     " rows (from 0, the first inclusive, the last exclusive)");
  RowBand band;
  band.first = first;
  band.end = end;
  const double inf = std::numeric_limits<double>::infinity();
  const auto edge = [&](long row) {
    return modelling.ymax - modelling.cellSize * static_cast<double>(modelling.row0 + row);
  };
  band.top = first == 0 ? inf : edge(first);
  band.bottom = end == modelling.rows ? -inf : edge(end);
  return band;
}

namespace {

// The first of the rows 0..rows-1 for which `below` holds, `below` holding
// for every row after one it holds for (rows when it holds for none).
template <class Below>
long firstRowWhere(long rows, Below below) {
  long lo = 0, hi = rows;
  while (lo < hi) {
    const long mid = lo + (hi - lo) / 2;
    if (below(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The rows [r0, r1) of the whole grid, as the band's part of it.
GridSpec bandRows(const GridSpec& whole, long r0, long r1, const RowBand& band) {
  GridSpec out = whole;
  out.row0 = r0;
  out.rows = r1 - r0;
  out.wholeRows = whole.rows;
  out.band = band;
  return out;
}

}  // namespace

GridSpec bandOf(const GridSpec& band0, const RowBand& band) {
  const GridSpec grid = band0.whole();
  // Centres fall from north to south: the band's rows are the run of rows
  // whose centre is at most its top and above its bottom.
  auto firstAtOrBelow = [&](double y) {
    return firstRowWhere(grid.rows, [&](long r) { return grid.cellCentreY(r) <= y; });
  };
  const long r0 = firstAtOrBelow(band.top), r1 = std::max(r0, firstAtOrBelow(band.bottom));
  return bandRows(grid, r0, r1, band);
}

GridSpec coveringBandOf(const GridSpec& part, const RowBand& band, std::string_view what) {
  const GridSpec grid = part.whole();
  auto edge = [&](long row) { return grid.ymax - static_cast<double>(row) * grid.cellSize; };
  // The first row whose south edge is below the band's top, and the first
  // whose north edge is at or below its bottom.
  const long r0 = firstRowWhere(grid.rows, [&](long r) { return edge(r + 1) < band.top; });
  const long r1 = std::max(r0, firstRowWhere(grid.rows, [&](long r) { return edge(r) <= band.bottom; }));
  if (r1 <= r0)
    throw InputError(std::string(what) + " have no row in the rows " + std::to_string(band.first) + ":" +
                     std::to_string(band.end) +
                     " of the modelling grid that this part computes: split the run "
                     "into fewer parts");
  return bandRows(grid, r0, r1, band);
}

Raster::Raster(GridSpec spec, float noDataValue, float fill)
    : grid(std::move(spec)), noData(noDataValue), cells(grid.cellCountTotal(), fill) {}

std::optional<ValueRange> valueRange(const Raster& raster) {
  // Per-block minima and maxima, reduced in block order.
  const std::size_t n = raster.cells.size();
  const std::size_t blockSize = 1 << 16;
  const std::size_t blocks = (n + blockSize - 1) / blockSize;
  std::vector<float> mins(blocks, std::numeric_limits<float>::infinity());
  std::vector<float> maxs(blocks, -std::numeric_limits<float>::infinity());
  parallelFor(
      0, blocks,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t blk = b; blk < e; ++blk) {
          float lo = mins[blk], hi = maxs[blk];
          for (std::size_t i = blk * blockSize; i < std::min(n, (blk + 1) * blockSize); ++i) {
            float v = raster.cells[i];
            if (raster.isNoData(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          mins[blk] = lo;
          maxs[blk] = hi;
        }
      },
      4);
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < blocks; ++i) {
    lo = std::min(lo, mins[i]);
    hi = std::max(hi, maxs[i]);
  }
  if (!(lo <= hi)) return std::nullopt;
  return ValueRange{lo, hi};
}

bool bandHoldsTargetRows(const GridSpec& s, const GridSpec& target) {
  if (s.wholeRows <= 0) return true;
  for (long r = 0; r < target.rows; ++r) {
    const double row = std::floor((s.ymax - target.cellCentreY(r)) / s.cellSize);
    if (row >= 0 && row < static_cast<double>(s.wholeRows) &&
        (row < static_cast<double>(s.row0) || row >= static_cast<double>(s.row0 + s.rows)))
      return false;
  }
  return true;
}

Extent intersect(const Extent& a, const Extent& b) {
  Extent e{std::max(a.xmin, b.xmin), std::max(a.ymin, b.ymin), std::min(a.xmax, b.xmax), std::min(a.ymax, b.ymax)};
  if (e.xmax < e.xmin) e.xmax = e.xmin;
  if (e.ymax < e.ymin) e.ymax = e.ymin;
  return e;
}

NearestCellMap nearestCellMap(const GridSpec& s, const GridSpec& target) {
  // Columns and rows map independently: one lookup table each, -1 outside.
  auto lookup = [](long count, long sourceCount, auto centre) {
    std::vector<long> map(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
      double f = std::floor(centre(i));
      map[static_cast<std::size_t>(i)] = (f >= 0 && f < static_cast<double>(sourceCount)) ? static_cast<long>(f) : -1;
    }
    return map;
  };
  NearestCellMap m;
  m.cols = lookup(target.cols, s.cols, [&](long c) { return (target.cellCentreX(c) - s.xmin) / s.cellSize; });
  // A band source's rows are counted from its whole grid's north edge, as a
  // whole source's would be.
  m.rows = lookup(target.rows, s.rows, [&](long r) {
    return std::floor((s.ymax - target.cellCentreY(r)) / s.cellSize) - static_cast<double>(s.row0);
  });
  return m;
}

Raster resampleNearest(const Raster& source, const GridSpec& target) {
  Raster out(target, source.noData, source.noData);
  const GridSpec& s = source.grid;
  const NearestCellMap map = nearestCellMap(s, target);
  const auto& colMap = map.cols;
  const auto& rowMap = map.rows;
  parallelFor(
      0, static_cast<std::size_t>(target.rows),
      [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          long sr = rowMap[r];
          if (sr < 0) continue;
          const float* src = source.cells.data() + s.index(0, sr);
          float* dst = out.cells.data() + target.index(0, static_cast<long>(r));
          for (std::size_t c = 0; c < colMap.size(); ++c)
            if (colMap[c] >= 0) dst[c] = src[colMap[c]];
        }
      },
      16);
  return out;
}

}  // namespace fallowmere
