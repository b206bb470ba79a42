// The reference ET run over column strips: a region of odd size (700 x 333
// cells) run as one strip and, under a memory budget that holds one tile
// column, as three, on one and on three threads.

#include <gdal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/cancel.h"
#include "common/error.h"
#include "common/parallel.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/field_value.h"
#include "gis/raster_io.h"
#include "gis/table_store.h"
#include "refet/reference_et_run.h"
#include "support/gdal_fixtures.h"
#include "support/recording_host.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr double kWest = 400000, kNorth = 4600000, kCell = 10;
constexpr long kCols = 700, kRows = 333;

// An extent provider of 700 x 333 cells of 10 m with its north-east corner
// left out, a 20 m DEM over it, five stations with a weather table.
void writeRegion(const std::string& folder) {
  const std::string crs = test::epsgWkt(26912);
  const double east = kWest + kCols * kCell, south = kNorth - kRows * kCell;
  auto basin = FeatureClass::create(folder, "basin", GeometryKind::Polygon, crs, {{"Name", FieldType::Text, 20}});
  basin.appendFeature("POLYGON ((400000 4600000, 406000 4600000, 406000 4598500, " + std::to_string(east) +
                          " 4598500, " + std::to_string(east) + " " + std::to_string(south) + ", 400000 " +
                          std::to_string(south) + ", 400000 4600000))",
                      {std::string("basin")});
  basin.flush();

  test::RasterFixture dem;
  dem.cols = 354, dem.rows = 170;
  double gt[6] = {kWest - 20, 20, 0, kNorth + 20, 0, -20};
  std::copy(gt, gt + 6, dem.geoTransform);
  for (long r = 0; r < dem.rows; ++r)
    for (long c = 0; c < dem.cols; ++c)
      dem.values.push_back(1300.0 + 0.8 * static_cast<double>(c) + 0.3 * static_cast<double>(r) +
                           6.0 * std::sin(0.07 * static_cast<double>(c * r)));
  dem.crsWkt = crs;
  test::writeRaster(folder + "/dem.tif", dem);

  struct Station {
    const char* name;
    double x, y, z;
  } stations[] = {{"S1", 400500, 4599500, 1290},
                  {"S2", 406500, 4599000, 1510},
                  {"S3", 403000, 4597000, 1380},
                  {"S4", 401200, 4597200, 1450},
                  {"S5", 405200, 4597800, 1330}};
  auto points = FeatureClass::create(folder, "stations", GeometryKind::Point, crs,
                                     {{"staname", FieldType::Text, 10}, {"elevation", FieldType::Double, 10, 1}});
  for (const Station& s : stations) {
    std::vector<FieldValue> values;
    values.emplace_back(std::string(s.name));
    values.emplace_back(s.z);
    points.appendFeature("POINT (" + std::to_string(s.x) + " " + std::to_string(s.y) + ")", values);
  }
  points.flush();

  const std::vector<std::string> prefixes = {"TM_", "TN_", "TD_", "SR_", "WS_"};
  std::vector<FieldDef> fields = {{"STN", FieldType::Text, 10}};
  for (const auto& p : prefixes)
    for (const char* m : kMonths) fields.push_back({p + m, FieldType::Double, 12, 4});
  auto wx = DbaseTable::create(folder + "/wxdata.dbf", fields);
  for (std::size_t s = 0; s < std::size(stations); ++s) {
    std::vector<FieldValue> row;
    row.emplace_back(std::string(stations[s].name));
    for (const auto& p : prefixes)
      for (int m = 1; m <= 12; ++m) {
        const double season = std::sin((m - 3.5) / 12.0 * 6.283185307), wiggle = 0.3 * std::sin(1.7 * s + m);
        const double z = stations[s].z;
        double v = p == "TM_"   ? 18 + 14 * season - 0.0065 * (z - 1300) + wiggle
                   : p == "TN_" ? 2 + 10 * season - 0.004 * (z - 1300) + wiggle
                   : p == "TD_" ? -2 + 8 * season + wiggle
                   : p == "SR_" ? 17 + 10 * season + wiggle
                                : 2.5 + wiggle;
        row.emplace_back(std::in_place_type<double>, v);
      }
    wx.appendRow(row);
  }
  wx.flush();
}

RunSettings settingsFor(const std::string& folder, const std::string& out) {
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.DEM = folder + "/dem";
  s.WeatherStations = folder + "/stations";
  s.WeatherData = folder + "/wxdata.dbf";
  s.ExtProvider = folder + "/basin";
  s.OutWorkspace = out;
  s.CellSize = kCell;
  s.RefETMethod = "2";
  s.Year = "2004";
  s.MonB = "Jan";
  s.MonE = "Mar";
  s.UnitDEM = "Meters";
  s.UnitSiteEle = "Meters";
  s.UnitTemperature = "Degree C";
  s.ShowMonitor = false;
  s.HasTmax = s.HasTmin = s.HasTdew = s.HasSR = s.HasWS = true;
  s.HasTmean = false;
  return s;
}

