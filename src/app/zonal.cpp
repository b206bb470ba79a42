#include "app/zonal.h"

#include "common/memory.h"
#include "gis/platform.h"

namespace fallowmere {

ZonalResult runZonal(const ZonalRequest& request) {
  {
    const GridSpec g = readGridSpec(request.raster);
    requireMemory(zonalStatisticsMemory(g),
                  "zonal statistics over " + std::to_string(g.cols) + " x " + std::to_string(g.rows) + " cells");
  }
  Raster values = readRaster(request.raster);
  const std::string& z = request.zones;
  FeatureClass zones = FeatureClass::openPath(
      z.size() > 4 && equalsIgnoreCase(z.substr(z.size() - 4), ".shp") ? z.substr(0, z.size() - 4) : z);
  ZonalResult out;
  out.rows = zonalStatistics(values, zones, request.field);
  FieldType type = zones.fields()[static_cast<std::size_t>(zones.requireField(request.field))].type;
  out.numericZones = type == FieldType::Integer || type == FieldType::Double || type == FieldType::Single ||
                     type == FieldType::ObjectId;
  return out;
}

}  // namespace fallowmere
