// Kc maps and crop ET on tiny land covers, Kc tables and grids written by the
// tests themselves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/stages.h"
#include "cli/console_map.h"
#include "common/cancel.h"
#include "common/parallel.h"
#include "crop/crop_et.h"
#include "crop/kc_maps.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/grid_blocks.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/stat_table.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/stage_strips.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

constexpr float N = kNoData;

std::string square(double x0, double y0, double x1, double y1) {
  auto n = [](double v) { return std::to_string(v); };
  return "POLYGON ((" + n(x0) + " " + n(y0) + ", " + n(x1) + " " + n(y0) + ", " + n(x1) + " " + n(y1) + ", " + n(x0) +
         " " + n(y1) + ", " + n(x0) + " " + n(y0) + "))";
}

// Land cover over x 0..400, y 0..200 (4 x 2 cells of 100), in feature order:
//   Alfalfa over column 0; Corn over column 1; Fallow (no Kc row) over
//   column 2; an Alfalfa sliver in the south-east corner holding no cell
//   centre (column 3 has no polygon); Corn again over the north cell of
//   column 0, drawn over the first Alfalfa.
std::string writeLandCover(const test::TempDir& dir) {
  auto fc = FeatureClass::create(dir.path().string(), "landuse", GeometryKind::Polygon, "",
                                 {{"Descriptio", FieldType::Text, 20}, {"CropType", FieldType::Text, 30}});
  fc.appendFeature(square(0, 0, 100, 200), {std::string("a"), std::string("Alfalfa")});
  fc.appendFeature(square(100, 0, 200, 200), {std::string("b"), std::string("Corn")});
  fc.appendFeature(square(200, 0, 300, 200), {std::string("c"), std::string("Fallow")});
  fc.appendFeature(square(380, 0, 400, 10), {std::string("d"), std::string("Alfalfa")});
  fc.appendFeature(square(0, 100, 100, 200), {std::string("e"), std::string("Corn")});
  fc.flush();
  return dir.file("landuse.shp");
}

// A Kc table with a free key name; months not given are 0.
std::string writeKcTable(const test::TempDir& dir, const std::vector<std::pair<std::string, std::vector<double>>>& rows,
                         bool withApril = true) {
  std::vector<FieldDef> fields{{"Crop", FieldType::Text, 75}};
  for (long m = 1; m <= 12; ++m)
    if (withApril || m != 4) fields.push_back({"Kc_" + MonthName(m), FieldType::Double, 19, 11});
  auto t = DbaseTable::create(dir.file("kc.dbf"), fields);
  for (const auto& [crop, kc] : rows) {
    std::vector<FieldValue> v(fields.size());
    v[0] = crop;
    std::size_t f = 1;
    for (std::size_t m = 0; m < 12; ++m)
      if (withApril || m != 3) v[f++] = m < kc.size() ? kc[m] : 0.0;
    t.appendRow(v);
  }
  t.flush();
  return dir.file("kc.dbf");
}

RunSettings runSettings(const test::TempDir& dir, const std::string& monB, const std::string& monE,
                        const std::string& code) {
  RunSettings s;
  s.OutWorkspace = dir.file("out");
  s.MonB = monB;
  s.MonE = monE;
  s.RefETMethod = code;
  s.Year = "2024";
  std::filesystem::create_directories(s.OutWorkspace);
  return s;
}

std::vector<float> cellsOf(const std::string& folder, const std::string& name) {
  return readRaster(gridPath(folder, name)).cells;
}

StageHost hostFor(Ui& ui, Map* map) {
  StageHost host;
  host.ui = &ui;
  host.map = map;
  return host;
}

}  // namespace

