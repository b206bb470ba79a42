#pragma once
// The modelling grid of a test, written out in one call.

#include "gis/grid.h"

namespace fallowmere::test {

// A grid of cols x rows cells of the given size with its north-west corner at (x, y).
inline GridSpec grid(double x, double y, double cellSize, long cols, long rows) {
  GridSpec g;
  g.xmin = x;
  g.ymax = y;
  g.cellSize = cellSize;
  g.cols = cols;
  g.rows = rows;
  return g;
}

}  // namespace fallowmere::test
