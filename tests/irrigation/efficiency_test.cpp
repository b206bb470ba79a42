// The irrigation efficiency work on a tiny region written by the test: the
// estimate, the crop groups, the database steps, the map.
#include "irrigation/efficiency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/run_lock.h"
#include "gis/grid_blocks.h"
#include "gis/platform.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/table_store.h"
#include "host/ui.h"
#include "stage/stage_strips.h"
#include "support/efficiency_fixture.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

namespace fs = std::filesystem;
using test::kDripMethod;
using test::kNorthZone;
using test::kSouthZone;

// The function is pure, so a table of cases covers it. Shares and efficiencies are both
// percentages, so their scale cancels. For 25 and 75 at 50 and 100 the sum is 0.5 + 0.75 = 1.25,
// FAEF is 1 / 1.25 = 0.8, and a conveyance of 0.9 gives IREF 0.72. A method of efficiency 0 is
// left out of the sum, and a sum of 0 gives 0 for both results instead of a division by zero.
TEST(FieldEfficiency, SharesOverMethodEfficiencies) {
  struct Case {
    const char* name;
    std::vector<double> shares, efficiencies;
    double cvef, faef, iref;  // expected, from FAEF = 1 / sum(share / e), IREF = FAEF x CVEF
  };
  const Case cases[] = {
      {"two methods: 1 / (25/50 + 75/100)", {25, 75}, {50, 100}, 1.0, 0.8, 0.8},
      {"two methods with conveyance 0.9", {25, 75}, {50, 100}, 0.9, 0.8, 0.72},
      {"one method: 1 / (100/80)", {100}, {80}, 1.0, 0.8, 0.8},
      {"all shares 0", {0, 0, 0}, {50, 100, 80}, 0.9, 0, 0},
      {"shares only on methods of efficiency 0", {40, 60, 0}, {0, 0, 80}, 0.9, 0, 0},
      {"a share on an efficiency-0 method adds nothing: 1 / (50/50)", {50, 50}, {50, 0}, 1.0, 1.0, 1.0},
      {"no methods", {}, {}, 1.0, 0, 0},
  };
  for (const Case& c : cases) {
    FieldEfficiency f = estimateFieldEfficiency(c.shares, c.efficiencies, c.cvef);
    EXPECT_NEAR(f.FAEF, c.faef, 1e-12) << c.name;
    EXPECT_NEAR(f.IREF, c.iref, 1e-12) << c.name;
  }
  // Shares and efficiencies are paired by position, so lists of unequal length are refused.
  EXPECT_THROW(estimateFieldEfficiency(std::vector<double>{1, 2}, std::vector<double>{1}, 1), InputError);
}

// MatchCrop turns a land use name into the crop group that the default shares are keyed by. The
// lookup compares the whole string, so a different case or a trailing space finds no group, and a
// name without a group comes back as it is, the empty name included.
TEST(FieldEfficiency, CropGroupsAndZoneKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"Vineyard", "Grapes"},
      {"Alfalfa", "Alfalfa"},  // not in the table: unchanged
      {"Grass / Turf", "Turfgrass Sod"},
      {"Sorghum", "Sorgum"},
      {"Pasture - subirrigated", "Pasture/Hay Crops"},
      {"Other Horticulture", "Tree Nursery"},
      {"vineyard", "vineyard"},  // exact comparison
      {"Grain ", "Grain "},
      {"", ""},
  };
  for (const auto& [crop, group] : cases) EXPECT_EQ(MatchCrop(crop), group) << crop;
  EXPECT_EQ(MatchCounty(kNorthZone), kNorthZone);
}

// Gives each test its own region in a temporary folder, with a Ui that plays back scripted answers
// and records questions and messages. A test normally goes through apply, then selectZone, then
// perhaps makeMap, and checks the result by reading the database or the grids afresh. The order of
// the fields matters: they are destroyed from last to first, so the session goes before the Ui its
// host points to, and the folder goes last.
class Efficiency : public ::testing::Test {
 protected:
  void SetUp() override { region = test::writeEfficiencyRegion(dir.file("region")); }

