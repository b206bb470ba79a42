// The precipitation run over small regions the tests write themselves: 6 x 4
// cells of 100 m in UTM 12N, stations on cell centres, a weather table with
// the monthly P_ fields, monthly reference grids on the modelling grid.

#include "precip/precipitation_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "app/stages.h"
#include "cli/console_map.h"
#include "common/error.h"
#include "common/numbers.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "host/extension.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "precip/elevation_detrended.h"
#include "precip/prism_reference.h"
#include "settings/run_settings.h"
#include "stage/fitted_line.h"
#include "stage/stage_strips.h"
#include "support/gdal_fixtures.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr double kX0 = 400000, kY0 = 4600000, kCell = 100;

double centreX(int col) {
  return kX0 + kCell * (col + 0.5);
}
double centreY(int row) {
  return kY0 - kCell * (row + 0.5);
}

struct Station {
  std::string name;
  double x, y, elevation;
  std::map<int, double> p;  // month -> P_ value; months not given are null
  bool inTable = true;
};

struct Region {
  int cols = 6, rows = 4;  // the basin, in cells of kCell from (kX0, kY0)
  std::vector<Station> stations;
  std::vector<double> dem = std::vector<double>(24, 1000.0);  // row-major
  int demCols = 6;
  double demCell = kCell, demX0 = kX0;
  // Reference grids by month: cells of the modelling grid (NaN: NoData).
  std::map<int, std::vector<double>> reference;
  int referenceCols = 6;
  double referenceCell = kCell;
};

void writeGrid(const std::string& path, const std::vector<double>& values, int cols, double cell = kCell,
               double x0 = kX0) {
  test::RasterFixture f;
  f.cols = cols, f.rows = static_cast<int>(values.size()) / cols;
  double gt[6] = {x0, cell, 0, kY0, 0, -cell};
  std::copy(gt, gt + 6, f.geoTransform);
  for (double v : values) f.values.push_back(std::isnan(v) ? -9999.0 : v);
  f.hasNoData = true, f.noData = -9999.0;
  f.crsWkt = test::epsgWkt(26912);
  test::writeRaster(path, f);
}

void writeRegion(const std::string& folder, const Region& region) {
  const std::string crs = test::epsgWkt(26912);
  auto basin = FeatureClass::create(folder, "basin", GeometryKind::Polygon, crs, {{"Name", FieldType::Text, 20}});
  const std::string east = formatShortest(kX0 + kCell * region.cols), south = formatShortest(kY0 - kCell * region.rows);
  basin.appendFeature("POLYGON ((400000 4600000, " + east + " 4600000, " + east + " " + south + ", 400000 " + south +
                          ", 400000 4600000))",
                      {std::string("basin")});
  basin.flush();
  writeGrid(folder + "/dem.tif", region.dem, region.demCols, region.demCell, region.demX0);
  std::filesystem::create_directories(folder + "/prism");
  for (const auto& [m, cells] : region.reference) {
    char name[32];
    std::snprintf(name, sizeof name, "/prism/ref_%02d.tif", m);
    writeGrid(folder + name, cells, region.referenceCols, region.referenceCell);
  }
  auto stations = FeatureClass::create(folder, "wxsta", GeometryKind::Point, crs,
                                       {{"staname", FieldType::Text, 10}, {"elevation", FieldType::Double, 12, 3}});
  for (const auto& s : region.stations) {
    std::vector<FieldValue> values;
    values.emplace_back(s.name);
    values.emplace_back(s.elevation);
    stations.appendFeature("POINT (" + std::to_string(s.x) + " " + std::to_string(s.y) + ")", values);
  }
  stations.flush();
  std::vector<FieldDef> fields = {{"STN", FieldType::Text, 10}};
  for (const char* m : kMonths) fields.push_back({std::string("P_") + m, FieldType::Double, 14, 6});
  auto wx = DbaseTable::create(folder + "/wxdata.dbf", fields);
  for (const auto& s : region.stations) {
    if (!s.inTable) continue;
    std::vector<FieldValue> row;
    row.emplace_back(s.name);
    for (int m = 1; m <= 12; ++m) {
      if (s.p.count(m))
        row.emplace_back(s.p.at(m));
      else
        row.emplace_back(std::monostate{});
    }
    wx.appendRow(row);
  }
  wx.flush();
}

struct Harness {
  test::TempDir dir;
  std::string folder = dir.path().string();
  RecordingUi ui;
  ConsoleMap map;
  RunSettings settings = RunSettings::dialogDefaults(2004);

  explicit Harness(const Region& region, const std::string& method = "EDK") {
    writeRegion(folder, region);
    settings.DEM = folder + "/dem";
    settings.WeatherStations = folder + "/wxsta";
    settings.WeatherData = folder + "/wxdata.dbf";
    settings.ExtProvider = folder + "/basin";
    settings.OutWorkspace = folder + "/out";
    settings.PrismGrid = folder + "/prism/ref_07";
    settings.CellSize = kCell;
    settings.PPTMethod = method;
    settings.MonB = settings.MonE = "Jan";
    settings.UnitDEM = settings.UnitSiteEle = "Meters";
  }
  std::vector<std::string> progress;  // the texts of the run's progress
  const CancelToken* cancel = nullptr;
  std::function<void(const std::string&)> onProgress;