TEST(KcMaps, CellSizeIsTheLeadingNumberWithinOneHundredToFiveHundred) {
  struct Row {
    const char* text;
    double expected;
  } rows[] = {{"50", 100},  {"750", 500}, {"250m", 250}, {"abc", 100}, {" 300", 300}, {"100.5", 100.5},
              {"1e3", 500}, {"2e", 100},  {"-20", 100},  {"500", 500}, {"100", 100},  {".", 100}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(kcCellSize(r.text), r.expected) << '"' << r.text << '"';
}

TEST(KcMaps, NoDataWithoutPolygonKcRowOrCoefficient) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Mar", "Apr", "3");
  // An older grid of the same name is replaced.
  Raster old(GridSpec{0, 10, 10, 1, 1, ""}, kNoData, 7);
  saveGrid(old, s.OutWorkspace, "Kc_Mar_3");

  KcMapRequest request{s, writeKcTable(dir, {{"Alfalfa", {0, 0, 0.9, 1.0}}, {"Corn", {0, 0, 0, 0.5}}}),
                       writeLandCover(dir), "CropType", "100"};
  RecordingUi ui;
  resetKcMapsMade();
  StageHost host = hostFor(ui, nullptr);
  StageResult result = makeKcMaps(request, host);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Kc-Maps have been generated successfully"});
  EXPECT_TRUE(kcMapsMade());
  EXPECT_EQ(ui.busyDepth, 0);

  GridSpec g = readGridSpec(gridPath(s.OutWorkspace, "Kc_Mar_3"));
  EXPECT_EQ(g.cols, 4);
  EXPECT_EQ(g.rows, 2);
  EXPECT_DOUBLE_EQ(g.cellSize, 100);
  // March: Corn's 0 leaves its polygons out, so the Alfalfa below the second
  // Corn shows through; Fallow has no Kc row; column 3 has no polygon.
  EXPECT_EQ(cellsOf(s.OutWorkspace, "Kc_Mar_3"), (std::vector<float>{0.9f, N, N, N,  //
                                                                     0.9f, N, N, N}));
  EXPECT_EQ(cellsOf(s.OutWorkspace, "Kc_Apr_3"), (std::vector<float>{0.5f, 0.5f, N, N,  //
                                                                     1.0f, 0.5f, N, N}));
  EXPECT_EQ(result.outputs.size(), 2u);
}

TEST(KcMaps, MessagesEndTheClickAndKeepTheFlag) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Mar", "May", "2");
  const std::string kc = writeKcTable(dir, {{"Alfalfa", {0, 0, 1, 1, 1}}}, /*withApril=*/false);
  const std::string lc = writeLandCover(dir);
  struct Row {
    KcMapRequest request;
    std::string message;  // empty: the error's description, which names the field
  } rows[] = {
      {{s, kc, "", "CropType", "100"}, "Land Use Info is not available, please input!"},
      {{s, "", lc, "CropType", "100"}, "Crop Coefficient Info is not available, please input!"},
      {{s, kc, lc, "CropType", ""}, "Please input GRID cell size <10 - 500>"},
      {{s, kc, lc, "CropType", "100"}, ""},     // no Kc_Apr field
      {{s, kc, lc, "NoSuchField", "100"}, ""},  // no such crop type field
  };
  for (const auto& r : rows) {
    RecordingUi ui;
    resetKcMapsMade();
    StageHost host = hostFor(ui, nullptr);
    StageResult result = makeKcMaps(r.request, host);
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.exitCode(), 0);
    EXPECT_FALSE(kcMapsMade());
    ASSERT_EQ(ui.messages().size(), 1u);
    if (!r.message.empty())
      EXPECT_EQ(ui.messages()[0], r.message);
    else
      EXPECT_NE(ui.messages()[0].find("field"), std::string::npos) << ui.messages()[0];
    EXPECT_EQ(ui.busyDepth, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(gridPath(s.OutWorkspace, "Kc_Mar_2")));
}

