#pragma once
// Internal to src/gis: rasterising geometries onto a grid through GDAL.

#include <gdal.h>

#include <vector>

#include "gis/grid.h"

class OGRGeometry;

namespace fallowmere {

// Burns values[i] for geometries[i] (in order, later over earlier) into
// buffer, an array of grid.cols x grid.rows cells of the GDAL type given,
// already filled with the background. Works in bands of rows on the worker
// threads; the band layout depends on the grid only, so the result does not
// depend on the thread count.
void rasterizeGeometries(const std::vector<const OGRGeometry*>& geometries, const std::vector<double>& values,
                         const GridSpec& grid, GDALDataType type, void* buffer);

}  // namespace fallowmere
