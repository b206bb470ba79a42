#include "stage/stage_strips.h"

#include "common/memory.h"
#include "gis/zonal.h"

namespace fallowmere {

std::uint64_t stageStripFixedBytes(const GridSpec& grid, std::uint64_t grids) {
  return saturatingSum(saturatingSum(GridWriter::memoryFor(grid), zonalWindowMemory(grid)),
                       gdalCacheBytesFor(grid, grids));
}

std::vector<GridWindow> planStageStrips(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes) {
  return columnStrips(grid, stripColumnsFor(grid, bytesPerCell, fixedBytes, memoryBudget()));
}

}  // namespace fallowmere
