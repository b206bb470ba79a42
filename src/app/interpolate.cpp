#include "app/interpolate.h"

#include <optional>

#include "common/error.h"
#include "common/memory.h"
#include "gis/interpolation_input.h"
#include "gis/raster_io.h"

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
  requireMemory(interpolationMemory(grid),
                "interpolation onto " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) + " cells");

  InterpolateResult out;
  out.interpolation = interpolatePoints(sel.points, grid, request.method);
  out.gridPath = saveGrid(out.interpolation.raster, request.output.folder, request.output.name);
  out.pointsName = features.name();
  out.points = sel.points.size();
  out.skipped = sel.skipped;
  out.warnings = sel.warnings;
  out.grid = grid;
  return out;
}

}  // namespace fallowmere
