// fallowmere efficiency as a user runs it on a tiny region: the questions
// answered by flags, the zone names that need quoting, the map, and clear
// refusals with a non-zero exit.

#include <gtest/gtest.h>

#include <filesystem>

#include "gis/raster_io.h"
#include "gis/table_store.h"
#include "settings/run_settings.h"
#include "support/efficiency_fixture.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

// Drives the efficiency command through the shell on a small region written afresh for each test,
// and checks the exit status, the echoed answers, the database and the grids. The fixture copies
// the region's options into a settings file, so the command finds its land use, zones and output
// folder there. The steps build on each other: init prepares the database, zone fills in rows for
// one zone, show prints them, and map turns them into grids. Zone names pass through shellQuote,
// since they hold characters the shell would otherwise interpret.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text opened again: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CliEfficiency : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so rows written by one test are not seen by the
  // other.
  void SetUp() override {
    region = test::writeEfficiencyRegion(dir.file("region"));
    RunSettings s;
    EfficiencyOptions o = region.options();
    s.LandCover = o.landUse;
    s.Zones = o.zones;
    s.ZoneField = o.zoneField;
    s.OutWorkspace = o.outWorkspace;
    s.CellSize = o.cellSize;
    saveRunSettings(dir.file("VUV.inf"), s);
  }
  test::CommandResult tool(const std::string& args) {
    return test::runCommand(std::string(FALLOWMERE_CLI) + " --settings " + dir.file("VUV.inf") + " efficiency " + args +
                            " 2>&1");
  }

  test::TempDir dir;
  test::EfficiencyRegion region;
};

TEST_F(CliEfficiency, FromTheDatabaseToTheMap) {
  auto r = tool("init");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("zone: " + test::kNorthZone), std::string::npos) << r.out;

  r = tool("zones");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, test::kNorthZone + "\n" + test::kSouthZone + "\n");

  r = tool("zone " + shellQuote(test::kNorthZone) + " --cvef 0.9");
  ASSERT_EQ(r.status, 0) << r.out;
  // The command does not wait for input: it prints the question with the answer taken and the flag
  // that would change it.
  EXPECT_NE(r.out.find("Add default IR percentage? [answered Yes, --defaults zone]"), std::string::npos) << r.out;

  r = tool("show " + shellQuote(test::kNorthZone) + " --json");
  ASSERT_EQ(r.status, 0) << r.out;
  // The column name itself contains double quotes, so the JSON must carry them escaped.
  EXPECT_NE(r.out.find("\"CropType\": \"Vineyard\", \"Flood\": 25, \"Sprinkler\": 75, \"Drip \\\"Micro\\\"\": 0"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"CVEF\": 0.9"), std::string::npos) << r.out;

  // Crop-group shares say which rows had none.
  r = tool("zone " + shellQuote(test::kNorthZone) + " --defaults crop");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("No default shares: " + test::kNorthZone + " / Beans (Beans and Peas)"), std::string::npos)
      << r.out;

  r = tool("map");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(gridPath(region.out, "IREF")));
  EXPECT_TRUE(std::filesystem::exists(gridPath(region.out, "faef_500")));
  // "Make Map" leaves the run record the chain's efficiency stage leaves.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(region.out) / "fallowmere-run" / "efficiency.json"));

  // init again keeps IREF by default.
  r = tool("init");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Table<IREF> Exists, Create new one? [answered No, --recreate-iref no]"), std::string::npos);
  // The rows entered before the second init are still there, which shows that the answer No kept
  // the table's content and not just its name.
  EXPECT_EQ(TableStore::open(region.folder + "/IrDB.sqlite").query("SELECT count(*) FROM IREF").rows.at(0).at(0),
            FieldValue(4LL));
}

TEST_F(CliEfficiency, RefusalsExitNonZero) {
  struct Case {
    const char* name;
    std::string args;
    std::string says;
  };
  // Without a prepared database the cases would fail for that reason and not for their own. No
  // zone is filled in, so the south zone has no rows to show.
  ASSERT_EQ(tool("init").status, 0);
  const Case cases[] = {
      {"unknown zone", "zone 'Nowhere'", "'Nowhere' is not a zone of"},
      {"cvef not a number", "zone " + shellQuote(test::kNorthZone) + " --cvef 0,9", "--cvef must be a number"},
      {"bad answer", "init --recreate-iref maybe", "recreate-iref"},
      {"zone without rows", "show " + shellQuote(test::kSouthZone), "has no rows in IREF"},
      {"missing database", "map --db " + dir.file("none.sqlite"), "none.sqlite"},
  };
  // The decimal comma in 0,9 must be refused as a whole and not read as 0.
  for (const Case& c : cases) {
    auto r = tool(c.args);
    EXPECT_NE(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace fallowmere
