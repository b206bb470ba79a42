// The net irrigation requirement over tiny grids written by the test:
// PPT_ and ET_ grids in an output folder and one zone polygon.

#include "irrigation/net_requirement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/stages.h"
#include "cli/console_map.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/raster_io.h"
#include "gis/stat_table.h"
#include "host/extension.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/stage_strips.h"
#include "support/gdal_fixtures.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// The top-left corner that the grids and zones are placed from. Rows run south of kY0, so one row
// of 100 m cells spans y 4399900 to 4400000, the height of the zone in Harness.
constexpr double kX0 = 500000, kY0 = 4400000;

// A one-row grid of the given cells; NaN is NoData.
void writeRow(const std::string& path, const std::vector<double>& cells, double cellSize, double x0 = kX0) {
  test::RasterFixture f;
  f.cols = static_cast<int>(cells.size()), f.rows = 1;
  double gt[6] = {x0, cellSize, 0, kY0, 0, -cellSize};
  std::copy(gt, gt + 6, f.geoTransform);
  // NaN marks a missing cell in a test's list; the file gets the number declared as NoData below
  // in its place.
  for (double v : cells) f.values.push_back(std::isnan(v) ? -9999.0 : v);
  f.hasNoData = true, f.noData = -9999.0;
  f.crsWkt = test::epsgWkt(26912);
  test::writeRaster(path, f);
}

// One run in its own temporary folder. The constructor writes the zone layer and the settings for
// January, a test adds its PPT_ and ET_ grids to out, run() executes the stage and rows() reads
// the table back from disk. Messages and layers go to ui and map, which all runs of one harness
// share.
struct Harness {
  test::TempDir dir;
  // Members are initialised in declaration order: dir must stay above folder, and folder before
  // out, as each is built from the one before.
  std::string folder = dir.path().string(), out = folder + "/out";
  RecordingUi ui;
  ConsoleMap map;
  RunSettings settings = RunSettings::dialogDefaults(2004);

  Harness() {
    std::filesystem::create_directories(out);
    auto zones = FeatureClass::create(folder, "zones", GeometryKind::Polygon, test::epsgWkt(26912),
                                      {{"ZoneName", FieldType::Text, 20}});
    zones.appendFeature("POLYGON ((500000 4400000, 500400 4400000, 500400 4399900, 500000 4399900, 500000 4400000))",
                        {FieldValue(std::string("North"))});
    zones.flush();
    settings.OutWorkspace = out;
    settings.Zones = folder + "/zones.shp";
    settings.ZoneField = "ZoneName";
    settings.Year = "2004";
    // The method number ends the crop ET grid's name, so "4" makes the run read ET_Jan_4.
    settings.RefETMethod = "4";
    settings.MonB = settings.MonE = "Jan";
  }
  StageResult run() {
    StageHost host;
    host.ui = &ui;
    host.map = &map;
    return runNetRequirement(settings, host);
  }
  std::vector<StatRow> rows() const { return readStatRows(DbaseTable::open(out + "/StatNIR.dbf")); }
};

}  // namespace

