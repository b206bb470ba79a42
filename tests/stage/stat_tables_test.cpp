// The statistics tables: their layout and rounding, the pairing of rows with
// zone polygons, depths and volumes on a small grid with hand-counted cells,
// and the routines' messages.

#include "stage/stat_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/error.h"
#include "gis/feature_class.h"
#include "gis/stat_table.h"
#include "cli/console_map.h"
#include "host/ui.h"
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

// 4 x 4 cells of 100 m over x 0..400, y 0..400. Zones in feature order:
//   A: the north-west 2 x 2 cells; B: the north-east 2 x 2, sharing A's east
//   edge; C: the south-west 2 x 2, NoData only; D: a 30 m square in the
//   south-east cell that holds no cell centre.
std::string writeZones(const test::TempDir& dir) {
  auto fc =
      FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "", {{"ZONE", FieldType::Text, 10}});
  fc.appendFeature(square(0, 200, 200, 400), {std::string("A")});
  fc.appendFeature(square(200, 200, 400, 400), {std::string("B")});
  fc.appendFeature(square(0, 0, 200, 200), {std::string("C")});
  fc.appendFeature(square(310, 10, 340, 40), {std::string("D")});
  fc.flush();
  return dir.file("zones.shp");
}

Raster monthGrid() {
  Raster r(GridSpec{0, 400, 100, 4, 4, ""}, kNoData, 0);
  const float cells[16] = {12, 24, 6, 6,   // row 0
                           N,  36, 6, 6,   // row 1
                           N,  N,  1, 1,   // row 2
                           N,  N,  1, 1};  // row 3
  r.cells.assign(cells, cells + 16);
  return r;
}

StatTableSettings settingsFor(const test::TempDir& dir) {
  return {dir.path().string(), writeZones(dir), "ZONE", "2024"};
}

class ThrowingMap : public ConsoleMap {
 public:
  void addTable(const std::string&, const std::string&) override { throw Error("no tables here"); }
};

}  // namespace

