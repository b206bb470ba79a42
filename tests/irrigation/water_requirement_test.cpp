// The irrigation water requirement: max(ET - 0.8 PPT, 0) / efficiency per
// cell over the inputs' shared area at the finest cell size, the StatIRR
// rows, and the failures that end the run.

#include "irrigation/water_requirement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/console_map.h"
#include "common/error.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/stage_strips.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;
constexpr float N = kNoData;

Raster grid(double cellSize, long cols, long rows, std::vector<float> cells) {
  Raster r(GridSpec{0, 200, cellSize, cols, rows, ""}, kNoData, 0);
  r.cells = std::move(cells);
  return r;
}

struct IrrRun {
  test::TempDir dir;
  RunSettings settings = RunSettings::dialogDefaults(2004);
  RecordingUi ui;

  IrrRun() {
    settings.OutWorkspace = dir.path().string();
    settings.RefETMethod = "2";
    settings.MonB = "Apr";
    settings.MonE = "Apr";
    settings.ShowMonitor = false;
    auto zones = FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "",
                                      {{"ZoneName", FieldType::Text, 10}});
    zones.appendFeature("POLYGON ((0 0, 200 0, 200 200, 0 200, 0 0))", {std::string("All")});
    zones.flush();
    settings.Zones = dir.file("zones.shp");
    settings.ZoneField = "ZoneName";
  }
  void save(const Raster& r, const std::string& name) { saveGrid(r, dir.path().string(), name); }
  StageResult run(Map* map = nullptr) {
    StageHost host;
    host.ui = &ui;
    host.map = map;
    return runIrrigationRequirement(settings, host);
  }
};

class ThrowingMap : public ConsoleMap {
 public:
  void addTable(const std::string&, const std::string&) override { throw Error("no tables here"); }
};

}  // namespace

TEST(IrrigationRequirement, DividesThePositiveNetRequirementByTheEfficiency) {
  IrrRun r;
  // 2 x 2 cells of 100 m: net 40 at efficiency 0.5; net -12 (0 whatever the
  // efficiency); efficiency NoData; net exactly 0.
  r.save(grid(100, 2, 2, {50, 10, 30, 8}), "ET_Apr_2");
  r.save(grid(100, 2, 2, {12.5, 27.5, 10, 10}), "PPT_Apr");
  // The efficiency at 50 m over the western half only: the result takes its
  // cell size and the area the three share.
  r.save(grid(50, 2, 4, {0.5, 0.5, 0.5, 0.5, N, N, 0.8, 0.8}), "faef_500");
  StageResult result = r.run();
  ASSERT_TRUE(result.completed) << (r.ui.messages().empty() ? "" : r.ui.messages().front());
  EXPECT_EQ(result.exitCode(), 0);
  Raster irr = readRaster(r.dir.file("IRR_Apr.tif"));
  ASSERT_EQ(irr.grid.cellSize, 50);
  ASSERT_EQ(irr.grid.cols, 2);
  ASSERT_EQ(irr.grid.rows, 4);
  EXPECT_FLOAT_EQ(irr.at(0, 0), 80.0f);     // 40 / 0.5
  EXPECT_TRUE(irr.isNoData(irr.at(0, 2)));  // efficiency NoData
  EXPECT_FLOAT_EQ(irr.at(0, 3), 27.5f);     // (30 - 8) / 0.8

  DbaseTable stat = DbaseTable::open(r.dir.file("StatIRR.dbf"));
  ASSERT_EQ(stat.rowCount(), 1);
  EXPECT_EQ(valueText(stat.value(0, stat.requireField("ZoneUnit"))), "All");
  EXPECT_EQ(*valueNumber(stat.value(0, stat.requireField("Month"))), 4.0);
  EXPECT_GE(stat.requireField("IRR_D_ft"), 0);
}

TEST(IrrigationRequirement, NegativeNetRequirementGivesZero) {
  IrrRun r;
  r.save(grid(100, 2, 2, {10, 10, 10, 10}), "ET_Apr_2");
  r.save(grid(100, 2, 2, {20, 12.5, 0, 13}), "PPT_Apr");
  r.save(grid(100, 2, 2, {0.7, 0.7, 0.7, 0.7}), "faef_500");
  ASSERT_TRUE(r.run().completed);
  Raster irr = readRaster(r.dir.file("IRR_Apr.tif"));
  EXPECT_EQ(irr.cells, (std::vector<float>{0, 0, static_cast<float>(10 / 0.7), 0}));
}

