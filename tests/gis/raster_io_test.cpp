// The raster workspace on real files: formats read with and without their
// extension, the "GRID" files we write, replacement by name and clean failure.

#include "gis/raster_io.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/error.h"
#include "common/parallel.h"
#include "support/gdal_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const std::string& path) {
  std::ofstream(path) << "x";
}

// 3 x 2 grid, 100 m cells, west edge 1000, north edge 5000.
Raster smallRaster(float noData = kNoData) {
  GridSpec g;
  g.xmin = 1000;
  g.ymax = 5000;
  g.cellSize = 100;
  g.cols = 3;
  g.rows = 2;
  Raster r(g, noData, 0.0f);
  r.cells = {1.5f, -2.25f, noData, 1e-7f, std::nanf(""), 3.0e30f};
  return r;
}

}  // namespace

TEST(RasterIo, SavedGridIsTiledCompressedFloat32WithNoDataAndCrs) {
  test::TempDir dir;
  struct Row {
    const char* name;
    GridCompression compression;
    const char* tag;
  } rows[] = {{"zstd", GridCompression::Zstd, "ZSTD"}, {"deflate", GridCompression::Deflate, "DEFLATE"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Raster r = smallRaster(-9999.0f);  // an input's own NoData value is written as kNoData
    r.grid.crsWkt = test::epsgWkt(26913);
    std::string path = saveGrid(r, dir.path().string(), row.name, {row.compression, 1});
    EXPECT_EQ(path, dir.file(std::string(row.name) + ".tif"));

    auto layout = test::rasterLayout(path);
    EXPECT_EQ(layout.driver, "GTiff");
    EXPECT_EQ(layout.dataType, "Float32");
    EXPECT_EQ(layout.blockX, 256);
    EXPECT_EQ(layout.blockY, 256);
    EXPECT_TRUE(layout.hasNoData);
    EXPECT_EQ(static_cast<float>(layout.noData), kNoData);
    EXPECT_EQ(test::rasterMetadata(path, "COMPRESSION", "IMAGE_STRUCTURE"), row.tag);
    EXPECT_EQ(test::rasterMetadata(path, "PREDICTOR", "IMAGE_STRUCTURE"), "2");

    Raster back = readRaster(dir.file(row.name));  // found without its extension
    EXPECT_TRUE(back.grid.sameGeometry(r.grid));
    EXPECT_NE(back.grid.crsWkt.find("NAD83 / UTM zone 13N"), std::string::npos);
    EXPECT_EQ(back.noData, kNoData);
    ASSERT_EQ(back.cells.size(), 6u);
    EXPECT_EQ(back.cells[0], 1.5f);
    EXPECT_EQ(back.cells[1], -2.25f);
    EXPECT_EQ(back.cells[2], kNoData);  // was -9999
    EXPECT_EQ(back.cells[3], 1e-7f);    // lossless
    EXPECT_EQ(back.cells[4], kNoData);  // was NaN
    EXPECT_EQ(back.cells[5], 3.0e30f);
  }
  // Nothing but the two grids: no temporary files left behind.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"zstd.tif", "deflate.tif"}));
}

TEST(RasterIo, ReadsEveryInputFormatWithOrWithoutExtension) {
  test::TempDir dir;
  // 2 x 2, 30 m cells, north-west corner (500, 800); -9999 NoData in the south-east.
  test::RasterFixture f;
  f.cols = 2;
  f.rows = 2;
  double gt[6] = {500, 30, 0, 800, 0, -30};
  std::copy(gt, gt + 6, f.geoTransform);
  f.values = {1, 2, 3, -9999};
  f.hasNoData = true;
  f.noData = -9999;

  struct Row {
    const char* driver;
    const char* file;
    const char* type;
  } rows[] = {{"GTiff", "g.tif", "Int16"},
              {"AAIGrid", "a.asc", "Float32"},
              {"EHdr", "b.bil", "Float32"},
              {"HFA", "i.img", "Float32"},
              {"GTiff", "upper.TIF", "Float64"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    f.driver = row.driver;
    f.dataType = row.type;
    test::writeRaster(dir.file(row.file), f);
    std::string stem = fs::path(row.file).stem().string();
    EXPECT_EQ(findRasterDataset(dir.file(stem)), dir.file(row.file));
    EXPECT_EQ(findRasterDataset(dir.file(row.file)), dir.file(row.file));
    for (const std::string& name : {dir.file(stem), dir.file(row.file)}) {
      Raster r = readRaster(name);
      EXPECT_EQ(r.grid.cols, 2);
      EXPECT_EQ(r.grid.rows, 2);
      EXPECT_DOUBLE_EQ(r.grid.xmin, 500);
      EXPECT_DOUBLE_EQ(r.grid.ymax, 800);
      EXPECT_DOUBLE_EQ(r.grid.cellSize, 30);
      EXPECT_EQ(r.at(0, 0), 1.0f);
      EXPECT_EQ(r.at(1, 0), 2.0f);
      EXPECT_EQ(r.at(0, 1), 3.0f);
      EXPECT_TRUE(r.isNoData(r.at(1, 1)));
      EXPECT_FALSE(r.isNoData(r.at(0, 1)));
    }
  }
  test::writeVrt(dir.file("v.vrt"), dir.file("g.tif"));
  EXPECT_EQ(findRasterDataset(dir.file("v")), dir.file("v.vrt"));
  EXPECT_EQ(readRaster(dir.file("v")).at(0, 1), 3.0f);
}

TEST(RasterIo, SouthUpAndWideNoDataAreNormalised) {
  test::TempDir dir;
  test::RasterFixture f;
  f.cols = 2;
  f.rows = 2;
  // Rows stored from the south: row 0 of the file is the southern row.
  double gt[6] = {0, 10, 0, 100, 0, 10};
  std::copy(gt, gt + 6, f.geoTransform);
  f.values = {3, 4, 1, -DBL_MAX};
  f.hasNoData = true;
  f.noData = -DBL_MAX;  // a Float64 NoData a float cannot hold
  f.dataType = "Float64";
  test::writeRaster(dir.file("s.tif"), f);
  Raster r = readRaster(dir.file("s"));
  EXPECT_DOUBLE_EQ(r.grid.ymax, 120);
  EXPECT_EQ(r.at(0, 0), 1.0f);  // north-west
  EXPECT_TRUE(r.isNoData(r.at(1, 0)));
  EXPECT_EQ(r.at(0, 1), 3.0f);
  EXPECT_EQ(r.at(1, 1), 4.0f);
  EXPECT_EQ(r.noData, kNoData);
}

TEST(RasterIo, MissingOrUnreadableDatasetsAreErrorsNamingThem) {
  test::TempDir dir;
  EXPECT_EQ(findRasterDataset(dir.file("nothing")), "");
  EXPECT_EQ(findRasterDataset(""), "");
  touch(dir.file("junk.tif"));
  EXPECT_EQ(findRasterDataset(dir.file("junk")), "");
  try {
    readRaster(dir.file("nothing"));
    FAIL() << "no exception";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("nothing")), std::string::npos) << e.what();
  }
  test::RasterFixture f;
  f.cols = f.rows = 1;
  double gt[6] = {0, 10, 0, 100, 0, -20};  // 10 by 20 m cells
  std::copy(gt, gt + 6, f.geoTransform);
  f.values = {1};
  test::writeRaster(dir.file("rect.tif"), f);
  EXPECT_THROW(readRaster(dir.file("rect")), IoError);
}