  StageResult run() {
    progress.clear();
    StageHost host;
    host.ui = &ui;
    host.map = &map;
    host.cancel = cancel;
    host.progress = [this](double, const std::string& text) {
      progress.push_back(text);
      if (onProgress) onProgress(text);
    };
    return runPrecipitation(settings, host);
  }
  bool grid(const std::string& name) const { return !findRasterDataset(folder + "/out/" + name).empty(); }
  Raster read(const std::string& name) const { return readRaster(folder + "/out/" + name); }
  // The stations' "RefPPT" values as saved.
  std::vector<std::optional<double>> refPPT() const {
    FeatureClass f = FeatureClass::openPath(folder + "/wxsta");
    std::vector<std::optional<double>> out;
    const int field = f.requireField("RefPPT");
    for (long long r = 0; r < f.rowCount(); ++r) out.push_back(valueNumber(f.value(r, field)));
    return out;
  }
};

// Two stations on the line P = -4 + 0.0078125 z (z in metres; exact in binary).
Region lineRegion(double feetFactor = 1.0) {
  Region r;
  r.stations = {{"A", centreX(0), centreY(0), 768 / feetFactor, {{1, 2.0}, {2, 2.0}}},
                {"B", centreX(5), centreY(3), 1024 / feetFactor, {{1, 4.0}, {2, 4.0}}}};
  return r;
}

}  // namespace

TEST(PrismMonthPath, LastTwoCharactersOrThoseBeforeTheExtension) {
  struct Row {
    const char* setting;
    long month;
    const char* path;
  } rows[] = {
      {"/d/prism/us_ppt_07", 1, "/d/prism/us_ppt_01"},
      {"/d/prism/us_ppt_07", 12, "/d/prism/us_ppt_12"},
      {"/d/prism/us_ppt_07", 7, "/d/prism/us_ppt_07"},
      {"/d/prism/us_ppt_07.tif", 1, "/d/prism/us_ppt_01.tif"},
      {"/d/prism/us_ppt_07.tif", 12, "/d/prism/us_ppt_12.tif"},
      {"/d/prism/us_ppt_2004.07", 3, "/d/prism/us_ppt_2004.03"},  // digits alone are the month, not an extension
      {"C:\\prism\\ppt.v2\\p07", 9, "C:\\prism\\ppt.v2\\p09"}};
  for (const auto& r : rows) EXPECT_EQ(prismMonthPath(r.setting, r.month), r.path) << r.setting << " " << r.month;
  for (const char* bad : {"", "/d/7", "/d/x.tif"}) EXPECT_THROW(prismMonthPath(bad, 1), InputError) << bad;
}

TEST(StationRatio, EmptyWithoutBothValuesOrForAZeroReference) {
  struct Row {
    std::optional<double> observed, reference, ratio;
  } rows[] = {{2.0, 1270.0, 4.0},
              {0.0, 500.0, 0.0},
              {2.0, 0.0, std::nullopt},
              {std::nullopt, 5.0, std::nullopt},
              {2.0, std::nullopt, std::nullopt},
              {1.0, -2540.0, -1.0}};
  for (const auto& r : rows) EXPECT_EQ(stationRatio(r.observed, r.reference), r.ratio);
}

TEST(ExtractPRISMValue, OutsideNotWrittenNoDataLeftAsItWas) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  writeGrid(folder + "/ref.tif", {10, std::nan(""), 30, 40, 50, 60}, 3);  // 3 x 2 cells
  auto fc = FeatureClass::create(folder, "pts", GeometryKind::Point, test::epsgWkt(26912),
                                 {{"RefPPT", FieldType::Double, 20, 6}});
  fc.appendFeature("POINT (" + std::to_string(centreX(0)) + " " + std::to_string(centreY(0)) + ")", {FieldValue(1.0)});
  fc.appendFeature("POINT (" + std::to_string(centreX(1)) + " " + std::to_string(centreY(0)) + ")", {FieldValue(2.0)});
  fc.appendFeature("POINT (" + std::to_string(centreX(4)) + " " + std::to_string(centreY(0)) + ")", {FieldValue(3.0)});
  fc.appendFeature("POINT (" + std::to_string(centreX(2)) + " " + std::to_string(centreY(1)) + ")", {FieldValue{}});
  RecordingUi ui;
  ExtractPRISMValue(readRaster(folder + "/ref.tif"), fc, "RefPPT", ui);
  EXPECT_TRUE(ui.messages().empty());
  FeatureClass back = FeatureClass::openPath(folder + "/pts");
  std::vector<std::optional<double>> got;
  for (long long r = 0; r < 4; ++r) got.push_back(valueNumber(back.value(r, back.requireField("RefPPT"))));
  EXPECT_EQ(got, (std::vector<std::optional<double>>{10.0, 2.0, 3.0, 60.0}));

  ExtractPRISMValue(readRaster(folder + "/ref.tif"), fc, "NoSuchField", ui);
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_NE(ui.messages()[0].find("NoSuchField"), std::string::npos);
}