TEST(StatTable, SixFieldsInOrderWithThePrefixOfTheName) {
  test::TempDir dir;
  RecordingUi ui;
  ASSERT_TRUE(CreateStatTable(dir.path().string(), "StatNIR", ui));
  auto table = DbaseTable::open(dir.path().string(), "StatNIR");
  struct Expected {
    const char* name;
    FieldType type;
    int width;
  } expected[] = {{"ZoneUnit", FieldType::Text, 25},    {"Area_T_ac", FieldType::Double, 20},
                  {"Area_C_ac", FieldType::Double, 24}, {"Month", FieldType::Integer, 10},
                  {"NIR_D_ft", FieldType::Double, 20},  {"NIR_V_acft", FieldType::Double, 20}};
  ASSERT_EQ(table.fields().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(table.fields()[i].name, expected[i].name);
    EXPECT_EQ(table.fields()[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(table.fields()[i].width, expected[i].width) << expected[i].name;
  }
  EXPECT_EQ(table.rowCount(), 0);
  EXPECT_TRUE(ui.messages().empty());
}

TEST(StatTable, AreasRoundToThreeDecimalsAsTheyRead) {
  struct Row {
    double value, expected;
    const char* why;
  } rows[] = {
      {40000.0 / 4047, 9.884, "9.88386..."},
      {1.0005, 1.001, "a half as written rounds up"},
      {2.9995, 3.0, "carry into the units"},
      {999.9996, 1000.0, "carry into a new digit"},
      {0.0004, 0.0, "below half a thousandth"},
      {-1.2345, -1.235, "halves away from zero"},
      {0.0, 0.0, "nothing"},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(roundToThousandths(r.value), r.expected) << r.why;
}

TEST(StatTable, PairsRowsWithZonePolygonsAndConvertsInchesToFeet) {
  test::TempDir dir;
  RecordingUi ui;
  StatTableSettings s = settingsFor(dir);
  ASSERT_TRUE(CreateStatTable(s.outputFolder, "StatCET", ui));
  ASSERT_TRUE(ZonalStatsToTable(monthGrid(), "StatCET", 4, s, ui));
  ASSERT_TRUE(ZonalStatsToTable(monthGrid(), "StatCET", 5, s, ui));
  EXPECT_TRUE(ui.messages().empty());

  auto rows = readStatRows(DbaseTable::open(s.outputFolder, "StatCET"));
  ASSERT_EQ(rows.size(), 8u);  // one block of four zones per month, in month order
  struct Expected {
    const char* zone;
    double areaT, areaC, depth, volume;
    const char* why;
  } expected[] = {
      // 3 cells not NoData (12, 24, 36 in): mean 24 in = 2 ft over 30000 m2
      {"A", 9.884, 7.413, 2.0, 2.0 * 30000 / 4047, "NoData cell left out"},
      // 4 cells of 6 in, the shared edge counted once (cell centres)
      {"B", 9.884, 9.884, 0.5, 0.5 * 40000 / 4047, "edge shared with A"},
      {"C", 9.884, 0.0, 0.0, 0.0, "NoData only: still a row"},
      {"D", 0.222, 0.0, 0.0, 0.0, "no cell centre: still a row, its own area"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& e = expected[i % 4];
    EXPECT_EQ(rows[i].zoneUnit, e.zone) << e.why;
    EXPECT_EQ(rows[i].month, i < 4 ? 4 : 5) << e.why;
    EXPECT_DOUBLE_EQ(rows[i].areaTotal, e.areaT) << e.why;
    EXPECT_DOUBLE_EQ(rows[i].areaCells, e.areaC) << e.why;
    // At least nine significant digits come back from the file.
    EXPECT_NEAR(rows[i].depth, e.depth, std::max(1e-9, e.depth * 1e-9)) << e.why;
    EXPECT_NEAR(rows[i].volume, e.volume, std::max(1e-9, e.volume * 1e-9)) << e.why;
  }
}

TEST(StatTable, CreatingAgainLeavesOnlyTheNewRows) {
  test::TempDir dir;
  RecordingUi ui;
  StatTableSettings s = settingsFor(dir);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(CreateStatTable(s.outputFolder, "StatIRR", ui));
    ASSERT_TRUE(ZonalStatsToTable(monthGrid(), "StatIRR", 7 + run, s, ui));
  }
  auto rows = readStatRows(DbaseTable::open(s.outputFolder, "StatIRR"));
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) EXPECT_EQ(r.month, 8);
}

TEST(StatTable, FailuresShowTheRoutinesMessages) {
  test::TempDir dir;
  RecordingUi ui;
  StatTableSettings s = settingsFor(dir);
  const std::string missing = dir.file("no/such/folder");

  EXPECT_FALSE(CreateStatTable(missing, "StatCET", ui));
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_NE(ui.messages()[0].find("StatCET"), std::string::npos);  // the description alone names the table
  ui.clear();

  EXPECT_FALSE(OpenDbfTable(s.outputFolder, "StatNIR", ui).has_value());
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Error in opening table"});
  ui.clear();

  // A table without the depth field its name asks for: the row writer fails.
  ASSERT_TRUE(CreateStatTable(s.outputFolder, "StatCET", ui));
  std::filesystem::rename(dir.file("StatCET.dbf"), dir.file("StatXYZ.dbf"));
  EXPECT_FALSE(ZonalStatsToTable(monthGrid(), "StatXYZ", 1, s, ui));
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_EQ(ui.messages()[0].rfind("Error in sub <GotoStatTable>: ", 0), 0u) << ui.messages()[0];
  ui.clear();

  // Zones without the zone field reach the calling stage.
  StatTableSettings wrongField = s;
  wrongField.zoneField = "NOPE";
  ASSERT_TRUE(CreateStatTable(s.outputFolder, "StatCET", ui));
  EXPECT_THROW(ZonalStatsToTable(monthGrid(), "StatCET", 1, wrongField, ui), InputError);

  ThrowingMap map;
  EXPECT_FALSE(AddTableToMap(&map, OpenDbfTable(s.outputFolder, "StatCET", ui), ui));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Error in Adding table"});
  ConsoleMap console;
  EXPECT_TRUE(AddTableToMap(&console, std::nullopt, ui));  // nothing to add
  EXPECT_TRUE(AddTableToMap(&console, OpenDbfTable(s.outputFolder, "StatCET", ui), ui));
  ASSERT_EQ(console.added().size(), 1u);
  EXPECT_EQ(console.added()[0].name, "StatCET");
}

}  // namespace fallowmere

namespace fallowmere {

TEST(StatTable, LargeVolumesAreKeptAndTooLargeOnesFailLoudly) {
  test::TempDir dir;
  auto table = createStatTableFile(dir.path().string(), "StatCET");
  // A zone the size of a large state (100 million acres) at 9.5 ft, and a tiny one.
  std::vector<StatRow> rows{{"big", 1.0e8, 1.0e8, 7, 9.5, 9.5e8},
                            {"tiny", 0.247, 0.247, 7, 0.0123456789, 0.00304938270}};
  appendStatRows(table, "CET_D_Ft", rows);
  // More than the field holds is refused, not cut short; the rows before it stay.
  EXPECT_THROW(appendStatRows(table, "CET_D_Ft", {{"absurd", 4.0e10, 4.0e10, 7, 123.4, 4.9e12}}), IoError);
  auto back = readStatRows(DbaseTable::open(dir.path().string(), "StatCET"));
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(back[i].areaCells, rows[i].areaCells) << rows[i].zoneUnit;
    EXPECT_NEAR(back[i].depth, rows[i].depth, rows[i].depth * 1e-9) << rows[i].zoneUnit;
    EXPECT_NEAR(back[i].volume, rows[i].volume, rows[i].volume * 1e-6) << rows[i].zoneUnit;
  }
}

}  // namespace fallowmere