GridSpec regionGrid() {
  GridSpec g;
  g.xmin = kWest, g.ymax = kNorth, g.cellSize = kCell, g.cols = kCols, g.rows = kRows;
  return g;
}

// The memory budget of a run: what the machine has, room for one tile
// column of the region's strips but not two (with the cell table of one
// strip, or of two: a strip's rows then go to the work database while the
// next one is computed), the fixed bytes alone, or what a small machine or a
// busy desktop has free.
enum class Budget { Machine, OneTileColumn, OneTileColumnTwoTables, FixedOnly, Small };
std::optional<std::uint64_t> bytesOf(Budget budget) {
  const RefETStripMemory m = refetStripMemory(regionGrid(), 1, 3);  // January to March, on the threads set now
  if (budget == Budget::OneTileColumn) return m.fixedBytes + m.bytesPerCell * static_cast<std::uint64_t>(kRows) * 300;
  if (budget == Budget::OneTileColumnTwoTables)
    return m.fixedBytes + (m.bytesPerCell + m.appendBytesPerCell) * static_cast<std::uint64_t>(kRows) * 300;
  if (budget == Budget::FixedOnly) return m.fixedBytes;
  if (budget == Budget::Small) return std::uint64_t{256} << 20;
  return std::nullopt;
}

struct Outcome {
  StageResult result;
  std::size_t strips = 0;
  bool appendsInBackground = false;
  std::vector<std::string> messages;
};

// cancelAt: the progress text on which the host asks the run to stop.
Outcome run(const RunSettings& settings, unsigned threads, Budget budget, const std::string& cancelAt = {}) {
  setWorkerThreads(threads);
  std::optional<test::MemoryLimit> limit;
  if (auto bytes = bytesOf(budget)) limit.emplace(*bytes);
  RecordingUi ui;
  CancelToken cancel;
  StageHost host;
  host.ui = &ui;
  host.clock = [] { return 0.0; };
  host.cancel = &cancel;
  host.progress = [&](double, const std::string& text) {
    if (text == cancelAt) cancel.request();
  };
  ReferenceETRun r(RefETOptions::fromSettings(settings), host);
  r.OnClick();
  setWorkerThreads(0);
  return {r.result(), r.strips().size(), r.appendsInBackground(), ui.messages()};
}

std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(StreamedReferenceET, StripsGiveTheBytesOfTheOneStripRunOnAnyThreads) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  writeRegion(folder);
  const Outcome whole = run(settingsFor(folder, folder + "/whole"), 1, Budget::Machine);
  ASSERT_TRUE(whole.result.completed) << (whole.messages.empty() ? "" : whole.messages.front());
  EXPECT_FALSE(whole.result.hadErrors);
  EXPECT_EQ(whole.strips, 1u);
  const std::set<std::string> files = filesIn(folder + "/whole");
  for (const char* g :
       {"RsTemplate.tif", "NewDEM.tif", "TM_Jan.tif", "RefET_Jan_2.tif", "RefET_Mar_2.tif", "GridOP.sqlite"})
    EXPECT_TRUE(files.count(g)) << g;

  for (auto [threads, budget] : {std::pair{1u, Budget::OneTileColumn}, std::pair{3u, Budget::OneTileColumn},
                                 std::pair{2u, Budget::OneTileColumnTwoTables}}) {
    const std::string out = folder + "/strips" + std::to_string(threads);
    const Outcome strips = run(settingsFor(folder, out), threads, budget);
    ASSERT_TRUE(strips.result.completed) << (strips.messages.empty() ? "" : strips.messages.front());
    EXPECT_EQ(strips.strips, 3u);  // 256 + 256 + 188 columns
    EXPECT_EQ(strips.appendsInBackground, budget == Budget::OneTileColumnTwoTables);
    EXPECT_EQ(strips.messages, whole.messages);
    EXPECT_EQ(filesIn(out), files);
    for (const std::string& f : files) {
      if (!f.ends_with(".tif") && !f.ends_with(".sqlite")) continue;
      EXPECT_TRUE(test::fileBytes(out + "/" + f) == test::fileBytes(folder + "/whole/" + f)) << f << " on " << threads;
    }
  }
}

// The caches a large grid fills (GDAL's blocks, the work database's pages,
// the writers' queues) are counted only as far as a small grid's run can
// fill them: 233,100 cells run in 256 MB, where counting them whole would
// refuse the job.
TEST(StreamedReferenceET, ASmallGridRunsInASmallBudget) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  writeRegion(folder);
  const Outcome small = run(settingsFor(folder, folder + "/out"), 4, Budget::Small);
  ASSERT_TRUE(small.result.completed) << (small.messages.empty() ? "" : small.messages.front());
  EXPECT_FALSE(small.result.hadErrors);
}

TEST(StreamedReferenceET, AJobNotEvenOneTileColumnFitsIsRefusedUpFront) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  writeRegion(folder);
  const Outcome refused = run(settingsFor(folder, folder + "/out"), 1, Budget::FixedOnly);
  EXPECT_FALSE(refused.result.completed);
  ASSERT_EQ(refused.messages.size(), 1u);
  EXPECT_NE(refused.messages[0].find("A strip of 256 columns of the 700 x 333 grid needs about"), std::string::npos)
      << refused.messages[0];
  EXPECT_FALSE(fs::exists(folder + "/out/GridOP.sqlite"));
  EXPECT_FALSE(fs::exists(folder + "/out/RsTemplate.tif"));
}

