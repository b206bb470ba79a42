/*
 * Moves rasters and points from one coordinate system into another through GDAL. Both raster
 * routes end in warpBand: warpRaster hands it two in-memory datasets, warpDatasetToFile an opened
 * source and a new GeoTIFF. Each route lays out its target with the same north-up geotransform and
 * marks missing cells with kNoData. crsDiffers compares two coordinate systems and transforms
 * nothing, while transformPoints rewrites its points where they stand. The public functions
 * register GDAL's drivers and quiet its error output before other GDAL work, and turn failures
 * into exceptions.
 */
#include "gis/reproject.h"

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <memory>

#include "common/error.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/gdal_util.h"

namespace fallowmere {

namespace {

OGRSpatialReference readCrs(const std::string& wkt) {
  OGRSpatialReference srs;
  if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) throw InputError("A coordinate system cannot be read: " + wkt);
  // Keeps x as easting or longitude and y as northing or latitude. Without it a geographic system
  // defined latitude first would expect the two swapped, and transformPoints passes x first.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

// Band 1 of src warped bilinearly onto dst (the target grid), cells of
// srcNoData skipped and dst's untouched cells NoData, on the worker threads.
void warpBand(GDALDatasetH src, const char* srcWkt, double srcNoData, GDALDatasetH dst, const GridSpec& target) {
  std::unique_ptr<GDALWarpOptions, decltype(&GDALDestroyWarpOptions)> options(GDALCreateWarpOptions(),
                                                                              GDALDestroyWarpOptions);
  options->hSrcDS = src;
  options->hDstDS = dst;
  options->nBandCount = 1;
  // GDALDestroyWarpOptions releases these arrays with GDAL's own allocator, so they must come from
  // CPLMalloc and not from new.
  options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  options->panSrcBands[0] = 1;
  options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  options->panDstBands[0] = 1;
  options->eResampleAlg = GRA_Bilinear;
  options->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  options->padfSrcNoDataReal[0] = srcNoData;
  options->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  options->padfDstNoDataReal[0] = kNoData;
  // Starts each chunk from the destination NoData value. Without it the warper would begin with
  // whatever cells the destination already holds.
  options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "INIT_DEST", "NO_DATA");
  options->papszWarpOptions =
      CSLSetNameValue(options->papszWarpOptions, "NUM_THREADS", std::to_string(workerThreads()).c_str());
  options->pTransformerArg =
      GDALCreateGenImgProjTransformer(src, srcWkt ? srcWkt : "", dst, target.crsWkt.c_str(), FALSE, 0.0, 1);
  if (options->pTransformerArg == nullptr)
    throw Error("Cannot transform between the raster's coordinate system and the modelling grid's: " +
                gdal::lastError());
  // The exact transformer is used directly, without GDAL's approximating wrapper, so positions are
  // computed and not interpolated along a row, at the cost of more time.
  options->pfnTransformer = GDALGenImgProjTransform;
  GDALWarpOperation op;
  CPLErr err = op.Initialize(options.get());
  if (err == CE_None) err = op.ChunkAndWarpImage(0, 0, static_cast<int>(target.cols), static_cast<int>(target.rows));
  // The warp options do not own the transformer, so it is destroyed by hand, after the warp that
  // uses it and before the throw below.
  GDALDestroyGenImgProjTransformer(options->pTransformerArg);
  if (err != CE_None) throw Error("Cannot warp the raster onto the modelling grid: " + gdal::lastError());
}

}  // namespace

bool crsDiffers(const std::string& wktA, const std::string& wktB) {
  if (wktA.empty() || wktB.empty() || wktA == wktB) return false;
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  OGRSpatialReference a, b;
  // WKT that cannot be read counts as different, so it never passes as matching the other one.
  if (a.importFromWkt(wktA.c_str()) != OGRERR_NONE || b.importFromWkt(wktB.c_str()) != OGRERR_NONE) return true;
  // Two definitions that differ just in axis order, such as latitude before longitude, count as
  // the same, because the code here works with x first throughout.
  const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                           nullptr};
  return !a.IsSame(&b, options);
}