TEST(FittedLine, NumberTextAndExpressions) {
  struct Row {
    double value;
    const char* text;
  } numbers[] = {{0.0, "0"},
                 {-3.5, "-3.5"},
                 {0.0000123, "0.0000123"},
                 {1.0 / 3.0, "0.333333333333333"},
                 {-2e-7, "-0.0000002"},
                 {1e20, "100000000000000000000"},
                 {1234.5, "1234.5"}};
  for (const auto& r : numbers) EXPECT_EQ(plainDecimal(r.value), r.text) << r.value;

  // A station at 1000 ft enters the fit at 304.8 m; two stations: the line
  // passes through both, a negative intercept is written after " -".
  std::vector<std::array<double, 2>> sample = {{1000 * 0.3048, 1.0}, {2000 * 0.3048, 3.0}};
  FittedLine line = fitLine(sample);
  EXPECT_NEAR(line.slope, 2.0 / 304.8, 1e-15);
  EXPECT_NEAR(line.intercept, -1.0, 1e-12);
  EXPECT_EQ(departureExpression("wxdata.P_Jan", "wxsta", true, line),
            "[wxdata.P_Jan]-" + line.slopeText + " * [wxsta.ELEVATION] * 0.3048 -" + line.interceptText);
  FittedLine negative{0.002, -12.5, "0.002", "-12.5"};
  EXPECT_EQ(departureExpression("wxdata.P_Jan", "wxsta", false, negative),
            "[wxdata.P_Jan]-0.002 * [wxsta.ELEVATION] --12.5");
  EXPECT_EQ(departureExpression("wxdata.P_Jan", "wxsta", true, negative),
            "[wxdata.P_Jan]-0.002 * [wxsta.ELEVATION] * 0.3048 --12.5");
  EXPECT_NEAR(departureOf(3.0, 1000, false, negative), 3.0 - 2.0 + 12.5, 1e-12);
  EXPECT_NEAR(departureOf(1.0, 1000, true, line), 0.0, 1e-12);
  EXPECT_NEAR(departureOf(3.0, 2000, true, line), 0.0, 1e-12);
  EXPECT_EQ(trendExpression("P", negative), "[P] + -12.5 + 0.002 * [DEM] ");

  // The trend text evaluates as the arithmetic it stands for.
  GridSpec g = GridSpec::fromExtent({0, 0, 2, 1}, 1);
  MapAlgebra algebra;
  algebra.bind("P", Raster(g, kNoData, 1.0f));
  algebra.bind("DEM", Raster(g, kNoData, 5000.0f));
  EXPECT_FLOAT_EQ(algebra.evaluate(trendExpression("P", negative)).cells[0], 1.0f - 12.5f + 10.0f);

  std::vector<std::array<double, 2>> flat = {{100, 1}, {100, 2}}, one = {{100, 1}};
  EXPECT_THROW(fitLine(flat), Error);
  EXPECT_THROW(fitLine(one), Error);
  EXPECT_THROW(fitLine({}), Error);
}

TEST(Selections, TextsOfBothMethods) {
  EXPECT_EQ(edkSelection("wxdata", "Jan"), "wxdata.P_Jan > 0 AND wxdata.P_Jan < 1000");
  EXPECT_EQ(prismSelection("wxsta"), "wxsta.RefPPT >= 0 AND wxsta.RefPPT < 1000 ");
  EXPECT_EQ(prismRatioExpression("wxdata", "wxsta", "Jan"), "2540 * [wxdata.P_Jan] / [wxsta.RefPPT]");
  EXPECT_EQ(pptMonthOverMessage("Sep"), "PPT Calculation for Sep is Over!");
}