TEST(NetRequirement, ThreeCasesNoDataAndTheTable) {
  Harness h;
  // ET = 0.8 PPT (0.8 x 2.5 rounds to exactly 2), ET < 0.8 PPT, ET > 0.8 PPT,
  // NoData in ET, NoData in PPT.
  const double nan = std::nan("");
  // 0.8 PPT per cell is 2.0, 1.6, 0.8, 0.8 and NoData, so against the ET below the results are 0,
  // 0 (from -0.6), 2.2, NoData and NoData. The row starts one cell west of the zone, which keeps
  // the first cell out of the statistics.
  writeRow(h.out + "/PPT_Jan.tif", {2.5, 2.0, 1.0, 1.0, nan}, 100, kX0 - 100);
  writeRow(h.out + "/ET_Jan_4.tif", {2.0, 1.0, 3.0, nan, 2.0}, 100, kX0 - 100);
  // Another method's grid is not read.
  writeRow(h.out + "/ET_Jan_2.tif", {9, 9, 9, 9, 9}, 100, kX0 - 100);
  StageResult result = h.run();
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  EXPECT_TRUE(h.ui.messages().empty());

  Raster nir = readRaster(h.out + "/NIR_Jan");
  ASSERT_EQ(nir.grid.cols, 5);
  EXPECT_EQ(nir.at(0, 0), 0.0f);
  EXPECT_EQ(nir.at(1, 0), 0.0f);
  EXPECT_FLOAT_EQ(nir.at(2, 0), static_cast<float>(3.0 - 0.8 * 1.0));
  EXPECT_TRUE(nir.isNoData(nir.at(3, 0)));
  EXPECT_TRUE(nir.isNoData(nir.at(4, 0)));

  // The zone covers cells 1 to 4: mean of 0, 2.2 and NoData twice, over two cells.
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].zoneUnit, "North");
  EXPECT_EQ(rows[0].month, 1);
  // The mean of 1.1 inches is divided by 12 to give feet, about 0.0917. The area below also counts
  // only the two cells with a value.
  EXPECT_NEAR(rows[0].depth, (0.0 + 2.2) / 2 / 12, 1e-6);
  EXPECT_NEAR(rows[0].areaCells, roundToThousandths(2 * 100 * 100 / kSquareMetresPerAcre), 1e-9);

  ASSERT_EQ(h.map.added().size(), 2u);
  EXPECT_EQ(h.map.added()[0].name, "NIR_Jan");
  EXPECT_EQ(h.map.added()[0].ramp, ramps::kNIR);
  EXPECT_EQ(h.map.added()[1].kind, AddedLayer::Kind::Table);
  EXPECT_EQ(h.map.added()[1].name, "StatNIR");
}

TEST(NetRequirement, TwoCellSizesCombineAtTheFinerOverTheSharedArea) {
  Harness h;
  writeRow(h.out + "/PPT_Jan.tif", {1.0, 2.0, 3.0, 4.0}, 100);                 // 500000 .. 500400
  writeRow(h.out + "/ET_Jan_4.tif", {5, 5, 5, 5, 5, 5, 5, 5}, 50, kX0 + 100);  // 500100 .. 500500
  // One row of 100 m PPT against one of 50 m ET: the shared band is 50 m high.
  ASSERT_EQ(h.run().exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  Raster nir = readRaster(h.out + "/NIR_Jan");
  EXPECT_EQ(nir.grid.cellSize, 50);
  EXPECT_EQ(nir.grid.xmin, kX0 + 100);
  ASSERT_EQ(nir.grid.cols, 6);
  // The shared span is 500100 to 500400. The PPT cells of 2, 3 and 4 each split into two 50 m
  // cells there: 5 - 1.6 = 3.4, 5 - 2.4 = 2.6 and 5 - 3.2 = 1.8. The PPT cell of 1 lies west of
  // the ET grid and drops out.
  const float expected[] = {3.4f, 3.4f, 2.6f, 2.6f, 1.8f, 1.8f};
  for (int c = 0; c < 6; ++c) EXPECT_FLOAT_EQ(nir.at(c, 0), expected[c]) << c;
}

TEST(NetRequirement, BeginAfterEndAndAMissingGrid) {
  {
    Harness h;
    // No month runs from March to February, so the test needs no input grids. The table is still
    // made, without rows, and the run counts as a success.
    h.settings.MonB = "Mar", h.settings.MonE = "Feb";
    StageResult result = h.run();
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_TRUE(h.rows().empty());
    ASSERT_EQ(h.map.added().size(), 1u);
    EXPECT_EQ(h.map.added()[0].name, "StatNIR");
    EXPECT_EQ(result.outputs.size(), 1u);  // the table alone
  }
  {
    // February's crop ET grid is missing: the run ends there, January's grid and rows stay.
    Harness h;
    h.settings.MonE = "Mar";
    // March has both of its grids, so a missing NIR_Mar shows that the run stopped at February and
    // did not merely skip it.
    for (const char* m : {"Jan", "Feb", "Mar"}) writeRow(h.out + "/PPT_" + m + ".tif", {1, 1, 1, 1}, 100);
    writeRow(h.out + "/ET_Jan_4.tif", {2, 2, 2, 2}, 100);
    writeRow(h.out + "/ET_Mar_4.tif", {2, 2, 2, 2}, 100);
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(h.ui.messages(), std::vector<std::string>{"The grid ET_Feb_4 does not exist in " + h.out});
    EXPECT_FALSE(findRasterDataset(h.out + "/NIR_Jan").empty());
    EXPECT_TRUE(findRasterDataset(h.out + "/NIR_Mar").empty());
    auto rows = h.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].month, 1);
    EXPECT_EQ(h.map.added().size(), 1u);  // NIR_Jan; the table is not added after a failure
  }
}

