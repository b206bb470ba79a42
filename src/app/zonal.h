#pragma once
// Zonal statistics of a raster over zone polygons, one row per zone polygon
// in feature order.

#include <string>
#include <vector>

#include "gis/zonal.h"

namespace fallowmere {

struct ZonalRequest {
  std::string raster;  // value raster, any format the raster workspace reads
  std::string zones;   // zone polygon shapefile, with or without .shp
  std::string field;   // zone field
};

struct ZonalResult {
  std::vector<ZoneStatistics> rows;
  bool numericZones = false;  // the zone field holds numbers
};

// The memory is checked before the raster is read.
ZonalResult runZonal(const ZonalRequest& request);

}  // namespace fallowmere