TEST(PrecipitationRun, ElevationDetrendedLineOnTheDem) {
  // Station elevations in metres or in feet, DEM in metres or in feet: the
  // line is fitted and applied in metres either way.
  struct Row {
    const char* stationUnit;
    const char* demUnit;
  } rows[] = {{"Meters", "Meters"}, {"Feet", "Meters"}, {"Meters", "Feet"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.stationUnit) + " / " + row.demUnit);
    const bool feetStations = std::string(row.stationUnit) == "Feet", feetDem = std::string(row.demUnit) == "Feet";
    Region region = lineRegion(feetStations ? 0.3048 : 1.0);
    // DEM cells: below the line's zero (400 m), at it (512 m), above (640 m, 2000 m).
    std::vector<double> metres = {400, 512, 640, 2000, 768, 1024};
    for (int i = 0; i < 24; ++i) region.dem[static_cast<std::size_t>(i)] = metres[static_cast<std::size_t>(i % 6)];
    if (feetDem)
      for (double& v : region.dem) v /= 0.3048;
    // Stations left out of the fit: P = 0, P = 1000, and one without a weather row.
    region.stations.push_back({"Dry", centreX(2), centreY(1), 900, {{1, 0.0}}});
    region.stations.push_back({"Wet", centreX(3), centreY(2), 900, {{1, 1000.0}}});
    region.stations.push_back({"Lost", centreX(1), centreY(2), 900, {}, false});
    Harness h(region);
    h.settings.UnitSiteEle = row.stationUnit;
    h.settings.UnitDEM = row.demUnit;
    StageResult result = h.run();
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
    EXPECT_EQ(h.ui.messages(), (std::vector<std::string>{"Using EDK to interpolate precipitation...",
                                                         "PPT Calculation for Jan is Over!"}));
    // Both fitted stations lie on the line: departures 0. The others are
    // recalculated from the line (P - b z - a); no weather row: empty.
    auto ref = h.refPPT();
    ASSERT_EQ(ref.size(), 5u);
    const double z = feetStations ? 900 * 0.3048 : 900;
    EXPECT_NEAR(*ref[0], 0.0, 1e-9);
    EXPECT_NEAR(*ref[1], 0.0, 1e-9);
    EXPECT_NEAR(*ref[2], 0.0 - (-4 + 0.0078125 * z), 1e-6);
    EXPECT_NEAR(*ref[3], 1000.0 - (-4 + 0.0078125 * z), 1e-6);
    EXPECT_FALSE(ref[4].has_value());

    Raster ppt = h.read("PPT_Jan");
    ASSERT_EQ(ppt.grid.cols, 6);
    ASSERT_EQ(ppt.grid.rows, 4);
    const double expected[] = {0.0, 0.0, 1.0, -4 + 0.0078125 * 2000, 2.0, 4.0};
    // Elevations in feet are not exact in binary: the line is then nearly the same.
    const bool exact = !feetDem && !feetStations;
    for (int c = 0; c < 6; ++c) EXPECT_NEAR(ppt.at(c, 2), expected[c], exact ? 0.0 : 2e-5) << "col " << c;
    if (exact) {
      EXPECT_EQ(ppt.at(1, 0), 0.0f);  // exactly 0 stays 0
    }
    // Two stations support no variogram: the note says how the grid was made.
    ASSERT_EQ(result.notes.size(), feetDem ? 2u : 1u);
    EXPECT_EQ(result.notes.back().rfind("PPT_Jan was interpolated by inverse distance weighting", 0), 0u);
    ASSERT_EQ(h.map.added().size(), 3u);  // stations, DEM, PPT_Jan
    EXPECT_EQ(h.map.added()[0].name, "wxsta");
    EXPECT_EQ(h.map.added()[2].name, "PPT_Jan");
    EXPECT_EQ(h.map.added()[2].ramp, ramps::kPrecipitation);
  }
}

TEST(PrecipitationRun, ElevationDetrendedFitFailures) {
  // January cannot be fitted (one station): the run ends with the fit's message.
  {
    Region region = lineRegion();
    region.stations[1].p.erase(1);
    Harness h(region);
    h.settings.MonE = "Feb";
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.exitCode(), 1);
    auto msgs = h.ui.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[1].find("linear regression"), std::string::npos) << msgs[1];
    EXPECT_FALSE(h.grid("PPT_Jan"));
    EXPECT_FALSE(h.grid("PPT_Feb"));
  }
  // February cannot: it keeps January's line, is reported, and its grid is made.
  {
    Region region = lineRegion();
    region.stations[1].p[2] = 0.0;  // left out in February: one station remains
    region.stations[0].p[2] = 3.0;
    Harness h(region);
    h.settings.MonE = "Mar";
    StageResult result = h.run();
    EXPECT_TRUE(result.completed);
    EXPECT_TRUE(result.hadErrors);
    EXPECT_EQ(result.exitCode(), 1);
    auto msgs = h.ui.messages();
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_EQ(msgs[1], "PPT Calculation for Jan is Over!");
    EXPECT_NE(msgs[2].find("linear regression"), std::string::npos) << msgs[2];
    EXPECT_EQ(msgs[3], "PPT Calculation for Feb is Over!");
    // March has no P values at all: no fit, and no station to interpolate.
    EXPECT_NE(msgs[4].find("linear regression"), std::string::npos) << msgs[4];
    EXPECT_EQ(msgs[5], "No station has a usable wxsta.RefPPT for Mar: PPT_Mar cannot be interpolated");
    EXPECT_EQ(msgs[6], "PPT Calculation for Mar is Over!");
    EXPECT_TRUE(h.grid("PPT_Jan"));
    ASSERT_TRUE(h.grid("PPT_Feb"));
    EXPECT_FALSE(h.grid("PPT_Mar"));
    EXPECT_EQ(result.skipped.back(), "PPT_Mar");
    // February: January's line on the DEM (1000 m) plus station A's
    // departure from it (3 - 2) everywhere, A being the only station.
    Raster feb = h.read("PPT_Feb");
    EXPECT_NEAR(feb.at(0, 0), 1.0 + (-4 + 0.0078125 * 1000), 1e-6);
    EXPECT_NEAR(feb.at(5, 3), 1.0 + (-4 + 0.0078125 * 1000), 1e-6);
  }
}