TEST(KcMaps, CommandShowsTheGridsOnlyAfterMapsWereMade) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Mar", "May", "3");
  const std::string settingsPath = dir.file("VUV.inf");
  saveRunSettings(settingsPath, s);
  KcMapRequest request{s, writeKcTable(dir, {{"Alfalfa", {0, 0, 1, 1, 1}}, {"Corn", {0, 0, 0.5, 1, 1}}}),
                       writeLandCover(dir), "", "250m"};

  RecordingUi ui;
  ConsoleMap map;
  StageHost host = hostFor(ui, &map);
  resetKcMapsMade();
  EXPECT_FALSE(showKcMaps(settingsPath, host).completed);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Kc Maps will not be generated at this time"});
  EXPECT_TRUE(map.added().empty());

  ui.clear();
  ASSERT_TRUE(makeKcMaps(request, host).completed);  // the land cover's last field is the crop type
  EXPECT_DOUBLE_EQ(readGridSpec(gridPath(s.OutWorkspace, "Kc_Mar_3")).cellSize, 250);
  ASSERT_TRUE(showKcMaps(settingsPath, host).completed);
  std::vector<std::string> names;
  for (const auto& layer : map.added()) {
    names.push_back(layer.name);
    EXPECT_EQ(layer.ramp, ramps::kKc);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Kc_Mar_3", "Kc_Apr_3", "Kc_May_3"}));

  // A begin month after the end month makes nothing, still succeeds, and
  // the command then adds no layer.
  RunSettings reversed = s;
  reversed.MonB = "Jun";
  reversed.MonE = "May";
  saveRunSettings(settingsPath, reversed);
  request.settings = reversed;
  ConsoleMap empty;
  StageHost host2 = hostFor(ui, &empty);
  resetKcMapsMade();
  EXPECT_TRUE(makeKcMaps(request, host2).completed);
  EXPECT_TRUE(kcMapsMade());
  EXPECT_TRUE(showKcMaps(settingsPath, host2).completed);
  EXPECT_TRUE(empty.added().empty());
}

namespace {

// Kc and RefET grids of the months over 2 x 2 cells of 100, and one zone
// covering them.
void writeCropInputs(const test::TempDir& dir, RunSettings& s, const std::vector<long>& months,
                     const std::vector<float>& kc, const std::vector<float>& refEt) {
  GridSpec g{0, 200, 100, 2, 2, ""};
  for (long m : months) {
    Raster k(g, kNoData, 0), r(g, kNoData, 0);
    k.cells = kc;
    r.cells = refEt;
    saveGrid(k, s.OutWorkspace, kcGridName(m, s.RefETMethod));
    saveGrid(r, s.OutWorkspace, refETGridName(m, s.RefETMethod));
  }
  auto zones = FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "",
                                    {{"ZoneID", FieldType::Integer, 9}});
  zones.appendFeature(square(0, 0, 200, 200), {1001LL});
  zones.flush();
  s.Zones = dir.file("zones.shp");
  s.ZoneField = "ZoneID";
}

}  // namespace

TEST(CropET, KcTimesReferenceETWithNoDataAndOneRowPerZoneAndMonth) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Jun", "Aug", "1");
  writeCropInputs(dir, s, {6, 7, 8}, {0.8f, N, 1.0f, 0.5f}, {5.0f, 5.0f, N, 2.0f});

  for (int run = 0; run < 2; ++run) {  // a second run replaces the grids and the rows
    RecordingUi ui;
    ConsoleMap map;
    StageHost host = hostFor(ui, &map);
    StageResult result = runCropET(s, host);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(ui.messages(),
              (std::vector<std::string>{"Ready to create table", "RefET_Jun_1", "RefET_Jul_1", "RefET_Aug_1",
                                        "Potential crop ET calculation is completed ..."}));
    ASSERT_EQ(map.added().size(), 4u);
    EXPECT_EQ(map.added()[0].name, "ET_Jun_1");
    EXPECT_EQ(map.added()[0].ramp, ramps::kCropET);
    EXPECT_EQ(map.added()[3].name, "StatCET");
    EXPECT_EQ(map.added()[3].kind, AddedLayer::Kind::Table);
  }
  // 0.8 x 5.0 = 4.0; NoData in either input gives NoData.
  EXPECT_EQ(cellsOf(s.OutWorkspace, "ET_Jul_1"), (std::vector<float>{4.0f, N, N, 1.0f}));

  auto rows = readStatRows(DbaseTable::open(s.OutWorkspace, "StatCET"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].zoneUnit, "1001");
    EXPECT_EQ(rows[i].month, 6 + static_cast<long>(i));
    EXPECT_DOUBLE_EQ(rows[i].areaTotal, 9.884);  // 40000 m2
    EXPECT_DOUBLE_EQ(rows[i].areaCells, 4.942);  // 2 cells of 10000 m2
    EXPECT_NEAR(rows[i].depth, (4.0 + 1.0) / 2 / 12, 1e-10);
    EXPECT_NEAR(rows[i].volume, (4.0 + 1.0) / 2 / 12 * 20000 / 4047, 1e-9);
  }
}

