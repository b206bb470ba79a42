#pragma once
// The column strips a result stage works through under the memory budget:
// a month's grid is evaluated, written (one GridWriter) and summarised
// (ZonalStrips) strip by strip, so a grid larger than memory still runs. A
// grid that fits is one strip: the whole grid at once, as before.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "gis/grid.h"
#include "gis/grid_blocks.h"
#include "stage/stage.h"
#include "stage/stat_tables.h"

namespace fallowmere {

// Bytes a strip-wise month holds whatever the strip's width: the result
// grid's writer, the zones burnt for its statistics, and the GDAL block
// cache over the `grids` grids it reads and writes.
std::uint64_t stageStripFixedBytes(const GridSpec& grid, std::uint64_t grids);

// The grid's column strips from memoryBudget(), each of its cells taking
// bytesPerCell and the month fixedBytes besides. ResourceError naming the
// sizes when not even one tile column fits: before anything is written.
std::vector<GridWindow> planStageStrips(const GridSpec& grid, std::uint64_t bytesPerCell, std::uint64_t fixedBytes);

// What an input read by windows adds to the strips of a result on `result`:
// nothing when it lies on the result's grid (its windows are the strips);
// else, per result cell, the cells beyond one of an input finer than the
// result (into bytesPerCell), and its windows' edge cells (into fixedBytes).
void countWindowedInput(const GridSpec& result, const GridSpec& input, std::uint64_t& bytesPerCell,
                        std::uint64_t& fixedBytes);

// A month's result grid and the strips it is made in.
struct StageStrips {
  GridSpec grid;
  std::vector<GridWindow> strips;
};

// The strips of a result made from datasets by map algebra, which reads of
// each dataset only the window a strip needs, resampled onto the result's
// grid (resultGrid: the grid the stage puts the result on). bytesPerCell is
// what a strip holds per result cell with each dataset read at one cell per
// result cell; a dataset finer than the result counts its cells per result
// cell, and each its window's edge cells besides. GDAL's block cache holds
// the tiles of a strip's windows: a finer dataset's count as many grids as
// it has cells under a result cell, or by the strip's width when that plans
// fewer strips. Throws what resultGrid
// throws or reading a dataset's header does, and ResourceError naming the
// sizes when not even one tile column fits.
// zonesBurnt: the strips are summarised over zones (ZonalStrips), whose
// bands of the grid are counted; false for a grid written alone.
StageStrips planStripsOverDatasets(const std::function<GridSpec()>& resultGrid,
                                   const std::vector<std::string>& datasets, std::uint64_t bytesPerCell,
                                   bool zonesBurnt = true);

// A month's plan made before any month runs: plan(), or nothing when its
// grids are missing or wrong (any Error but a ResourceError), which the
// month's own step then says, planning it again in its turn. A budget too
// small for the month is refused here, before anything is written.
template <class Plan>
std::optional<Plan> planUpFront(const std::function<Plan()>& plan) {
  try {
    return plan();
  } catch (const ResourceError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A month's grid made strip by strip: makeStrip fills each strip's cells (on
// windowGrid(plan.grid, window)), which go to one GridWriter of folder/name
// and to the zones' sums; afterStrip(i) runs after strip i. Returns the path
// of the finished grid, which replaces a grid of the name only once whole.
std::string writeStageGrid(const StageStrips& plan, const std::string& folder, const std::string& name,
                           ZonalStrips& zonal, const std::function<void(const GridWindow&, Raster&)>& makeStrip,
                           const std::function<void(std::size_t)>& afterStrip = {});
// The same for a grid that has no zones' sums.
std::string writeStageGrid(const StageStrips& plan, const std::string& folder, const std::string& name,
                           const std::function<void(const GridWindow&, Raster&)>& makeStrip,
                           const std::function<void(std::size_t)>& afterStrip = {});

// An afterStrip for writeStageGrid that shows the run's progress after each
// of a month's strips (month monthIndex of months, counted from 0), as
// `what`; nothing when the month is one strip.
std::function<void(std::size_t)> stripProgress(StepRunner& runner, long monthIndex, long months, std::size_t strips,
                                               std::string what);

}  // namespace fallowmere
