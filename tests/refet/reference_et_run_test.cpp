// The reference ET run over small regions written by the tests themselves:
// 6 x 4 cells of 100 m in UTM 12N, an extent provider that leaves out the
// north-east cell, a DEM rising to the east, and a few stations whose monthly
// temperatures lie on lapse lines.

#include "refet/reference_et_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/console_map.h"
#include "common/parallel.h"
#include "display/layer_display.h"
#include "gis/platform.h"
#include "gis/reproject.h"
#include "gis/table_store.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "refet/cell_refet.h"
#include "refet/models.h"
#include "refet/weather_grid_batch.h"
#include "settings/settings_text.h"
#include "support/gdal_fixtures.h"
#include "support/german_locale.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct StationRow {
  std::string name;
  double x, y, elevation;  // elevation in the station elevation unit
};

struct Region {
  double demValue(long col, long row) const {
    return 1300.0 + 40.0 * static_cast<double>(col) + 5.0 * static_cast<double>(row);
  }

  std::vector<StationRow> stations = {{"S1", 400050, 4599650, 1290},
                                      {"S2", 400550, 4599650, 1510},
                                      {"S3", 400250, 4599950, 1380},
                                      {"S4", 400450, 4599850, 1450},
                                      {"S5", 400150, 4599750, 1330}};
  // Monthly values at a station; the temperatures are on exact lapse lines
  // plus a small departure, so the fit and the kriging both have work to do.
  std::function<double(const std::string& prefix, int month, std::size_t station)> value =
      [this](const std::string& p, int m, std::size_t s) {
        double z = stations[s].elevation, wiggle = 0.3 * std::sin(1.7 * static_cast<double>(s) + m);
        double season = std::sin((static_cast<double>(m) - 3.5) / 12.0 * 6.283185307);
        if (p == "TM_") return 18.0 + 14.0 * season - 0.0065 * (z - 1300) + wiggle;
        if (p == "TN_") return 2.0 + 10.0 * season - 0.004 * (z - 1300) + wiggle;
        if (p == "TA_") return 10.0 + 12.0 * season;
        if (p == "TD_") return -2.0 + 8.0 * season + wiggle;
        if (p == "SR_") return 17.0 + 10.0 * season + wiggle;
        if (p == "WS_") return 2.5 + wiggle;
        return 1.0;
      };
  // The parameters the weather table has fields for.
  std::vector<std::string> prefixes = {"TM_", "TN_", "TA_", "TD_", "SR_", "WS_"};
};

void writeRegion(const std::string& folder, const Region& region, const std::string& crs = test::epsgWkt(26912)) {
  // The extent provider: every cell but the north-east one.
  auto basin = FeatureClass::create(folder, "basin", GeometryKind::Polygon, crs, {{"Name", FieldType::Text, 20}});
  basin.appendFeature(
      "POLYGON ((400000 4600000, 400500 4600000, 400500 4599900, 400600 4599900, 400600 4599600, 400000 4599600, "
      "400000 4600000))",
      {std::string("basin")});
  basin.flush();

  test::RasterFixture dem;
  dem.cols = 6, dem.rows = 4;
  double gt[6] = {400000, 100, 0, 4600000, 0, -100};
  std::copy(gt, gt + 6, dem.geoTransform);
  for (long r = 0; r < 4; ++r)
    for (long c = 0; c < 6; ++c) dem.values.push_back(region.demValue(c, r));
  dem.crsWkt = crs;
  test::writeRaster(folder + "/dem.tif", dem);

  auto stations = FeatureClass::create(folder, "stations", GeometryKind::Point, crs,
                                       {{"staname", FieldType::Text, 10}, {"elevation", FieldType::Double, 10, 1}});
  for (const auto& s : region.stations) {
    std::vector<FieldValue> values;
    values.emplace_back(s.name);
    values.emplace_back(s.elevation);
    stations.appendFeature("POINT (" + std::to_string(s.x) + " " + std::to_string(s.y) + ")", values);
  }
  stations.flush();

  std::vector<FieldDef> fields = {{"STN", FieldType::Text, 10}};
  for (const auto& p : region.prefixes)
    for (const char* m : kMonths) fields.push_back({p + m, FieldType::Double, 12, 4});
  auto wx = DbaseTable::create(folder + "/wxdata.dbf", fields);
  for (std::size_t s = 0; s < region.stations.size(); ++s) {
    std::vector<FieldValue> row;
    row.emplace_back(region.stations[s].name);
    for (const auto& p : region.prefixes)
      for (int m = 1; m <= 12; ++m) row.emplace_back(std::in_place_type<double>, region.value(p, m, s));
    wx.appendRow(row);
  }
  wx.flush();
}

RunSettings regionSettings(const std::string& folder, const std::string& code, const std::string& monB,
                           const std::string& monE) {
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.DEM = folder + "/dem";
  s.WeatherStations = folder + "/stations";
  s.WeatherData = folder + "/wxdata.dbf";
  s.ExtProvider = folder + "/basin";
  s.OutWorkspace = folder + "/out";
  s.CellSize = 100;
  s.RefETMethod = code;
  s.Year = "2004";
  s.MonB = monB;
  s.MonE = monE;
  s.UnitDEM = "Meters";
  s.UnitSiteEle = "Meters";
  s.UnitTemperature = "Degree C";
  s.ShowMonitor = true;
  s.HasTmax = s.HasTmin = s.HasTdew = s.HasSR = s.HasWS = true;
  s.HasTmean = false;
  return s;
}

struct Harness {
  test::TempDir dir;
  std::string folder = dir.path().string();
  std::string settingsPath = dir.file("VUV.inf");
  RecordingUi ui;
  RecordingMonitor monitor;
  ConsoleMap map;

  explicit Harness(const Region& region = {}) { writeRegion(folder, region); }
  void save(const RunSettings& s) { saveRunSettings(settingsPath, s); }
  std::unique_ptr<ReferenceETRun> run(std::function<double()> clock = {}) {
    RefETRunHost host;
    host.ui = &ui;
    host.monitor = &monitor;
    host.map = &map;
    host.clock = std::move(clock);
    auto r = std::make_unique<ReferenceETRun>(settingsPath, host);
    r->OnClick();
    return r;
  }
  bool grid(const std::string& name) const { return !findRasterDataset(folder + "/out/" + name).empty(); }
  Raster read(const std::string& name) const { return readRaster(folder + "/out/" + name); }
};

}  // namespace

TEST(FormatHashPattern, TwoDecimalsNoLeadingZeroNoTrailingZeros) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {{2.5, "2.5"}, {0.25, ".25"},  {3.0, "3."},   {0.0, "."},       {12.3456, "12.35"},
              {0.004, "."}, {0.006, ".01"}, {1.999, "2."}, {120.5, "120.5"}, {-0.25, "-.25"}};
  for (const auto& r : rows) EXPECT_EQ(formatHashPattern(r.value), r.text) << r.value;
}

