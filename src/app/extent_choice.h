#pragma once
// The extent a command's result covers, as the user chose it.

#include <string>

#include "gis/grid.h"

namespace fallowmere {

struct ExtentChoice {
  enum class Kind {
    Default,  // the command's own: the extent its inputs share, or its points' extent
    Values,   // xmin, ymin, xmax, ymax
    Dataset,  // the extent of a dataset
  } kind = Kind::Default;
  Extent values;
  std::string dataset;
};

}  // namespace fallowmere