TEST(IrrigationRequirement, FailuresEndTheRunAndKeepWhatIsDone) {
  {
    IrrRun r;  // no efficiency grid: nothing is made, not even StatIRR
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "ET_Apr_2");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "PPT_Apr");
    StageResult result = r.run();
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.exitCode(), 0);
    ASSERT_EQ(r.ui.messages().size(), 1u);
    EXPECT_NE(r.ui.messages()[0].find("faef_500"), std::string::npos);
    EXPECT_FALSE(fs::exists(r.dir.file("StatIRR.dbf")));
  }
  {
    IrrRun r;  // a table that cannot be made: the grid is made, the exit is not 0
    fs::create_directories(r.dir.file("StatIRR.dbf/kept"));
    r.save(grid(100, 2, 2, {5, 5, 5, 5}), "ET_Apr_2");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "PPT_Apr");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "faef_500");
    StageResult result = r.run();
    EXPECT_NE(result.exitCode(), 0);
    EXPECT_FALSE(r.ui.messages().empty());
    EXPECT_TRUE(fs::exists(r.dir.file("IRR_Apr.tif")));
  }
  {
    IrrRun r;  // a table the map cannot show: the grid and rows are made, the exit is not 0
    r.save(grid(100, 2, 2, {5, 5, 5, 5}), "ET_Apr_2");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "PPT_Apr");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "faef_500");
    ThrowingMap map;
    StageResult result = r.run(&map);
    EXPECT_NE(result.exitCode(), 0);
    EXPECT_EQ(r.ui.messages().back(), "Error in Adding table");
    EXPECT_EQ(DbaseTable::open(r.dir.file("StatIRR.dbf")).rowCount(), 1);
  }
  {
    IrrRun r;  // May's crop ET is missing: April's grid and rows stay
    r.settings.MonE = "May";
    r.save(grid(100, 2, 2, {5, 5, 5, 5}), "ET_Apr_2");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "PPT_Apr");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "PPT_May");
    r.save(grid(100, 2, 2, {1, 1, 1, 1}), "faef_500");
    StageResult result = r.run();
    EXPECT_FALSE(result.completed);
    ASSERT_EQ(r.ui.messages().size(), 1u);
    EXPECT_NE(r.ui.messages()[0].find("ET_May_2"), std::string::npos);
    EXPECT_TRUE(fs::exists(r.dir.file("IRR_Apr.tif")));
    EXPECT_FALSE(fs::exists(r.dir.file("IRR_May.tif")));
    EXPECT_EQ(DbaseTable::open(r.dir.file("StatIRR.dbf")).rowCount(), 1);
  }
}

}  // namespace fallowmere

namespace fallowmere {

namespace {}  // namespace

// Inputs on one grid wider than two tile columns, zones across the strips'
// edges: several strips write the grid and the table of one strip.
TEST(IrrigationRequirementStrips, SeveralStripsGiveTheOneStripGridAndTable) {
  IrrRun r;
  constexpr long cols = 600, rows = 3;
  auto zones = FeatureClass::create(r.dir.path().string(), "strips", GeometryKind::Polygon, "",
                                    {{"ZoneName", FieldType::Text, 10}});
  zones.appendFeature("POLYGON ((0 200, 3000 200, 3000 170, 0 170, 0 200))", {std::string("West")});
  zones.appendFeature("POLYGON ((2000 200, 6000 200, 6000 180, 2000 180, 2000 200))", {std::string("East")});
  zones.flush();
  r.settings.Zones = r.dir.file("strips.shp");
  std::vector<float> et, ppt, ef;
  for (long i = 0; i < cols * rows; ++i) {
    et.push_back(i % 41 == 0 ? N : static_cast<float>(std::fmod(static_cast<double>(i) * 0.61, 9.7)));
    ppt.push_back(i % 43 == 0 ? N : static_cast<float>(std::fmod(static_cast<double>(i) * 0.37, 7.1)));
    ef.push_back(i % 47 == 0 ? N : static_cast<float>(0.3 + 0.01 * static_cast<double>(i % 60)));
  }
  r.save(grid(10, cols, rows, et), "ET_Apr_2");
  r.save(grid(10, cols, rows, ppt), "PPT_Apr");
  r.save(grid(10, cols, rows, ef), "faef_500");
  auto outputs = [&] {
    return std::vector{test::fileBytes(r.dir.file("IRR_Apr.tif")), test::fileBytes(r.dir.file("StatIRR.dbf"))};
  };

  ASSERT_EQ(r.run().exitCode(), 0) << (r.ui.messages().empty() ? "" : r.ui.messages().front());
  const std::vector<std::string> whole = outputs();
  ASSERT_FALSE(whole[1].empty());

  const GridSpec g = grid(10, cols, rows, {}).grid;
  const std::uint64_t fixed = stageStripFixedBytes(g, 4);
  ::setenv("FALLOWMERE_MEMORY_LIMIT", std::to_string(fixed + 300 * rows * 6 * sizeof(float)).c_str(), 1);
  const std::size_t strips = planStageStrips(g, 6 * sizeof(float), fixed).size();
  const StageResult result = r.run();
  const std::vector<std::string> striped = outputs();
  ::setenv("FALLOWMERE_MEMORY_LIMIT", std::to_string(fixed + 100 * rows * 6 * sizeof(float)).c_str(), 1);
  const StageResult refused = r.run();
  ::unsetenv("FALLOWMERE_MEMORY_LIMIT");
  ASSERT_EQ(strips, 3u);
  ASSERT_EQ(result.exitCode(), 0) << (r.ui.messages().empty() ? "" : r.ui.messages().back());
  EXPECT_TRUE(striped[0] == whole[0]) << "IRR_Apr differs";
  EXPECT_TRUE(striped[1] == whole[1]) << "StatIRR differs";
  // Too small for one tile column: refused before the table is made again.
  EXPECT_FALSE(refused.completed);
  EXPECT_NE(r.ui.messages().back().find("needs about"), std::string::npos) << r.ui.messages().back();
  EXPECT_TRUE(outputs()[1] == whole[1]);
}

}  // namespace fallowmere