TEST(ReferenceETRun, MethodTwoFromJanuaryToMarch) {
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Mar"));
  auto run = h.run();
  ASSERT_TRUE(run->completed()) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  EXPECT_FALSE(run->hadErrors());

  // The monitor lines in order, the method message before the months.
  const auto& calls = h.monitor.calls;
  std::vector<std::string> expectedStart = {"show",
                                            "message: Tesra is starting to run ...",
                                            "message: Previous setttings has been loaded ...",
                                            "message: SQLite work file has been created for operations ...",
                                            "message: TM_Jan is ready...",
                                            "message: TN_Jan is ready..."};
  ASSERT_GE(calls.size(), expectedStart.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6), expectedStart);
  std::vector<std::string> expectedEnd = {
      "message: All parameter layers are ready now...",
      "message: use ASCE Std  Penman-Monteith (Short Crop: Grass) ...",
      "message: Reference ET in Janare estimated successfully ...",
      "message: Reference ET in Febare estimated successfully ...",
      "message: Reference ET in Marare estimated successfully ...",
      "message: Time for estimating referece ET: " + formatHashPattern(run->minutes()) + " Minutes",
      "status: Estimation of Reference ET is done ... ",
      "warning: ",
      "close enabled"};
  EXPECT_EQ(std::vector<std::string>(calls.end() - 9, calls.end()), expectedEnd);

  // The grids of one month more on each side (no month 0), the three RefET grids.
  for (const char* g : {"TM_Apr", "TN_Apr", "TD_Apr", "SR_Apr", "WS_Apr", "RsTemplate", "NewDEM", "RefET_Jan_2",
                        "RefET_Feb_2", "RefET_Mar_2"})
    EXPECT_TRUE(h.grid(g)) << g;
  EXPECT_FALSE(h.grid("TM_May"));
  EXPECT_FALSE(h.grid("RefET_Apr_2"));
  // Solar radiation and wind messages: one each per month January to April.
  auto messages = h.ui.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Interpolation of <Soalr radiation> is done!"), 4);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Interpolation of <Wind Speed> is done!"), 4);
  EXPECT_EQ(messages.size(), 8u);  // with the monitor on, no timing message box

  // The map: the DEM, the stations, then each month's grid with its ramp and style.
  std::vector<std::string> layers;
  for (const auto& a : h.map.added()) layers.push_back(a.name);
  EXPECT_EQ(layers, (std::vector<std::string>{"dem", "stations", "RefET_Jan_2", "RefET_Feb_2", "RefET_Mar_2"}));
  ASSERT_EQ(h.map.added().size(), 5u);
  EXPECT_EQ(h.map.added()[4].ramp, ramps::kRefET);
  EXPECT_TRUE(fs::exists(h.folder + "/out/RefET_Mar_2.qml"));

  // The north-east cell is outside the template: NoData in NewDEM, in the
  // table's "Elevation" and "RefET", and in the output grid.
  Raster newDem = h.read("NewDEM"), refet = h.read("RefET_Mar_2");
  EXPECT_TRUE(newDem.isNoData(newDem.at(5, 0)));
  EXPECT_FLOAT_EQ(newDem.at(2, 1), 1300.0f + 80.0f + 5.0f);
  EXPECT_TRUE(refet.isNoData(refet.at(5, 0)));
  const std::size_t ne = 5 * 4 + 0;
  EXPECT_EQ(run->cellTable().value(CellColumn::Elevation, ne), run->noDataValue());
  EXPECT_EQ(run->cellTable().value(CellColumn::RefET, ne), run->noDataValue());
  EXPECT_TRUE(isNullField(run->cellTable().value(CellColumn::SA, ne)));

  // The work database: 24 rows in cell order, the table's last month.
  TableStore db = TableStore::open(h.folder + "/out/GridOP.sqlite");
  auto lat = db.readColumn("GGG", "Latitude"), et = db.readColumn("GGG", "RefET");
  ASSERT_EQ(lat.size(), 24u);
  for (long i = 0; i < 6; ++i)
    for (long j = 0; j < 4; ++j) {
      auto k = static_cast<std::size_t>(i * 4 + j);
      EXPECT_EQ(lat[k], lat[static_cast<std::size_t>(j)]);  // one latitude per grid row
      if (k != ne) {
        EXPECT_FLOAT_EQ(static_cast<float>(et[k]), refet.at(i, j)) << k;
      }
    }
  EXPECT_GT(lat[0], lat[3]);  // north to south within a column
  EXPECT_NEAR(lat[0], 41.5, 0.2);
}

TEST(ReferenceETRun, MonitorOffTemperatureMethodOnlyItsMonths) {
  Harness h;
  RunSettings s = regionSettings(h.folder, "5", "Mar", "May");
  s.ShowMonitor = false;
  h.save(s);
  auto run = h.run([n = 0]() mutable { return n++ == 0 ? 0.0 : 150.0; });
  ASSERT_TRUE(run->completed());
  EXPECT_TRUE(h.monitor.calls.empty());
  EXPECT_EQ(h.ui.messages(), (std::vector<std::string>{"Time for estimating referece ET: 2.5 Minutes"}));
  for (const char* g : {"TM_Mar", "TN_May", "RefET_Mar_5", "RefET_May_5"}) EXPECT_TRUE(h.grid(g)) << g;
  for (const char* g : {"TM_Feb", "TM_Jun", "TD_Mar", "SR_Mar", "WS_Mar"}) EXPECT_FALSE(h.grid(g)) << g;
  EXPECT_FALSE(run->cellTable().hasStorage(CellColumn::GG));  // no soil heat flux for method 5
  EXPECT_FALSE(run->cellTable().hasStorage(CellColumn::SR));
}

TEST(ReferenceETRun, MonthRangeOfTheFullMethodsAtTheEndsOfTheYear) {
  Harness h;
  RunSettings s = regionSettings(h.folder, "1", "Nov", "Dec");
  s.HasSR = s.HasWS = s.HasTdew = false;
  h.save(s);
  auto run = h.run();
  ASSERT_TRUE(run->completed());
  EXPECT_TRUE(h.grid("TM_Oct"));
  EXPECT_FALSE(h.grid("TM_Sep"));
  EXPECT_FALSE(h.grid("SR_Nov"));  // not available: filled in per cell instead
  EXPECT_TRUE(run->cellTable().hasStorage(CellColumn::SR));
  // December's soil heat flux: 0.70 / 18 of the difference between December and November.
  Raster tmN = h.read("TM_Nov"), tnN = h.read("TN_Nov"), tmD = h.read("TM_Dec"), tnD = h.read("TN_Dec");
  double expected = 0.70 / 18.0 * (double(tmD.at(1, 2)) + tnD.at(1, 2) - tmN.at(1, 2) - tnN.at(1, 2));
  EXPECT_NEAR(run->cellTable().value(CellColumn::GG, 1 * 4 + 2), expected, 1e-6);
}

TEST(ReferenceETRun, NothingToDoBetweenMarchAndFebruaryAndCodeSeven) {
  for (const auto& [code, monB, monE] : {std::tuple{"2", "Mar", "Feb"}, std::tuple{"7", "Jan", "Feb"}}) {
    Harness h;
    h.save(regionSettings(h.folder, code, monB, monE));
    auto run = h.run();
    ASSERT_TRUE(run->completed()) << code;
    // The method line comes before the monthly loop, for a known code only.
    bool methodLine = std::any_of(h.monitor.calls.begin(), h.monitor.calls.end(),
                                  [](const std::string& c) { return c.rfind("message: use ", 0) == 0; });
    EXPECT_EQ(methodLine, std::string(code) == "2") << code;
    if (std::string(code) == "7") {
      // No model: the grids exist and hold NoData only.
      Raster g = h.read("RefET_Feb_7");
      EXPECT_TRUE(std::all_of(g.cells.begin(), g.cells.end(), [&](float v) { return g.isNoData(v); }));
      EXPECT_FALSE(h.grid("TD_Jan"));  // code 7 counts as temperature-only
    } else {
      EXPECT_FALSE(h.grid("RefET_Mar_2"));
      EXPECT_EQ(h.monitor.calls.back(), "close enabled");
    }
  }
}