TEST(CropET, MissingKcGridOfSecondMonthStopsAfterTheFirstMonth) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Jun", "Aug", "1");
  writeCropInputs(dir, s, {6, 7, 8}, {0.8f, 0.8f, 0.8f, 0.8f}, {5, 5, 5, 5});
  DeleteGridIfExists(s.OutWorkspace, "Kc_Jul_1");

  RecordingUi ui;
  ConsoleMap map;
  StageHost host = hostFor(ui, &map);
  StageResult result = runCropET(s, host);
  EXPECT_FALSE(result.completed);
  EXPECT_NE(result.exitCode(), 0);
  auto messages = ui.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "RefET_Jun_1");
  EXPECT_NE(messages[2].find("Kc_Jul_1"), std::string::npos) << messages[2];  // the description names the grid
  ASSERT_EQ(map.added().size(), 1u);                                          // ET_Jun_1's layer; StatCET is not added
  EXPECT_EQ(map.added()[0].name, "ET_Jun_1");
  EXPECT_TRUE(std::filesystem::exists(gridPath(s.OutWorkspace, "ET_Jun_1")));
  EXPECT_FALSE(std::filesystem::exists(gridPath(s.OutWorkspace, "ET_Jul_1")));
  auto rows = readStatRows(DbaseTable::open(s.OutWorkspace, "StatCET"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].month, 6);
}

TEST(CropET, FinerCellSizeOverTheSharedExtentAndAnEmptyPeriod) {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "May", "May", "2");
  writeCropInputs(dir, s, {}, {}, {});
  Raster kc(GridSpec{0, 200, 100, 2, 2, ""}, kNoData, 0.5f);
  Raster ref(GridSpec{100, 200, 50, 4, 4, ""}, kNoData, 4.0f);  // x 100..300
  saveGrid(kc, s.OutWorkspace, "Kc_May_2");
  saveGrid(ref, s.OutWorkspace, "RefET_May_2");
  RecordingUi ui;
  StageHost host = hostFor(ui, nullptr);
  ASSERT_TRUE(runCropET(s, host).completed);
  GridSpec g = readGridSpec(gridPath(s.OutWorkspace, "ET_May_2"));
  EXPECT_DOUBLE_EQ(g.cellSize, 50);
  EXPECT_DOUBLE_EQ(g.xmin, 100);
  EXPECT_EQ(g.cols, 2);
  EXPECT_EQ(g.rows, 4);
  EXPECT_EQ(cellsOf(s.OutWorkspace, "ET_May_2"), std::vector<float>(8, 2.0f));

  // June to May: an empty StatCET, added to the map, and the completion.
  s.MonB = "Jun";
  ui.clear();
  ConsoleMap map;
  StageHost host2 = hostFor(ui, &map);
  ASSERT_TRUE(runCropET(s, host2).completed);
  EXPECT_EQ(ui.messages(),
            (std::vector<std::string>{"Ready to create table", "Potential crop ET calculation is completed ..."}));
  ASSERT_EQ(map.added().size(), 1u);
  EXPECT_EQ(DbaseTable::open(s.OutWorkspace, "StatCET").rowCount(), 0);
}

}  // namespace fallowmere