// A run that stops in the second strip, in March: no month's grid of the
// run is finished, so the grids of the run before stay, and the work
// database, marked incomplete, holds the first strip, done, and the one it
// stopped in as it stood.
TEST(StreamedReferenceET, AStopPartWayKeepsTheGridsOfTheRunBeforeAndWhatItComputed) {
  test::TempDir dir;
  const std::string folder = dir.path().string(), out = folder + "/out";
  writeRegion(folder);
  ASSERT_TRUE(run(settingsFor(folder, out), 1, Budget::OneTileColumn).result.completed);
  const std::string marchBefore = test::fileBytes(out + "/RefET_Mar_2.tif");

  // Garbage over the second tile column of TD_Mar; without stations the run
  // goes on with the weather grids of the run before.
  {
    GDALDatasetH ds = GDALOpen((out + "/TD_Mar.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    const long offset = std::atol(GDALGetMetadataItem(band, "BLOCK_OFFSET_1_0", "TIFF"));
    const long size = std::atol(GDALGetMetadataItem(band, "BLOCK_SIZE_1_0", "TIFF"));
    GDALClose(ds);
    std::fstream f(out + "/TD_Mar.tif", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    const std::string garbage(static_cast<std::size_t>(size), '\x5a');
    f.write(garbage.data(), size);
  }
  RunSettings s = settingsFor(folder, out);
  s.WeatherStations.clear();
  const std::string januaryBefore = test::fileBytes(out + "/RefET_Jan_2.tif");
  const Outcome stopped = run(s, 2, Budget::OneTileColumn);
  EXPECT_FALSE(stopped.result.completed);
  EXPECT_EQ(stopped.strips, 3u);
  EXPECT_EQ(test::fileBytes(out + "/RefET_Mar_2.tif"), marchBefore);
  EXPECT_EQ(test::fileBytes(out + "/RefET_Jan_2.tif"), januaryBefore);
  for (const std::string& f : filesIn(out)) EXPECT_EQ(f.find("partial"), std::string::npos) << f;

  const TableStore db = TableStore::open(out + "/GridOP.sqlite");
  EXPECT_EQ(valueText(db.query("PRAGMA user_version").rows.at(0).at(0)), "0");
  const auto rows = db.readColumn("GGG", "Latitude");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(2 * 256 * kRows));
  const auto tm = db.readColumn("GGG", "TM"), refet = db.readColumn("GGG", "RefET");
  // The first strip was done; the second had its February RefET and its
  // March temperatures when it stopped in March's read-in.
  EXPECT_FALSE(std::isnan(refet[0]));
  EXPECT_FALSE(std::isnan(tm[256 * kRows + 5]));
  EXPECT_FALSE(std::isnan(refet[256 * kRows + 5]));
}

// Cancel after a strip's February: the run stops there, no month's grid is
// written, and the work database holds the strips done (in the first case
// none; in the second the first, appended in the background while the second
// was computed) and then the strip the cell table held, as it stood.
TEST(StreamedReferenceET, ACancelBetweenStripsStopsThereAndKeepsTheStripsDone) {
  struct Case {
    const char* cancelAt;
    Budget budget;
    long stripsInDatabase;
  };
  for (const Case& c : {Case{"Reference ET in Feb: strip 1 of 3", Budget::OneTileColumn, 1},
                        Case{"Reference ET in Feb: strip 2 of 3", Budget::OneTileColumnTwoTables, 2}}) {
    SCOPED_TRACE(c.cancelAt);
    test::TempDir dir;
    const std::string folder = dir.path().string(), out = folder + "/out";
    writeRegion(folder);
    const Outcome cancelled = run(settingsFor(folder, out), 2, c.budget, c.cancelAt);
    EXPECT_TRUE(cancelled.result.cancelled);
    EXPECT_FALSE(cancelled.result.completed);
    EXPECT_EQ(cancelled.messages.back(), std::string(kRunCancelled));
    const std::set<std::string> files = filesIn(out);
    EXPECT_TRUE(files.count("TM_Mar.tif"));
    for (const char* month : {"Jan", "Feb", "Mar"})
      EXPECT_FALSE(files.count("RefET_" + std::string(month) + "_2.tif"));
    for (const std::string& f : files) EXPECT_EQ(f.find("partial"), std::string::npos) << f;
    const TableStore db = TableStore::open(out + "/GridOP.sqlite");
    EXPECT_EQ(valueText(db.query("PRAGMA user_version").rows.at(0).at(0)), "0");
    const auto refet = db.readColumn("GGG", "RefET");
    ASSERT_EQ(refet.size(), static_cast<std::size_t>(c.stripsInDatabase * 256 * kRows));
    // The strip it stopped in has its February, not its March.
    EXPECT_FALSE(std::isnan(refet.back()));
  }
}

}  // namespace fallowmere
