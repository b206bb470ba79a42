#pragma once
// Zonal statistics of a raster over zone polygons: the zones are rasterised
// onto the value raster's grid by cell centre (a later polygon over an
// earlier one), and every zone polygon gets one row, in feature order. The
// sums are exact, so the statistics of a grid do not depend on the thread
// count, and the sums of its bands of rows add up to the whole grid's.

#include <cstdint>
#include <string>
#include <vector>

#include "common/exact_sum.h"
#include "gis/feature_class.h"
#include "gis/grid.h"

namespace fallowmere {

struct ZoneStatistics {
  FieldValue zone;      // the zone field's value of the polygon
  long long cells = 0;  // the polygon's cells that are not NoData in the raster
  double area = 0;      // "Area": cells x cell area, square map units
  double mean = 0;      // "Mean" of those cells; NaN when there are none
  ExactSum sum;         // of those cells: mean is sum.value() / cells
};

// Bytes zonalStatistics holds at once for a value raster on this grid: the
// values and the zones burnt onto their grid.
std::uint64_t zonalStatisticsMemory(const GridSpec& values);
// Bytes the statistics of a window of this whole grid hold besides the
// window's values: the zones burnt one band of the whole grid's rows at a
// time on every worker thread.
std::uint64_t zonalWindowMemory(const GridSpec& whole);

std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField);

// The statistics of a band of a larger grid: values holds the rows [row0,
// row0 + values.grid.rows) of whole, all its columns at its cell size. The
// zones are burnt on the whole grid, so every cell gets the zone it has
// there, and the counts and sums are exactly that band's share of the whole
// grid's. InputError when the band does not fit the whole grid.
std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField, const GridSpec& whole, long row0);

// The statistics of any window of a larger grid: values holds the cells of
// rows [row0, row0 + values.grid.rows) and columns [col0, col0 +
// values.grid.cols) of whole, at its cell size. As for a band, the zones are
// burnt on the whole grid, so the counts and sums of a grid's column strips
// add up exactly to the whole grid's. InputError when the window does not fit.
std::vector<ZoneStatistics> zonalStatistics(const Raster& values, const FeatureClass& zones,
                                            const std::string& zoneField, const GridSpec& whole, long row0, long col0);

// Each zone's "Area" and "Mean" from its cell count and exact sum, on cells
// of this size.
void setAreasAndMeans(std::vector<ZoneStatistics>& rows, double cellSize);

// The statistics of a grid gathered window by window (the windows' own
// zonalStatistics over the same zones): counts and exact sums add up, so
// rows() are the whole grid's, bit for bit.
class ZoneSums {
 public:
  // InputError naming zonesName when the window has another number of zones.
  void add(std::vector<ZoneStatistics> window, const std::string& zonesName);
  bool empty() const { return !added_; }
  // The sums so far, with their areas and means on cells of this size.
  std::vector<ZoneStatistics> rows(double cellSize) const;

 private:
  std::vector<ZoneStatistics> totals_;
  bool added_ = false;
};

}  // namespace fallowmere
