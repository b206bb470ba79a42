#pragma once
// Station values to a grid: kriging first and inverse distance weighting when
// kriging yields nothing, as the stations runs do it.

#include <string>
#include <vector>

#include "app/extent_choice.h"
#include "app/output_grid.h"
#include "gis/grid.h"
#include "gis/interpolation.h"

namespace fallowmere {

struct InterpolateRequest {
  std::string points;  // point shapefile, with or without .shp
  std::string field;   // value field
  std::string where;   // where clause selecting the points; empty: all
  OutputGrid output;
  double cellSize = 0;  // in the points' map units
  ExtentChoice extent;  // Default: the points' extent; Dataset: a raster's or a shapefile's
  InterpolationRequest method = InterpolationRequest::KrigingOrIdw;
};

struct InterpolateResult {
  std::string gridPath;    // the file written
  std::string pointsName;  // the feature class's name
  std::size_t points = 0;  // the points used
  long long skipped = 0;   // selected without a location or a value
  std::vector<std::string> warnings;  // values left out as text that is no number, each named
  GridSpec grid;
  InterpolationResult interpolation;
};

// The where clause and the output folder are checked before a point is read,
// the memory before a cell is made.
InterpolateResult runInterpolate(const InterpolateRequest& request);

}  // namespace fallowmere
