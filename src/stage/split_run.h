#pragma once
// What the stages of a run split across machines share: where a part's
// statistics rasters lie in the whole grid.

#include <optional>

#include "stage/stage.h"
#include "stage/stat_tables.h"

namespace fallowmere {

// The table settings for one month's raster of a stage: the stage's own in a
// whole run; in a part, with the raster's place in its whole grid (its rows
// counted from the whole grid's north edge, which is all the zones' burn of
// those rows needs of it).
inline StatTableSettings statTableSettingsFor(const StatTableSettings& settings, const StageHost& host,
                                              const GridSpec& raster) {
  if (!host.band) return settings;
  StatTableSettings out = settings;
  StatTablePart part;
  part.whole = raster;
  part.whole.row0 = 0;
  part.whole.rows = raster.row0 + raster.rows;
  part.row0 = raster.row0;
  out.part = part;
  return out;
}

}  // namespace fallowmere
