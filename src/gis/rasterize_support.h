#pragma once
// Internal to src/gis: rasterising geometries onto a grid through GDAL.

#include <gdal.h>
#include <ogr_core.h>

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

// The bands of rasterizeGeometries: rows [b * kRasterizeBandRows, up to
// (b + 1) * kRasterizeBandRows). One band burnt alone with rasterizeBand
// gives exactly its cells of the whole grid, so block-wise readers use the
// same bands.
inline constexpr long kRasterizeBandRows = 256;
std::vector<OGREnvelope> geometryEnvelopes(const std::vector<const OGRGeometry*>& geometries);
// Burns rows [row0, row1) of the grid into bandRows, (row1 - row0) x
// grid.cols cells already filled with the background.
void rasterizeBand(const std::vector<const OGRGeometry*>& geometries, const std::vector<OGREnvelope>& envelopes,
                   const std::vector<double>& values, const GridSpec& grid, GDALDataType type, void* bandRows,
                   long row0, long row1);

}  // namespace fallowmere
