#include "app/zonal.h"

#include "common/memory.h"
#include "gis/grid_blocks.h"
#include "gis/platform.h"
#include "gis/raster_io.h"
#include "gis/zonal.h"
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
  ZoneSums sums;
  for (const GridWindow& window : strips)
    sums.add(zonalStatistics(readRasterWindow(raster, window), zones, request.field, grid, window.row0, window.col0),
             zones.name());
  ZonalResult out;
  out.rows = sums.rows(grid.cellSize);
  FieldType type = zones.fields()[static_cast<std::size_t>(zones.requireField(request.field))].type;
  out.numericZones = type == FieldType::Integer || type == FieldType::Double || type == FieldType::Single ||
                     type == FieldType::ObjectId;
  return out;
}

}  // namespace fallowmere