TEST(ReferenceETRun, FailureInAprilKeepsTheEarlierMonthsAndTheNextRunStartsAfresh) {
  Region broken;
  auto original = broken.value;
  broken.value = [original](const std::string& p, int m, std::size_t s) {
    if (m == 4 && p == "TM_") return original("TN_", m, s) - 3.0;  // TM below TN
    return original(p, m, s);
  };
  Harness h(broken);
  RunSettings s = regionSettings(h.folder, "2", "Jan", "Jun");
  s.HasSR = false;  // the radiation estimate cannot take a negative range
  h.save(s);
  auto failed = h.run();
  EXPECT_FALSE(failed->completed());
  EXPECT_FALSE(failed->continueFlag());
  for (const char* g : {"RefET_Jan_2", "RefET_Feb_2", "RefET_Mar_2"}) EXPECT_TRUE(h.grid(g)) << g;
  EXPECT_FALSE(h.grid("RefET_Apr_2"));
  auto messages = h.ui.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().rfind("Error found in RefET calculation moduleInvalid procedure call or argument", 0), 0u)
      << messages.back();
  EXPECT_EQ(h.monitor.calls.back(), "message: Reference ET in Marare estimated successfully ...");
  // The work database holds the rows as the run left them, marked as not a whole run's.
  EXPECT_EQ(TableStore::open(h.folder + "/out/GridOP.sqlite").readColumn("GGG", "TM").size(), 24u);
  EXPECT_EQ(valueText(TableStore::open(h.folder + "/out/GridOP.sqlite").query("PRAGMA user_version").rows.at(0).at(0)),
            "0");

  // A run after the failed one runs normally.
  h.ui.clear();
  for (const char* name : {"basin", "stations"}) DeleteShapefileIfExists(h.folder, name);
  fs::remove(h.folder + "/wxdata.dbf");
  fs::remove(h.folder + "/dem.tif");
  writeRegion(h.folder, Region{});
  auto again = h.run();
  EXPECT_TRUE(again->completed());
  EXPECT_FALSE(again->hadErrors());
  EXPECT_TRUE(h.grid("RefET_Jun_2"));
  EXPECT_EQ(TableStore::open(h.folder + "/out/GridOP.sqlite").readColumn("GGG", "TM").size(), 24u);
  EXPECT_EQ(valueText(TableStore::open(h.folder + "/out/GridOP.sqlite").query("PRAGMA user_version").rows.at(0).at(0)),
            "1");
}

TEST(ReferenceETRun, MissingSettingsFileAndMissingGrids) {
  Harness h;
  auto none = h.run();
  EXPECT_EQ(h.ui.messages(), (std::vector<std::string>{"Run Settings First,Please!"}));
  EXPECT_TRUE(h.monitor.calls.empty());
  EXPECT_FALSE(none->completed());

  // Minimum temperatures unavailable: no TM_ and TN_ grids, so the first
  // read-in fails and stops the run.
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Jan");
  s.HasTmin = false;
  h.save(s);
  h.ui.clear();
  auto run = h.run();
  EXPECT_FALSE(run->completed());
  EXPECT_FALSE(h.grid("TM_Jan"));
  ASSERT_FALSE(h.ui.messages().empty());
  EXPECT_NE(h.ui.messages().back().find("TM_Jan"), std::string::npos) << h.ui.messages().back();
}

// Bad station input: a run that fails leaves the stations as they were (no
// .dbf written for a shapefile without one); doubtful weather data is said.
TEST(ReferenceETRun, BadStationInputIsReportedAndNeverWrittenTo) {
  {
    Harness h;
    fs::remove(h.folder + "/stations.dbf");
    h.save(regionSettings(h.folder, "4", "Jan", "Jan"));
    auto run = h.run();
    EXPECT_FALSE(run->completed());
    EXPECT_FALSE(fs::exists(h.folder + "/stations.dbf"));
    ASSERT_FALSE(h.ui.messages().empty());
    EXPECT_NE(h.ui.messages().back().find("staname"), std::string::npos) << h.ui.messages().back();
  }
  {
    Harness h;
    fs::remove(h.folder + "/stations.prj");
    h.save(regionSettings(h.folder, "4", "Jan", "Jan"));
    auto run = h.run();
    EXPECT_TRUE(run->hadErrors());
    const auto messages = h.ui.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find("stations.shp has no coordinate system") != std::string::npos;
    }));
  }
}

TEST(ReferenceETRun, GridReadInReportsAndTheRunGoesOn) {
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Jan"));
  RefETRunHost host;
  host.ui = &h.ui;
  ReferenceETRun run(h.settingsPath, host);
  loadRunSettings(h.settingsPath, run.settings());
  run.startRun();
  run.cellTable().appendRows(4);
  GridSpec g;
  g.cols = 3, g.rows = 2, g.cellSize = 1;
  run.GridReadIn(Raster(g, kNoData, 1.0f), "TM", false);
  EXPECT_TRUE(run.continueFlag());
  ASSERT_EQ(h.ui.messages().size(), 1u);
  EXPECT_EQ(h.ui.messages()[0].rfind("Error in 'GridReadin': ", 0), 0u);
  EXPECT_EQ(run.cellTable().value(CellColumn::TM, 3), 1.0);  // the rows written keep their values
}

TEST(ReferenceETRun, AModelsOwnMessageCountsAsAFailureButTheRunGoesOn) {
  // North of the polar circle SCS Blaney-Criddle cannot make its daylight
  // table: it shows its own message for the cell and gives 0.
  Harness h;
  RunSettings s = regionSettings(h.folder, "5", "Mar", "Mar");
  h.save(s);
  RefETRunHost host;
  host.ui = &h.ui;
  ReferenceETRun run(h.settingsPath, host);
  loadRunSettings(h.settingsPath, run.settings());
  run.startRun();
  CellTable& t = run.cellTable();
  t.appendRows(2);
  for (std::size_t k = 0; k < 2; ++k) {
    t.setValue(CellColumn::Latitude, k, k == 0 ? 41.5 : 67.0);
    t.setValue(CellColumn::Elevation, k, 1300.0);
    t.setValue(CellColumn::TM, k, 12.0);
    t.setValue(CellColumn::TN, k, -1.0);
  }
  run.CalculateRefET(3, 2004);
  EXPECT_TRUE(run.continueFlag());
  EXPECT_TRUE(run.hadErrors());
  EXPECT_EQ(h.ui.messages(), (std::vector<std::string>{"Error in SCS-BC"}));
  EXPECT_GT(t.value(CellColumn::RefET, 0), 0.0);
  EXPECT_EQ(t.value(CellColumn::RefET, 1), 0.0);
}

TEST(ReferenceETRun, LatitudesOfProjectedAndGeographicExtents) {
  test::TempDir dir;
  // Already NAD 1983 geographic: the latitude is the row's centre.
  auto geo = FeatureClass::create(dir.path().string(), "geo", GeometryKind::Polygon, test::epsgWkt(4269),
                                  {{"Name", FieldType::Text, 5}});
  geo.appendFeature("POLYGON ((-112 41, -109.5 41, -109.5 42.125, -112 42.125, -112 41))", {std::string("a")});
  geo.flush();
  RecordingUi ui;
  RefETRunHost host;
  host.ui = &ui;
  ReferenceETRun run(dir.file("VUV.inf"), host);
  run.settings().CellSize = 0.25;
  run.setExtentProvider(FeatureClass::openPath(dir.file("geo")));
  run.startRun();
  run.GetGeographicCoordinates();
  ASSERT_TRUE(run.continueFlag()) << (ui.messages().empty() ? "" : ui.messages()[0]);
  const CellTable& t = run.cellTable();
  ASSERT_EQ(t.grid().rows, 4);  // 4.5 cells high: the half goes to the even number
  ASSERT_EQ(t.rowCount(), 40u);
  for (std::size_t k = 0; k < t.rowCount(); ++k)
    EXPECT_NEAR(t.value(CellColumn::Latitude, k), 42.125 - (static_cast<double>(k % 4) + 0.5) * 0.25, 1e-9) << k;

  // Without an extent provider the step fails and stops the run.
  run.setExtentProvider(std::nullopt);
  run.GetGeographicCoordinates();
  EXPECT_FALSE(run.continueFlag());
  EXPECT_EQ(ui.messages().size(), 1u);
}

TEST(ReferenceETRun, FeetForTheDemAndTheStations) {
  Region feet;
  for (auto& s : feet.stations) s.elevation /= 0.3048;  // the same stations, their elevations in feet
  Harness h(feet);
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Jan");
  s.UnitSiteEle = "Feet";
  s.UnitDEM = "Feet";
  h.save(s);
  auto run = h.run();
  ASSERT_TRUE(run->completed());
  EXPECT_NE(run->lastDepartureExpression().find(" * 0.3048 -"), std::string::npos) << run->lastDepartureExpression();
  EXPECT_EQ(run->lastDepartureExpression().find("[wxdata.TN_Jan]-"), 0u) << run->lastDepartureExpression();
  // A DEM cell of 1385 ft is 422.148 m in NewDEM and in "Elevation".
  Raster newDem = h.read("NewDEM");
  EXPECT_FLOAT_EQ(newDem.at(2, 1), static_cast<float>(0.3048 * 1385.0));
  EXPECT_FLOAT_EQ(static_cast<float>(run->cellTable().value(CellColumn::Elevation, 2 * 4 + 1)),
                  static_cast<float>(0.3048 * 1385.0));
}