namespace fallowmere {

TEST(CropET, TheDesktopCommandRunsTheStageFromTheSettingsFile) {
  test::TempDir dir;
  StageRegistry registry;
  registerCoreStages(registry);
  const StageRunner* run = registry.find(progIdOf("clsET_CropET"));
  ASSERT_NE(run, nullptr);

  RecordingUi ui;
  RecordingMonitor monitor;
  ConsoleMap map;
  RunContext missing{dir.file("VUV.inf"), ui, &map, monitor};
  (*run)(missing);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Run Settings First,Please!"});

  RunSettings s = runSettings(dir, "Jun", "Jun", "1");
  writeCropInputs(dir, s, {6}, {0.8f, 0.8f, 0.8f, 0.8f}, {5, 5, 5, 5});
  saveRunSettings(dir.file("VUV.inf"), s);
  ui.clear();
  RunContext context{dir.file("VUV.inf"), ui, &map, monitor};
  (*run)(context);
  EXPECT_EQ(ui.messages().back(), "Potential crop ET calculation is completed ...");
  ASSERT_EQ(map.added().size(), 2u);
  EXPECT_EQ(map.added()[0].name, "ET_Jun_1");
  EXPECT_EQ(map.added()[1].name, "StatCET");
  // The click leaves the stage's run record, as the command line does.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(s.OutWorkspace) / "fallowmere-run" / "cropet.json"));
}

namespace {

// Kc and RefET grids of 600 x 3 cells (wider than two tile columns) in two
// months, and zones across the strips' edges, one of them off the grid.
struct WideCropInputs {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Jun", "Jul", "2");
  GridSpec grid{0, 300, 100, 600, 3, ""};

  WideCropInputs() {
    for (long m : {6L, 7L}) {
      Raster k(grid, kNoData, 0), r(grid, kNoData, 0);
      for (std::size_t i = 0; i < k.cells.size(); ++i) {
        k.cells[i] = (i * 7 + static_cast<std::size_t>(m)) % 41 == 0
                         ? N
                         : static_cast<float>(0.1 + std::fmod(0.37 * static_cast<double>(i), 1.2));
        r.cells[i] = (i * 5 + static_cast<std::size_t>(m)) % 43 == 0
                         ? N
                         : static_cast<float>(std::fmod(1e-3 * static_cast<double>(i * m), 9.7));
      }
      saveGrid(k, s.OutWorkspace, kcGridName(m, s.RefETMethod));
      saveGrid(r, s.OutWorkspace, refETGridName(m, s.RefETMethod));
    }
    auto zones = FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "",
                                      {{"ZoneID", FieldType::Integer, 9}});
    zones.appendFeature(square(0, 0, 30000, 300), {1LL});
    zones.appendFeature(square(20000, 100, 60000, 300), {2LL});
    zones.appendFeature(square(-9000, 9000, -8000, 10000), {3LL});
    zones.flush();
    s.Zones = dir.file("zones.shp");
    s.ZoneField = "ZoneID";
  }
  StageResult run() {
    RecordingUi ui;
    StageHost host = hostFor(ui, nullptr);
    return runCropET(s, host);
  }
  std::uint64_t budgetFor(long stripCols) const {
    return stageStripFixedBytes(grid, 3) + static_cast<std::uint64_t>(stripCols * grid.rows) * 3 * sizeof(float);
  }
  std::vector<std::string> outputs() const {
    return {test::fileBytes(s.OutWorkspace + "/ET_Jun_2.tif"), test::fileBytes(s.OutWorkspace + "/ET_Jul_2.tif"),
            test::fileBytes(s.OutWorkspace + "/StatCET.dbf")};
  }
};

}  // namespace

