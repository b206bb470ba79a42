#include "gis/grid.h"

#include <cfenv>

#include "common/error.h"

namespace fallowmere {

long cellCount(double extent, double cellSize) {
  if (!(cellSize > 0) || !std::isfinite(cellSize)) throw InputError("The cell size must be a positive number");
  if (!(extent >= 0) || !std::isfinite(extent)) throw InputError("The extent must be a non-negative number");
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<long>(std::nearbyint(extent / cellSize));
}

GridSpec GridSpec::fromExtent(const Extent& extent, double cellSize, std::string crsWkt) {
  GridSpec g;
  g.xmin = extent.xmin;
  g.ymax = extent.ymax;
  g.cellSize = cellSize;
  g.cols = cellCount(extent.width(), cellSize);
  g.rows = cellCount(extent.height(), cellSize);
  g.crsWkt = std::move(crsWkt);
  return g;
}

Raster::Raster(GridSpec spec, float noDataValue, float fill)
    : grid(std::move(spec)), noData(noDataValue), cells(grid.cellCountTotal(), fill) {}

}  // namespace fallowmere
