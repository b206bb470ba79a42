// The irrigation efficiency dialog on Qt's offscreen platform, driven by
// object name over a tiny region, with a recording Ui in place of message
// boxes and file dialogs.
#include "irrigation/frm_efficiency_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>

#include "gis/raster_io.h"
#include "gis/table_store.h"
#include "host/ui.h"
#include "support/recording_host.h"
#include "settings/run_settings.h"
#include "support/efficiency_fixture.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

// Drives the dialog as a user would, over a region and a settings file written afresh for each
// test. Widgets are reached by object name, clicks are sent as mouse events, and message boxes and
// file choices go to the recording Ui. The dialog is declared last so that it is destroyed before
// the Ui it was given and before the folder its database lies in.
class EfficiencyDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    region = test::writeEfficiencyRegion(dir.file("region"));
    RunSettings s;
    EfficiencyOptions o = region.options();
    s.LandCover = o.landUse;
    s.Zones = o.zones;
    s.ZoneField = o.zoneField;
    s.OutWorkspace = o.outWorkspace;
    s.CellSize = o.cellSize;
    // The dialog takes its paths and cell size from this file and not from the test, so the file
    // must be saved before open is called.
    saveRunSettings(dir.file("VUV.inf"), s);
  }

  frmEfficiency& open(const std::string& settings) {
    dialog = std::make_unique<frmEfficiency>(ui, settings);
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    // Waits until the window is active, since input sent earlier could miss it. It is an EXPECT
    // because the function returns a value.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return *dialog;
  }
  template <typename W = QWidget>
  W* get(const char* name) {
    // A name that is not found is recorded as a failure and gives null, which the callers use at
    // once, so the names must match those set in the dialog.
    W* w = dialog->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void click(const char* name) {
    auto* b = get<QPushButton>(name);
    // A real mouse event, unlike a direct call to click(), goes through the widget's event
    // handling. A disabled button ignores it.
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center());
  }
  void pickZone(int index) {
    auto* c = get<QComboBox>("cmbZone");
    c->setCurrentIndex(index);
    // Qt sends activated when a user picks an entry but not when setCurrentIndex is called, so the
    // test has to emit it itself.
    emit c->activated(index);
  }
  QString cell(const char* grid, int row, const char* column) {
    auto* g = get<QTableWidget>(grid);
    for (int k = 0; k < g->columnCount(); ++k)
      if (g->horizontalHeaderItem(k)->text() == QLatin1String(column)) return g->item(row, k)->text();
    ADD_FAILURE() << "no column " << column;
    return {};
  }
  // Setting an item's text raises the table's change signal, just as typing into the cell does, so
  // the dialog's saving code runs.
  void setCell(const char* grid, int row, const char* column, const QString& value) {
    auto* g = get<QTableWidget>(grid);
    for (int k = 0; k < g->columnCount(); ++k)
      if (g->horizontalHeaderItem(k)->text() == QLatin1String(column)) g->item(row, k)->setText(value);
  }

  test::TempDir dir;
  test::EfficiencyRegion region;
  RecordingUi ui;
  std::unique_ptr<frmEfficiency> dialog;
};

TEST_F(EfficiencyDialog, ApplyPrepareAZoneEditAndMakeTheMap) {
  open(dir.file("VUV.inf"));
  EXPECT_EQ(dialog->windowTitle(), "Interactive Mapping of Feild Application Efficiency of Irrigation");
  EXPECT_EQ(get<QLineEdit>("txtIRDB")->text().toStdString(), region.folder + "/IrDB.sqlite");
  // The proposed database exists, so Apply can be used at once without choosing a file.
  EXPECT_TRUE(get("cmdApplyIRDB")->isEnabled());
  EXPECT_EQ(get<QLineEdit>("txtCvef")->text(), "1.0");
  for (const char* hidden : {"Frame1", "Frame2", "Frame3", "Label2", "txtCvef"})
    EXPECT_TRUE(get(hidden)->isHidden()) << hidden;
  EXPECT_EQ(get<QGroupBox>("Frame1")->title(), " Efficiency for Each Crop");
  EXPECT_EQ(get<QLabel>("Label3")->text(), "Database providing irrigation Information: ");

  click("cmdApplyIRDB");
  for (const char* shown : {"Frame1", "Frame2", "Frame3", "Label1", "Label2", "cmbZone", "txtCvef"})
    EXPECT_FALSE(get(shown)->isHidden()) << shown;
  EXPECT_EQ(get<QComboBox>("cmbZone")->count(), 2);
  // Both entries of the list are zones, and the text None is not one of them, so index 0 below
  // picks a real zone.
  EXPECT_EQ(get<QComboBox>("cmbZone")->currentText(), "None");
  EXPECT_EQ(get<QTableWidget>("dgdIRMDDef")->rowCount(), 4);
  EXPECT_EQ(cell("dgdIRMDDef", 2, "IRMD").toStdString(), test::kDripMethod);

  // The zone with zone-wide defaults at conveyance 0.9; it leaves the list.
  get<QLineEdit>("txtCvef")->setText("0.9");
  ui.clear();
  ui.scriptAnswers({true});
  pickZone(0);
  EXPECT_EQ(ui.entries().at(0).text, "Add default IR percentage?");
  // The chosen zone has been taken out, so the other one has moved up to index 0.
  EXPECT_EQ(get<QComboBox>("cmbZone")->count(), 1);
  EXPECT_EQ(get<QTableWidget>("dgdFieldEF")->rowCount(), 4);
  EXPECT_EQ(get<QTableWidget>("dgdIRMD")->rowCount(), 4);
  EXPECT_EQ(cell("dgdFieldEF", 0, "FAEF"), "0.8");
  EXPECT_NEAR(cell("dgdFieldEF", 0, "IREF").toDouble(), 0.72, 1e-12);

  // An edited share is saved; "Estimate EF": 1 / (100/50 + 75/100) x 0.9.
  setCell("dgdFieldEF", 0, "Flood", "100");
  click("cmdCalFieldEf");
  // The shares now add up to 175, which the estimate accepts as it stands: 100/50 + 75/100 = 2.75,
  // so FAEF is about 0.364.
  EXPECT_DOUBLE_EQ(cell("dgdFieldEF", 0, "FAEF").toDouble(), 1 / 2.75);
  // A share that is no number is refused and the grid shows the saved one.
  ui.clear();
  setCell("dgdFieldEF", 0, "Flood", "lots");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"The field Flood takes a number, not 'lots'"});
  EXPECT_EQ(cell("dgdFieldEF", 0, "Flood"), "100");

  // "Show" rewrites CVEF of the zone's rows.
  get<QLineEdit>("txtCvef")->setText("0.5");
  click("cmdShow");
  // The new conveyance reaches the four rows of the zone, not just the one edited above.
  for (int r = 0; r < 4; ++r) EXPECT_EQ(cell("dgdFieldEF", r, "CVEF"), "0.5") << r;

  ui.clear();
  click("cmdEFMap");
  // A finished map closes the dialog by itself. Its widgets can still be read afterwards because
  // the fixture owns the dialog object.
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(ui.messages().back(), efficiency_text::mapGenerated(region.out));
  EXPECT_TRUE(std::filesystem::exists(gridPath(region.out, "IREF")));
  EXPECT_EQ(get<QProgressBar>("PBar1")->value(), 1000);
}