TEST(PrecipitationRun, ReferenceGridRatioReproducesTheStations) {
  Region region;
  // A and B on valid reference cells, C on a NoData cell, D outside the
  // reference grid (which covers the western 4 columns only).
  region.stations = {{"A", centreX(0), centreY(0), 0, {{1, 2.0}, {2, 1.0}}},
                     {"B", centreX(3), centreY(3), 0, {{1, 3.0}, {2, 2.0}}},
                     {"C", centreX(2), centreY(1), 0, {{1, 9.0}, {2, 9.0}}},
                     {"D", centreX(5), centreY(1), 0, {{1, 9.0}, {2, 9.0}}}};
  region.referenceCols = 4;
  std::vector<double> ref(16);
  for (int i = 0; i < 16; ++i) ref[static_cast<std::size_t>(i)] = 2540.0 + 254.0 * i;
  ref[6] = std::nan("");  // C's cell (col 2, row 1)
  region.reference[1] = ref;
  for (double& v : ref)
    if (!std::isnan(v)) v *= 2;
  region.reference[2] = ref;
  Harness h(region, "PRISM_REF");
  h.settings.MonE = "Mar";  // no reference grid for March
  StageResult result = h.run();
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.exitCode(), 1);
  auto msgs = h.ui.messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "Using PRISM GRID as reference to interpolate precipitation...");
  EXPECT_EQ(msgs[1], "PPT Calculation for Jan is Over!");
  EXPECT_EQ(msgs[2], "PPT Calculation for Feb is Over!");
  EXPECT_NE(msgs[3].find(h.folder + "/prism/ref_03"), std::string::npos) << msgs[3];
  EXPECT_EQ(msgs.back(), "PPT Calculation for Mar is Over!");
  EXPECT_FALSE(h.grid("PPT_Mar"));
  EXPECT_EQ(result.skipped, std::vector<std::string>{"PPT_Mar"});

  for (int m : {1, 2}) {
    Raster ppt = h.read(std::string("PPT_") + kMonths[m - 1]);
    // The reference grid's extent: the shared extent of the two inputs.
    EXPECT_EQ(ppt.grid.cols, 4);
    EXPECT_NEAR(ppt.at(0, 0), region.stations[0].p.at(m), 1e-5);
    EXPECT_NEAR(ppt.at(3, 3), region.stations[1].p.at(m), 1e-5);
    EXPECT_TRUE(ppt.isNoData(ppt.at(2, 1)));
  }
  // The field ends with February's ratios; C and D had no reference value.
  auto saved = h.refPPT();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_NEAR(*saved[0], 2540.0 * 1.0 / (2 * 2540.0), 1e-9);
  EXPECT_NEAR(*saved[1], 2540.0 * 2.0 / (2 * (2540.0 + 254.0 * 15)), 1e-9);
  EXPECT_FALSE(saved[2].has_value());
  EXPECT_FALSE(saved[3].has_value());
}

TEST(PrecipitationRun, ReferenceGridInGeographicCoordinates) {
  // A constant reference grid in NAD83 degrees over the UTM region: the
  // stations are sampled in degrees, the grid is warped onto the modelling grid.
  Region region;
  region.stations = {{"A", centreX(0), centreY(0), 0, {{1, 2.0}}}, {"B", centreX(5), centreY(3), 0, {{1, 3.0}}}};
  Harness h(region, "PRISM_REF");
  test::RasterFixture f;
  f.cols = 30, f.rows = 30;
  double gt[6] = {-112.35, 0.01, 0, 41.7, 0, -0.01};
  std::copy(gt, gt + 6, f.geoTransform);
  f.values.assign(900, 5080.0);
  f.crsWkt = test::epsgWkt(4269);
  test::writeRaster(h.folder + "/prism/ref_01.tif", f);
  StageResult result = h.run();
  EXPECT_EQ(result.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
  EXPECT_TRUE(std::any_of(result.notes.begin(), result.notes.end(), [](const std::string& n) {
    return n.find("reference precipitation grid is in another") != std::string::npos;
  }));
  Raster ppt = h.read("PPT_Jan");
  EXPECT_EQ(ppt.grid.cols, 6);
  EXPECT_NEAR(ppt.at(0, 0), 2.0, 1e-5);
  EXPECT_NEAR(ppt.at(5, 3), 3.0, 1e-5);
  auto saved = h.refPPT();
  EXPECT_NEAR(*saved[0], 2540.0 * 2.0 / 5080.0, 1e-9);
}

TEST(PrecipitationRun, FirstMonthWithoutReferenceGridEndsTheRun) {
  Region region;
  region.stations = {{"A", centreX(0), centreY(0), 0, {{4, 2.0}}}};
  region.reference[1] = std::vector<double>(24, 100.0);
  Harness h(region, "PRISM_REF");
  h.settings.MonB = "Apr", h.settings.MonE = "May";
  StageResult result = h.run();
  EXPECT_FALSE(result.completed);
  auto msgs = h.ui.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("ref_04"), std::string::npos) << msgs[1];
  EXPECT_FALSE(h.grid("PPT_Apr"));
  EXPECT_FALSE(h.refPPT()[0].has_value());  // the field was added and not written
}

TEST(PrecipitationRun, FrameEdgeCases) {
  // Begin month after end month: the stations are added, no month runs.
  {
    Harness h(lineRegion());
    h.settings.MonB = "Mar", h.settings.MonE = "Feb";
    StageResult result = h.run();
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(h.ui.messages(), std::vector<std::string>{"Using EDK to interpolate precipitation..."});
    ASSERT_FALSE(h.map.added().empty());
    EXPECT_EQ(h.map.added()[0].name, "wxsta");
    EXPECT_TRUE(result.outputs.empty());
  }
  // Missing inputs: the Part's messages; the station layer is added before the table is asked for.
  {
    Harness h(lineRegion());
    h.settings.WeatherData.clear();
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(h.ui.messages().back(), "Please set the Weather DataTable.");
    EXPECT_EQ(h.map.added().size(), 1u);
  }
  {
    Harness h(lineRegion());
    h.settings.WeatherStations.clear();
    EXPECT_EQ(h.run().exitCode(), 1);
    EXPECT_EQ(h.ui.messages().back(), "Please set the Weather Stations Shapefile.");
  }
  // An unknown method shows nothing and makes nothing; the result says why.
  {
    Harness h(lineRegion(), "KRIGE");
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(h.ui.messages().empty());
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_NE(result.notes[0].find("KRIGE"), std::string::npos);
  }
  // A grid of the month already there is replaced; names use the month name.
  {
    Region region = lineRegion();
    for (auto& s : region.stations) s.p[9] = s.p[1];
    Harness h(region);
    h.settings.MonB = h.settings.MonE = "Sep";
    std::filesystem::create_directories(h.folder + "/out");
    writeGrid(h.folder + "/out/PPT_Sep.tif", std::vector<double>(4, 77.0), 2);
    StageResult result = h.run();
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(h.read("PPT_Sep").grid.cols, 6);
    EXPECT_EQ(result.outputs.size(), 1u);
  }
}