Raster warpRaster(const Raster& source, const GridSpec& target) {
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  GDALDriverH mem = GDALGetDriverByName("MEM");
  if (mem == nullptr) throw Error("GDAL has no MEM driver");
  auto make = [&](const GridSpec& g, const float* cells) {
    char pointer[64];
    CPLPrintPointer(pointer, const_cast<float*>(cells), sizeof pointer);
    gdal::Dataset ds(GDALCreate(mem, "", static_cast<int>(g.cols), static_cast<int>(g.rows), 0, GDT_Float32, nullptr));
    if (!ds) throw Error("Cannot create an in-memory raster: " + gdal::lastError());
    char** options = CSLSetNameValue(nullptr, "DATAPOINTER", pointer);
    CPLErr err = GDALAddBand(ds.get(), GDT_Float32, options);
    // The band has been added or refused by now, so the list is freed before the check and a throw
    // cannot leak it.
    CSLDestroy(options);
    if (err != CE_None) throw Error("Cannot create an in-memory raster: " + gdal::lastError());
    // The origin is the upper left corner and rows run south, hence the negative height. With xmin
    // 1000, top 5000 and cells of 30, the cell in column 2, row 1 has its corner at 1060, 4970.
    double gt[6] = {g.xmin, g.cellSize, 0, g.top(), 0, -g.cellSize};
    GDALSetGeoTransform(ds.get(), gt);
    GDALSetProjection(ds.get(), g.crsWkt.c_str());
    return ds;
  };
  Raster in = source;  // NaN cells become the NoData value the warper skips
  for (float& v : in.cells)
    if (in.isNoData(v)) v = in.noData;
  Raster out(target, kNoData, kNoData);
  gdal::Dataset src = make(in.grid, in.cells.data()), dst = make(out.grid, out.cells.data());
  GDALSetRasterNoDataValue(GDALGetRasterBand(src.get(), 1), in.noData);
  GDALSetRasterNoDataValue(GDALGetRasterBand(dst.get(), 1), kNoData);

  warpBand(src.get(), in.grid.crsWkt.c_str(), in.noData, dst.get(), target);
  return out;
}

void warpDatasetToFile(const std::string& sourcePath, const GridSpec& target, const std::string& path) {
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  gdal::Dataset src = gdal::openQuietly(sourcePath, GDAL_OF_RASTER);
  if (!src || GDALGetRasterCount(src.get()) < 1)
    throw IoError("Cannot open the raster dataset " + sourcePath + ": " + gdal::lastError("no raster band"));
  GDALDriverH gtiff = GDALGetDriverByName("GTiff");
  if (gtiff == nullptr) throw IoError("GDAL has no GeoTIFF driver");
  // Tiles of 256 let a window be read without decoding whole rows. The size after compression is
  // not known in advance, so IF_SAFER picks BigTIFF when the file might outgrow the classic
  // format.
  const char* co[] = {"TILED=YES",    "BLOCKXSIZE=256", "BLOCKYSIZE=256",   "COMPRESS=ZSTD",
                      "ZSTD_LEVEL=1", "PREDICTOR=2",    "BIGTIFF=IF_SAFER", nullptr};
  gdal::Dataset dst(GDALCreate(gtiff, path.c_str(), static_cast<int>(target.cols), static_cast<int>(target.rows), 1,
                               GDT_Float32, const_cast<char**>(co)));
  if (!dst) throw IoError("Cannot create " + path + ": " + gdal::lastError());
  double gt[6] = {target.xmin, target.cellSize, 0, target.top(), 0, -target.cellSize};
  GDALSetGeoTransform(dst.get(), gt);
  GDALSetProjection(dst.get(), target.crsWkt.c_str());
  GDALRasterBandH dstBand = GDALGetRasterBand(dst.get(), 1);
  GDALSetRasterNoDataValue(dstBand, kNoData);
  int hasNoData = 0;
  const double srcNoData = GDALGetRasterNoDataValue(GDALGetRasterBand(src.get(), 1), &hasNoData);
  const char* srcWkt = GDALGetProjectionRef(src.get());

  // A source that declares no NoData value is read as if it declared kNoData.
  warpBand(src.get(), srcWkt, hasNoData ? srcNoData : static_cast<double>(kNoData), dst.get(), target);
  // GDAL may hold back blocks until the dataset closes, so a full disk can show up just there. The
  // reset keeps an earlier error from being taken for one of the close.
  CPLErrorReset();
  dst.close();
  if (CPLGetLastErrorType() >= CE_Failure) throw IoError("Cannot write " + path + ": " + gdal::lastError());
}

void transformPoints(std::vector<MapPoint>& points, const std::string& fromWkt, const std::string& toWkt,
                     const std::string& datasetName) {
  gdal::ensureRegistered();
  gdal::QuietErrors quiet;
  OGRSpatialReference from = readCrs(fromWkt), to = readCrs(toWkt);
  std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&from, &to));
  if (!t) throw Error("Cannot transform the points of " + datasetName + ": " + gdal::lastError());
  // Points change one by one: after a throw those before the failing one are already in the new
  // system, so the vector must not be used further.
  for (auto& p : points)
    if (!t->Transform(1, &p.x, &p.y))
      throw Error("Cannot transform the point (" + formatShortest(p.x) + ", " + formatShortest(p.y) + ") of " +
                  datasetName);
}

}  // namespace fallowmere