TEST_F(EfficiencyDialog, DefaultMethodsGridAddsAndDeletes) {
  open(dir.file("VUV.inf"));
  click("cmdApplyIRDB");
  click("cmdAdd");
  auto* g = get<QTableWidget>("dgdIRMDDef");
  // The new row comes last, at index 4, and is filled in through the cells like an existing one.
  ASSERT_EQ(g->rowCount(), 5);
  setCell("dgdIRMDDef", 4, "IRMD", "Pipe 'gated'");
  setCell("dgdIRMDDef", 4, "IRMDEF", "65");
  // Refresh makes IREF anew (Yes) with the new method.
  ui.clear();
  ui.scriptAnswers({true});
  click("cmdRefresh");
  EXPECT_EQ(ui.entries().at(0).text, "Table<IREF> Exists, Create new one?");
  auto columns = TableStore::open(region.folder + "/IrDB.sqlite").columns("IREF");
  ASSERT_EQ(columns.size(), 10u);
  // Two key columns and the four earlier methods come first, so the new method is at index 6. Its
  // quotes arrive unchanged.
  EXPECT_EQ(columns[6].name, "Pipe 'gated'");
  // Delete works on the current row, so a cell of the new row has to be made current first.
  g->setCurrentCell(4, 0);
  click("cmdDel");
  EXPECT_EQ(g->rowCount(), 4);
}

TEST_F(EfficiencyDialog, WithoutSettingsOrDatabase) {
  open(dir.file("none.inf"));
  // Missing settings are reported as the dialog opens, and Apply stays disabled since there is
  // nothing to work on.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Run Settings First,Please!"});
  EXPECT_FALSE(get("cmdApplyIRDB")->isEnabled());
  // The first dialog is destroyed before the database is removed and the second one is opened.
  dialog.reset();

  std::filesystem::remove(region.folder + "/IrDB.sqlite");
  ui.clear();
  open(dir.file("VUV.inf"));
  EXPECT_TRUE(get<QLineEdit>("txtIRDB")->text().isEmpty());
  EXPECT_FALSE(get("cmdApplyIRDB")->isEnabled());
  // Double-click: a cancelled choice leaves the text, a chosen file enables Apply.
  QTest::mouseDClick(get("txtIRDB"), Qt::LeftButton);
  EXPECT_FALSE(get("cmdApplyIRDB")->isEnabled());
  // A choice is scripted from here on. The double-click before had none, which counts as a
  // cancelled dialog.
  ui.scriptChoice({dir.file("other.sqlite")});
  QTest::mouseDClick(get("txtIRDB"), Qt::LeftButton);
  EXPECT_EQ(get<QLineEdit>("txtIRDB")->text().toStdString(), dir.file("other.sqlite"));
  // The cancelled dialog is recorded as well, so two double-clicks make two entries.
  ASSERT_EQ(ui.dialogs().size(), 2u);
  EXPECT_NE(ui.dialogs()[0].filter.find("Access Database (*.mdb)|*.mdb"), std::string::npos);
  click("cmdApplyIRDB");
  // The chosen file does not exist. Choosing it is enough to enable Apply, and the check comes
  // when Apply is clicked.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Incorrect IRDB information!"});
}

}  // namespace
}  // namespace fallowmere
