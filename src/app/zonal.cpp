#include "app/zonal.h"

#include <limits>

#include "common/error.h"
#include "common/memory.h"
#include "gis/grid_blocks.h"
#include "gis/platform.h"
#include "gis/raster_io.h"
#include "stage/stage_strips.h"

namespace fallowmere {

ZonalResult runZonal(const ZonalRequest& request) {
  // Column strips as wide as the memory budget holds, each read by its
  // window; the zones are burnt on the whole grid and their exact counts and
  // sums added over the strips, so the rows are those of the whole grid at
  // once. A budget below one tile column is refused before any cell is read.
  const std::string& raster = request.raster;
  const GridSpec grid = readGridSpec(raster);
  const std::vector<GridWindow> strips =
      planStageStrips(grid, sizeof(float), saturatingSum(zonalWindowMemory(grid), gdalCacheBytesFor(grid, 1)));
  const std::string& z = request.zones;
  FeatureClass zones = FeatureClass::openPath(
      z.size() > 4 && equalsIgnoreCase(z.substr(z.size() - 4), ".shp") ? z.substr(0, z.size() - 4) : z);
  ZonalResult out;
  for (const GridWindow& window : strips) {
    std::vector<ZoneStatistics> part =
        zonalStatistics(readRasterWindow(raster, window), zones, request.field, grid, window.row0, window.col0);
    if (out.rows.empty()) {
      out.rows = std::move(part);
      continue;
    }
    if (part.size() != out.rows.size())
      throw InputError("The zones of " + zones.name() + " changed while they were read");
    for (std::size_t i = 0; i < part.size(); ++i) {
      out.rows[i].cells += part[i].cells;
      out.rows[i].sum += part[i].sum;
    }
  }
  const double cellArea = grid.cellSize * grid.cellSize;
  for (ZoneStatistics& row : out.rows) {
    row.area = static_cast<double>(row.cells) * cellArea;
    row.mean =
        row.cells > 0 ? row.sum.value() / static_cast<double>(row.cells) : std::numeric_limits<double>::quiet_NaN();
  }
  FieldType type = zones.fields()[static_cast<std::size_t>(zones.requireField(request.field))].type;
  out.numericZones = type == FieldType::Integer || type == FieldType::Double || type == FieldType::Single ||
                     type == FieldType::ObjectId;
  return out;
}

}  // namespace fallowmere