TEST(PrecipitationRun, LocksAndCancel) {
  // Another run holds the output folder, or the stations: refused before anything is written.
  for (const char* held : {"out", "stations"}) {
    SCOPED_TRACE(held);
    Harness h(lineRegion());
    std::filesystem::create_directories(h.folder + "/out");
    FileLock lock = std::string(held) == "out" ? lockOutputFolder(h.folder + "/out", "another run")
                                               : lockInput(h.folder + "/wxsta.shp", "another run");
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    ASSERT_FALSE(h.ui.messages().empty());
    EXPECT_NE(h.ui.messages().back().find("another run"), std::string::npos) << h.ui.messages().back();
    EXPECT_FALSE(h.grid("PPT_Jan"));
    EXPECT_LT(FeatureClass::openPath(h.folder + "/wxsta").findField("RefPPT"), 0);
  }
  // A run the machine cannot hold is refused before the stations are written
  // (64 KB: below what one strip's writer takes, whatever the grid).
  {
    Harness h(lineRegion());
    const char* old = std::getenv("FALLOWMERE_MEMORY_LIMIT");
    const std::string saved = old ? old : "";
    ::setenv("FALLOWMERE_MEMORY_LIMIT", "64K", 1);
    StageResult result = h.run();
    if (old)
      ::setenv("FALLOWMERE_MEMORY_LIMIT", saved.c_str(), 1);
    else
      ::unsetenv("FALLOWMERE_MEMORY_LIMIT");
    EXPECT_FALSE(result.completed);
    EXPECT_NE(h.ui.messages().back().find("needs about"), std::string::npos) << h.ui.messages().back();
    EXPECT_LT(FeatureClass::openPath(h.folder + "/wxsta").findField("RefPPT"), 0);
  }
  // Cancelled as February starts: January's grid and station values stay.
  Harness h(lineRegion());
  h.settings.MonE = "Mar";
  CancelToken cancel;
  StageHost host;
  host.ui = &h.ui;
  host.cancel = &cancel;
  host.progress = [&](double, const std::string& text) {
    if (text == "PPT_Feb") cancel.request();
  };
  StageResult result = runPrecipitation(h.settings, host);
  EXPECT_TRUE(result.cancelled);
  EXPECT_NE(result.exitCode(), 0);
  EXPECT_EQ(h.ui.messages(),
            (std::vector<std::string>{"Using EDK to interpolate precipitation...", "PPT Calculation for Jan is Over!",
                                      std::string(kRunCancelled)}));
  EXPECT_TRUE(h.grid("PPT_Jan"));
  EXPECT_FALSE(h.grid("PPT_Feb"));
  auto ref = h.refPPT();
  ASSERT_TRUE(ref[0].has_value());
  EXPECT_NEAR(*ref[0], 0.0, 1e-9);
}

TEST(PrecipitationRun, CommandLineNamesWhatItWentOnWithout) {
  Region region;
  region.stations = {{"A", centreX(0), centreY(0), 0, {{1, 2.0}, {2, 1.0}}},
                     {"B", centreX(3), centreY(3), 0, {{1, 3.0}, {2, 2.0}}}};
  region.reference[1] = std::vector<double>(24, 2540.0);
  Harness h(region, "PRISM_REF");
  h.settings.MonE = "Feb";  // no reference grid for February
  saveRunSettings(h.folder + "/VUV.inf", h.settings);
  auto r = test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + h.folder + "/VUV.inf ppt 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("raster layer PPT_Jan"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PPT Calculation for Feb is Over!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fallowmere ppt: went on without PPT_Feb"), std::string::npos) << r.out;
}

TEST(PrecipitationRun, TheHostCommandRunsTheStage) {
  test::TempDir dir;
  StageRegistry registry;
  registerCoreStages(registry);
  const StageRunner* run = registry.find("Fallowmere.clsPPT");
  ASSERT_NE(run, nullptr);
  RecordingUi ui;
  RecordingMonitor monitor;
  RunContext context{dir.file("VUV.inf"), ui, nullptr, monitor};
  (*run)(context);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Run Settings First,Please!"});
}

namespace {

// A region wider than one tile column, of odd size: six stations spread over
// it with values that vary from place to place, a DEM and January's and
// February's reference grids over the basin, with NoData here and there.
constexpr int kWideCols = 587, kWideRows = 23;

std::vector<double> demCells(int cols, int rows) {
  std::vector<double> v;
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col) v.push_back(col % 61 == 7 ? NAN : 700.0 + 3.5 * (col % 97) + 11.0 * row);
  return v;
}