  // The host holds the address of the fixture's Ui, so sessions built from it must not outlive the
  // fixture.
  StageHost host() {
    StageHost h;
    h.ui = &ui;
    return h;
  }
  std::string db() const { return region.folder + "/IrDB.sqlite"; }

  // Apply on the region's database, with the scripted answers.
  EfficiencySession& applied(std::initializer_list<bool> answers = {}) {
    session = std::make_unique<EfficiencySession>(region.options(), host());
    // Answers are used up in the order the questions come. The first apply on a new region finds
    // no IREF or SumCrop to ask about, so an answer given here waits for the question selectZone
    // asks. A later ui.clear() drops the recorded entries but not the waiting answer.
    ui.scriptAnswers(answers);
    std::vector<std::string> zones;
    // EXPECT is used because a function that returns a value cannot contain the ASSERT macros.
    EXPECT_TRUE(session->apply(db(), &zones));
    EXPECT_EQ(zones, (std::vector<std::string>{kNorthZone, kSouthZone}));
    return *session;
  }

  // (CropType, FAEF, CVEF, IREF) of the zone's IREF rows and a share.
  struct Row {
    std::string crop;
    double share, faef, cvef, iref;
  };
  // Reads through a connection of its own, so it sees what was saved and not what the session
  // holds in memory. Rowid order makes the row indexes in the tests stable.
  std::vector<Row> irefRows(const std::string& zone, const std::string& method) {
    TableStore s = TableStore::open(db());
    // The method is a column name, which cannot be bound as a parameter. It has to be quoted,
    // since names such as the drip method contain quote characters themselves.
    auto r = s.query("SELECT CropType, " + quoteIdentifier(method) +
                         ", FAEF, CVEF, IREF FROM IREF WHERE ZoneUnit = ? ORDER BY rowid",
                     {FieldValue(zone)});
    std::vector<Row> out;
    for (auto& v : r.rows)
      out.push_back({valueText(v[0]), *valueNumber(v[1]), *valueNumber(v[2]), *valueNumber(v[3]), *valueNumber(v[4])});
    return out;
  }

  test::TempDir dir;
  test::EfficiencyRegion region;
  RecordingUi ui;
  std::unique_ptr<EfficiencySession> session;
};

TEST_F(Efficiency, ApplyCreatesTheEfficiencyTableAndTheCropSummary) {
  applied();
  TableStore s = TableStore::open(db());
  std::vector<std::string> names;
  // There is one share column per row of IRMDDef, in that table's order, between the two key
  // columns and the three results: 2 + 4 + 3 = 9 columns.
  for (const auto& c : s.columns("IREF")) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ZoneUnit", "CropType", "Flood", "Sprinkler", kDripMethod, "Subirrigation",
                                             "FAEF", "CVEF", "IREF"}));
  DbaseTable sum = DbaseTable::open(region.folder, "SumCrop");
  std::vector<std::string> crops;
  for (const auto& v : sum.column(sum.requireField("DESCRIPTIO"))) crops.push_back(valueText(v));
  EXPECT_EQ(crops, (std::vector<std::string>{"Alfalfa", "Beans", "Pasture", "Vineyard"}));
  // Row 0 is Alfalfa, as the summary is sorted by crop name. Its field is 100 wide and 200 high,
  // so the area is 20000 across both zones.
  EXPECT_NEAR(*valueNumber(sum.value(0, sum.requireField("Sum_AREA"))), 100.0 * 200.0, 1e-9);
  EXPECT_EQ(ui.messages(),
            (std::vector<std::string>{"New <IREF> table is created!", "Crop types are listed in <SumCrop.dbf> "}));
}