TEST(RasterIo, SavingReplacesTheGridByNameWithItsCompanions) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  Raster a = smallRaster();
  saveGrid(a, folder, "ET_Apr_2");
  touch(dir.file("ET_Apr_2.tif.aux.xml"));  // stale statistics of the old grid
  touch(dir.file("ET_Apr_2.qml"));          // its old style
  // An older grid of the same name in another format would shadow the new one.
  test::RasterFixture f;
  f.driver = "AAIGrid";
  f.cols = f.rows = 1;
  f.values = {42};
  test::writeRaster(dir.file("ET_Apr_2.asc"), f);
  saveGrid(smallRaster(), folder, "ET_Apr_20");  // a neighbour that must survive

  Raster b = a;
  b.cells[0] = 99.0f;
  saveGrid(b, folder, "ET_Apr_2");
  EXPECT_EQ(readRaster(dir.file("ET_Apr_2")).at(0, 0), 99.0f);
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"ET_Apr_2.tif", "ET_Apr_20.tif"}));
}

TEST(RasterIo, DeleteGridIfExists) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_FALSE(DeleteGridIfExists(folder, "NIR_May"));
  EXPECT_FALSE(DeleteGridIfExists(dir.file("no-such-folder"), "NIR_May"));
  saveGrid(smallRaster(), folder, "NIR_May");
  saveGrid(smallRaster(), folder, "NIR_May_x");
  touch(dir.file("NIR_May.tif.aux.xml"));
  touch(dir.file("NIR_May.qml"));
  auto before = filesIn(dir.path());
  EXPECT_FALSE(DeleteGridIfExists(folder, "NIR_Ma"));  // no prefix matching
  EXPECT_EQ(filesIn(dir.path()), before);
  EXPECT_TRUE(DeleteGridIfExists(folder, "NIR_May"));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"NIR_May_x.tif"}));
  EXPECT_FALSE(DeleteGridIfExists(folder, "NIR_May"));

  // A VRT goes alone: the rasters it reads are not part of it.
  test::writeVrt(dir.file("view.vrt"), dir.file("NIR_May_x.tif"));
  EXPECT_TRUE(DeleteGridIfExists(folder, "view"));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"NIR_May_x.tif"}));
}