TEST(ReferenceETRun, LapseFitDeparturesAndTheUsableBound) {
  // Two usable stations: the line passes through both, their departures are
  // 0. A third at exactly 80 deg C is left out of the fit but still gets its
  // departure.
  Region three;
  three.stations = {{"S1", 400050, 4599650, 1300}, {"S2", 400550, 4599650, 1600}, {"S3", 400250, 4599950, 1450}};
  three.value = [](const std::string& p, int, std::size_t s) {
    if (p == "TM_" || p == "TN_") return s == 2 ? 80.0 : (s == 0 ? 10.0 : 8.0);
    return 1.0;
  };
  Harness h(three);
  h.save(regionSettings(h.folder, "4", "Jan", "Jan"));
  auto run = h.run();
  ASSERT_TRUE(run->completed()) << h.ui.messages().back();
  auto stations = FeatureClass::openPath(h.folder + "/stations");
  int f = stations.requireField("TempTTT");
  EXPECT_NEAR(*valueNumber(stations.value(0, f)), 0.0, 1e-9);
  EXPECT_NEAR(*valueNumber(stations.value(1, f)), 0.0, 1e-9);
  // Line: 10 at 1300 m, 8 at 1600 m; at 1450 m it gives 9.
  EXPECT_NEAR(*valueNumber(stations.value(2, f)), 80.0 - 9.0, 1e-9);
  // The grid follows the line on the DEM (the departures are all 0).
  Raster tm = h.read("TM_Jan");
  EXPECT_NEAR(tm.at(2, 1), 10.0 - 2.0 / 300.0 * (1385.0 - 1300.0), 1e-4);
}

TEST(ReferenceETRun, CommandLineExitStatus) {
  Harness h;
  h.save(regionSettings(h.folder, "4", "Jan", "Feb"));
  auto ok = test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + h.settingsPath + " refet 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("progress: Reference ET in Febare estimated successfully ..."), std::string::npos) << ok.out;
  // The messages that end the command go to stderr, and the status is not 0.
  auto missing = test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + h.dir.file("none.inf") +
                                  " refet 2>&1 >/dev/null");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("Run Settings First,Please!"), std::string::npos) << missing.out;
  // A run that stops early: no minimum temperatures, so the first read-in finds no TM_Jan.
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Feb");
  s.HasTmin = false;
  s.OutWorkspace = h.folder + "/fresh";  // no grids of the first run to fall back on
  h.save(s);
  auto stopped =
      test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + h.settingsPath + " refet 2>&1 >/dev/null");
  EXPECT_NE(stopped.status, 0);
  EXPECT_NE(stopped.out.find("TM_Jan"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("Time for estimating referece ET: "), std::string::npos) << stopped.out;
}

TEST(ReferenceETRun, ARunTheMachineCannotHoldIsRefusedBeforeAnythingIsTouched) {
  Harness h;
  h.save(regionSettings(h.folder, "4", "Jan", "Feb"));
  ASSERT_EQ(
      test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + h.settingsPath + " refet >/dev/null 2>&1").status,
      0);
  const auto before = fs::last_write_time(h.folder + "/out/GridOP.sqlite");
  auto refused = test::runCommand("FALLOWMERE_MEMORY_LIMIT=100K " + std::string(FALLOWMERE_CLI) + " --settings " +
                                  h.settingsPath + " refet 2>&1 >/dev/null");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("A strip of 6 columns of the 6 x 4 grid needs about "), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("but the memory budget is 102 KB"), std::string::npos) << refused.out;
  // The work database and the grids of the run before are as they were.
  EXPECT_EQ(fs::last_write_time(h.folder + "/out/GridOP.sqlite"), before);
  EXPECT_TRUE(h.grid("RefET_Feb_4"));
}

// The host's Cancel, pressed while the first weather grid is reported: the
// run stops after that step, says so on the monitor, and leaves no RefET grid
// and no temporary file behind.
TEST(ReferenceETRun, CancelStopsAfterTheCurrentStep) {
  struct CancellingMonitor : RecordingMonitor {
    CancelToken* token = nullptr;
    void setMessage(const std::string& text) override {
      RecordingMonitor::setMessage(text);
      if (text == "TM_Jan is ready...") token->request();
    }
  };
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Mar"));
  CancelToken token;
  CancellingMonitor monitor;
  monitor.token = &token;
  StageHost host;
  host.ui = &h.ui;
  host.monitor = &monitor;
  host.map = &h.map;
  host.cancel = &token;
  StageResult result = runReferenceETCommand(h.settingsPath, host);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.completed);
  EXPECT_NE(std::find(monitor.calls.begin(), monitor.calls.end(), "status: " + std::string(kRunCancelled)),
            monitor.calls.end());
  for (const char* month : {"Jan", "Feb", "Mar"}) EXPECT_FALSE(h.grid(std::string("RefET_") + month + "_2")) << month;
  for (const auto& entry : fs::directory_iterator(h.folder + "/out"))
    EXPECT_EQ(entry.path().string().find("partial"), std::string::npos) << entry.path();

  // Without the monitor the cancellation is a message; a later run goes to its end.
  RunSettings quiet = regionSettings(h.folder, "2", "Jan", "Jan");
  quiet.ShowMonitor = false;
  h.save(quiet);
  token.request();
  EXPECT_TRUE(runReferenceETCommand(h.settingsPath, host).cancelled);
  EXPECT_EQ(h.ui.messages().back(), std::string(kRunCancelled));
  token.reset();
  EXPECT_TRUE(runReferenceETCommand(h.settingsPath, host).completed);
  EXPECT_TRUE(h.grid("RefET_Jan_2"));
}

}  // namespace fallowmere

namespace fallowmere {

TEST(Reproject, WarpOntoAProjectedGridAndTransformPoints) {
  // A geographic raster whose value is its longitude, warped onto UTM 12N
  // cells: each cell takes (bilinearly) the longitude of its centre.
  GridSpec geo;
  geo.xmin = -113, geo.ymax = 42, geo.cellSize = 0.01, geo.cols = 200, geo.rows = 100;
  geo.crsWkt = test::epsgWkt(4269);
  Raster lon(geo, kNoData, 0.0f);
  for (long r = 0; r < geo.rows; ++r)
    for (long c = 0; c < geo.cols; ++c) lon.at(c, r) = static_cast<float>(geo.cellCentreX(c));
  GridSpec utm;
  utm.xmin = 400000, utm.ymax = 4600000, utm.cellSize = 1000, utm.cols = 10, utm.rows = 10;
  utm.crsWkt = test::epsgWkt(26912);
  ASSERT_TRUE(crsDiffers(geo.crsWkt, utm.crsWkt));
  EXPECT_FALSE(crsDiffers(utm.crsWkt, test::epsgWkt(26912)));
  EXPECT_FALSE(crsDiffers("", utm.crsWkt));  // unknown: taken as the grid's own
  Raster out = warpRaster(lon, utm);
  std::vector<MapPoint> centre = {{utm.cellCentreX(3), utm.cellCentreY(6)}};
  transformPoints(centre, utm.crsWkt, geo.crsWkt, "test");
  EXPECT_NEAR(out.at(3, 6), centre[0].x, 1e-3);  // within a tenth of a source cell
  EXPECT_GT(centre[0].y, 41.0);
  EXPECT_LT(centre[0].y, 42.0);
}

TEST(ReferenceETRun, DemAndStationsInAnotherCoordinateSystemAreBroughtOntoTheGrid) {
  Harness h;
  // The DEM and the stations in NAD 1983 geographic coordinates, made by GDAL's own tools.
  std::string f = h.folder;
  auto warp = test::runCommand("gdalwarp -q -t_srs EPSG:4269 -r bilinear -tr 0.0005 0.0005 " + f + "/dem.tif " + f +
                               "/dem_geo.tif 2>&1");
  ASSERT_EQ(warp.status, 0) << warp.out;
  auto points = test::runCommand("ogr2ogr -t_srs EPSG:4269 " + f + "/stations_geo.shp " + f + "/stations.shp 2>&1");
  ASSERT_EQ(points.status, 0) << points.out;
  RunSettings s = regionSettings(f, "4", "Jan", "Jan");
  s.DEM = f + "/dem_geo";
  s.WeatherStations = f + "/stations_geo";
  h.save(s);
  auto run = h.run();
  ASSERT_TRUE(run->completed()) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  ASSERT_EQ(run->notes().size(), 2u);
  EXPECT_NE(run->notes()[0].find("warped onto the modelling grid"), std::string::npos);
  EXPECT_NE(run->notes()[1].find("transformed"), std::string::npos);
  // The elevations come back onto the UTM cells (two bilinear steps on a plane).
  Raster newDem = h.read("NewDEM");
  EXPECT_TRUE(newDem.grid.sameGeometry(GridSpec{400000, 4600000, 100, 6, 4, ""}));
  EXPECT_NEAR(newDem.at(2, 1), 1385.0, 3.0);
  // The DEM warped for the run is gone with it.
  for (const auto& e : fs::directory_iterator(f + "/out"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".DEM.")) << e.path();
}

}  // namespace fallowmere