TEST_F(Efficiency, ZoneWideDefaultsWithConveyance) {
  EfficiencySession& s = applied({true});  // Yes: zone-wide shares
  ui.clear();
  // The conveyance given here is stored as CVEF in the zone's rows and scales IREF but not FAEF: 1
  // / (25/50 + 75/100) = 0.8, then 0.8 x 0.9 = 0.72.
  ASSERT_TRUE(s.selectZone(kNorthZone, 0.9)) << ::testing::PrintToString(ui.messages());
  // Every row of the zone takes the first IR_Dis_1 row: 25 / 75 at 50 / 100.
  auto rows = irefRows(kNorthZone, "Flood");
  // One row for each crop in the summary, whether or not the crop grows in this zone: Beans lies
  // in the south but has a row here too.
  ASSERT_EQ(rows.size(), 4u);
  for (const Row& r : rows) {
    EXPECT_EQ(r.share, 25) << r.crop;
    EXPECT_NEAR(r.faef, 0.8, 1e-12) << r.crop;
    EXPECT_EQ(r.cvef, 0.9) << r.crop;
    EXPECT_NEAR(r.iref, 0.72, 1e-12) << r.crop;
  }
  // The zone's methods are copies of the defaults, in their order.
  TableRows irmd = s.rows(EditTable::IRMD);
  ASSERT_EQ(irmd.rows.size(), 4u);
  EXPECT_EQ(valueText(irmd.rows[2][1]), kDripMethod);
  EXPECT_EQ(*valueNumber(irmd.rows[2][2]), 80);
  EXPECT_EQ(s.GetMethodEfficiency(kDripMethod), 80);
  EXPECT_EQ(s.GetMethodEfficiency("drip \"micro\""), 0);  // exact comparison
  // Selecting a zone writes rows for that zone alone. The south zone stays empty, which later
  // leaves its fields without a value on the map.
  EXPECT_TRUE(irefRows(kSouthZone, "Flood").empty());
  EXPECT_EQ(ui.entries().front().text, "Add default IR percentage?");
  EXPECT_EQ(ui.entries().front().title, "Confirmation to Loading Default Information");
}

TEST_F(Efficiency, CropGroupDefaultsAndRowsWithoutThem) {
  EfficiencySession& s = applied({false});  // No: shares by crop group
  // With a conveyance of 1.0 IREF equals FAEF, so one expected number serves for both columns
  // below.
  ASSERT_TRUE(s.selectZone(kNorthZone, 1.0));
  struct Expect {
    const char* crop;
    double faef;  // from the IR_Dis_2 row of its group
  };
  const Expect expected[] = {
      {"Alfalfa", 0.5},   // its own name, first row: Flood 100 at 50
      {"Beans", 0.0},     // "Beans and Peas" has no row: shares stay 0
      {"Pasture", 0.0},   // "Pasture/Hay Crops": only Subirrigation, efficiency 0
      {"Vineyard", 0.8},  // "Grapes": Drip 100 at 80
  };
  auto rows = irefRows(kNorthZone, "Flood");
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].crop, expected[i].crop);
    EXPECT_NEAR(rows[i].faef, expected[i].faef, 1e-12) << rows[i].crop;
    EXPECT_NEAR(rows[i].iref, expected[i].faef, 1e-12) << rows[i].crop;
  }
  // Beans is listed because its group has no default row at all. Pasture is not, although its
  // estimate is 0 as well, because its group does have a row. A missing default is reported here
  // and does not count as an error.
  EXPECT_EQ(s.rowsWithoutDefaults(), (std::vector<std::string>{kNorthZone + " / Beans (Beans and Peas)"}));
  EXPECT_FALSE(s.hadErrors());

  // A zone without any default row keeps its shares, and says so.
  ui.scriptAnswers({true});
  ASSERT_TRUE(s.selectZone(kSouthZone, 1.0));
  // The list is started anew by each selection, so the Beans entry of the north zone is gone. The
  // entry is the bare zone name because the zone-wide default is what was looked for.
  EXPECT_EQ(s.rowsWithoutDefaults(), (std::vector<std::string>{kSouthZone}));
  // The rows are still made, so that shares can be entered by hand.
  EXPECT_EQ(irefRows(kSouthZone, "Flood").size(), 4u);
}

