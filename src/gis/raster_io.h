#pragma once
// Raster workspaces: reading any raster GDAL opens, and saving "GRID"
// datasets (GeoTIFF <folder>/<name>.tif, Float32, tiled, lossless
// compression with the floating-point predictor, NoData tag, CRS kept).

#include <optional>
#include <string>

#include "gis/grid.h"

namespace fallowmere {

// The path of the raster dataset a name refers to: the path itself when it
// opens, else the path with a known extension (.tif, .img, .bil, .asc, .vrt,
// ...) or an ArcInfo binary grid folder. Empty when there is none.
std::string findRasterDataset(const std::string& pathWithOrWithoutExtension);

// Reads band 1 as one block. Throws IoError naming the dataset on failure.
Raster readRaster(const std::string& path);
GridSpec readGridSpec(const std::string& path);

// Saves the raster as folder/name.tif through a temporary file in the same
// folder and a rename, so a failed save leaves no grid under the name.
// Returns the path written.
std::string saveGrid(const Raster& raster, const std::string& folder, const std::string& name);

// Removes every file of the grid dataset folder/name (any extension the
// workspace reads, its .aux.xml and .qml companions, an ArcInfo grid folder).
bool DeleteGridIfExists(const std::string& folder, const std::string& name);
// Removes every file of the shapefile folder/name (.shp .shx .dbf .prj .cpg .qix .sbn .sbx .xml ...).
bool DeleteShapefileIfExists(const std::string& folder, const std::string& name);

}  // namespace fallowmere
