#pragma once
// The parts of a grid computed band by band on separate machines, joined
// again: a GDAL VRT over the part files, one mosaic of them.

#include <string>
#include <vector>

#include "gis/grid.h"

namespace fallowmere {

// Rows [srcRow, srcRow + rows) of a part file, placed at row dstRow of the
// whole grid.
struct GridPartRows {
  std::string path;
  long srcRow = 0, dstRow = 0, rows = 0;
};

// Writes vrtPath: a VRT of the whole grid (georeferencing, coordinate
// system, Float32, NoData kNoData) whose rows are the given rows of the part
// files, band 1 of each. The caller has checked that they tile the grid.
// Throws IoError naming the VRT on failure.
void writePartsVrt(const GridSpec& whole, const std::vector<GridPartRows>& parts, const std::string& vrtPath);

}  // namespace fallowmere
