#pragma once
// The direct interpolation: cell by cell over the neighbour search, without a
// plan. Slower than the plan-based interpolation of gis/interpolation.h, and
// kept as the reference it must equal bit for bit (tests) and the baseline it
// is measured against (benchmarks).

#include <optional>
#include <span>

#include "gis/interpolation.h"

namespace fallowmere {

// Inverse distance weighting with power 2.0 over the 12 nearest points; a cell
// centre that coincides with a point takes the point's value. Throws
// InputError when there are no points or a coordinate or value is not finite.
Raster interpolateIdw(std::span<const InterpolationPoint> points, const GridSpec& grid);

// Ordinary kriging with the given model over the 12 nearest points. Nothing
// when a kriging system is singular (coincident points, a model that cannot
// separate them) or the model is unusable (sill or range not positive).
std::optional<Raster> interpolateKriging(std::span<const InterpolationPoint> points, const GridSpec& grid,
                                         const SphericalVariogram& model);

}  // namespace fallowmere
