// fallowmere zonal and import-mdb as a user runs them.

#include <gtest/gtest.h>

#include <filesystem>

#include "gis/platform.h"
#include "gis/table_store.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

test::CommandResult tool(const std::string& args, bool withStderr = false) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"));
}

}  // namespace

// Two zones split a small grid into its left and right columns, and a third lies outside it. The
// same rows are then expected as CSV and as JSON.
TEST(CliZonal, CsvAndJsonRowsPerZonePolygon) {
  test::TempDir dir;
  std::string folder = dir.path().string();
  // The grid runs from (0, 0) to (20, 20) in four cells of 10 x 10, with 1 and 2 in the upper row
  // and NoData and 4 in the lower.
  Raster values(GridSpec{0, 20, 10, 2, 2, ""}, kNoData, 0);
  values.cells = {1, 2, kNoData, 4};
  saveGrid(values, folder, "ET_Jul_2");
  auto zones = FeatureClass::create(folder, "zones", GeometryKind::Polygon, "", {{"NAME", FieldType::Text, 20}});
  // The comma and the quotes in this name force escaping in both output formats: doubled quotes in
  // CSV, backslashes in JSON.
  zones.appendFeature("POLYGON ((0 0, 10 0, 10 20, 0 20, 0 0))", {std::string("West, \"Upper\"")});
  zones.appendFeature("POLYGON ((10 0, 20 0, 20 20, 10 20, 10 0))", {std::string("East")});
  zones.appendFeature("POLYGON ((50 50, 60 50, 60 60, 50 60, 50 50))", {std::string("Away")});
  // The tool is a separate process that reads the files from disk, so the features have to be
  // written out before it starts.
  zones.flush();

  auto csv = tool("zonal '" + folder + "/ET_Jul_2' '" + folder + "/zones' NAME");
  ASSERT_EQ(csv.status, 0) << csv.out;
  // West holds 1 and a NoData cell, which counts for neither area nor mean: 100 and 1. East holds
  // 2 and 4: 200 and 3. Away covers no cell, so its area is 0 and its mean is left empty, not
  // written as 0.
  EXPECT_EQ(csv.out, "zone,Area,Mean\n\"West, \"\"Upper\"\"\",100,1\nEast,200,3\nAway,0,\n");

  // Names the same data with the file extensions and the field in lower case; the result must be
  // the same.
  auto json = tool("zonal '" + folder + "/ET_Jul_2.tif' '" + folder + "/zones.shp' name --json");
  ASSERT_EQ(json.status, 0) << json.out;
  EXPECT_EQ(json.out,
            "[{\"zone\": \"West, \\\"Upper\\\"\", \"Area\": 100, \"Mean\": 1},\n"
            " {\"zone\": \"East\", \"Area\": 200, \"Mean\": 3},\n"
            " {\"zone\": \"Away\", \"Area\": 0, \"Mean\": null}]\n");

  // FID is not a column of the table but the feature's own number, starting at 0 and printed
  // without quotes.
  auto byFid = tool("zonal '" + folder + "/ET_Jul_2' '" + folder + "/zones' FID --json");
  EXPECT_EQ(byFid.out.substr(0, 11), "[{\"zone\": 0");

  auto missingField = tool("zonal '" + folder + "/ET_Jul_2' '" + folder + "/zones' ZONE", true);
  EXPECT_NE(missingField.status, 0);
  EXPECT_NE(missingField.out.find("There is no field 'ZONE' in zones"), std::string::npos) << missingField.out;
  auto missingRaster = tool("zonal '" + folder + "/nothing' '" + folder + "/zones' NAME", true);
  EXPECT_NE(missingRaster.status, 0);
  // The heading must not be printed before the raster has been opened, or a failed run would look
  // like an empty table.
  EXPECT_EQ(missingRaster.out.find("zone,Area"), std::string::npos);
}

// The counts are those of the Access sample file. Without that file the test is skipped, not
// failed.
TEST(CliImportMdb, ImportsEveryTableAndRefusesToOverwrite) {
  std::filesystem::path mdb = std::filesystem::path(FALLOWMERE_FIXTURES_DIR) / "nwind.mdb";
  if (!std::filesystem::exists(mdb)) GTEST_SKIP() << "the Access test file " << mdb << " is absent";
  test::TempDir dir;
  std::string out = dir.file("nwind.sqlite");
  auto r = tool("import-mdb '" + mdb.string() + "' '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  // Finding the umlaut shows that table names come through the import as UTF-8.
  EXPECT_NE(r.out.find("Imported table Umsätze: 14 columns, 830 rows\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Imported 9 tables"), std::string::npos) << r.out;
  EXPECT_EQ(TableStore::open(out).tableNames().size(), 9u);

  // The output now exists, so a second import must stop and point to --force, which the run after
  // it uses with success.
  auto again = tool("import-mdb '" + mdb.string() + "' '" + out + "'", true);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("--force"), std::string::npos) << again.out;
  EXPECT_EQ(tool("import-mdb --force '" + mdb.string() + "' '" + out + "'").status, 0);
  auto bad = tool("import-mdb '" + dir.file("none.mdb") + "' '" + dir.file("x.sqlite") + "'", true);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("does not exist"), std::string::npos) << bad.out;
}

}  // namespace fallowmere
