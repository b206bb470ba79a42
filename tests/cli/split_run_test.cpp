// fallowmere run --tile / --rows and fallowmere merge: the whole chain on the
// sample region (436 x 383 modelling cells of 70 m; Kc grids of 100 m and
// another origin, whose rows cross the bands' edges) run in four uneven bands
// at once and merged equals the single run, file for file, byte for byte, and
// its run records read as the single run's;
// parts that miss, overlap, did not finish or are still running are refused
// before anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gis/raster_io.h"
#include "report/json_value.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

// What a merge writes: the grids, the styles of the monthly results, the
// statistics tables, the work database and the land use intersected with the
// zones.
std::set<std::string> mergedOutputs(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".tif" || e.path().extension() == ".qml" || name == "GridOP.sqlite" ||
        (name.rfind("Stat", 0) == 0 && e.path().extension() == ".dbf") || name.rfind("Lu_Intersected.", 0) == 0)
      names.insert(name);
  }
  return names;
}

// One region, one single run and one run in four parts, shared by the tests.
class SplitRun : public ::testing::Test {
 protected:
  // Uneven bands: one of a single row, none a multiple of a tile's rows.
  static constexpr const char* kBands[] = {"0:5", "5:130", "130:382", "382:383"};

  // A failure here would only mark the tests skipped: it is kept and each
  // test fails on it instead.
  static void SetUpTestSuite() { setUpError_ = setUpRuns(); }
  void SetUp() override { ASSERT_TRUE(setUpError_.empty()) << setUpError_; }