TEST(CropETStrips, SeveralStripsGiveTheOneStripGridsAndTable) {
  WideCropInputs h;
  ASSERT_TRUE(h.run().completed);
  const std::vector<std::string> whole = h.outputs();
  ASSERT_EQ(readStatRows(DbaseTable::open(h.s.OutWorkspace, "StatCET")).size(), 6u);  // three zones, two months
  for (long stripCols : {256L, 300L}) {
    test::MemoryLimit limit(h.budgetFor(stripCols));
    ASSERT_EQ(planStageStrips(h.grid, 3 * sizeof(float), stageStripFixedBytes(h.grid, 3)).size(), 3u);
    ASSERT_TRUE(h.run().completed);
    const std::vector<std::string> strips = h.outputs();
    EXPECT_TRUE(strips[0] == whole[0]) << "ET_Jun differs over strips of " << stripCols;
    EXPECT_TRUE(strips[1] == whole[1]) << "ET_Jul differs over strips of " << stripCols;
    EXPECT_TRUE(strips[2] == whole[2]) << "StatCET differs over strips of " << stripCols;
  }
}

TEST(CropETStrips, ABudgetBelowOneTileColumnIsRefusedBeforeAnyFile) {
  WideCropInputs h;
  test::MemoryLimit limit(h.budgetFor(100));
  RecordingUi ui;
  StageHost host = hostFor(ui, nullptr);
  const StageResult result = runCropET(h.s, host);
  EXPECT_FALSE(result.completed);
  EXPECT_NE(result.exitCode(), 0);
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_NE(ui.messages().back().find("A strip of 256 columns of the 600 x 3 grid needs about"), std::string::npos)
      << ui.messages().back();
  EXPECT_FALSE(std::filesystem::exists(h.s.OutWorkspace + "/StatCET.dbf"));
  EXPECT_FALSE(std::filesystem::exists(h.s.OutWorkspace + "/ET_Jun_2.tif"));
}

namespace {

// A land cover over 613 x 1315 cells of 100 (three tile columns, the last
// narrow; six row bands of the rasteriser), in feature order: Fallow (no Kc
// row) over the whole extent; Alfalfa slanted across the first tile edge (x
// 25600); a Corn triangle across the second (x 51200); a Wheat ring with a
// hole across both; Corn over the east edge; Alfalfa over part of the first
// Alfalfa and the ring. The months March to June burn, in turn, {Alfalfa,
// Wheat}, {Alfalfa, Corn}, {Alfalfa, Wheat} again (one burn of a strip held
// across April) and all three. The runs are on one thread: its writers hold
// the least between their writes, so a budget that splits this small grid
// into strips still holds all four months' writers.
struct WideLandCover {
  test::TempDir dir;
  RunSettings s = runSettings(dir, "Mar", "Jun", "3");
  GridSpec grid{0, 131500, 100, 613, 1315, ""};
  KcMapRequest request;