namespace fallowmere {

namespace {

// Two usable stations on an exact line (10 deg C at 1300 m, 8 at 1600 m) and
// a third one whose value is the given one.
Region lineRegion(std::function<double(const std::string&, int, std::size_t)> third) {
  Region r;
  r.stations = {{"S1", 400050, 4599650, 1300}, {"S2", 400550, 4599650, 1600}, {"S3", 400250, 4599950, 1450}};
  r.value = [third](const std::string& p, int m, std::size_t s) {
    if (s == 2) return third(p, m, s);
    if (p == "TM_" || p == "TN_") return s == 0 ? 10.0 : 8.0;
    return 1.0;
  };
  return r;
}

}  // namespace

TEST(ReferenceETRun, TheLapseLineGoesOnTheDemInMetres) {
  // Stations and DEM in feet: the fitted line is per metre, so the DEM is
  // converted before the line is added back on it.
  Region feet = lineRegion([](const std::string&, int, std::size_t) { return 80.0; });
  for (auto& s : feet.stations) s.elevation /= 0.3048;
  Harness h(feet);
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Jan");
  s.UnitSiteEle = s.UnitDEM = "Feet";
  h.save(s);
  auto run = h.run();
  ASSERT_TRUE(run->completed());
  EXPECT_NEAR(h.read("TM_Jan").at(2, 1), 10.0 - 2.0 / 300.0 * (1385.0 * 0.3048 - 1300.0), 1e-3);
}

TEST(ReferenceETRun, AFitFailingBeforeTheFirstKrigingStopsTheRunOneAfterItIsSkipped) {
  {
    // January's maximum temperatures: one usable station, no line.
    Region one = lineRegion([](const std::string&, int, std::size_t) { return 80.0; });
    auto base = one.value;
    one.value = [base](const std::string& p, int m, std::size_t s) {
      return p == "TM_" && s == 1 ? 99.0 : base(p, m, s);
    };
    Harness h(one);
    h.save(regionSettings(h.folder, "4", "Jan", "Feb"));
    auto run = h.run();
    EXPECT_FALSE(run->completed());
    EXPECT_FALSE(run->continueFlag());
    EXPECT_FALSE(h.grid("TM_Jan"));
    ASSERT_FALSE(h.ui.messages().empty());
    EXPECT_NE(h.ui.messages().back().find("Division by zero in the linear regression"), std::string::npos)
        << h.ui.messages().back();
  }
  {
    // February's minimum temperatures cannot be fitted: the grid is made with
    // the line fitted just before it (February's maximum), and the run goes on.
    Region later = lineRegion([](const std::string&, int, std::size_t) { return 80.0; });
    auto base = later.value;
    later.value = [base](const std::string& p, int m, std::size_t s) {
      if (p == "TN_" && m == 2) return s == 0 ? 5.0 : 99.0;
      if (p == "TM_" && m == 2) return s == 0 ? 20.0 : (s == 1 ? 17.0 : 80.0);
      return base(p, m, s);
    };
    Harness h(later);
    h.save(regionSettings(h.folder, "4", "Jan", "Feb"));
    auto run = h.run();
    EXPECT_TRUE(run->completed());
    EXPECT_TRUE(run->hadErrors());
    ASSERT_TRUE(h.grid("TN_Feb"));
    // Departure of the one usable station from February's TM line (20 at
    // 1300 m, 17 at 1600 m) is 5 - 20 = -15, and the grid is the line plus it.
    EXPECT_NEAR(h.read("TN_Feb").at(2, 1), 20.0 - 3.0 / 300.0 * (1385.0 - 1300.0) - 15.0, 1e-3);
    EXPECT_TRUE(h.grid("RefET_Feb_4"));
  }
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETRun, AParameterFailingAfterTheFirstKrigingIsSkippedAndTheStepGoesOn) {
  // The weather table lacks the fields of one parameter. Its grids cannot be
  // made, but the maximum temperature of January has been interpolated by
  // then, so the step goes on with the parameters after it; whether the run
  // ends depends on whether the read-in needs the missing grids.
  struct Row {
    const char* missing;
    const char* code;
    bool completes;
    std::vector<const char*> made;     // grids the step still makes after the failure
    std::vector<const char*> notMade;  // including the monthly result when the run stops
  } rows[] = {
      // Mean temperature is never read in: the run goes to its end.
      {"TA_", "4", true, {"TM_Feb", "TN_Feb", "RefET_Jan_4", "RefET_Feb_4"}, {"TA_Jan", "TA_Feb"}},
      // Dew point is: the step still makes solar radiation and wind, then
      // the first read-in finds no TD_Jan and stops the run.
      {"TD_", "2", false, {"SR_Feb", "WS_Feb", "TN_Feb"}, {"TD_Jan", "RefET_Jan_2"}},
  };
  for (const auto& r : rows) {
    Region region;
    std::erase(region.prefixes, std::string(r.missing));
    Harness h(region);
    RunSettings s = regionSettings(h.folder, r.code, "Jan", "Feb");
    s.HasTmean = true;
    h.save(s);
    auto run = h.run();
    EXPECT_EQ(run->completed(), r.completes) << r.missing << ": " << h.ui.messages().back();
    EXPECT_TRUE(run->hadErrors()) << r.missing;
    for (const char* g : r.made) EXPECT_TRUE(h.grid(g)) << r.missing << " " << g;
    for (const char* g : r.notMade) EXPECT_FALSE(h.grid(g)) << r.missing << " " << g;
    // Every month of the step reported its missing field and was not stopped by it.
    auto messages = h.ui.messages();
    for (const char* mon : {"Jan", "Feb"})
      EXPECT_TRUE(
          std::any_of(messages.begin(), messages.end(),
                      [&](const std::string& m) { return m.find(std::string(r.missing) + mon) != std::string::npos; }))
          << r.missing << mon;
  }
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETRun, TheFirstKrigingAttemptFailingIsSkippedToo) {
  // Without temperatures the first interpolation is January's solar
  // radiation; no station has a usable value, so that attempt fails. It is
  // the first kriging attempt, and from it on failures are skipped: the wind
  // grids are still made (the read-in then stops the run for want of TM_Jan).
  Region region;
  auto base = region.value;
  region.value = [base](const std::string& p, int m, std::size_t s) { return p == "SR_" ? 0.0 : base(p, m, s); };
  Harness h(region);
  RunSettings s = regionSettings(h.folder, "2", "Jan", "Feb");
  s.HasTmax = s.HasTmin = s.HasTdew = false;
  h.save(s);
  auto run = h.run();
  EXPECT_FALSE(run->completed());
  EXPECT_TRUE(h.grid("WS_Jan"));
  EXPECT_TRUE(h.grid("WS_Feb"));
  EXPECT_FALSE(h.grid("SR_Jan"));
  auto messages = h.ui.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("No station satisfies") != std::string::npos; }));
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETRun, TheStepShowsItsLinesAndReportsInTheOrderOfItsSteps) {
  // The grids are interpolated several months at a time, but what the step
  // shows comes in the order of its steps: each month's temperature lines,
  // then the report of its missing dew point field, then the solar
  // radiation and wind messages, month after month.
  struct Log : Ui, Monitor {
    std::vector<std::string> lines;
    void message(const std::string& text, const std::string&) override { lines.push_back("ui: " + text); }
    bool askYesNo(const std::string&, const std::string&) override { return false; }
    void show() override {}
    void setMessage(const std::string& text) override { lines.push_back("monitor: " + text); }
    void setStatus(const std::string&) override {}
    void setWarning(const std::string&) override {}
    void enableClose() override {}
  } log;
  Region region;
  std::erase(region.prefixes, std::string("TD_"));
  test::TempDir dir;
  writeRegion(dir.path().string(), region);
  saveRunSettings(dir.file("VUV.inf"), regionSettings(dir.path().string(), "2", "Jan", "Feb"));
  RefETRunHost host;
  host.ui = &log;
  host.monitor = &log;
  ReferenceETRun run(dir.file("VUV.inf"), host);
  run.OnClick();

  std::vector<std::string> step;
  bool in = false;
  for (const auto& line : log.lines) {
    if (line == "monitor: " + std::string(kMonitorDatabaseReady)) in = true;
    if (line == "monitor: " + std::string(kMonitorLayersReady)) break;
    if (in && line != "monitor: " + std::string(kMonitorDatabaseReady)) step.push_back(line);
  }
  std::vector<std::string> expected;
  for (const char* mon : {"Jan", "Feb", "Mar"}) {
    expected.push_back(std::string("monitor: TM_") + mon + std::string(kGridReady));
    expected.push_back(std::string("monitor: TN_") + mon + std::string(kGridReady));
    expected.push_back(std::string("ui: ") + mon);  // the report naming the missing field
    expected.push_back("ui: " + std::string(kSolarDone));
    expected.push_back("ui: " + std::string(kWindDone));
  }
  ASSERT_EQ(step.size(), expected.size()) << ::testing::PrintToString(step);
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (expected[i].size() == 7)  // "ui: Jan": a report naming TD_<month>
      EXPECT_NE(step[i].find(std::string("TD_") + expected[i].substr(4)), std::string::npos) << step[i];
    else
      EXPECT_EQ(step[i], expected[i]);
  }
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETRun, AProjectionFailingPartWayKeepsTheRowsBeforeIt) {
  // An orthographic extent provider whose southern rows lie off the globe:
  // cell by cell, the rows of the first column above the first row that
  // cannot be projected are made, and the run stops with that point named.
  Harness h;
  const std::string ortho =
      "PROJCS[\"ortho\",GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\",SPHEROID[\"GRS 1980\",6378137,"
      "298.257222101]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Orthographic\"],"
      "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",0],PARAMETER[\"false_easting\",0],"
      "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";
  DeleteShapefileIfExists(h.folder, "basin");
  auto basin = FeatureClass::create(h.folder, "basin", GeometryKind::Polygon, ortho, {{"Name", FieldType::Text, 20}});
  // One column of 1000 km cells; row centres at -3.6, -4.6, -5.6, -6.6 and -7.6 million metres.
  basin.appendFeature("POLYGON ((0 -3100000, 1000000 -3100000, 1000000 -8100000, 0 -8100000, 0 -3100000))",
                      {std::string("basin")});
  basin.flush();
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Jan");
  s.CellSize = 1000000;
  h.save(s);
  auto run = h.run();
  EXPECT_FALSE(run->continueFlag());
  EXPECT_FALSE(run->completed());
  ASSERT_FALSE(h.ui.messages().empty());
  EXPECT_NE(h.ui.messages().back().find("Cannot project the point (0, -6600000)"), std::string::npos)
      << h.ui.messages().back();
  auto lat = TableStore::open(h.folder + "/out/GridOP.sqlite").readColumn("GGG", "Latitude");
  ASSERT_EQ(lat.size(), 3u);
  EXPECT_NEAR(lat[0], -34.584, 1e-3);
  EXPECT_GT(lat[1], lat[2]);
}

}  // namespace fallowmere

