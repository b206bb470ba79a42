#pragma once
// Zonal statistics of a raster over zone polygons: the zones are rasterised
// onto the value raster's grid by cell centre (a later polygon over an
// earlier one), and every zone polygon gets one row, in feature order.

#include <cstdint>
#include <string>
#include <vector>

#include "gis/feature_class.h"
#include "gis/grid.h"

namespace fallowmere {

struct ZoneStatistics {
  FieldValue zone;      // the zone field's value of the polygon
  long long cells = 0;  // the polygon's cells that are not NoData in the raster
  double area = 0;      // "Area": cells x cell area, square map units
  double mean = 0;      // "Mean" of those cells; NaN when there are none
};

// Bytes zonalStatistics holds at once for a value raster on this grid: the
// values and the zones burnt onto their grid.
std::uint64_t zonalStatisticsMemory(const GridSpec& values);

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField);

}  // namespace fallowmere