  WideLandCover() {
    auto fc = FeatureClass::create(dir.path().string(), "wide", GeometryKind::Polygon, "",
                                   {{"CropType", FieldType::Text, 30}});
    fc.appendFeature(square(0, 0, 61300, 131500), {std::string("Fallow")});
    fc.appendFeature("POLYGON ((10030 131450, 37770 110150, 32010 50200, 15000 65600, 10030 131450))",
                     {std::string("Alfalfa")});
    fc.appendFeature("POLYGON ((40000 5000, 60030 125050, 55000 2750, 40000 5000))", {std::string("Corn")});
    fc.appendFeature(
        "POLYGON ((2000 10000, 58000 15000, 57000 125000, 3000 120000, 2000 10000), (10000 45000, 49000 55000, 48000 "
        "100000, 9000 95000, 10000 45000))",
        {std::string("Wheat")});
    fc.appendFeature(square(59050, 50, 61300, 131450), {std::string("Corn")});
    fc.appendFeature(square(20000, 75000, 26000, 115000), {std::string("Alfalfa")});
    fc.flush();
    request = {s,
               writeKcTable(dir, {{"Alfalfa", {0, 0, 0.9, 1.0, 1.1, 1.2}},
                                  {"Corn", {0, 0, 0, 0.5, 0, 0.7}},
                                  {"Wheat", {0, 0, 0.3, 0, 0.4, 0.8}}}),
               dir.file("wide.shp"), "CropType", "100"};
    setWorkerThreads(1);
  }
  ~WideLandCover() { setWorkerThreads(0); }
  // What the stage plans over several strips: two index windows held at once
  // (April's besides the one March and May share) and the month's result per
  // cell; the burner's bands, the writers (one writing, three between their
  // writes) and the block cache besides.
  std::uint64_t budgetFor(const GridSpec& g, long stripCols) const {
    return FeatureBurner::memoryFor(g) + GridWriter::memoryFor(g) + 3 * GridWriter::heldMemoryFor(g) +
           gdalCacheBytesFor(g, 1) +
           static_cast<std::uint64_t>(stripCols * g.rows) * (2 * sizeof(int32_t) + sizeof(float));
  }
  struct Run {
    StageResult result;
    std::size_t progressCalls = 0;
    std::vector<std::string> messages;
  };
  Run run(const std::optional<RowBand>& band = {}, std::size_t cancelAtCall = 0) {
    RecordingUi ui;
    StageHost host = hostFor(ui, nullptr);
    host.band = band;
    CancelToken cancel;
    host.cancel = &cancel;
    Run r;
    host.progress = [&](double, const std::string&) {
      if (++r.progressCalls == cancelAtCall) cancel.request();
    };
    r.result = makeKcMaps(request, host);
    r.messages = ui.messages();
    return r;
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> bytes;
    for (const char* m : {"Mar", "Apr", "May", "Jun"})
      bytes.push_back(test::fileBytes(gridPath(s.OutWorkspace, std::string("Kc_") + m + "_3")));
    return bytes;
  }
  // The output folder's files other than the Kc grids of the months.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.OutWorkspace)) {
      const std::string name = e.path().filename().string();
      if (name == ".fallowmere.lock") continue;  // the output folder's lock stays
      if (name.rfind("Kc_", 0) != 0 || name.find(".partial") != std::string::npos) names.push_back(name);
    }
    return names;
  }
};

}  // namespace

TEST(KcMapsStrips, SeveralStripsGiveTheOneStripGrids) {
  WideLandCover h;
  const RowBand band = rowBand(h.grid, 100, 1250);  // a split run's part, across the rasteriser's row bands
  for (const std::optional<RowBand>& part : {std::optional<RowBand>{}, std::optional<RowBand>{band}}) {
    const GridSpec g = part ? coveringBandOf(h.grid, *part, "The Kc grids") : h.grid;
    const WideLandCover::Run one = h.run(part);
    ASSERT_TRUE(one.result.completed) << (one.messages.empty() ? "" : one.messages.back());
    EXPECT_EQ(one.progressCalls, 4u);  // one strip: a step per month
    const std::vector<std::string> whole = h.outputs();
    if (!part) {
      // Where the cells come from: the last selected polygon holding the centre.
      const Raster mar = readRaster(gridPath(h.s.OutWorkspace, "Kc_Mar_3"));
      const Raster apr = readRaster(gridPath(h.s.OutWorkspace, "Kc_Apr_3"));
      ASSERT_EQ(mar.cells.size(), h.grid.cellCountTotal());
      EXPECT_EQ(mar.at(230, 302), 0.9f);   // the later Alfalfa over the ring
      EXPECT_EQ(mar.at(100, 1002), 0.3f);  // the ring, south-west
      EXPECT_EQ(apr.at(100, 1002), N);     // Wheat has no April coefficient: the Fallow below has no row
      EXPECT_EQ(apr.at(612, 502), 0.5f);   // Corn over the east edge
      EXPECT_EQ(mar.at(612, 502), N);      // ... and in March nothing under it has a coefficient
    }
    // Three strips of 256 columns, the last one of 101.
    test::MemoryLimit limit(h.budgetFor(g, 256));
    const WideLandCover::Run strips = h.run(part);
    ASSERT_TRUE(strips.result.completed) << (strips.messages.empty() ? "" : strips.messages.back());
    EXPECT_EQ(strips.progressCalls, 4u * 3);  // a step per strip and month
    const std::vector<std::string> bytes = h.outputs();
    for (std::size_t i = 0; i < bytes.size(); ++i)
      EXPECT_TRUE(!bytes[i].empty() && bytes[i] == whole[i])
          << "month " << i << " differs over strips" << (part ? " in the band" : "");
    EXPECT_EQ(h.strayFiles(), std::vector<std::string>{});
  }
}