namespace fallowmere {

namespace {

// Every cell of two grids, and their georeferencing, equal.
void expectSameGrid(const std::string& a, const std::string& b) {
  Raster x = readRaster(a), y = readRaster(b);
  ASSERT_TRUE(x.grid.sameGeometry(y.grid)) << a << " " << b;
  ASSERT_EQ(x.cells.size(), y.cells.size()) << a;
  EXPECT_EQ(0, std::memcmp(x.cells.data(), y.cells.data(), x.cells.size() * sizeof(float))) << a << " " << b;
}

std::vector<std::string> partialFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".partial") != std::string::npos) found.push_back(e.path().string());
  return found;
}

std::string cli(const std::string& settingsPath) {
  return std::string(FALLOWMERE_CLI) + " --settings " + settingsPath + " refet";
}

}  // namespace

TEST(ReferenceETStage, OneSettingChangedInMemoryWithoutASettingsFile) {
  // The record is made in memory, one setting changed, and the stage run
  // from it: no settings file is read or written.
  Harness h;
  RunSettings s = regionSettings(h.folder, "2", "Jan", "Feb");
  s.RefETMethod = "4";
  RecordingUi ui;
  StageHost host;
  host.ui = &ui;
  StageResult result = runReferenceET(RefETOptions::fromSettings(s), host);
  EXPECT_TRUE(result.completed) << (ui.messages().empty() ? "" : ui.messages().back());
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_FALSE(fs::exists(h.settingsPath));
  for (const char* g : {"RefET_Jan_4", "RefET_Feb_4"}) EXPECT_TRUE(h.grid(g)) << g;
  EXPECT_FALSE(h.grid("RefET_Jan_2"));
  EXPECT_FALSE(h.grid("TD_Jan"));        // method 4 takes temperatures only
  ASSERT_EQ(result.outputs.size(), 3u);  // the work database, then the two grids
  EXPECT_EQ(fs::path(result.outputs[2]).filename(), "RefET_Feb_4.tif");

  // The same record through a settings file gives the same grids.
  test::TempDir other;
  RunSettings moved = s;
  moved.OutWorkspace = other.file("out");
  saveRunSettings(other.file("VUV.inf"), moved);
  RecordingUi ui2;
  StageHost host2;
  host2.ui = &ui2;
  ASSERT_TRUE(runReferenceETCommand(other.file("VUV.inf"), host2).completed);
  for (const char* g : {"NewDEM", "TM_Feb", "TN_Jan", "RefET_Jan_4", "RefET_Feb_4"})
    expectSameGrid(h.folder + "/out/" + g + ".tif", other.file("out/") + g + ".tif");
}

TEST(ReferenceETStage, SettingsTheStageCannotUseAreRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* field;
    const char* value;
  } rows[] = {{"UnitDEM", "Yards"}, {"UnitSiteEle", ""}, {"UnitTemperature", "Kelvin"}};
  for (const auto& r : rows) {
    Harness h;
    RunSettings s = regionSettings(h.folder, "2", "Jan", "Jan");
    s.*std::get<std::string RunSettings::*>(findSettingsField(r.field)->member) = r.value;
    RecordingUi ui;
    StageHost host;
    host.ui = &ui;
    StageResult result = runReferenceET(RefETOptions::fromSettings(s), host);
    EXPECT_FALSE(result.completed) << r.field;
    EXPECT_NE(result.exitCode(), 0);
    ASSERT_EQ(ui.messages().size(), 1u) << r.field;
    EXPECT_EQ(ui.messages()[0].rfind("The setting " + std::string(r.field) + "=" + r.value + " cannot be used: ", 0),
              0u)
        << ui.messages()[0];
    EXPECT_FALSE(fs::exists(h.folder + "/out")) << r.field;
  }
}

