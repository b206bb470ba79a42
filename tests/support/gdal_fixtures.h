#pragma once
// Tiny raster and shapefile fixtures written through GDAL itself, in any
// format GDAL can create, so the reading side is tested against real files.

#include <string>
#include <vector>

namespace fallowmere::test {

struct RasterFixture {
  std::string driver = "GTiff";  // GDAL short name: GTiff, AAIGrid, EHdr, HFA, ...
  int cols = 0, rows = 0;
  double geoTransform[6] = {0, 1, 0, 0, 0, -1};
  std::vector<double> values;  // row-major, as stored in the file (row 0 first)
  bool hasNoData = false;
  double noData = 0;
  std::string dataType = "Float32";  // GDAL data type name
  std::string crsWkt;                // empty: none
};

// Writes the fixture to path (through a MEM dataset and CreateCopy, so
// drivers that cannot Create work too). Throws std::runtime_error on failure.
void writeRaster(const std::string& path, const RasterFixture& fixture);

// Writes a VRT at path whose only band is band 1 of source.
void writeVrt(const std::string& path, const std::string& sourcePath);

// A point shapefile at path (.shp and companions) with one feature.
void writePointShapefile(const std::string& path);

// Metadata item of a raster file (domain "" or e.g. "IMAGE_STRUCTURE"); "" when absent.
std::string rasterMetadata(const std::string& path, const std::string& key, const std::string& domain = "");
struct RasterLayout {
  std::string driver, dataType;
  int blockX = 0, blockY = 0;
  bool hasNoData = false;
  double noData = 0;
};
RasterLayout rasterLayout(const std::string& path);

// The well-known text of an EPSG code.
std::string epsgWkt(int code);

}  // namespace fallowmere::test