TEST(KcMapsStrips, ABudgetBelowOneTileColumnIsRefusedBeforeAnyFile) {
  WideLandCover h;
  saveGrid(Raster(GridSpec{0, 200, 100, 2, 2, ""}, kNoData, 7.0f), h.s.OutWorkspace, "Kc_Mar_3");
  const std::string old = test::fileBytes(gridPath(h.s.OutWorkspace, "Kc_Mar_3"));
  test::MemoryLimit limit(h.budgetFor(h.grid, 100));
  resetKcMapsMade();
  const WideLandCover::Run r = h.run();
  EXPECT_FALSE(r.result.completed);
  EXPECT_NE(r.result.exitCode(), 0);
  EXPECT_FALSE(kcMapsMade());
  ASSERT_FALSE(r.messages.empty());
  EXPECT_NE(r.messages.back().find("A strip of 256 columns of the 613 x 1315 grid needs about"), std::string::npos)
      << r.messages.back();
  EXPECT_EQ(test::fileBytes(gridPath(h.s.OutWorkspace, "Kc_Mar_3")), old);
  for (const char* m : {"Apr", "May", "Jun"})
    EXPECT_FALSE(std::filesystem::exists(gridPath(h.s.OutWorkspace, std::string("Kc_") + m + "_3"))) << m;
  EXPECT_EQ(h.strayFiles(), std::vector<std::string>{});
}

TEST(KcMapsStrips, ACancelLeavesOnlyWholeGrids) {
  // The cancel is asked for at a month's progress step; that month is still
  // made, and the run stops before the next.
  struct Row {
    long stripCols;  // 0: no limit, one strip
    std::size_t cancelAtCall;
    std::vector<bool> made;  // March to June
  } rows[] = {
      {0, 2, {true, true, false, false}},      // one strip: the months up to April are whole
      {256, 6, {false, false, false, false}},  // in the second of three strips: no month is whole yet
      {256, 10, {true, true, false, false}},   // in the last strip: the months it finished stay
  };
  const char* months[] = {"Mar", "Apr", "May", "Jun"};
  for (const Row& row : rows) {
    WideLandCover h;
    saveGrid(Raster(GridSpec{0, 200, 100, 2, 2, ""}, kNoData, 7.0f), h.s.OutWorkspace, "Kc_May_3");
    const std::string oldMay = test::fileBytes(gridPath(h.s.OutWorkspace, "Kc_May_3"));
    std::optional<test::MemoryLimit> limit;
    if (row.stripCols > 0) limit.emplace(h.budgetFor(h.grid, row.stripCols));
    const WideLandCover::Run r = h.run({}, row.cancelAtCall);
    EXPECT_TRUE(r.result.cancelled) << row.cancelAtCall;
    EXPECT_FALSE(r.result.completed) << row.cancelAtCall;
    const std::vector<std::string> bytes = h.outputs();
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string name = std::string("Kc_") + months[i] + "_3";
      if (!row.made[i]) {
        EXPECT_EQ(bytes[i], i == 2 ? oldMay : "") << name << " after a cancel at step " << row.cancelAtCall;
        continue;
      }
      ASSERT_FALSE(bytes[i].empty()) << name << " after a cancel at step " << row.cancelAtCall;
      EXPECT_EQ(readGridSpec(gridPath(h.s.OutWorkspace, name)).cols, 613) << name;
    }
    EXPECT_EQ(h.strayFiles(), std::vector<std::string>{}) << row.cancelAtCall;
  }
}

}  // namespace fallowmere