TEST_F(Efficiency, ShowRewritesConveyanceAndEditsAreSaved) {
  EfficiencySession& s = applied({true});
  ASSERT_TRUE(s.selectZone(kNorthZone, 1.0));
  // Show writes the new conveyance into the saved rows of the current zone, replacing the 1.0 that
  // selectZone put there.
  ASSERT_TRUE(s.ShowEFTable(0.5));
  for (const Row& r : irefRows(kNorthZone, "Flood")) EXPECT_EQ(r.cvef, 0.5);
  // An edited method efficiency counts in the next estimate: 1 / (25/25 + 75/100).
  TableRows irmd = s.rows(EditTable::IRMD);
  // Row 0 is Flood, whose efficiency drops from 50 to 25. The cell is addressed by its rowid, not
  // its position. The estimate then reads 25/25 + 75/100 = 1.75, so FAEF falls from 0.8 to about
  // 0.571.
  s.setCell(EditTable::IRMD, irmd.rowids[0], "IRMDEF", 25.0);
  ASSERT_TRUE(s.estimateEF());
  EXPECT_NEAR(irefRows(kNorthZone, "Flood")[0].faef, 1 / 1.75, 1e-12);
  // A column name that the table does not have is refused before it can reach a statement.
  EXPECT_THROW(s.setCell(EditTable::IREF, 1, "No such column", 1.0), InputError);
}

TEST_F(Efficiency, KeepingTheOldTableKeepsItsRowsAndColumns) {
  EfficiencySession& s = applied({true});
  ASSERT_TRUE(s.selectZone(kNorthZone, 1.0));
  {
    // The block closes this connection before the next session opens the same database.
    TableStore d = TableStore::open(db());
    d.execute("INSERT INTO IRMDDef (IRMD, IRMDEF) VALUES (?, ?)", {FieldValue("Pipe 'gated'"), FieldValue(70.0)});
  }
  EfficiencySession again(region.options(), host());
  ui.clear();
  // The answers follow the order of the steps in apply: first the IREF table, then the crop
  // summary.
  ui.scriptAnswers({false, false});  // keep IREF, keep SumCrop
  ASSERT_TRUE(again.apply(db()));
  EXPECT_EQ(ui.entries()[0].text, "Table<IREF> Exists, Create new one?");
  EXPECT_EQ(ui.entries()[0].title, "Confirmation to Table Creation");
  EXPECT_EQ(ui.entries()[1].text, "Table<SumCrop> Exists, Replace it?");
  // IRMDDef now has five methods, but the kept table still has the columns of the four it was made
  // from.
  EXPECT_EQ(TableStore::open(db()).columns("IREF").size(), 9u);
  EXPECT_EQ(irefRows(kNorthZone, "Flood").size(), 4u);

  // Yes makes the table anew with the new method, quoted.
  EfficiencySession fresh(region.options(), host());
  ui.scriptAnswers({true, true});
  ASSERT_TRUE(fresh.apply(db()));
  auto columns = TableStore::open(db()).columns("IREF");
  // Five methods give 2 + 5 + 3 = 10 columns, and the new one comes after the first four, at index
  // 2 + 4 = 6.
  ASSERT_EQ(columns.size(), 10u);
  EXPECT_EQ(columns[6].name, "Pipe 'gated'");
  EXPECT_TRUE(irefRows(kNorthZone, "Flood").empty());
}

TEST_F(Efficiency, ApplyFailures) {
  struct Case {
    const char* name;
    std::string database;
    std::vector<std::string> messages;
  };
  {
    // A valid database that lacks the methods table, so this case gets past opening the file and
    // fails on its contents.
    TableStore empty = TableStore::create(dir.file("empty.sqlite"));
    empty.defineTable("Other", {{"A", FieldType::Integer}});
  }
  const Case cases[] = {
      {"missing file", dir.file("none.sqlite"), {"Incorrect IRDB information!"}},
      {"no IRMDDef", dir.file("empty.sqlite"), {"Incorrect IRDB information!"}},
      {"no path", "", {"Incorrect IRDB information!"}},
  };
  // Each failure gives exactly one message, makes apply return false and leaves the session not
  // ready.
  for (const Case& c : cases) {
    ui.clear();
    EfficiencySession s(region.options(), host());
    EXPECT_FALSE(s.apply(c.database)) << c.name;
    EXPECT_EQ(ui.messages(), c.messages) << c.name;
    EXPECT_FALSE(s.ready()) << c.name;
  }

  // Land use without "Descriptio" and zones without the zone field.
  EfficiencyOptions o = region.options();
  // The zones layer stands in for the land use because it exists and opens but has no crop field.
  // That way the missing field is tested and not a missing file.
  o.landUse = region.folder + "/zones";
  o.zoneField = "Missing";
  ui.clear();
  EfficiencySession s(o, host());
  // Once the IREF table is made, apply succeeds even if the crop summary and the zone list fail.
  // Those two failures are only reported, in the order in which the steps run.
  EXPECT_TRUE(s.apply(db()));
  EXPECT_EQ(ui.messages(),
            (std::vector<std::string>{"New <IREF> table is created!", "There must be a field named Descriptio",
                                      "Error in listing Zones!"}));
}

