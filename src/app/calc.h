#pragma once
// Map algebra for users: rasters bound to names, one expression evaluated on
// the analysis grid, the result saved as a grid and shown on the map.

#include <optional>
#include <string>
#include <vector>

#include "app/extent_choice.h"
#include "app/output_grid.h"
#include "gis/grid.h"
#include "host/map.h"
#include "host/ui.h"

namespace fallowmere {

struct RasterBinding {
  std::string name;     // as the expression writes it, without brackets
  std::string dataset;  // a raster path, with or without its extension
};

struct CalcRequest {
  std::string expression;
  std::vector<RasterBinding> bindings;
  OutputGrid output;
  std::optional<double> cellSize;  // none: the finest input's
  ExtentChoice extent;             // Default: the extent all inputs share; Dataset: a raster's
  ColorRamp ramp{{100, 50, 50}, {0, 255, 0}, 256};
};

struct CalcResult {
  std::string gridPath;  // the file written
  GridSpec grid;
  std::size_t messagesShown = 0;  // a ramp that could not be applied reports through the Ui
  std::string note;               // a result without any value (all NoData) is said here, not as a failure
};

// Everything is checked before a cell is read: the expression, every binding
// (each used, each name bound, each raster found), the cell size, the extent,
// the output folder and the memory the evaluation needs. The grid is saved in
// one piece (an earlier grid of the name stays until the new one is whole),
// then shown on the map with the request's ramp.
CalcResult runCalc(const CalcRequest& request, Map& map, Ui& ui);

}  // namespace fallowmere
