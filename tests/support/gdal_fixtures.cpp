/*
 * Creates small raster and vector files through GDAL's C interface and reads back their metadata
 * and layout. Each entry point registers the drivers first, so tests may call them in any order.
 * Handles are released by hand, and the writers depend on the closing call to get the data to
 * disk.
 */
#include "support/gdal_fixtures.h"

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <fstream>
#include <stdexcept>

namespace fallowmere::test {

namespace {
// The initialiser of a function-local static runs once per process, even with concurrent callers.
void registerOnce() {
  static bool done = [] {
    GDALAllRegister();
    return true;
  }();
  (void)done;
}
}  // namespace

void writeRaster(const std::string& path, const RasterFixture& f) {
  registerOnce();
  GDALDataType type = GDALGetDataTypeByName(f.dataType.c_str());
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", f.cols, f.rows, 1, type, nullptr);
  if (!mem) throw std::runtime_error("MEM dataset");
  // The C function takes a non-const pointer although it only reads the six numbers.
  GDALSetGeoTransform(mem, const_cast<double*>(f.geoTransform));
  if (!f.crsWkt.empty()) GDALSetProjection(mem, f.crsWkt.c_str());
  GDALRasterBandH band = GDALGetRasterBand(mem, 1);
  if (f.hasNoData) GDALSetRasterNoDataValue(band, f.noData);
  std::vector<double> v = f.values;
  // The buffer is always doubles, and GDAL converts them to the band's type. It reads cols x rows
  // numbers, so values must hold at least that many; the zero spacings mean tightly packed rows.
  if (GDALRasterIO(band, GF_Write, 0, 0, f.cols, f.rows, v.data(), f.cols, f.rows, GDT_Float64, 0, 0) != CE_None)
    throw std::runtime_error("write fixture cells");
  // FALSE turns strict copying off, so a driver may adapt what its format cannot hold exactly.
  GDALDatasetH out =
      GDALCreateCopy(GDALGetDriverByName(f.driver.c_str()), path.c_str(), mem, FALSE, nullptr, nullptr, nullptr);
  GDALClose(mem);
  if (!out) throw std::runtime_error("cannot write fixture " + path + ": " + CPLGetLastErrorMsg());
  // Closing flushes the file, so it can be read as soon as this returns.
  GDALClose(out);
}

void writeVrt(const std::string& path, const std::string& sourcePath) {
  registerOnce();
  GDALDatasetH src = GDALOpen(sourcePath.c_str(), GA_ReadOnly);
  if (!src) throw std::runtime_error("open " + sourcePath);
  GDALDatasetH vrt = GDALCreateCopy(GDALGetDriverByName("VRT"), path.c_str(), src, FALSE, nullptr, nullptr, nullptr);
  if (vrt) GDALClose(vrt);  // before its source, which it still refers to
  GDALClose(src);
  // Checked only now so that the source is closed on failure too.
  if (!vrt) throw std::runtime_error("cannot write VRT " + path);
}

void writePointShapefile(const std::string& path) {
  registerOnce();
  // A vector dataset has no raster size, bands or cell type, hence the zeros and GDT_Unknown.
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("ESRI Shapefile"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (!ds) throw std::runtime_error("create shapefile " + path);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 4269);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "points", srs, wkbPoint, nullptr);
  OSRDestroySpatialReference(srs);
  OGRFieldDefnH field = OGR_Fld_Create("v", OFTReal);
  // The field has to exist before the feature is created from the layer's definition, or index 0
  // below would refer to nothing.
  OGR_L_CreateField(layer, field, TRUE);
  OGR_Fld_Destroy(field);
  OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGR_F_SetFieldDouble(feature, 0, 1.5);
  OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
  OGR_G_SetPoint_2D(point, 0, -105.0, 40.0);
  // The feature takes ownership of the point, so the point is not destroyed separately.
  OGR_F_SetGeometryDirectly(feature, point);
  if (OGR_L_CreateFeature(layer, feature) != OGRERR_NONE) throw std::runtime_error("shapefile feature");
  OGR_F_Destroy(feature);
  GDALClose(ds);
}

std::string rasterMetadata(const std::string& path, const std::string& key, const std::string& domain) {
  registerOnce();
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  // A file that cannot be opened gives the same "" as a missing item.
  if (!ds) return {};
  const char* v = GDALGetMetadataItem(ds, key.c_str(), domain.c_str());
  // Copied before the close, because the text belongs to the dataset.
  std::string out = v ? v : "";
  GDALClose(ds);
  return out;
}

RasterLayout rasterLayout(const std::string& path) {
  registerOnce();
  RasterLayout l;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  // An unopenable file gives the default layout, recognisable by its empty driver name.
  if (!ds) return l;
  l.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  l.dataType = GDALGetDataTypeName(GDALGetRasterDataType(band));
  GDALGetBlockSize(band, &l.blockX, &l.blockY);
  int has = 0;
  // GDAL returns a number even when no value is set; only the flag tells the two cases apart.
  l.noData = GDALGetRasterNoDataValue(band, &has);
  l.hasNoData = has != 0;
  GDALClose(ds);
  return l;
}

std::string epsgWkt(int code) {
  registerOnce();
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, code);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string out = wkt ? wkt : "";
  // The export allocates the text for the caller, who must release it with CPLFree.
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return out;
}

}  // namespace fallowmere::test