TEST(RasterIo, FailedSaveLeavesNoGridAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  // The folder does not exist.
  EXPECT_THROW(saveGrid(smallRaster(), dir.file("missing"), "PPT_Jan"), IoError);
  // A cell array that does not match the grid.
  Raster bad = smallRaster();
  bad.cells.pop_back();
  EXPECT_THROW(saveGrid(bad, folder, "PPT_Jan"), IoError);
  EXPECT_TRUE(filesIn(dir.path()).empty());
  // The final rename fails (a folder holds the name): the written file is removed.
  fs::create_directory(dir.file("PPT_Feb.tif"));
  try {
    saveGrid(smallRaster(), folder, "PPT_Feb");
    FAIL() << "no exception";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("PPT_Feb.tif"), std::string::npos) << e.what();
  }
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"PPT_Feb.tif"}));
  EXPECT_EQ(findRasterDataset(dir.file("PPT_Feb")), "");
  // Names of folders are no grid names.
  for (const char* name : {".", "..", ".tif", "a/b", ""})
    EXPECT_THROW(saveGrid(smallRaster(), folder, name), IoError) << name;
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"PPT_Feb.tif"}));
}

// Nothing of the old grid goes before the new one is whole and in place: a
// save that fails at the last step keeps the grid of that name in any format,
// with its style.
TEST(RasterIo, FailedSaveKeepsTheOldGridOfTheName) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  test::RasterFixture f;
  f.driver = "AAIGrid";
  f.cols = f.rows = 1;
  f.values = {42};
  test::writeRaster(dir.file("ET_May.asc"), f);
  touch(dir.file("ET_May.qml"));
  fs::create_directory(dir.file("ET_May.tif"));  // the rename into place fails
  EXPECT_THROW(saveGrid(smallRaster(), folder, "ET_May"), IoError);
  EXPECT_EQ(readRaster(dir.file("ET_May.asc")).at(0, 0), 42.0f);
  EXPECT_TRUE(fs::exists(dir.file("ET_May.qml")));
}

