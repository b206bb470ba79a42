// The zonal results viewer offscreen, driven by object name.
#include "results/frm_statistics_qt.h"

#include <gtest/gtest.h>

#include <QTest>
#include <fstream>
#include <iterator>

#include "gis/dbase_table.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Saves settings whose output workspace is the temporary folder and returns their path. The viewer
// is given this path alone and finds its tables through OutWorkspace, so the tables must be
// written to the same folder.
std::string settingsFor(const test::TempDir& dir) {
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.OutWorkspace = dir.path().string();
  saveRunSettings(dir.file("VUV.inf"), s);
  return dir.file("VUV.inf");
}

// Writes five fields and three rows, with prefix naming the depth and volume columns. The field
// order matters to the tests, which pick list items by position: 0 is the zone, 2 the month, 4 the
// volume. North has months 4 and 5 but South only month 4, so their chart series differ in length.
void writeTable(const std::string& path, const std::string& prefix) {
  DbaseTable t = DbaseTable::create(path, {{"ZoneUnit", FieldType::Text, 25},
                                           {"Area_T_ac", FieldType::Double, 20, 3},
                                           {"Month", FieldType::Integer, 10},
                                           {prefix + "_D_ft", FieldType::Double, 20, 9},
                                           {prefix + "_V_acft", FieldType::Double, 20, 6}});
  t.appendRow({std::string("North"), 12.5, 4LL, 0.25, 3.125});
  t.appendRow({std::string("South"), 7.0, 4LL, 0.5, 3.5});
  t.appendRow({std::string("North"), 12.5, 5LL, 0.125, 1.5625});
  t.flush();
}

// Each column needs a header item, since horizontalHeaderItem returns null for a column without
// one.
QStringList headers(QTableWidget* grid) {
  QStringList out;
  for (int c = 0; c < grid->columnCount(); ++c) out << grid->horizontalHeaderItem(c)->text();
  return out;
}

}  // namespace

TEST(ZonalResultsViewer, LoadsStatIrrAndRefreshesFieldsInListOrder) {
  test::TempDir dir;
  writeTable(dir.file("StatIRR.dbf"), "IRR");
  RecordingUi ui;
  frmStatistics viewer(ui, settingsFor(dir));
  EXPECT_EQ(viewer.windowTitle(), "Zonal Results");
  EXPECT_TRUE(ui.messages().empty());
  ASSERT_EQ(viewer.cboRst->count(), 3);
  EXPECT_EQ(viewer.cboRst->itemText(2), "StatCET: Crop Evapotranspitation");
  // Just the fixed start is compared, as the rest of the date and time changes from run to run.
  EXPECT_TRUE(viewer.lblNote->text().startsWith("Note: The shown results was obtained on 20"));
  EXPECT_EQ(viewer.dgdResult->rowCount(), 3);
  EXPECT_EQ(viewer.lstContent->count(), 5);
  EXPECT_FALSE(viewer.cmdRefresh->isEnabled());

  // Volume clicked before the zone: shown zone first, as the list has them.
  viewer.lstContent->item(4)->setSelected(true);
  viewer.lstContent->item(0)->setSelected(true);
  EXPECT_TRUE(viewer.cmdRefresh->isEnabled());
  QTest::mouseClick(viewer.cmdRefresh, Qt::LeftButton);
  EXPECT_EQ(headers(viewer.dgdResult), (QStringList{"ZoneUnit", "IRR_V_acft"}));
  // Row 1 is South, and its volume has moved from column 4 to column 1 in the narrowed grid.
  EXPECT_EQ(viewer.dgdResult->item(1, 1)->text(), "3.5");

  // Nothing selected: the display stays as it is, the button stays enabled.
  viewer.lstContent->clearSelection();
  QTest::mouseClick(viewer.cmdRefresh, Qt::LeftButton);
  EXPECT_EQ(viewer.dgdResult->columnCount(), 2);
  EXPECT_TRUE(viewer.cmdRefresh->isEnabled());

  // The chart draws the shown volume of each zone per month.
  ASSERT_EQ(viewer.chtResult->series().size(), 0u);  // no Month among the shown fields
  viewer.lstContent->item(0)->setSelected(true);
  viewer.lstContent->item(2)->setSelected(true);
  viewer.lstContent->item(4)->setSelected(true);
  QTest::mouseClick(viewer.cmdRefresh, Qt::LeftButton);
  // The series come in the order in which the zones first appear. North collects (4, 3.125) and
  // (5, 1.5625), so points[1] is its month 5.
  const auto& series = viewer.chtResult->series();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].zone, "North");
  ASSERT_EQ(series[0].points.size(), 2u);
  EXPECT_EQ(series[0].points[1], (std::pair<int, double>{5, 1.5625}));

  ASSERT_TRUE(viewer.exportCsv(dir.file("shown.csv")));
  std::ifstream in(dir.file("shown.csv"));
  std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The export holds the three fields shown after the last refresh, not the five of the table, and
  // keeps the row order.
  EXPECT_EQ(csv, "ZoneUnit,Month,IRR_V_acft\nNorth,4,3.125\nSouth,4,3.5\nNorth,5,1.5625\n");
}

TEST(ZonalResultsViewer, ChoosingAnotherTableLoadsIt) {
  test::TempDir dir;
  writeTable(dir.file("StatIRR.dbf"), "IRR");
  writeTable(dir.file("StatNIR.dbf"), "NIR");
  RecordingUi ui;
  frmStatistics viewer(ui, settingsFor(dir));
  viewer.cboRst->setCurrentIndex(1);
  // Qt emits activated for a user's pick but not for setCurrentIndex, so the test has to send it.
  emit viewer.cboRst->activated(1);
  EXPECT_EQ(viewer.lstContent->item(3)->text(), "NIR_D_ft");
  viewer.cboRst->setCurrentIndex(2);
  emit viewer.cboRst->activated(2);
  // StatCET was never written. The single message also shows that loading the two existing tables
  // was silent.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Source table does not exist."});
  // A failed load empties the list, so no fields of the previous table remain to be chosen.
  EXPECT_EQ(viewer.lstContent->count(), 0);
  EXPECT_FALSE(viewer.cmdRefresh->isEnabled());
}

TEST(ZonalResultsViewer, WithoutSettingsOrTableStaysEmpty) {
  test::TempDir dir;
  RecordingUi noSettings;
  frmStatistics empty(noSettings, dir.file("none.inf"));
  // Without a settings file the viewer stops before filling the table list. With settings but no
  // table, as further below, the message is a different one.
  EXPECT_EQ(noSettings.messages(), std::vector<std::string>{"Run Settings First,Please!"});
  EXPECT_EQ(empty.cboRst->count(), 0);

  RecordingUi ui;
  frmStatistics viewer(ui, settingsFor(dir));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Source table does not exist."});
  EXPECT_EQ(viewer.lstContent->count(), 0);
  EXPECT_FALSE(viewer.cmdRefresh->isEnabled());
}

}  // namespace fallowmere
