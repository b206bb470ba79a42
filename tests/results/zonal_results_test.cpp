// The zonal results table: read whole, narrowed to fields in table order,
// the note with the file's date, the missing-table message, the command line.

#include "results/zonal_results.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/error.h"
#include "gis/dbase_table.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// A StatIRR table with two zones over two months.
void writeStatIrr(const std::string& folder) {
  // Six fields, with the volume last, so that a test can choose the volume before the zone and see
  // the order turned round.
  DbaseTable t = DbaseTable::create(folder + "/StatIRR.dbf", {{"ZoneUnit", FieldType::Text, 25},
                                                              {"Area_T_ac", FieldType::Double, 20, 3},
                                                              {"Area_C_ac", FieldType::Double, 24, 3},
                                                              {"Month", FieldType::Integer, 10},
                                                              {"IRR_D_ft", FieldType::Double, 20, 9},
                                                              {"IRR_V_acft", FieldType::Double, 20, 6}});
  // The volumes are Area_C_ac times depth: 12.355 * 0.25 = 3.08875 here, and 12.355 * 0.125 =
  // 1.544375 in the last row, which just fits the six decimals of the field.
  t.appendRow({std::string("North"), 12.5, 12.355, 4LL, 0.25, 3.08875});
  // The comma in this zone name is there for the CSV check, where the name has to be quoted.
  t.appendRow({std::string("South, East"), 7.0, 6.918, 4LL, 0.5, 3.459});
  t.appendRow({std::string("North"), 12.5, 12.355, 5LL, 0.125, 1.544375});
  t.flush();
}

}  // namespace

TEST(ZonalResults, ReadsTheTableAndNarrowsItInFieldOrder) {
  test::TempDir dir;
  writeStatIrr(dir.path().string());
  RecordingUi ui;
  auto table = loadResultsTable(dir.path().string(), "StatIRR", ui);
  // The assertion stops the test before table is dereferenced, and a failure prints the first
  // message shown.
  ASSERT_TRUE(table) << (ui.messages().empty() ? "" : ui.messages().front());
  ASSERT_EQ(table->fields.size(), 6u);
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(valueText(table->rows[1][0]), "South, East");
  EXPECT_DOUBLE_EQ(*valueNumber(table->rows[2][4]), 0.125);
  EXPECT_EQ(*valueNumber(table->rows[2][3]), 5.0);
  // "Note: ..." and a date and time of 19 characters.
  EXPECT_EQ(table->note().rfind("Note: The shown results was obtained on ", 0), 0u);
  EXPECT_EQ(table->modified.size(), 19u);

  // Chosen volume first, then zone: shown in the table's order.
  ResultsTable two = selectFields(*table, {"irr_v_acft", "ZoneUnit"});
  // The lower-case "irr_v_acft" is matched without regard to case, and the result carries the
  // table's own spelling.
  ASSERT_EQ(two.fields.size(), 2u);
  EXPECT_EQ(two.fields[0].name, "ZoneUnit");
  EXPECT_EQ(two.fields[1].name, "IRR_V_acft");
  EXPECT_DOUBLE_EQ(*valueNumber(two.rows[0][1]), 3.08875);
  // Nothing chosen leaves the display as it is; an unknown field is named.
  EXPECT_EQ(selectFields(*table, {}).fields.size(), 6u);
  EXPECT_THROW(selectFields(*table, {"Nope"}), InputError);

  std::ostringstream csv;
  writeResultsCsv(two, csv);
  // Numbers appear without the padding or trailing zeros of the fixed-width fields: 3.459, not
  // 3.459000.
  EXPECT_EQ(csv.str(), "ZoneUnit,IRR_V_acft\nNorth,3.08875\n\"South, East\",3.459\nNorth,1.544375\n");
  EXPECT_TRUE(ui.messages().empty());
}

TEST(ZonalResults, MissingTableSaysSo) {
  test::TempDir dir;
  RecordingUi ui;
  // The result tests false when there is no table, so callers must check it before use.
  EXPECT_FALSE(loadResultsTable(dir.path().string(), "StatNIR", ui));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Source table does not exist."});
}

TEST(ZonalResults, CommandPrintsTheTable) {
  test::TempDir dir;
  writeStatIrr(dir.path().string());
  const std::string inf = dir.file("VUV.inf");
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.OutWorkspace = dir.path().string();
  saveRunSettings(inf, s);
  // The settings path is in single quotes for the shell, and the trailing blank lets each call
  // append its own arguments.
  const std::string tool = std::string(FALLOWMERE_CLI) + " --settings '" + inf + "' results ";

  auto json = test::runCommand(tool + "StatIRR --fields Month,ZoneUnit --json 2>/dev/null");
  EXPECT_EQ(json.status, 0);
  // Month was asked for first, yet ZoneUnit leads: the command keeps the table's field order as
  // selectFields does.
  EXPECT_NE(json.out.find("\"fields\": [\"ZoneUnit\",\"Month\"]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"ZoneUnit\": \"South, East\", \"Month\": 4}"), std::string::npos) << json.out;

  // No table is named in this call, and it still has to succeed with StatIRR as the one table in
  // the workspace.
  auto text = test::runCommand(tool + "2>/dev/null");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Note: The shown results was obtained on "), std::string::npos);

  // Standard error is joined to the output here, so the message is found on whichever stream it
  // was written to.
  auto missing = test::runCommand(tool + "StatCET 2>&1");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("Source table does not exist."), std::string::npos);
  // An unknown field must end in a failing status too.
  EXPECT_NE(test::runCommand(tool + "--fields Nope 2>/dev/null").status, 0);
}

}  // namespace fallowmere