// A damaged file whose tiles GDAL decodes on its own threads: the error
// names GDAL's reason (not "unknown GDAL error").
TEST(RasterIo, DamagedTilesReadOnWorkerThreadsGiveTheirReason) {
  test::TempDir dir;
  GridSpec g;
  g.xmin = 0;
  g.ymax = 1024;
  g.cellSize = 1;
  g.cols = g.rows = 1024;
  Raster r(g, kNoData, 0.0f);
  for (std::size_t i = 0; i < r.cells.size(); ++i) r.cells[i] = static_cast<float>((i * 2654435761u) % 1000) / 7.0f;
  const std::string path = saveGrid(r, dir.path().string(), "noisy");
  {
    // Garbage over tiles in the middle of the file, clear of its header and directory.
    const auto size = static_cast<std::streamoff>(fs::file_size(path));
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(size / 4);
    const std::string garbage(static_cast<std::size_t>(size / 4), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  setWorkerThreads(4);
  try {
    readRaster(path);
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Cannot read the raster dataset " + path + ": "), std::string::npos) << what;
    EXPECT_EQ(what.find("unknown GDAL error"), std::string::npos) << what;
  }
  setWorkerThreads(0);
}

TEST(RasterIo, DeleteShapefileIfExistsRemovesEveryFileOfIt) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  test::writePointShapefile(dir.file("roads.shp"));
  test::writePointShapefile(dir.file("roads2.shp"));
  touch(dir.file("roads.qix"));
  touch(dir.file("roads.shp.xml"));
  touch(dir.file("roads.txt"));  // not a shapefile part
  ASSERT_TRUE(fs::exists(dir.file("roads.dbf")));
  EXPECT_TRUE(DeleteShapefileIfExists(folder, "roads"));
  for (const auto& f : filesIn(dir.path())) EXPECT_TRUE(f.rfind("roads2.", 0) == 0 || f == "roads.txt") << f;
  EXPECT_TRUE(fs::exists(dir.file("roads2.shp")));
  EXPECT_FALSE(DeleteShapefileIfExists(folder, "roads"));
  EXPECT_FALSE(DeleteShapefileIfExists(dir.file("nowhere"), "roads"));
  EXPECT_TRUE(DeleteShapefileIfExists(folder, "roads2.shp"));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"roads.txt"}));
}

}  // namespace fallowmere

namespace fallowmere {

TEST(RasterIo, SavedGridsCarryTheirExactRange) {
  // The range stored with a saved grid is the one its cells give (NoData and
  // NaN left out), to the last bit, so layers can be styled without reading
  // the cells back; a grid without values, or one another tool wrote, has none.
  test::TempDir dir;
  Raster r = smallRaster(-9999.0f);
  r.cells = {0.1f, -9999.0f, -2.3456789f, 7.0e-3f, std::nanf(""), 123456.79f};
  saveGrid(r, dir.path().string(), "ranged");
  auto stored = storedValueRange(dir.file("ranged"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->min, static_cast<double>(-2.3456789f));
  EXPECT_EQ(stored->max, static_cast<double>(123456.79f));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"ranged.tif"}));  // kept in the file itself

  Raster empty = smallRaster();
  std::fill(empty.cells.begin(), empty.cells.end(), kNoData);
  saveGrid(empty, dir.path().string(), "empty");
  EXPECT_FALSE(storedValueRange(dir.file("empty")));

  test::RasterFixture f;
  f.cols = 2;
  f.rows = 1;
  f.values = {1, 2};
  test::writeRaster(dir.file("other.tif"), f);
  EXPECT_FALSE(storedValueRange(dir.file("other.tif")));
  EXPECT_FALSE(storedValueRange(dir.file("missing")));
}

}  // namespace fallowmere

namespace fallowmere {

// Every grid carries what it holds, as gdalinfo and the QGIS legend show it:
// by its fixed name, or as the stage says.
TEST(RasterIo, SavedGridsCarryTheirBandDescriptionAndUnit) {
  test::TempDir dir;
  struct Row {
    const char* name;
    GridWriteOptions options;
    const char* description;
    const char* unit;
  };
  const Row rows[] = {
      {"RefET_Apr_2", {}, "RefET", "inches per month"},
      {"ET_Jul_5", {}, "Crop ET", "inches per month"},
      {"SR_Mar", {}, "Solar radiation", "MJ m-2 d-1"},
      {"IREF", {}, "Irrigation efficiency", "fraction"},
      {"PPT_May", {.description = {}, .unit = "inches"}, "Precipitation", "inches"},
      {"scratch", {}, "", ""},
      {"NIR_Jun", {.description = "Net requirement", .unit = "mm"}, "Net requirement", "mm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = saveGrid(smallRaster(kNoData), dir.path().string(), row.name, row.options);
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_STREQ(GDALGetDescription(band), row.description);
    EXPECT_STREQ(GDALGetRasterUnitType(band), row.unit);
    GDALClose(ds);
  }
}

}  // namespace fallowmere