TEST_F(Efficiency, ATableThatCannotBeMadeIsNotReportedAsMade) {
  struct Case {
    const char* name;
    std::string method;
  };
  const Case cases[] = {{"a method twice (names are compared without case)", "FLOOD"}, {"a method without a name", ""}};
  applied();
  for (const Case& c : cases) {
    {
      TableStore d = TableStore::open(db());
      // Removes the method added by the previous case, so that each case starts from the four
      // original methods and fails for its own reason.
      d.execute("DELETE FROM IRMDDef WHERE rowid > 4");
      d.execute("INSERT INTO IRMDDef (IRMD, IRMDEF) VALUES (?, ?)", {FieldValue(c.method), FieldValue(60.0)});
    }
    ui.clear();
    EfficiencySession s(region.options(), host());
    // Yes to both questions: the old IREF table must be agreed to be replaced before its
    // replacement can fail.
    ui.scriptAnswers({true, true});
    s.apply(db());
    auto messages = ui.messages();
    ASSERT_FALSE(messages.empty()) << c.name;
    // Only the beginning is compared, since the rest is the reason for the failure and differs
    // between the cases.
    EXPECT_EQ(messages[0].rfind("The table <IREF> could not be created: ", 0), 0u) << c.name << ": " << messages[0];
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "New <IREF> table is created!"), 0) << c.name;
    EXPECT_TRUE(s.hadErrors()) << c.name;
    // The old table stays as it was.
    EXPECT_EQ(TableStore::open(db()).columns("IREF").size(), 9u) << c.name;
  }
}

TEST_F(Efficiency, AnotherRunHoldingTheDatabaseOrTheOutputFolder) {
  EfficiencySession& s = applied({true});
  {
    // The lock is released at the end of the block, which is what lets the same selection succeed
    // further down.
    FileLock held = lockInput(db(), "fallowmere efficiency zone");
    ui.clear();
    EXPECT_FALSE(s.selectZone(kNorthZone, 1.0));
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_NE(ui.messages()[0].find("Error in <the zone selection>: "), std::string::npos) << ui.messages()[0];
    // The refusal comes before any row is written, so the zone can simply be selected again.
    EXPECT_TRUE(irefRows(kNorthZone, "Flood").empty());
  }
  ASSERT_TRUE(s.selectZone(kNorthZone, 1.0));
  // The folder has to be there before it can be locked, and this test has made no map yet.
  fs::create_directories(region.out);
  FileLock held = lockOutputFolder(region.out, "Calculate Reference ET");
  ui.clear();
  StageResult r = s.makeMap();
  EXPECT_FALSE(r.completed);
  EXPECT_NE(r.exitCode(), 0);
  ASSERT_EQ(ui.messages().size(), 1u);
  // The message names the command that holds the folder, so the user knows what to wait for.
  EXPECT_NE(ui.messages()[0].find("Calculate Reference ET"), std::string::npos) << ui.messages()[0];
  EXPECT_FALSE(fs::exists(region.out + "/Lu_Intersected.shp"));
}