TEST(ReferenceETStage, ACancelledRunStopsAfterItsStepAndSaysSo) {
  // The host asks to stop at a point of the run: it ends after the step or
  // month it is in, with the cancellation shown and no grid half made.
  struct Row {
    const char* when;  // the progress text at which the host asks
    std::vector<const char*> made, notMade;
    double lastFraction;
  } rows[] = {
      // While February is written: the run ends before March.
      {"Reference ET in Feb", {"RefET_Jan_2", "RefET_Feb_2", "TM_May"}, {"RefET_Mar_2"}, 0.5 + 0.5 * 2.0 / 4.0},
      // While the weather grids of February are set up: the months held are
      // made whole, the later ones are not begun, no month is computed.
      {"Weather grids of Feb", {"TM_Jan", "TN_Feb", "WS_Feb"}, {"TM_Mar", "RefET_Jan_2"}, 0.1 + 0.4 * 2.0 / 5.0},
  };
  for (const auto& r : rows) {
    Harness h;
    RunSettings s = regionSettings(h.folder, "2", "Jan", "Apr");
    CancelToken cancel;
    std::vector<std::pair<double, std::string>> progress;
    StageHost host;
    host.ui = &h.ui;
    host.monitor = &h.monitor;
    host.cancel = &cancel;
    host.progress = [&](double fraction, const std::string& text) {
      progress.emplace_back(fraction, text);
      if (text.find(r.when) != std::string::npos) cancel.request();
    };
    StageResult result = runReferenceET(RefETOptions::fromSettings(s), host);
    EXPECT_TRUE(result.cancelled) << r.when;
    EXPECT_FALSE(result.completed) << r.when;
    EXPECT_NE(result.exitCode(), 0);
    for (const char* g : r.made) EXPECT_TRUE(h.grid(g)) << r.when << " " << g;
    for (const char* g : r.notMade) EXPECT_FALSE(h.grid(g)) << r.when << " " << g;
    EXPECT_EQ(h.monitor.calls.back(), "status: " + std::string(kRunCancelled)) << r.when;
    EXPECT_TRUE(partialFiles(h.folder + "/out").empty());
    // The work database holds the table as the run left it.
    EXPECT_EQ(TableStore::open(h.folder + "/out/GridOP.sqlite").readColumn("GGG", "Latitude").size(), 24u);
    // Progress only goes forward, up to where the run stopped.
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
    EXPECT_DOUBLE_EQ(progress.back().first, r.lastFraction) << r.when;
  }
}

TEST(ReferenceETStage, TheOutputFolderLockIsNoGridAndOutlivesCleanUps) {
  Harness h;
  RunSettings s = regionSettings(h.folder, "4", "Jan", "Jan");
  StageHost host;
  host.ui = &h.ui;
  ASSERT_TRUE(runReferenceET(RefETOptions::fromSettings(s), host).completed);
  ASSERT_TRUE(runReferenceET(RefETOptions::fromSettings(s), host).completed);  // over its own grids
  EXPECT_TRUE(fs::exists(h.folder + "/out/.fallowmere.lock"));
  EXPECT_TRUE(findRasterDataset(h.folder + "/out/.fallowmere").empty());
  EXPECT_FALSE(DeleteGridIfExists(h.folder + "/out", ".fallowmere"));
  EXPECT_TRUE(fs::exists(h.folder + "/out/.fallowmere.lock"));
  // A run while another process holds the folder is refused with the lock's message.
  FileLock held = lockOutputFolder(h.folder + "/out", "a test");
  h.save(s);
  const auto before = fs::last_write_time(h.folder + "/out/RefET_Jan_4.tif");
  auto busy = test::runCommand(cli(h.settingsPath) + " 2>&1 >/dev/null");
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("The output folder " + h.folder + "/out is in use by another run, process "),
            std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find("(a test)"), std::string::npos) << busy.out;
  EXPECT_EQ(fs::last_write_time(h.folder + "/out/RefET_Jan_4.tif"), before);
}

TEST(ReferenceETStage, TwoRunsOnOneOutputFolderAtOnceOneRunsTheOtherIsRefused) {
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Dec"));
  // A lone run, into a folder of its own, for the outputs to compare with.
  test::TempDir lone;
  RunSettings loneSettings = regionSettings(h.folder, "2", "Jan", "Dec");
  loneSettings.OutWorkspace = lone.file("out");
  saveRunSettings(lone.file("VUV.inf"), loneSettings);
  ASSERT_EQ(test::runCommand(cli(lone.file("VUV.inf")) + " >/dev/null 2>&1").status, 0);

  for (int round = 0; round < 3; ++round) {
    const std::string d = h.folder + "/round" + std::to_string(round);
    fs::create_directories(d);
    auto both = test::runCommand("( " + cli(h.settingsPath) + " >" + d + "/o1 2>" + d + "/e1; echo $? >" + d +
                                 "/s1 ) & ( " + cli(h.settingsPath) + " >" + d + "/o2 2>" + d + "/e2; echo $? >" + d +
                                 "/s2 ) & wait; cat " + d + "/s1 " + d + "/s2");
    std::istringstream statuses(both.out);
    int s1 = -1, s2 = -1;
    statuses >> s1 >> s2;
    ASSERT_TRUE((s1 == 0) != (s2 == 0)) << "round " << round << ": statuses " << s1 << " and " << s2;
    const std::string refused = s1 == 0 ? "2" : "1";
    std::ifstream err(d + "/e" + refused), out(d + "/o" + refused);
    std::string errText((std::istreambuf_iterator<char>(err)), {}), outText((std::istreambuf_iterator<char>(out)), {});
    EXPECT_NE(errText.find("is in use by another run"), std::string::npos) << errText;
    // The refused run wrote nothing: no step of it ran, no layer reached its map.
    EXPECT_EQ(errText.find(std::string(kMonitorDatabaseReady)), std::string::npos) << errText;
    EXPECT_TRUE(outText.empty()) << outText;
    for (const char* g : {"NewDEM", "TM_Jan", "TN_Dec", "TD_Jun", "SR_Mar", "WS_Nov", "RefET_Jan_2", "RefET_Dec_2"})
      expectSameGrid(h.folder + "/out/" + g + ".tif", lone.file("out/") + g + ".tif");
    EXPECT_TRUE(partialFiles(h.folder + "/out").empty());
  }
}

TEST(ReferenceETStage, ARunKilledMidWayLeavesNoLockBehind) {
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Dec"));
  // Killed once it holds the folder (its first grid is being made).
  auto killed = test::runCommand(
      cli(h.settingsPath) + " >/dev/null 2>&1 & pid=$!; for i in $(seq 2000); do [ -e " + h.folder +
      "/out/GridOP.sqlite.partial ] && break; sleep 0.005; done; kill -9 $pid; wait $pid 2>/dev/null;" + " echo $?");
  EXPECT_EQ(killed.out, "137\n") << "the run ended before it was killed";
  auto next = test::runCommand(cli(h.settingsPath) + " 2>&1 >/dev/null");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_TRUE(h.grid("RefET_Dec_2"));
}

