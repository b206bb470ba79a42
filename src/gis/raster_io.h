#pragma once
// Raster workspaces: reading any raster GDAL opens, and saving "GRID"
// datasets (GeoTIFF <folder>/<name>.tif, Float32, tiled, lossless
// compression with horizontal differencing, NoData tag, CRS kept).

#include <optional>
#include <string>

#include "gis/grid.h"

namespace fallowmere {

// The path of the raster dataset a name refers to: the path itself when it
// opens, else the path with a known extension (.tif, .img, .bil, .asc, .vrt,
// ...) or an ArcInfo binary grid folder. Empty when there is none.
std::string findRasterDataset(const std::string& pathWithOrWithoutExtension);

// The dataset of the grid folder/name that a stage reads from its output
// folder (any format, found as findRasterDataset finds it); IoError "The grid
// NAME does not exist in FOLDER" when there is none.
std::string requireGridDataset(const std::string& folder, const std::string& name);

// Reads band 1 as one block. The path may be given without its extension
// (findRasterDataset). Throws IoError naming the dataset on failure; a grid
// with rotated or clearly non-square cells is refused with an IoError too.
// The raster keeps the dataset's NoData value (kNoData when it has none).
Raster readRaster(const std::string& path);
GridSpec readGridSpec(const std::string& path);

// The smallest and largest cell value as stored with the dataset (saveGrid
// stores exact statistics with every grid); empty when the dataset has none,
// so the caller reads the cells instead.
std::optional<ValueRange> storedValueRange(const std::string& path);

// The file a "GRID" dataset folder/name is saved as: folder/name.tif.
std::string gridPath(const std::string& folder, const std::string& name);

enum class GridCompression { Zstd, Deflate };

// Horizontal differencing of the 32-bit cell words is the default: it costs
// about half as much as the floating-point predictor to apply and to undo
// (a run writes and reads back dozens of large grids), and on the surfaces a
// run makes (interpolated weather, elevation, reference ET) the files come
// out about as large, from 15% smaller to 6% larger. Both are lossless and
// standard TIFF; bench/bench_grid_write.cpp measures the two.
enum class GridPredictor { Horizontal, FloatingPoint };

// ZSTD level 1 is the default: on a 4000 x 4000 grid it writes 2-3 times as
// fast as DEFLATE level 6 for a file about 12% larger, and reads as fast
// (bench/bench_grid_write.cpp measures the choices).
struct GridWriteOptions {
  GridCompression compression = GridCompression::Zstd;
  int level = 1;  // 0: the codec's own default level
  GridPredictor predictor = GridPredictor::Horizontal;
  // The band's description and unit, as gdalinfo and the QGIS legend show
  // them. Empty: taken from the grid's name by the system's fixed names
  // (bandLabelFor), so every grid the stages write carries them.
  std::string description = {};
  std::string unit = {};
};

// What a grid of the system's fixed names holds: "RefET_Apr_2" is
// {"RefET", "inches per month"}; a name the system does not give, {}.
struct BandLabel {
  std::string description, unit;
};
BandLabel bandLabelFor(const std::string& gridName);

// Saves the raster as folder/name.tif through a temporary file in the same
// folder and a rename, so a failed save leaves no new grid under the name
// (and no temporary file) and the old grid of the name as it was. NoData
// cells (the raster's NoData value or NaN) are written as kNoData, the one
// NoData value of every grid the system writes. Once the new file is in
// place, a grid of the same name in another format, stale .tif.aux.xml
// statistics and the old style are removed, so the name reads back as the
// new grid. Callers replace a grid by saving it: deleting it first
// (DeleteGridIfExists) would lose it when the save fails.
// "." and ".." are no grid names. Returns the path written; throws IoError
// naming the grid on failure.
std::string saveGrid(const Raster& raster, const std::string& folder, const std::string& name,
                     const GridWriteOptions& options = {});

// Removes every file of the grid dataset folder/name (any extension the
// workspace reads, its .aux.xml and .qml companions, an ArcInfo grid folder).
// True when a grid of that name was found. Never throws.
bool DeleteGridIfExists(const std::string& folder, const std::string& name);
// Removes every file of the shapefile folder/name (.shp .shx .dbf .prj .cpg .qix .sbn .sbx .xml ...).
// True when a feature class of that name was found. Never throws.
bool DeleteShapefileIfExists(const std::string& folder, const std::string& name);

}  // namespace fallowmere