TEST_F(Efficiency, MakeMapTwiceReplacesItsOutputs) {
  EfficiencySession& s = applied({false});
  ASSERT_TRUE(s.selectZone(kNorthZone, 0.9));
  // The second pass finds the outputs of the first in place and must replace them without any
  // question or extra message.
  for (int run = 0; run < 2; ++run) {
    ui.clear();
    StageResult r = s.makeMap();
    ASSERT_TRUE(r.completed) << run;
    EXPECT_EQ(r.exitCode(), 0) << run;
    EXPECT_EQ(ui.messages(),
              (std::vector<std::string>{"Ready to make EF map", efficiency_text::mapGenerated(region.out)}));
    FeatureClass lu = FeatureClass::open(region.out, "Lu_Intersected");
    // Vineyard, Pasture, Alfalfa north and south, Beans.
    EXPECT_EQ(lu.rowCount(), 5) << run;
    for (const auto& folder : {region.out, region.folder})
      for (const auto& e : fs::directory_iterator(folder)) {
        // Outputs are looked for under their final names, so a name with one of these endings is a
        // working file that should have been renamed or removed.
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find("_new") == std::string::npos && name.find("_part") == std::string::npos)
            << "scratch left: " << e.path();
      }
    Raster iref = readRaster(gridPath(region.out, "IREF"));
    Raster faef = readRaster(gridPath(region.out, "faef_500"));
    ASSERT_EQ(iref.grid.cols, 20);
    ASSERT_EQ(iref.grid.rows, 20);
    // Both grids carry the same values, so faef_500 includes the conveyance as well: Vineyard is
    // 0.72 in it, not 0.8.
    EXPECT_EQ(iref.cells, faef.cells);
    struct Cell {
      double x, y;
      float value;  // NaN: NoData
      const char* why;
    };
    // NaN marks the cells expected to be NoData. It is unequal to itself, so the loop below must
    // test for it with isnan.
    const float none = std::nanf("");
    const Cell cells[] = {
        {25, 50, 0.72f, "Vineyard: 0.8 x 0.9"},      {25, 150, none, "Pasture: shares only on efficiency 0"},
        {75, 50, 0.45f, "Alfalfa north: 0.5 x 0.9"}, {125, 50, none, "Alfalfa south: the south zone has no IREF rows"},
        {175, 50, none, "Beans south: no IREF row"},
    };
    for (const Cell& c : cells) {
      PointSample p = valueAtPoint(iref, c.x, c.y);
      ASSERT_TRUE(p.inside) << c.why;
      if (std::isnan(c.value))
        EXPECT_TRUE(p.noData) << c.why;
      else
        EXPECT_NEAR(p.value, c.value, 1e-6) << c.why;
    }
  }
}

// Both grids are burnt strip by strip under the memory budget: several strips
// give the bytes of one, and a budget below one tile column writes nothing.
TEST_F(Efficiency, MakeMapInStripsGivesTheOneStripGrids) {
  EfficiencyOptions o = region.options();
  // 200 / 0.3 = 666.7, rounded up to 667 cells. That is more than two tile columns of 256, so a
  // tight budget has to split the grid.
  o.cellSize = 0.3;  // 667 x 667 cells over the 200 x 200 land use
  EfficiencySession s(o, host());
  ASSERT_TRUE(s.apply(db()));
  ASSERT_TRUE(s.selectZone(kNorthZone, 0.9));
  auto grids = [&] {
    return std::vector<std::string>{test::fileBytes(gridPath(region.out, "IREF")),
                                    test::fileBytes(gridPath(region.out, "faef_500"))};
  };
  // Made without a limit, this map gives the bytes that the runs in strips are compared with.
  ASSERT_TRUE(s.makeMap().completed);
  const std::vector<std::string> whole = grids();
  const GridSpec grid = readGridSpec(gridPath(region.out, "IREF"));
  ASSERT_EQ(grid.cols, 667);
  const std::uint64_t fixed = efficiencyMapFixedBytes(grid);
  // The budget that leaves room for the given number of float columns on top of what the map needs
  // in any case. For 256 columns that is 256 x 667 x 4 = 683008 bytes.
  auto budgetFor = [&](long cols) { return fixed + static_cast<std::uint64_t>(cols * grid.rows) * sizeof(float); };
  // 256 is exactly one tile column, while 300 is not a multiple of it. Three strips cover the 667
  // columns in both cases.
  for (long cols : {256L, 300L}) {
    // The limit holds to the end of the loop body, so the next budget does not add to this one.
    test::MemoryLimit limit(budgetFor(cols));
    ASSERT_EQ(planStageStrips(grid, sizeof(float), fixed).size(), 3u) << cols;
    ui.clear();
    ASSERT_TRUE(s.makeMap().completed) << cols;
    EXPECT_EQ(ui.messages(),
              (std::vector<std::string>{"Ready to make EF map", efficiency_text::mapGenerated(region.out)}));
    // Compared inside EXPECT_TRUE so that a failure does not print whole grid files.
    EXPECT_TRUE(grids() == whole) << "strips of " << cols << " columns";
  }
  // One grid is removed and the other kept, so the refused run can be checked both ways: it must
  // neither create a grid nor touch an existing one.
  fs::remove(gridPath(region.out, "faef_500"));
  test::MemoryLimit limit(budgetFor(100));
  ui.clear();
  s.makeMap();
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_NE(ui.messages().back().find("A strip of 256 columns of the 667 x 667 grid needs about"), std::string::npos)
      << ui.messages().back();
  EXPECT_TRUE(test::fileBytes(gridPath(region.out, "IREF")) == whole[0]);  // the old grid stays
  EXPECT_FALSE(fs::exists(gridPath(region.out, "faef_500")));
}