std::vector<double> referenceCells(int cols, int rows, int month) {
  std::vector<double> v;
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col)
      v.push_back((col + row) % 53 == 0 ? NAN : 2540.0 + 3.0 * ((col * 7 + month) % 311) + 9.0 * row);
  return v;
}

Region wideRegion() {
  Region r;
  r.cols = kWideCols, r.rows = kWideRows;
  const int at[][2] = {{3, 1}, {140, 20}, {290, 11}, {433, 2}, {583, 21}, {200, 6}};
  for (int i = 0; i < 6; ++i) {
    const double p = 12.0 + 7.5 * i - 1.25 * (i % 3) * (i % 3);
    r.stations.push_back({"S" + std::to_string(i),
                          centreX(at[i][0]),
                          centreY(at[i][1]),
                          600.0 + 230.0 * ((i * 5) % 6),
                          {{1, p}, {2, 0.6 * p + 3.0}}});
  }
  r.dem = demCells(kWideCols, kWideRows);
  r.demCols = kWideCols;
  r.referenceCols = kWideCols;
  for (int m : {1, 2}) r.reference[m] = referenceCells(kWideCols, kWideRows, m);
  return r;
}

// A grid in NAD83 degrees over the wide region, to be warped onto it.
void writeDegreesGrid(const std::string& path, double base, double step) {
  test::RasterFixture f;
  f.cols = 90, f.rows = 30;
  const double gt[6] = {-112.35, 0.01, 0, 41.7, 0, -0.01};
  std::copy(gt, gt + 6, f.geoTransform);
  for (int row = 0; row < f.rows; ++row)
    for (int col = 0; col < f.cols; ++col) f.values.push_back(base + step * ((col * 7 + row * 3) % 41));
  f.crsWkt = test::epsgWkt(4269);
  test::writeRaster(path, f);
}

std::vector<std::string> pptBytes(const Harness& h) {
  return {test::fileBytes(h.folder + "/out/PPT_Jan.tif"), test::fileBytes(h.folder + "/out/PPT_Feb.tif")};
}

// The strips a month was made in, from the run's progress ("PPT_Jan: strip 2 of 3").
long stripsOf(const Harness& h, const std::string& grid) {
  long n = 1;
  const std::string prefix = grid + ": strip ";
  for (const std::string& t : h.progress)
    if (t.rfind(prefix, 0) == 0) n = std::max(n, std::stol(t.substr(t.rfind(' ') + 1)));
  return n;
}

}  // namespace