namespace fallowmere {

// Inputs on three different grids (cell sizes and origins), wider than two
// tile columns: the strips read each input's windows resampled onto the
// result's grid, and give the cells of the whole-grid evaluation and the
// bytes of one strip.
TEST(IrrigationRequirementStrips, InputsOnDifferentGridsStreamToTheWholeGridResult) {
  IrrRun r;
  auto raster = [](double xmin, double cellSize, long cols, long rows, int seed, double lo, double span) {
    Raster g(GridSpec{xmin, 200, cellSize, cols, rows, ""}, kNoData, 0);
    for (long i = 0; i < cols * rows; ++i)
      g.cells[static_cast<std::size_t>(i)] =
          i % (37 + seed) == 0 ? N : static_cast<float>(lo + std::fmod(static_cast<double>(i * seed) * 0.37, span));
    return g;
  };
  const Raster et = raster(0, 10, 600, 3, 3, 0, 9.7), ppt = raster(4, 15, 401, 2, 5, 0, 7.1),
               ef = raster(13, 10, 598, 3, 7, 0.3, 0.6);
  r.save(et, "ET_Apr_2");
  r.save(ppt, "PPT_Apr");
  r.save(ef, "faef_500");
  auto outputs = [&] {
    return std::vector{test::fileBytes(r.dir.file("IRR_Apr.tif")), test::fileBytes(r.dir.file("StatIRR.dbf"))};
  };
  ASSERT_EQ(r.run().exitCode(), 0) << (r.ui.messages().empty() ? "" : r.ui.messages().front());
  const std::vector<std::string> one = outputs();

  // The whole grids evaluated at once, each expression on its inputs' grids.
  AnalysisEnvironment env;
  env.setCellSizeMinimumOfInputs();
  env.setExtentIntersectionOfInputs();
  MapAlgebra whole(env);
  whole.bind("ET", et);
  whole.bind("PPT", ppt);
  whole.bind("EF", ef);
  whole.bind("AllCell", whole.evaluate(kNetExpression));
  whole.bind("PosiOne", whole.evaluate(kPositiveExpression));
  const Raster expected = whole.evaluate(kGrossExpression);
  const Raster made = readRaster(r.dir.file("IRR_Apr.tif"));
  ASSERT_TRUE(made.grid.sameGeometry(expected.grid));
  ASSERT_GT(made.grid.cols, 2 * 256);
  ASSERT_EQ(made.cells.size(), expected.cells.size());
  std::size_t values = 0;
  for (std::size_t i = 0; i < made.cells.size(); ++i) {
    if (made.isNoData(made.cells[i]) && expected.isNoData(expected.cells[i])) continue;
    ASSERT_EQ(made.cells[i], expected.cells[i]) << "cell " << i;
    ++values;
  }
  EXPECT_GT(values, made.cells.size() / 2);

  // Each input on another grid adds its window's edge cells to a strip.
  const GridSpec g = made.grid;
  const std::uint64_t fixed =
      stageStripFixedBytes(g, 4) + 3 * (static_cast<std::uint64_t>(g.cols + g.rows) + 1) * sizeof(float);
  test::MemoryLimit limit(fixed + 300 * static_cast<std::uint64_t>(g.rows) * 6 * sizeof(float));
  ASSERT_EQ(planStageStrips(g, 6 * sizeof(float), fixed).size(), 3u);
  ASSERT_EQ(r.run().exitCode(), 0) << (r.ui.messages().empty() ? "" : r.ui.messages().back());
  const std::vector<std::string> strips = outputs();
  EXPECT_TRUE(strips[0] == one[0]) << "IRR_Apr differs over strips";
  EXPECT_TRUE(strips[1] == one[1]) << "StatIRR differs over strips";
}

}  // namespace fallowmere