// A budget below one tile column of the map is refused before the map step
// writes anything: the intersection and its polygons' IREF stay as the last
// map left them, though the zone's efficiencies have changed since.
TEST_F(Efficiency, AMapTheBudgetCannotHoldLeavesTheIntersectionAsItWas) {
  EfficiencyOptions o = region.options();
  o.cellSize = 0.3;  // 667 x 667 cells over the 200 x 200 land use
  EfficiencySession s(o, host());
  ASSERT_TRUE(s.apply(db()));
  ASSERT_TRUE(s.selectZone(kNorthZone, 0.9));
  ASSERT_EQ(s.makeMap().exitCode(), 0);
  // Collects the bytes of the polygon shapes, their attribute table with the IREF field, and the
  // grid.
  auto outputs = [&] {
    std::vector<std::string> bytes;
    for (const char* ext : {".shp", ".dbf"})
      bytes.push_back(test::fileBytes((fs::path(region.out) / "Lu_Intersected").string() + ext));
    bytes.push_back(test::fileBytes(gridPath(region.out, "IREF")));
    return bytes;
  };
  const std::vector<std::string> before = outputs();
  const GridSpec grid = readGridSpec(gridPath(region.out, "IREF"));
  // The conveyance must differ from the first map's. With equal values a rewritten file could have
  // the same bytes, and the comparison at the end would not notice it.
  ASSERT_TRUE(s.selectZone(kNorthZone, 0.5));  // new IREF values for the north zone's rows
  // Room for 100 columns, 100 x 667 x 4 = 266800 bytes over the fixed need, is less than the
  // smallest strip of 256 columns.
  test::MemoryLimit limit(efficiencyMapFixedBytes(grid) + static_cast<std::uint64_t>(100 * grid.rows) * sizeof(float));
  ui.clear();
  const StageResult refused = s.makeMap();
  EXPECT_NE(refused.exitCode(), 0);
  ASSERT_FALSE(ui.messages().empty());
  EXPECT_NE(ui.messages().back().find("A strip of 256 columns of the 667 x 667 grid needs about"), std::string::npos)
      << ui.messages().back();
  EXPECT_TRUE(outputs() == before) << "the intersection, its IREF field or the grid was rewritten";
}

