#pragma once
// Inputs in another coordinate system than the modelling grid: rasters are
// warped onto the grid, points transformed into its coordinate system.

#include <string>
#include <vector>

#include "gis/feature_class.h"
#include "gis/grid.h"

namespace fallowmere {

// True when both coordinate systems are known and differ. An unknown one
// (empty WKT, a dataset without .prj) is taken to be the grid's own, as a
// coordinate system is never guessed.
bool crsDiffers(const std::string& wktA, const std::string& wktB);

// The raster on the target grid (its CRS is target.crsWkt), bilinear between
// cell centres; NoData where the source has none to give. Throws Error when
// no transformation exists.
Raster warpRaster(const Raster& source, const GridSpec& target);

// The same from the raster dataset at sourcePath into a tiled Float32
// GeoTIFF at path (NoData kNoData), a chunk at a time: for grids read back by
// windows, never held whole. Throws Error as warpRaster does, IoError when
// the file cannot be written.
void warpDatasetToFile(const std::string& sourcePath, const GridSpec& target, const std::string& path);

// Points from one coordinate system into another, in place. Throws Error
// naming the dataset when a point cannot be transformed.
void transformPoints(std::vector<MapPoint>& points, const std::string& fromWkt, const std::string& toWkt,
                     const std::string& datasetName);

}  // namespace fallowmere
