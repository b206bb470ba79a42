/*
 * Tests the HTML report made from a run's output folder, together with the picture writer and the
 * JSON reader. makeRun fills a temporary folder with small grids, a statistics table and a run
 * record; writeReport then turns that folder into a page with pictures, and the tests look for
 * known texts and numbers in it. Checksums taken before and after show that reporting leaves the
 * run's own files alone. The picture and JSON tests call their functions directly, without a run
 * folder.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/error.h"
#include "common/sha256.h"
#include "gis/dbase_table.h"
#include "gis/quicklook.h"
#include "gis/raster_io.h"
#include "gis/stat_table.h"
#include "report/json_value.h"
#include "report/run_record.h"
#include "settings/run_settings.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

namespace fs = std::filesystem;

// Each cell holds column plus row, so the range is known from the size: 6 x 4 cells reach 5 + 3 =
// 8. The NoData corner takes away the only 0, which makes 1 the minimum.
Raster ramp(long cols, long rows) {
  Raster r(GridSpec{500000, 4000000, 100, cols, rows, {}}, kNoData, 0);
  for (long y = 0; y < rows; ++y)
    for (long x = 0; x < cols; ++x) r.at(x, y) = static_cast<float>(x + y);
  r.at(0, 0) = kNoData;
  return r;
}

// Every file of the folder outside report/ with its checksum.
std::map<std::string, std::string> outputs(const fs::path& folder) {
  // Keyed by relative path, so comparing two of these maps shows added and removed files as well
  // as changed ones.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    if (e.is_regular_file() && !rel.starts_with("report")) files[rel] = fileSha256(e.path().string());
  }
  return files;
}

// A folder as a small run leaves it: two monthly grids, an empty one, the
// StatIRR table of two zones and two months, and the stage's record.
void makeRun(const fs::path& folder) {
  // June is saved first and also sorts first by name, so May can only lead on the page if the
  // report orders by month.
  saveGrid(ramp(6, 4), folder.string(), "IRR_Jun");
  saveGrid(ramp(3, 5), folder.string(), "IRR_May");
  saveGrid(Raster(GridSpec{0, 10, 1, 2, 2, {}}, kNoData, kNoData), folder.string(), "NIR_May");
  {
    // The rows of North are split by the one of South, so the report has to gather them by zone.
    // Its volumes, 2.25 and 4.5, add up to the 6.75 expected on the page.
    DbaseTable table = createStatTableFile(folder.string(), "StatIRR");
    appendStatRows(table, "IRR_D_ft",
                   {{"North", 10, 9, 5, 0.25, 2.25}, {"South", 20, 20, 5, 0.125, 2.5}, {"North", 10, 9, 6, 0.5, 4.5}});
  }
  RunSettings settings;
  settings.OutWorkspace = folder.string();
  StageResult result;
  result.completed = true;
  result.outputs = {folder.string() + "/IRR_May.tif"};
  // writeReport refuses a folder that has no such record, so the grids and the table alone would
  // not do.
  writeRunRecord({"irr", "Irrigation Water Requirement", &settings, "", &result, 1.5, utcNow()});
}

TEST(RunReport, WritesThePageAndPicturesAndLeavesTheOutputsAsTheyWere) {
  test::TempDir dir;
  makeRun(dir.path());
  const auto before = outputs(dir.path());
  const ReportResult r = writeReport(dir.path().string());
  EXPECT_EQ(outputs(dir.path()), before);
  EXPECT_EQ(r.index, (dir.path() / "report" / "index.html").string());
  EXPECT_TRUE(r.problems.empty());
  // The grid without a single value counts as a map too.
  EXPECT_EQ(r.maps, 3);
  EXPECT_EQ(r.charts, 4);  // depth and volume for each of two zones
  for (const char* png : {"IRR_May.png", "IRR_Jun.png", "NIR_May.png"}) {
    const std::string bytes = test::fileBytes(dir.path() / "report" / "img" / png);
    // A PNG file starts with an 8-byte signature whose bytes 1 to 3 are the letters PNG.
    ASSERT_GT(bytes.size(), 8u) << png;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << png;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "report" / "index.html.part"));
  const std::string page = test::fileBytes(r.index);
  // May before June whatever the names' order; the totals per zone summed.
  EXPECT_LT(page.find("IRR_May.png"), page.find("IRR_Jun.png"));
  EXPECT_NE(page.find("<td>North</td><td>6.75</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>South</td><td>2.5</td>"), std::string::npos);
  EXPECT_NE(page.find("NIR_May · May (every cell NoData)"), std::string::npos);
  EXPECT_NE(page.find("Irrigation Water Requirement"), std::string::npos);
}

TEST(RunReport, RefusesAFolderWithoutARecordAndListsWhatItLeftOut) {
  test::TempDir dir;
  EXPECT_THROW(writeReport((dir.path() / "none").string()), InputError);
  // This folder exists but holds no record; the one above does not exist. Neither refusal may
  // leave a report folder behind.
  EXPECT_THROW(writeReport(dir.path().string()), InputError);
  EXPECT_FALSE(fs::exists(dir.path() / "report"));

  makeRun(dir.path());
  { std::ofstream(dir.path() / "IRR_Jul.tif") << "not a grid"; }
  { std::ofstream(dir.path() / "fallowmere-run" / "kc.json") << "{\"stage\": "; }
  // Beside a readable record, a broken one and a broken grid are listed as problems instead of
  // ending the report.
  const ReportResult r = writeReport(dir.path().string());
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_NE(r.problems[0].find("kc.json"), std::string::npos) << r.problems[0];
  EXPECT_NE(r.problems[1].find("IRR_Jul"), std::string::npos) << r.problems[1];
  EXPECT_NE(test::fileBytes(r.index).find("Left out of this report"), std::string::npos);
}

TEST(QuickLookPicture, SizeAndRangeFollowTheGrid) {
  test::TempDir dir;
  saveGrid(ramp(40, 10), dir.path().string(), "wide");
  struct Case {
    int maxPixels, width, height;
  };
  // The longer side takes maxPixels and the other keeps the shape: 40 x 10 cells become 200 x 50,
  // enlarged five times, or 20 x 5, halved.
  for (const Case c : {Case{200, 200, 50}, Case{20, 20, 5}}) {
    const QuickLook q = writeQuickLook(dir.file("wide"), dir.file("wide.png"), {0, 0, 0}, {255, 255, 255}, c.maxPixels);
    EXPECT_EQ(q.width, c.width);
    EXPECT_EQ(q.height, c.height);
    EXPECT_EQ(q.minimum, 1);  // the NoData corner is not a value
    // The range is that of the grid's cells even in the halved picture, which has fewer pixels
    // than the grid has cells.
    EXPECT_EQ(q.maximum, 39 + 9);
    EXPECT_FALSE(q.empty);
  }
  EXPECT_THROW(writeQuickLook(dir.file("absent"), dir.file("absent.png"), {}, {}), IoError);
  EXPECT_FALSE(fs::exists(dir.file("absent.png")));
}

TEST(JsonReader, ReadsWhatTheRecordWriterWritesAndRefusesBrokenText) {
  const JsonValue v = parseJson(R"({"a": [1, -2.5e3, true, null, "x\"\u00e9\n"], "b": {"c": false}})");
  ASSERT_EQ(v["a"].items.size(), 5u);
  EXPECT_EQ(v["a"].items[1].number, -2500);
  EXPECT_TRUE(v["a"].items[2].boolean);
  EXPECT_EQ(v["a"].items[3].kind, JsonValue::Kind::Null);
  EXPECT_EQ(v["a"].items[4].text, "x\"\xc3\xa9\n");
  EXPECT_EQ(v["b"]["c"].kind, JsonValue::Kind::Bool);
  // A missing key gives a Null value that can itself be indexed, so a chain of lookups needs no
  // check at each step.
  EXPECT_EQ(v["missing"]["deeper"].kind, JsonValue::Kind::Null);
  // Among these are text cut short, trailing commas, a missing colon and a second value after the
  // first.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"open", "1 2", "nul", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseJson(bad), InputError);
  }
}

}  // namespace
}  // namespace fallowmere