TEST_F(Efficiency, CropNamesWithQuotesReachTheMap) {
  // The name holds both the quote that ends an SQL string and the one that ends an SQL identifier,
  // so it fails wherever it is pasted into a statement unescaped.
  const std::string crop = "Pat's \"Pasture\"";
  {
    // The field is renamed before apply, which takes its crop list from the land use. The block
    // closes the layer first.
    FeatureClass land = FeatureClass::openPath(region.folder + "/landuse");
    land.setValue(1, land.requireField("Descriptio"), crop);  // the Pasture field
  }
  EfficiencySession& s = applied({true});
  ASSERT_TRUE(s.selectZone(kNorthZone, 1.0));
  auto rows = irefRows(kNorthZone, "Flood");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].crop, crop);  // in byte order: after "Beans"
  EXPECT_NEAR(rows[2].iref, 0.8, 1e-12);
  ASSERT_TRUE(s.makeMap().completed);
  // This point is NoData in the map made from crop group defaults. Here the zone-wide shares give
  // the field 1 / 1.25 = 0.8.
  PointSample p = valueAtPoint(readRaster(gridPath(region.out, "IREF")), 25, 150);
  ASSERT_FALSE(p.noData);
  EXPECT_NEAR(p.value, 0.8, 1e-6);
}

TEST_F(Efficiency, MakeMapStopsWhenThereIsNothingToMap) {
  EfficiencyOptions o = region.options();
  o.zones = region.folder + "/nothing";
  EfficiencySession broken(o, host());
  // apply still returns true, as the zone list does not decide its result. The failure therefore
  // has to show up in makeMap.
  ASSERT_TRUE(broken.apply(db()));  // the zones cannot be listed
  broken.setZone(kNorthZone);
  ui.clear();
  StageResult r = broken.makeMap();
  EXPECT_FALSE(r.completed);
  // Exactly two messages, so the map step never reached the point of announcing that it is ready.
  ASSERT_EQ(ui.messages().size(), 2u);
  EXPECT_EQ(ui.messages()[0], "Table QI failed");
  EXPECT_NE(ui.messages()[1].find("Error in <GetIREF>"), std::string::npos) << ui.messages()[1];
  EXPECT_FALSE(fs::exists(gridPath(region.out, "IREF")));
}

TEST_F(Efficiency, AccessDatabaseIsImportedOnceAndLeftUnchanged) {
  const std::string fixture = std::string(FALLOWMERE_FIXTURES_DIR) + "/nwind.mdb";
  if (!fs::exists(fixture)) GTEST_SKIP() << "no Access fixture at " << fixture;
  const std::string mdb = region.folder + "/IrDB.mdb";
  // With the SQLite file gone, the Access file is the one proposed. As soon as the imported copy
  // exists, that copy is proposed instead.
  fs::remove(db());
  fs::copy_file(fixture, mdb);
  auto bytes = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes(mdb);
  EXPECT_EQ(proposedIrrigationDatabase(region.options()), mdb);

  EfficiencySession s(region.options(), host());
  ui.scriptAnswers({true});
  // The fixture has no IRMDDef: imported, then refused.
  EXPECT_FALSE(s.apply(mdb));
  EXPECT_EQ(ui.entries()[0].kind, RecordingUi::Entry::Kind::Question);
  EXPECT_EQ(ui.entries()[0].text, efficiency_text::importQuestion(mdb, db()));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Incorrect IRDB information!"});
  // The import is kept although apply refuses its contents, which is why the second call below
  // finds it and does not ask.
  ASSERT_TRUE(fs::exists(db()));
  EXPECT_TRUE(TableStore::open(db()).hasTable("Customers"));
  EXPECT_EQ(bytes(mdb), before);
  EXPECT_EQ(proposedIrrigationDatabase(region.options()), db());

  // Once only: the copy is used without asking again.
  auto stamp = fs::last_write_time(db());
  ui.clear();
  EXPECT_FALSE(s.apply(mdb));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Incorrect IRDB information!"});
  // The single entry is the refusal itself, so no import question was asked.
  EXPECT_EQ(ui.entries().size(), 1u);
  EXPECT_EQ(fs::last_write_time(db()), stamp);
  EXPECT_EQ(bytes(mdb), before);

  // No to the question imports nothing.
  fs::remove(db());
  ui.clear();
  ui.scriptAnswers({false});
  // Declining makes apply return false but is not an error, so no message follows.
  EXPECT_FALSE(s.apply(mdb));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(ui.messages().empty());
}

}  // namespace
}  // namespace fallowmere
