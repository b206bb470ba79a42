// fallowmere kc maps, cropet and table as a user runs them on a tiny region:
// the grids and their styles, StatCET printed back, and clear failures.

#include <gtest/gtest.h>

#include <filesystem>

#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "settings/run_settings.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Runs the built command-line program through the shell and judges it by exit status, printed text
// and the files left behind, with stderr folded into stdout so that one string holds both.
// writeRegion lays down the inputs and a settings file in a temporary folder and hands back the
// --settings prefix for the commands that need it. The first test is a chain whose order matters:
// kc maps writes the Kc grid, cropet multiplies it with the reference grid and writes StatCET, and
// table prints that file. The second test starts from a fresh region, so those results do not
// exist there.
test::CommandResult tool(const std::string& args) {
  return test::runCommand(std::string(FALLOWMERE_CLI) + " " + args + " 2>&1");
}

// The ring closes on its first point and covers 200 m x 200 m = 40000 m2, the same ground as the 2
// x 2 grid of 100 m cells below, so no cell is partly covered.
const char* kSquare = "POLYGON ((0 0, 200 0, 200 200, 0 200, 0 0))";

// One Alfalfa field and one zone over 2 x 2 cells of 100 m, a Kc table with
// Kc_Jun 0.8, a RefET_Jun_1 of 5 inches, and settings for June, method 1.
std::string writeRegion(const test::TempDir& dir) {
  const std::string root = dir.path().string();
  auto lc = FeatureClass::create(root, "landuse", GeometryKind::Polygon, "",
                                 {{"CropType", FieldType::Text, 20}, {"Descriptio", FieldType::Text, 20}});
  lc.appendFeature(kSquare, {std::string("Alfalfa"), std::string("Hay")});
  // Flushed because the reader is another process, which sees what is on disk and not this
  // object's state.
  lc.flush();
  auto zones = FeatureClass::create(root, "zones", GeometryKind::Polygon, "", {{"ZoneName", FieldType::Text, 20}});
  zones.appendFeature(kSquare, {std::string("Z1")});
  zones.flush();
  std::vector<FieldDef> fields{{"CropType", FieldType::Text, 75}};
  for (long m = 1; m <= 12; ++m) fields.push_back({"Kc_" + MonthName(m), FieldType::Double, 19, 11});
  auto kc = DbaseTable::create(dir.file("kc.dbf"), fields);
  // Thirteen values match the crop name plus twelve months, so month m sits at index m and row[6]
  // is Kc_Jun. The other months stay 0.
  std::vector<FieldValue> row(13, FieldValue{0.0});
  row[0] = std::string("Alfalfa");
  row[6] = 0.8;
  kc.appendRow(row);
  kc.flush();

  // The folder has to exist before the reference grid is saved into it.
  std::filesystem::create_directories(dir.file("out"));
  Raster ref(GridSpec{0, 200, 100, 2, 2, ""}, kNoData, 5.0f);
  saveGrid(ref, dir.file("out"), "RefET_Jun_1");

  RunSettings s;
  s.OutWorkspace = dir.file("out");
  s.LandCover = dir.file("landuse");
  s.KcTable = dir.file("kc.dbf");
  s.Zones = dir.file("zones");
  s.ZoneField = "ZoneName";
  s.RefETMethod = "1";
  s.Year = "2024";
  s.MonB = "Jun";
  s.MonE = "Jun";
  saveRunSettings(dir.file("VUV.inf"), s);
  // The trailing blank lets a test append the command directly.
  return "--settings " + dir.file("VUV.inf") + " ";
}

}  // namespace

TEST(CliCrop, KcMapsCropETAndTheTablePrintedBack) {
  test::TempDir dir;
  const std::string settings = writeRegion(dir);

  auto r = tool(settings + "kc maps --field CropType --cellsize 100m");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Kc-Maps have been generated successfully"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("raster layer Kc_Jun_1: " + dir.file("out/Kc_Jun_1.tif")), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/Kc_Jun_1.qml")));

  // A job the memory cannot hold is refused with its size before it writes.
  for (const char* command : {"kc maps --field CropType", "cropet"}) {
    // The variable is set in front of the command, so it holds for this one process and the later
    // runs keep their normal limit.
    auto refused = test::runCommand("FALLOWMERE_MEMORY_LIMIT=10 " + std::string(FALLOWMERE_CLI) + " " + settings +
                                    command + " 2>&1");
    EXPECT_NE(refused.status, 0) << command;
    EXPECT_NE(refused.out.find("needs about"), std::string::npos) << refused.out;
  }
  // Has to come before the successful cropet below, which creates both files. Kc_Jun_1 cannot be
  // checked this way, as the first kc maps run has already written it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/ET_Jun_1.tif")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/StatCET.dbf")));

  r = tool(settings + "cropet");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("raster layer ET_Jun_1: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("table StatCET: " + dir.file("out/StatCET.dbf")), std::string::npos) << r.out;
  // 5 in x Kc 0.8 = 4 in, in each of the four cells.
  EXPECT_EQ(readRaster(dir.file("out/ET_Jun_1")).cells, std::vector<float>(4, 4.0f));

  r = tool("table " + dir.file("out/StatCET.dbf"));
  ASSERT_EQ(r.status, 0) << r.out;
  // 40000 m2 = 9.884 ac; 4 in = 1/3 ft over 9.88386 ac.
  EXPECT_EQ(r.out,
            "ZoneUnit,Area_T_ac,Area_C_ac,Month,CET_D_ft,CET_V_acft\n"
            "Z1,9.884,9.884,6,0.33333333333,3.29462153\n");
  r = tool("table --json " + dir.file("out/StatCET.dbf"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "[{\"ZoneUnit\": \"Z1\", \"Area_T_ac\": 9.884, \"Area_C_ac\": 9.884, \"Month\": 6, "
            "\"CET_D_ft\": 0.33333333333, \"CET_V_acft\": 3.29462153}]\n");
}

TEST(CliCrop, FailuresExitNonZeroWithTheirMessage) {
  test::TempDir dir;
  const std::string settings = writeRegion(dir);
  struct Row {
    std::string args, message;
  } rows[] = {
      {"--settings " + dir.file("none.inf") + " cropet", "Run Settings First,Please!"},
      {"--settings " + dir.file("none.inf") + " kc maps", "Run Settings First,Please!"},
      {settings + "kc maps --cellsize ''", "Please input GRID cell size <10 - 500>"},
      {settings + "cropet", "Kc_Jun_1"},  // no Kc grid yet: the description names it
      {"table " + dir.file("out/none.dbf"), "none.dbf"},
  };
  // The cropet row relies on the kc maps row before it being refused: had that one written
  // Kc_Jun_1, cropet would find its grid.
  for (const auto& row : rows) {
    auto r = tool(row.args);
    EXPECT_NE(r.status, 0) << row.args << "\n" << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << row.args << "\n" << r.out;
  }
}

}  // namespace fallowmere