  // The single run and the four parts; what went wrong, or nothing.
  static std::string setUpRuns() {
    dir_ = std::make_unique<test::TempDir>();
    const std::string region = dir_->file("region");
    if (test::runCommand(std::string(FALLOWMERE_MAKE_REGION) + " " + region + " >/dev/null 2>&1").status != 0)
      return "the sample region was not made";
    for (const char* run : {"whole", "split"}) {
      const std::string s = "--settings " + dir_->file(std::string(run) + ".inf") + " ";
      if (tool(s + "settings init").status != 0) return std::string("settings init failed for ") + run;
      if (tool(s + "settings set DEM=" + region + "/dem UnitDEM=Meters WeatherStations=" + region +
               "/stations UnitSiteEle=Meters WeatherData=" + region +
               "/wxdata.dbf 'UnitTemperature=Degree C' ExtProvider=" + region +
               "/basin CellSize=70 OutWorkspace=" + dir_->file(run) + " LandCover=" + region +
               "/landcover KcTable=" + region + "/kc_table.dbf Zones=" + region +
               "/zones ZoneField=ZoneName RefETMethod=2 Year=2004 MonB=Jun MonE=Jul ShowMonitor=false "
               "HasTmax=true HasTmin=true HasTdew=true HasSR=true HasWS=true PPTMethod=EDK")
              .status != 0)
        return std::string("settings set failed for ") + run;
    }
    auto whole = tool(settings("whole") + "run --field CropType");
    if (whole.status != 0) return "the single run failed:\n" + whole.out;
    // The parts at once, as on a cluster: they share the stations and the
    // irrigation database, and take turns through their locks.
    std::string together;
    for (std::size_t i = 0; i < std::size(kBands); ++i) {
      const std::string log = dir_->file("part" + std::to_string(i));
      together += "(" + std::string(FALLOWMERE_CLI) + " " + settings("split") + "run --field CropType --rows " +
                  kBands[i] + " >" + log + ".log 2>&1; echo $? >" + log + ".status) & ";
    }
    if (test::runCommand(together + "wait").status != 0) return "the parts could not be started";
    std::string failed;
    for (std::size_t i = 0; i < std::size(kBands); ++i) {
      const std::string log = dir_->file("part" + std::to_string(i));
      if (test::fileBytes(log + ".status") != "0\n")
        failed += std::string("the part ") + kBands[i] + " failed:\n" + test::fileBytes(log + ".log") + "\n";
    }
    return failed;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string settings(const std::string& run) { return "--settings " + dir_->file(run + ".inf") + " "; }
  static fs::path parts() { return fs::path(dir_->file("split")) / "parts"; }

  static std::unique_ptr<test::TempDir> dir_;
  static std::string setUpError_;
};

std::unique_ptr<test::TempDir> SplitRun::dir_;
std::string SplitRun::setUpError_;

TEST_F(SplitRun, FourPartsMergedEqualTheSingleRunByteForByte) {
  // Each part holds only its band's rows of each grid.
  EXPECT_TRUE(fs::exists(parts() / "rows_382_383" / "RefET_Jul_2.tif"));
  EXPECT_LT(fs::file_size(parts() / "rows_382_383" / "RefET_Jul_2.tif"),
            fs::file_size(fs::path(dir_->file("whole")) / "RefET_Jul_2.tif"));

  // The Kc grids' rows cross the bands' edges: the parts hold those rows
  // twice, the merge keeps each once.
  long kcRows = 0;
  for (const char* band : {"rows_0_5", "rows_5_130", "rows_130_382", "rows_382_383"})
    kcRows += readGridSpec((parts() / band / "Kc_Jun_2.tif").string()).rows;
  EXPECT_GT(kcRows, readGridSpec(dir_->file("whole") + "/Kc_Jun_2.tif").rows);

  auto merged = tool(settings("split") + "merge");
  ASSERT_EQ(merged.status, 0) << merged.out;
  const fs::path whole = dir_->file("whole"), split = dir_->file("split");
  const std::set<std::string> expected = mergedOutputs(whole);
  // Every grid of the chain and the three statistics tables.
  for (const char* name : {"TM_Jun.tif", "NewDEM.tif", "RefET_Jul_2.tif", "Kc_Jun_2.tif", "ET_Jul_2.tif", "PPT_Jun.tif",
                           "NIR_Jul.tif", "IREF.tif", "IRR_Jul.tif", "IRR_Jul.qml", "GridOP.sqlite", "StatCET.dbf",
                           "StatNIR.dbf", "StatIRR.dbf", "Lu_Intersected.shp", "Lu_Intersected.dbf"})
    EXPECT_TRUE(expected.count(name)) << name;
  EXPECT_EQ(mergedOutputs(split), expected);
  for (const std::string& name : expected)
    EXPECT_TRUE(test::fileBytes(whole / name) == test::fileBytes(split / name)) << name;
}

// The merged folder's run records read as the single run's: its settings and
// outputs, the interpolation diagnostics, each part's time; the report is
// written from them.
TEST_F(SplitRun, TheMergedRunRecordsAreTheSingleRunsForTheReport) {
  auto merged = tool(settings("split") + "merge");
  ASSERT_EQ(merged.status, 0) << merged.out;
  const fs::path whole = dir_->file("whole"), split = dir_->file("split");
  auto record = [](const fs::path& folder, const std::string& stage) {
    return parseJson(test::fileBytes(folder / "fallowmere-run" / (stage + ".json")));
  };
  auto names = [](const JsonValue& r) {
    std::set<std::string> out;
    for (const JsonValue& o : r["outputs"].items) out.insert(fs::path(o.str()).filename().string());
    return out;
  };
  for (const std::string stage : {"refet", "kc", "cropet", "ppt", "nir", "efficiency", "irr"}) {
    SCOPED_TRACE(stage);
    const JsonValue one = record(whole, stage), joined = record(split, stage);
    EXPECT_EQ(joined["settings"]["OutWorkspace"].str(), split.string());
    EXPECT_EQ(joined["settingsPath"].str(), dir_->file("split.inf"));
    EXPECT_EQ(joined["parts"].items.size(), std::size(kBands));
    EXPECT_TRUE(joined["completed"].boolean && !joined["hadErrors"].boolean);
    EXPECT_EQ(names(joined), names(one));
    for (const JsonValue& o : joined["outputs"].items) {
      EXPECT_EQ(fs::path(o.str()).parent_path(), split) << o.str();
      EXPECT_TRUE(fs::exists(o.str())) << o.str();
    }
    EXPECT_EQ(writeJson(joined["diagnostics"]), writeJson(one["diagnostics"]));
  }
  auto report = tool(settings("split") + "report");
  ASSERT_EQ(report.status, 0) << report.out;
  EXPECT_NE(test::fileBytes(split / "report" / "index.html").find("in 4 parts"), std::string::npos);
}

TEST_F(SplitRun, BadPartTextsAreRefusedBeforeTheRun) {
  const struct {
    std::string args, message;
  } cases[] = {
      {"--tile 0/4", "is not I/N with 1 <= I <= N"},
      {"--tile 5/4", "is not I/N with 1 <= I <= N"},
      {"--tile 2/", "is not I/N"},
      {"--tile -1/4", "is not I/N"},
      {"--tile 2/4x", "is not I/N"},
      {"--rows 7:7", "are not A:B with 0 <= A < B"},
      {"--rows 9:3", "are not A:B"},
      {"--rows 3", "are not A:B"},
      {"--rows 0:384", "reach past the modelling grid's 383 rows"},
      {"--tile 1/400", "holds no row: the modelling grid has 383 rows"},
      {"--tile 1/2 --rows 0:5", "excludes"},
  };
  for (const auto& c : cases) {
    auto r = tool(settings("split") + "run --to refet " + c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(fs::exists(parts() / "rows_0_384"));
}

TEST_F(SplitRun, PartsThatMissOverlapOrDidNotFinishAreRefusedWritingNothing) {
  // Settings of the same region whose output folder nothing else writes.
  const fs::path out = dir_->file("refused");
  const fs::path refused = dir_->file("refused-parts");
  fs::copy_file(dir_->file("split.inf"), dir_->file("refused.inf"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(tool(settings("refused") + "settings set OutWorkspace=" + out.string()).status, 0);
  const struct {
    std::string name;
    std::vector<std::string> bands;  // copied from the four parts
    std::string extra;               // a further part folder, empty without one
    std::string removed;             // a file of the second part removed, empty for none
    bool otherMethod;                // the second part's record: its first grid made by the other method
    std::string message;
  } cases[] = {
      {"missing band",
       {"0:5", "130:382", "382:383"},
       "",
       "",
       false,
       "No part holds the rows 5:130 of the modelling grid: rows_5_130 is missing"},
      {"missing last band",
       {"0:5", "5:130", "130:382"},
       "",
       "",
       false,
       "No part holds the rows 382:383 of the modelling grid's 383 rows"},
      {"overlap",
       {"0:5", "5:130", "130:382", "382:383"},
       "rows_100_140",
       "",
       false,
       "The parts rows_5_130 and rows_100_140 overlap (rows 100:130)"},
      {"unfinished",
       {"0:5", "5:130", "130:382", "382:383"},
       "",
       "part.done",
       false,
       "The part rows_5_130 has not finished"},
      {"no table part", {"0:5", "5:130", "130:382", "382:383"}, "", "StatNIR.parts.json", false, "StatNIR.parts.json"},
      {"another intersection",
       {"0:5", "5:130", "130:382", "382:383"},
       "",
       "Lu_Intersected.cpg",
       false,
       "The parts rows_0_5 and rows_5_130 hold different Lu_Intersected shapefiles"},
      // A part whose cells met a singular kriging system the others did not.
      {"another method", {"0:5", "5:130", "130:382", "382:383"}, "", "", true, "but by kriging in rows_5_130"},
  };
  for (const auto& c : cases) {
    fs::remove_all(refused);
    fs::create_directories(refused);
    fs::create_directories(out);
    for (const std::string& band : c.bands) {
      const std::string folder = "rows_" + band.substr(0, band.find(':')) + "_" + band.substr(band.find(':') + 1);
      fs::copy(parts() / folder, refused / folder, fs::copy_options::recursive);
    }
    if (!c.extra.empty()) fs::copy(parts() / "rows_5_130", refused / c.extra, fs::copy_options::recursive);
    if (!c.removed.empty()) {
      ASSERT_TRUE(fs::remove(refused / "rows_5_130" / c.removed)) << c.removed;
    }
    if (c.otherMethod) {
      const fs::path record = refused / "rows_5_130" / "fallowmere-run" / "refet.json";
      std::string text = test::fileBytes(record);
      const std::size_t at = text.find("\"method\": \"idw\"");
      ASSERT_NE(at, std::string::npos) << text.substr(0, 400);
      text.replace(at, std::string("\"method\": \"idw\"").size(), "\"method\": \"kriging\"");
      std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    }
    auto r = tool(settings("refused") + "merge --parts " + refused.string());
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(mergedOutputs(out).empty()) << c.name << ": nothing is written";
  }

  // A part still running holds its folder.
  fs::remove_all(refused);
  fs::copy(parts(), refused, fs::copy_options::recursive);
  auto busy = test::runCommand("flock " + (refused / "rows_5_130" / ".fallowmere.lock").string() + " " +
                               std::string(FALLOWMERE_CLI) + " " + settings("refused") + "merge --parts " +
                               refused.string() + " 2>&1");
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.out.find("rows_5_130 is in use by another run"), std::string::npos) << busy.out;
  EXPECT_TRUE(mergedOutputs(out).empty());
}

}  // namespace

}  // namespace fallowmere
