#include "app/interpolate.h"

#include <optional>
#include <span>

#include "common/error.h"
#include "common/memory.h"
#include "gis/grid_blocks.h"
#include "gis/interpolation.h"
#include "gis/interpolation_input.h"
#include "gis/raster_io.h"
#include "stage/stage_strips.h"

namespace fallowmere {

InterpolateResult runInterpolate(const InterpolateRequest& request) {
  Filter where = Filter::parse(request.where);
  requireOutputFolder(request.output);

  FeatureClass features = FeatureClass::openPath(request.points);
  PointSelection sel = selectInterpolationPoints(features, request.field, where);
  if (sel.points.empty())
    throw InputError("No point of " + features.path() + " has a value in " + request.field +
                     (where.empty() ? std::string() : " under the where clause \"" + request.where + "\""));
  std::optional<Extent> extent;
  if (request.extent.kind == ExtentChoice::Kind::Values) extent = request.extent.values;
  if (request.extent.kind == ExtentChoice::Kind::Dataset) extent = datasetExtent(request.extent.dataset);
  GridSpec grid = interpolationGrid(sel.points, request.cellSize, extent, features.crsWkt());

  // The neighbour search and the method are settled over the whole grid
  // first; then the grid is filled and written in column strips as wide as
  // the memory budget holds, its cells bit for bit those of the whole grid
  // at once. A budget below one tile column is refused before the grid is
  // written.
  const std::uint64_t writing = saturatingSum(GridWriter::memoryFor(grid), gdalCacheBytesFor(grid, 1));
  planStageStrips(grid, sizeof(float), writing);  // refused before the neighbour search when no strip fits
  const InterpolationPlan plan(sel.points, grid);
  const std::span<const InterpolationPoint> field(sel.points);
  const FieldInterpolation interpolation(plan, std::span<const std::span<const InterpolationPoint>>(&field, 1),
                                         request.method);
  StageStrips strips;
  strips.grid = grid;
  strips.strips =
      planStageStrips(grid, sizeof(float), saturatingSum(saturatingSum(plan.bytes(), interpolation.bytes()), writing));

  InterpolateResult out;
  static_cast<InterpolationOutcome&>(out.interpolation) = interpolation.outcome(0);
  // Each strip is filled into the cells of the one before, so one strip's
  // cells are held at a time, as the strips were planned.
  out.gridPath =
      writeStageGrid(strips, request.output.folder, request.output.name,
                     [&](const GridWindow& window, Raster& strip) { interpolation.fillRaster(0, window, strip); });
  out.pointsName = features.name();
  out.points = sel.points.size();
  out.skipped = sel.skipped;
  out.warnings = sel.warnings;
  out.grid = grid;
  return out;
}

}  // namespace fallowmere