TEST(PrecipitationStrips, SeveralStripsGiveTheBytesOfOneStrip) {
  // Each case: the inputs on the modelling grid or on others, read by the
  // windows a strip needs, or warped whole; bytesPerCell bounds what the run
  // counts per cell, heldBytes what it holds whole.
  const auto none = [](const std::string&) {};
  const std::uint64_t warped = (90 * 30 + kWideCols * kWideRows) * sizeof(float);
  struct Case {
    const char* name;
    const char* method;
    std::function<void(Region&)> region;
    std::function<void(RunSettings&)> settings;
    std::function<void(const std::string&)> files;  // written over the region's
    std::uint64_t bytesPerCell, heldBytes;
  } cases[] = {
      {"EDK, DEM on the grid", "EDK", [](Region&) {}, [](RunSettings&) {}, none, 20, 0},
      {"EDK, a finer DEM in feet off the grid", "EDK",
       [](Region& r) {
         r.demCell = 30, r.demX0 = kX0 - 7;
         r.demCols = kWideCols * 10 / 3 + 2;
         r.dem = demCells(r.demCols, kWideRows * 10 / 3 + 2);
         for (double& v : r.dem) v /= 0.3048;
       },
       [](RunSettings& s) { s.UnitDEM = "Feet"; }, none, 64, 0},
      {"EDK on the stations' extent", "EDK", [](Region&) {}, [](RunSettings& s) { s.ExtProvider.clear(); }, none, 20,
       0},
      {"EDK, a DEM in degrees warped whole", "EDK", [](Region&) {}, [](RunSettings&) {},
       [](const std::string& folder) { writeDegreesGrid(folder + "/dem.tif", 800, 9); }, 16, warped},
      {"PRISM, reference on the grid", "PRISM_REF", [](Region&) {}, [](RunSettings&) {}, none, 12, 0},
      {"PRISM, a coarser and narrower reference", "PRISM_REF",
       [](Region& r) {
         r.referenceCell = 250, r.referenceCols = kWideCols * 2 / 5 - 3;
         for (int m : {1, 2}) r.reference[m] = referenceCells(r.referenceCols, kWideRows * 2 / 5 + 1, m);
       },
       [](RunSettings&) {}, none, 12, 0},
      {"PRISM, a finer reference", "PRISM_REF",
       [](Region& r) {
         r.referenceCell = 50, r.referenceCols = kWideCols * 2;
         for (int m : {1, 2}) r.reference[m] = referenceCells(r.referenceCols, kWideRows * 2, m);
       },
       [](RunSettings&) {}, none, 12, 0},
      {"PRISM, a reference in degrees warped whole", "PRISM_REF", [](Region&) {}, [](RunSettings&) {},
       [](const std::string& folder) {
         writeDegreesGrid(folder + "/prism/ref_01.tif", 2540, 15);
         writeDegreesGrid(folder + "/prism/ref_02.tif", 2600, 11);
       },
       8, warped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region region = wideRegion();
    c.region(region);
    Harness h(region, c.method);
    h.settings.MonE = "Feb";
    c.settings(h.settings);
    c.files(h.folder);
    StageResult whole = h.run();
    ASSERT_EQ(whole.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
    EXPECT_EQ(stripsOf(h, "PPT_Jan"), 1);
    const std::vector<std::string> one = pptBytes(h);
    const GridSpec grid = readGridSpec(h.folder + "/out/PPT_Jan.tif");
    ASSERT_GT(grid.cols, 2 * kGridTileSize);
    // Room for 256 columns and a few more, not for 512: strips of 256.
    // The GDAL cache counts the grids read by windows and the result.
    const std::uint64_t grids = c.heldBytes > 0 ? 1 : 2;
    test::MemoryLimit limit(stageStripFixedBytes(grid, grids) + (std::uint64_t{32} << 10) + c.heldBytes +
                            300 * static_cast<std::uint64_t>(grid.rows) * c.bytesPerCell);
    StageResult strips = h.run();
    ASSERT_EQ(strips.exitCode(), 0) << (h.ui.messages().empty() ? "" : h.ui.messages().back());
    const long expected = (grid.cols + kGridTileSize - 1) / kGridTileSize;
    EXPECT_EQ(stripsOf(h, "PPT_Jan"), expected);
    EXPECT_EQ(stripsOf(h, "PPT_Feb"), expected);
    const std::vector<std::string> several = pptBytes(h);
    EXPECT_TRUE(several[0] == one[0]) << "PPT_Jan differs";
    EXPECT_TRUE(several[1] == one[1]) << "PPT_Feb differs";
    // The month's diagnostics and notes are those of the whole grid.
    ASSERT_EQ(strips.diagnostics.size(), whole.diagnostics.size());
    EXPECT_EQ(strips.notes, whole.notes);
    EXPECT_EQ(std::any_of(whole.notes.begin(), whole.notes.end(),
                          [](const std::string& n) { return n.find("it was warped onto") != std::string::npos; }),
              c.heldBytes > 0);
  }
}

TEST(PrecipitationStrips, ABudgetBelowOneTileColumnIsRefusedBeforeAnything) {
  for (const char* method : {"EDK", "PRISM_REF"}) {
    SCOPED_TRACE(method);
    Harness h(wideRegion(), method);
    h.settings.MonE = "Feb";
    const GridSpec grid =
        interpolationGrid({}, kCell, Extent{kX0, kY0 - kCell * kWideRows, kX0 + kCell * kWideCols, kY0});
    test::MemoryLimit limit(stageStripFixedBytes(grid, 2) + 100 * static_cast<std::uint64_t>(grid.rows) * 12);
    StageResult result = h.run();
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.exitCode(), 0);
    ASSERT_FALSE(h.ui.messages().empty());
    EXPECT_NE(h.ui.messages().back().find("A strip of 256 columns of the 587 x 23 grid needs about"), std::string::npos)
        << h.ui.messages().back();
    EXPECT_FALSE(std::filesystem::exists(h.folder + "/out/PPT_Jan.tif"));
    EXPECT_LT(FeatureClass::openPath(h.folder + "/wxsta").findField("RefPPT"), 0);
  }
}

TEST(PrecipitationStrips, CancelBetweenStripsKeepsTheOldGrid) {
  Harness h(wideRegion(), "PRISM_REF");
  std::filesystem::create_directories(h.folder + "/out");
  writeGrid(h.folder + "/out/PPT_Jan.tif", std::vector<double>(4, 77.0), 2);
  const std::string old = test::fileBytes(h.folder + "/out/PPT_Jan.tif");
  const GridSpec grid =
      interpolationGrid({}, kCell, Extent{kX0, kY0 - kCell * kWideRows, kX0 + kCell * kWideCols, kY0});
  test::MemoryLimit limit(stageStripFixedBytes(grid, 2) + (std::uint64_t{32} << 10) +
                          300 * static_cast<std::uint64_t>(grid.rows) * 12);
  CancelToken cancel;
  h.cancel = &cancel;
  h.onProgress = [&](const std::string& text) {
    if (text == "PPT_Jan: strip 1 of 3") cancel.request();
  };
  StageResult result = h.run();
  EXPECT_TRUE(result.cancelled);
  EXPECT_NE(result.exitCode(), 0);
  EXPECT_EQ(h.ui.messages().back(), std::string(kRunCancelled));
  // Stopped after the first strip.
  EXPECT_EQ(std::count_if(h.progress.begin(), h.progress.end(),
                          [](const std::string& t) { return t.rfind("PPT_Jan: strip ", 0) == 0; }),
            1);
  EXPECT_TRUE(test::fileBytes(h.folder + "/out/PPT_Jan.tif") == old);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(h.folder + "/out"))
    if (entry.path().filename().string()[0] != '.') files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"PPT_Jan.tif"});
  EXPECT_TRUE(result.outputs.empty());
}

}  // namespace fallowmere
