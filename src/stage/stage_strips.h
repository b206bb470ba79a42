#pragma once
// The column strips a result stage works through under the memory budget:
// a month's grid is evaluated, written (one GridWriter) and summarised
// (ZonalStrips) strip by strip, so a grid larger than memory still runs. A
// grid that fits is one strip: the whole grid at once, as before.

#include <cstdint>
#include <vector>

#include "gis/grid.h"
#include "gis/grid_blocks.h"

namespace fallowmere {

// Bytes a strip-wise month holds whatever the strip's width: the result
// grid's writer, the zones burnt for its statistics, and the GDAL block
// cache over the `grids` grids it reads and writes.
std::uint64_t stageStripFixedBytes(const GridSpec& grid, std::uint64_t grids);

// The grid's column strips from memoryBudget(), each of its cells taking
// bytesPerCell and the month fixedBytes besides. ResourceError naming the
// sizes when not even one tile column fits: before anything is written.
std::vector<GridWindow> planStageStrips(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes);

}  // namespace fallowmere