TEST(NetRequirement, TheHostCommandRunsTheStage) {
  test::TempDir dir;
  StageRegistry registry;
  registerCoreStages(registry);
  const StageRunner* run = registry.find("Fallowmere.clsIR_NIR");
  ASSERT_NE(run, nullptr);
  RecordingUi ui;
  RecordingMonitor monitor;
  // No settings file is written at this path, so the stage answers with the request to run the
  // settings first.
  RunContext context{dir.file("VUV.inf"), ui, nullptr, monitor};
  (*run)(context);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Run Settings First,Please!"});
}

}  // namespace fallowmere

namespace fallowmere {

namespace {

constexpr long kWideCols = 600, kWideRows = 3;
constexpr double kWideCell = 10;

// Grids wider than two tile columns and zones across the strips' edges (a
// later polygon over an earlier one), for the month's result in strips.
struct WideRegion : Harness {
  GridSpec grid;
  // The Harness constructor has already run, so out exists and the settings describe January
  // alone. This one switches to a new zone layer, extends the run to February and writes both
  // months' inputs.
  WideRegion() {
    grid.xmin = kX0, grid.ymax = kY0, grid.cellSize = kWideCell, grid.cols = kWideCols, grid.rows = kWideRows;
    auto zones = FeatureClass::create(folder, "strips", GeometryKind::Polygon, test::epsgWkt(26912),
                                      {{"ZoneName", FieldType::Text, 20}});
    // West covers columns 0 to 299 in all three rows, and East, below, columns 200 to 599 in the
    // top two. They overlap across the strip edge at column 256, and East also crosses the one at
    // 512.
    zones.appendFeature("POLYGON ((500000 4400000, 503000 4400000, 503000 4399970, 500000 4399970, 500000 4400000))",
                        {FieldValue(std::string("West"))});
    zones.appendFeature("POLYGON ((502000 4400000, 506000 4400000, 506000 4399980, 502000 4399980, 502000 4400000))",
                        {FieldValue(std::string("East"))});
    // This zone holds no cell of the grid, yet it still gets a row for each month.
    zones.appendFeature("POLYGON ((490000 4300000, 490100 4300000, 490100 4299900, 490000 4299900, 490000 4300000))",
                        {FieldValue(std::string("Outside"))});
    zones.flush();
    settings.Zones = folder + "/strips.shp";
    settings.MonE = "Feb";
    for (int month = 1; month <= 2; ++month) {
      const std::string mon = month == 1 ? "Jan" : "Feb";
      write(out + "/PPT_" + mon + ".tif", month, 0.37);
      write(out + "/ET_" + mon + "_4.tif", month + 1, 0.61);
    }
  }
  // Cells of many magnitudes, some negative results, some NoData.
  void write(const std::string& path, int seed, double scale) const {
    test::RasterFixture f;
    f.cols = static_cast<int>(kWideCols), f.rows = static_cast<int>(kWideRows);
    double gt[6] = {kX0, kWideCell, 0, kY0, 0, -kWideCell};
    std::copy(gt, gt + 6, f.geoTransform);
    // The cell index drives both gaps and values. With seed 1, i = 15 gives 106, a multiple of 53,
    // and so NoData; i = 10 at scale 0.37 gives 3.7 + 0.01. A month's PPT and ET have different
    // seeds, so their gaps fall in different cells.
    for (long i = 0; i < kWideCols * kWideRows; ++i)
      f.values.push_back((i * 7 + seed) % 53 == 0
                             ? -9999.0
                             : std::fmod(static_cast<double>(i * seed) * scale, 9.7) + 1e-3 * static_cast<double>(i));
    f.hasNoData = true, f.noData = -9999.0;
    f.crsWkt = test::epsgWkt(26912);
    test::writeRaster(path, f);
  }
  // The fixed cost plus five floats per cell for stripCols columns: 256 columns add 256 x 3 x 5 x
  // 4 = 15360 bytes. The 3 and the 5 must match those passed to planStageStrips in the test below.
  std::uint64_t budgetFor(long stripCols) const {
    return stageStripFixedBytes(grid, 3) + static_cast<std::uint64_t>(stripCols * kWideRows) * 5 * sizeof(float);
  }
  std::vector<std::string> outputs() const {
    return {test::fileBytes(out + "/NIR_Jan.tif"), test::fileBytes(out + "/NIR_Feb.tif"),
            test::fileBytes(out + "/StatNIR.dbf")};
  }
};

}  // namespace

TEST(NetRequirementStrips, SeveralStripsGiveTheOneStripGridsAndTable) {
  WideRegion h;
  ASSERT_EQ(h.run().exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  // Later runs overwrite the same files, so the bytes made without the test's limit are kept
  // first.
  const std::vector<std::string> whole = h.outputs();
  ASSERT_FALSE(whole[2].empty());
  ASSERT_EQ(h.rows().size(), 6u);  // three zones, two months

  // 256 fits one tile column exactly, while 300 leaves space too small for a second. Both must
  // give strips of 256, 256 and 88 columns.
  for (long stripCols : {256L, 300L}) {
    test::MemoryLimit limit(h.budgetFor(stripCols));
    // Confirms that the budget really splits the grid; with a single strip the comparison below
    // would prove nothing.
    ASSERT_EQ(planStageStrips(h.grid, 5 * sizeof(float), stageStripFixedBytes(h.grid, 3)).size(), 3u);
    StageResult result = h.run();
    ASSERT_EQ(result.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
    const std::vector<std::string> strips = h.outputs();
    EXPECT_TRUE(strips[0] == whole[0]) << "NIR_Jan differs over strips of " << stripCols;
    EXPECT_TRUE(strips[1] == whole[1]) << "NIR_Feb differs over strips of " << stripCols;
    EXPECT_TRUE(strips[2] == whole[2]) << "StatNIR differs over strips of " << stripCols;
  }
}

TEST(NetRequirementStrips, ABudgetBelowOneTileColumnIsRefusedBeforeAnyFile) {
  WideRegion h;
  // Room for 100 columns is 6000 bytes beyond the fixed cost, below the 15360 that the narrowest
  // strip of 256 columns takes.
  test::MemoryLimit limit(h.budgetFor(100));
  StageResult result = h.run();
  EXPECT_FALSE(result.completed);
  EXPECT_NE(result.exitCode(), 0);
  ASSERT_FALSE(h.ui.messages().empty());
  const std::string message = h.ui.messages().back();
  EXPECT_NE(message.find("A strip of 256 columns of the 600 x 3 grid needs about"), std::string::npos) << message;
  EXPECT_NE(message.find("but the memory budget is"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(h.out + "/StatNIR.dbf"));
  EXPECT_FALSE(std::filesystem::exists(h.out + "/NIR_Jan.tif"));
}

}  // namespace fallowmere