TEST(ReferenceETStage, TwoRunsWithTheirOwnOutputFoldersShareTheStations) {
  Harness h;
  test::TempDir lone;
  std::vector<std::string> settings;
  for (const std::string& out : {lone.file("out"), h.folder + "/out1", h.folder + "/out2"}) {
    RunSettings s = regionSettings(h.folder, "2", "Jan", "Jun");
    s.OutWorkspace = out;
    settings.push_back(out + ".inf");
    saveRunSettings(settings.back(), s);
  }
  ASSERT_EQ(test::runCommand(cli(settings[0]) + " >/dev/null 2>&1").status, 0);
  auto stationsAfter = [&] {
    auto stations = FeatureClass::openPath(h.folder + "/stations");
    std::vector<std::optional<double>> values;
    for (long long r = 0; r < stations.rowCount(); ++r)
      values.push_back(valueNumber(stations.value(r, stations.requireField("TempTTT"))));
    return values;
  };
  const auto loneStations = stationsAfter();
  ASSERT_EQ(loneStations.size(), 5u);

  auto both = test::runCommand("( " + cli(settings[1]) + " >/dev/null 2>&1; echo $? >" + h.folder + "/s1 ) & ( " +
                               cli(settings[2]) + " >/dev/null 2>&1; echo $? >" + h.folder + "/s2 ) & wait; cat " +
                               h.folder + "/s1 " + h.folder + "/s2");
  EXPECT_EQ(both.out, "0\n0\n");
  for (const char* out : {"/out1/", "/out2/"})
    for (const char* g : {"TM_Jan", "TN_Jan", "TD_Jul", "TM_Jul", "RefET_Jan_2", "RefET_Jun_2"})
      expectSameGrid(h.folder + out + g + ".tif", lone.file("out/") + g + ".tif");
  // The stations file is whole: every station, its field as a lone run leaves it.
  EXPECT_EQ(stationsAfter(), loneStations);
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETStage, TheSameGridsAndMessagesUnderAGermanLocale) {
  // QGIS sets the C library's locale from the desktop: the numbers the stage
  // writes into its expressions and messages must not follow it.
  Harness h;
  RunSettings s = regionSettings(h.folder, "2", "Jan", "Feb");
  s.ShowMonitor = false;
  s.UnitSiteEle = "Feet";  // the departure expression then carries " * 0.3048"
  auto run = [&](const std::string& out, std::vector<std::string>& messages, std::string& expression) {
    RunSettings o = s;
    o.OutWorkspace = out;
    RecordingUi ui;
    StageHost host;
    host.ui = &ui;
    host.clock = [n = 0]() mutable { return n++ == 0 ? 0.0 : 150.0; };
    ReferenceETRun r(RefETOptions::fromSettings(o), host);
    r.OnClick();
    EXPECT_TRUE(r.completed());
    messages = ui.messages();
    expression = r.lastDepartureExpression();
  };
  std::vector<std::string> classic, german;
  std::string classicExpression, germanExpression;
  run(h.folder + "/c", classic, classicExpression);
  std::string why;
  if (!test::useGermanLocale(why)) GTEST_SKIP() << why;
  run(h.folder + "/de", german, germanExpression);
  // The texts the stage and its models make of numbers.
  EXPECT_EQ(plainDecimal(-0.0065), "-0.0065");
  EXPECT_EQ(formatHashPattern(0.25), ".25");
  CellWeather cold;
  cold.tm = 2.0, cold.tn = 5.0, cold.latitude = 41.5;
  std::string failure;
  try {
    calculateCellRefET(clsModels(), "2", cold, FillInSettings{}, 15, 1, 2004);
  } catch (const MathError& e) {
    failure = e.what();
  }
  test::useClassicLocale();
  EXPECT_NE(failure.find("TM - TN (-3.000000)"), std::string::npos) << failure;
  EXPECT_EQ(german, classic);
  EXPECT_EQ(german.back(), "Time for estimating referece ET: 2.5 Minutes");
  EXPECT_EQ(germanExpression, classicExpression);
  EXPECT_EQ(germanExpression.find(','), std::string::npos) << germanExpression;
  for (const char* g : {"NewDEM", "TM_Jan", "TN_Mar", "TD_Feb", "SR_Jan", "WS_Mar", "RefET_Jan_2", "RefET_Feb_2"})
    expectSameGrid(h.folder + "/c/" + g + ".tif", h.folder + "/de/" + g + ".tif");
}

}  // namespace fallowmere

namespace fallowmere {

TEST(ReferenceETStage, CtrlCStopsTheCommandAfterItsStep) {
  Harness h;
  h.save(regionSettings(h.folder, "2", "Jan", "Dec"));
  const std::string err = h.folder + "/stderr";
  auto r = test::runCommand(
      cli(h.settingsPath) + " --progress >/dev/null 2>" + err + " & pid=$!; for i in $(seq 2000); do [ -e " + h.folder +
      "/out/GridOP.sqlite.partial ] && break; sleep 0.005; done; kill -INT $pid; wait $pid; echo $?");
  EXPECT_EQ(r.out, "1\n");
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(std::string(kRunCancelled)), std::string::npos) << text;
  EXPECT_EQ(text.find("progress 100%"), std::string::npos) << text;
  EXPECT_FALSE(h.grid("RefET_Dec_2"));
  EXPECT_TRUE(partialFiles(h.folder + "/out").empty());
  // The next run goes through, its progress from the start to the end.
  auto next = test::runCommand(cli(h.settingsPath) + " --progress 2>&1 >/dev/null");
  EXPECT_EQ(next.status, 0) << next.out;
  for (const std::string& line : {"progress 2% " + std::string(kMonitorDatabaseReady),
                                  std::string("progress 54% Reference ET in Janare estimated successfully ..."),
                                  "progress 100% " + std::string(kMonitorDone)})
    EXPECT_NE(next.out.find(line + "\n"), std::string::npos) << line << "\n" << next.out;
}

}  // namespace fallowmere

namespace fallowmere {

TEST(WeatherGridBatch, GridsMadeAtOnceComeFromTheirBytesNotFromTheThreads) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  struct Row {
    const char* name;
    std::size_t gridBytes;
    unsigned threads;
    std::size_t expected;
  } rows[] = {
      {"small grids: one per thread", 4 * MB, 15, 15},
      {"small grids on one thread", 4 * MB, 1, 1},
      {"4000 x 4000: two however many threads", 64 * MB, 15, 2},
      {"4000 x 4000 on two threads", 64 * MB, 2, 2},
      {"a grid past the budget is still made", 1024 * MB, 15, 1},
      {"no threads counts as one", 4 * MB, 0, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(gridsAtOnceFor(r.gridBytes, r.threads), r.expected) << r.name;
  // More threads never make more grids at once than the budget holds.
  for (unsigned threads : {2u, 8u, 64u, 1000u})
    EXPECT_LE(gridsAtOnceFor(64 * MB, threads) * kGridMakingBytesPerGrid * 64 * MB, kGridMakingBytes) << threads;
}

TEST(ReferenceETStage, TheSameGridsMessagesAndWorkDatabaseOnOneAndEightThreads) {
  Harness h;
  RunSettings s = regionSettings(h.folder, "2", "Jan", "Apr");
  auto run = [&](unsigned threads, const std::string& out, std::vector<std::string>& messages,
                 std::vector<std::string>& monitorLines) {
    setWorkerThreads(threads);
    RunSettings o = s;
    o.OutWorkspace = out;
    RecordingUi ui;
    RecordingMonitor monitor;
    StageHost host;
    host.ui = &ui;
    host.monitor = &monitor;
    host.clock = [] { return 0.0; };
    ReferenceETRun r(RefETOptions::fromSettings(o), host);
    r.OnClick();
    setWorkerThreads(0);
    EXPECT_TRUE(r.completed()) << threads;
    messages = ui.messages();
    monitorLines = monitor.calls;
  };
  std::vector<std::string> oneMessages, eightMessages, oneMonitor, eightMonitor;
  run(1, h.folder + "/one", oneMessages, oneMonitor);
  run(8, h.folder + "/eight", eightMessages, eightMonitor);
  EXPECT_EQ(eightMessages, oneMessages);
  EXPECT_EQ(eightMonitor, oneMonitor);
  for (const char* g : {"NewDEM", "TM_Jan", "TN_Feb", "TD_Mar", "SR_Apr", "WS_May", "RefET_Jan_2", "RefET_Apr_2"})
    expectSameGrid(h.folder + "/one/" + g + ".tif", h.folder + "/eight/" + g + ".tif");
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string one = bytes(h.folder + "/one/GridOP.sqlite");
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(bytes(h.folder + "/eight/GridOP.sqlite"), one);
}

}  // namespace fallowmere
