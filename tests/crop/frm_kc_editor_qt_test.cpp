// The Kc-Map Maker on Qt's offscreen platform, driven by object name, with a
// recording Ui in place of message boxes and file dialogs.
#include "crop/frm_kc_editor_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "common/cancel.h"
#include "crop/kc_maps.h"
#include "crop/kc_table.h"
#include "gis/feature_class.h"
#include "host/extension.h"
#include "host/frm_monitor_qt.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder with a land cover, an output folder and matching
// settings. A test changes the settings member first and then calls open(), which writes it to the
// file the dialog reads. The dialog is declared last, so it is destroyed before the Ui it reports
// to and before the folder goes.
class KcEditorDialog : public ::testing::Test {
 protected:
  // Lays four squares of 1000 by 1000 side by side, the one for i = 2 running from x 2000 to 3000.
  // Corn is given twice, so four features yield three distinct crop types.
  void SetUp() override {
    out = dir.path() / "out";
    fs::create_directories(out);
    auto fc = FeatureClass::create(dir.path().string(), "landuse", GeometryKind::Polygon, "",
                                   {{"CODE", FieldType::Integer, 9}, {"CROP", FieldType::Text, 40}});
    const char* crops[] = {"Corn", "Farmer's Alfalfa", "Corn", "Wheat"};
    for (int i = 0; i < 4; ++i) {
      std::string x0 = std::to_string(1000 * i), x1 = std::to_string(1000 * i + 1000);
      fc.appendFeature("POLYGON ((" + x0 + " 0, " + x1 + " 0, " + x1 + " 1000, " + x0 + " 1000, " + x0 + " 0))",
                       {static_cast<long long>(i), std::string(crops[i])});
    }
    fc.flush();
    settings = RunSettings::dialogDefaults(2004);
    settings.LandCover = dir.file("landuse");
    settings.OutWorkspace = out.string();
  }

  std::string settingsPath() const { return dir.file("VUV.inf"); }

  // Passing false writes no settings file, so the dialog gets a path where nothing exists. A
  // second call builds the new dialog before the old one is deleted, and widget pointers taken
  // from the old one are then invalid.
  frmKcEditor& open(bool withSettings = true) {
    if (withSettings) saveRunSettings(settingsPath(), settings);
    dialog = std::make_unique<frmKcEditor>(ui, settingsPath());
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return *dialog;
  }

  // findChild matches the class as well as the object name, so a widget of another type gives null
  // too. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  template <typename W = QWidget>
  W* get(const char* name) {
    W* w = dialog->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // This overload of mouseClick delivers the press and release straight to the button, so it does
  // not test whether a modal dialog blocks the window. The last test needs that and clicks through
  // the window handle instead.
  void click(const char* name) {
    auto* b = get<QPushButton>(name);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center());
  }
  QStringList items(const char* combo) {
    QStringList list;
    auto* c = get<QComboBox>(combo);
    for (int i = 0; i < c->count(); ++i) list << c->itemText(i);
    return list;
  }
  QTableWidget* grid() { return get<QTableWidget>("dgdKc"); }
  // Gives the model behind the view, so tests compare curve points and colours rather than pixels.
  const KcChart& chart() { return get<KcChartView>("mPic")->chart(); }

  test::TempDir dir;
  fs::path out;
  RunSettings settings;
  RecordingUi ui;
  std::unique_ptr<frmKcEditor> dialog;
};

}  // namespace

TEST_F(KcEditorDialog, ControlsCarryTheirCaptionsAndTips) {
  open();
  EXPECT_EQ(dialog->windowTitle(), "Kc-Map Maker");
  const std::vector<std::pair<const char*, const char*>> captions = {
      {"cmdFindLandCover", "..."},    {"cmdListLuType", "List Lu Type"},
      {"cmdBrowse", "..."},           {"cmdCreateDB", "Create New Kc Table "},
      {"cmdRefresh", "Save New"},     {"cmdMatch", "Match with Kc Table"},
      {"cmdMakeMap", "Make Kc Maps"}, {"cmdExit", "Exit"}};
  for (const auto& [name, caption] : captions) EXPECT_EQ(get<QPushButton>(name)->text(), caption) << name;
  const std::vector<std::pair<const char*, const char*>> labels = {{"Label1", "Data Source:"},
                                                                   {"Label2", "Source:"},
                                                                   {"Label3", "Grid Cell Size [meters]:"},
                                                                   {"Label4", "Crop Types:"},
                                                                   {"Label5", "Crop Type from:"}};
  for (const auto& [name, caption] : labels) EXPECT_EQ(get<QLabel>(name)->text(), caption) << name;
  EXPECT_EQ(get<QGroupBox>("Frame1")->title(), "Land Use/Cover Information:");
  EXPECT_EQ(get<QGroupBox>("Frame2")->title(), "Monthly Crop Coefficients ");
  EXPECT_EQ(get("cmdCreateDB")->toolTip(), "Create a new DBF table for monthly Kc data");
  EXPECT_EQ(get("cmdRefresh")->toolTip(), "refresh dataset after inserting");
  EXPECT_EQ(get("mPic")->toolTip(), "Double-Click this graph to show all Kc curves ");
  EXPECT_EQ(get<QLineEdit>("txtCellSize")->text(), "100");
  auto* spin = get<QSpinBox>("UpDown1");
  EXPECT_EQ(spin->value(), 100);
  EXPECT_EQ(spin->singleStep(), 100);
  EXPECT_EQ(spin->minimum(), 100);
  EXPECT_EQ(spin->maximum(), 1000);
  // Two steps of 100 from 100 give 300, and the text box must follow the spin box.
  spin->stepBy(2);
  EXPECT_EQ(get<QLineEdit>("txtCellSize")->text(), "300");
  // Opening listed the land cover's fields with the last one chosen, and its crop types.
  EXPECT_EQ(items("cboFieldList"), (QStringList{"CODE", "CROP"}));
  EXPECT_EQ(get<QComboBox>("cboFieldList")->currentText(), "CROP");
  EXPECT_EQ(items("cboLuTypeList"), (QStringList{"Corn", "Farmer's Alfalfa", "Wheat"}));
  EXPECT_EQ(get<QComboBox>("cboLuTypeList")->currentText(), "Corn");
  EXPECT_TRUE(get("cmdMatch")->isEnabled());
  EXPECT_FALSE(get("cmdRefresh")->isEnabled());
  // The 19 lines are 2 axes, 12 month edges and 5 level lines; a plotted curve would add its
  // segments.
  EXPECT_EQ(chart().lines.size(), 19u);  // the empty frame
  EXPECT_TRUE(ui.entries().empty());
}

TEST_F(KcEditorDialog, OpeningWithoutSettingsLeavesTheDialogEmpty) {
  open(false);
  // The comparison is with the whole list, so a second message would fail it as well as a
  // different text.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Run Settings First,Please!"});
  EXPECT_TRUE(get<QLineEdit>("txtLandCover")->text().isEmpty());
  EXPECT_TRUE(get<QLineEdit>("txtKcDBName")->text().isEmpty());
  EXPECT_EQ(get<QComboBox>("cboFieldList")->count(), 0);
}

TEST_F(KcEditorDialog, CreateMatchPlotAndMatchAgain) {
  fs::path old = out / "NewKc.DBF";
  open();
  click("cmdCreateDB");
  // The streamed front() is evaluated only when the assertion fails, that is when there is a
  // message, so it is not called on an empty list.
  ASSERT_TRUE(ui.messages().empty()) << ui.messages().front();
  EXPECT_EQ(get<QLineEdit>("txtKcDBName")->text().toStdString(), old.string());
  // One column for the crop type and one for each of the twelve months.
  EXPECT_EQ(grid()->columnCount(), 13);
  EXPECT_EQ(grid()->rowCount(), 0);

  click("cmdMatch");
  // Four features, but Corn occurs twice, so matching adds three rows in the order of first
  // occurrence; row 1 is therefore the alfalfa.
  ASSERT_EQ(grid()->rowCount(), 3);
  EXPECT_EQ(grid()->item(1, 0)->text(), "Farmer's Alfalfa");
  const QStringList defaults = {"0", "0", "0.75", "0.75", "0.75", "0.75", "0.75", "0.75", "0.75", "0.75", "0", "0"};
  // Column 0 holds the crop type, so month m sits in column m and its default at index m - 1:
  // March is column 3 and defaults[2], 0.75.
  for (int r = 0; r < 3; ++r)
    for (int m = 1; m <= 12; ++m) EXPECT_EQ(grid()->item(r, m)->text(), defaults[m - 1]) << r << " " << m;
  // A second match finds every crop type present and must add nothing, neither in the grid nor in
  // the file.
  click("cmdMatch");
  EXPECT_EQ(grid()->rowCount(), 3);
  EXPECT_EQ(readKcTable(old.string()).rows.size(), 3u);

  // The crop with an apostrophe is plotted like any other.
  grid()->setCurrentCell(1, 2);
  ASSERT_EQ(chart().curves.size(), 1u);
  EXPECT_EQ(chart().curves[0].points.front(), (ChartPoint{1, 0}));
  // Month m is plotted at x = 2m - 1, so index 2, March, lies at 5 with its default of 0.75.
  EXPECT_EQ(chart().curves[0].points[2], (ChartPoint{5, 0.75}));
  // The double click replaces the single curve with one for each row of the table.
  QTest::mouseDClick(get("mPic"), Qt::LeftButton, Qt::NoModifier, get("mPic")->rect().center());
  ASSERT_EQ(chart().curves.size(), 3u);
  EXPECT_EQ(chart().curves[0].color, (RgbColor{255, 0, 255}));
  // The curve of row r has green 25r and blue 255 - 25r here, so row 1 gives 25 and 230.
  EXPECT_EQ(chart().curves[1].color, (RgbColor{255, 25, 230}));
  EXPECT_EQ(chart().curves[2].color, (RgbColor{255, 50, 205}));

  // Creating again replaces the table with an empty one.
  click("cmdCreateDB");
  EXPECT_EQ(grid()->rowCount(), 0);
  EXPECT_TRUE(readKcTable(old.string()).rows.empty());
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(KcEditorDialog, EditsAreStoredWithAPointUnderACommaLocale) {
  // A QLocale built without arguments copies the current default. The default belongs to the whole
  // process, so this copy is put back at the end for the tests that follow.
  QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The table is made and filled on disk before the dialog exists; naming it in the settings makes
  // open() load its two rows.
  std::string kc = createNewKcTable(out.string());
  matchKcTable(kc, {"Corn", "Wheat"});
  settings.KcTable = kc;
  open();
  ASSERT_EQ(grid()->rowCount(), 2);
  // The comma is the decimal sign of the German locale set above; the value must still be stored
  // as 0.2 and shown again with a point.
  grid()->item(0, 1)->setText(QStringLiteral("0,2"));
  EXPECT_TRUE(get("cmdRefresh")->isEnabled());
  grid()->item(1, 12)->setText(QStringLiteral("1.1"));  // a second row, changed before saving
  // One click must save both edited rows, not just the row that is current.
  click("cmdRefresh");
  EXPECT_TRUE(ui.messages().empty());
  EXPECT_FALSE(get("cmdRefresh")->isEnabled());
  KcTable table = readKcTable(kc);
  EXPECT_DOUBLE_EQ(*table.rows[0].kc[0], 0.2);
  // Grid column 12 is December, which is index 11 in kc because the crop type takes column 0.
  EXPECT_DOUBLE_EQ(*table.rows[1].kc[11], 1.1);
  EXPECT_EQ(grid()->item(0, 1)->text(), "0.2");

  grid()->setCurrentCell(0, 1);
  ASSERT_EQ(chart().curves.size(), 1u);
  EXPECT_EQ(chart().curves[0].points.front(), (ChartPoint{1, 0.2}));

  // A value that is no number is reported; the dialog stays, the typed text too.
  grid()->item(0, 3)->setText(QStringLiteral("high"));
  click("cmdRefresh");
  ASSERT_EQ(ui.messages().size(), 1u);
  // The message must name the field at fault: column 3 is the third month, Kc_Mar.
  EXPECT_NE(ui.messages()[0].find("Kc_Mar"), std::string::npos) << ui.messages()[0];
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(grid()->item(0, 3)->text(), "high");
  // The file still holds the March default, so the rejected text did not reach it.
  EXPECT_DOUBLE_EQ(*readKcTable(kc).rows[0].kc[2], 0.75);
  QLocale::setDefault(before);
}

TEST_F(KcEditorDialog, MatchingNeedsBothPaths) {
  open();
  // The fixture's settings name no Kc table, so only the land cover path is filled at this click.
  click("cmdMatch");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Crop Coefficient Info is not available, please input!"});
  ui.clear();
  // Now both paths are empty, yet only the land use message is expected: the land cover is checked
  // first and the check stops there.
  get<QLineEdit>("txtLandCover")->clear();
  click("cmdMatch");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Land Use Info is not available, please input!"});
}

TEST_F(KcEditorDialog, FailedListingRestoresThePointerAndKeepsTheList) {
  open();
  get<QComboBox>("cboFieldList")->addItem(QStringLiteral("NOFIELD"));
  // CODE and CROP hold indexes 0 and 1, so the added name, which the land cover has no field for,
  // is at 2. As one message is expected in all, choosing the entry must not report anything by
  // itself.
  get<QComboBox>("cboFieldList")->setCurrentIndex(2);
  click("cmdListLuType");
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_NE(ui.messages()[0].find("NOFIELD"), std::string::npos);
  // A depth of 0 shows that the failing path also ended the busy state it began.
  EXPECT_EQ(ui.busyDepth, 0);
  EXPECT_EQ(items("cboLuTypeList"), (QStringList{"Corn", "Farmer's Alfalfa", "Wheat"}));
}

TEST_F(KcEditorDialog, CancelledBrowseKeepsThePathAndRedrawsTheEmptyChart) {
  std::string kc = createNewKcTable(out.string());
  matchKcTable(kc, {"Corn"});
  settings.KcTable = kc;
  open();
  grid()->setCurrentCell(0, 1);
  ASSERT_EQ(chart().curves.size(), 1u);
  click("cmdBrowse");  // the recording Ui cancels
  ASSERT_EQ(ui.dialogs().size(), 1u);
  EXPECT_EQ(ui.dialogs()[0].filter, "dBase Files (*.DBF)|*.DBF");
  EXPECT_EQ(get<QLineEdit>("txtKcDBName")->text().toStdString(), kc);
  EXPECT_EQ(grid()->rowCount(), 1);
  // The chart is emptied although the path and the row stay, so a curve has to be selected again
  // after a cancelled browse.
  EXPECT_TRUE(chart().curves.empty());

  std::string other = (dir.path() / "other.dbf").string();
  fs::copy_file(kc, other);
  // The scripted choice answers the next file dialog; without one the recording Ui cancels, as it
  // did above.
  ui.scriptChoice({other});
  click("cmdBrowse");
  EXPECT_EQ(dialog->currentKcPath(), other);
}

TEST_F(KcEditorDialog, MakeKcMapsClosesTheDialogOnlyWhenTheMapsAreMadeAndExitClearsTheFlag) {
  settings.MonB = "Mar";
  settings.MonE = "Apr";
  settings.RefETMethod = "3";
  std::string kc = createNewKcTable(out.string());
  // The land cover also contains Wheat, which gets no row here, and the maps are still expected to
  // be made.
  matchKcTable(kc, {"Corn", "Farmer's Alfalfa"});
  settings.KcTable = kc;
  // The flag outlives any one dialog, so it is reset to keep an earlier test from deciding the
  // result.
  resetKcMapsMade();
  open();
  // A failed making keeps the dialog open and the flag as it was.
  get<QLineEdit>("txtCellSize")->clear();
  click("cmdMakeMap");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Please input GRID cell size <10 - 500>"});
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(kcMapsMade());

  ui.clear();
  // The letter after the digits must not stop the making.
  get<QLineEdit>("txtCellSize")->setText(QStringLiteral("250m"));
  click("cmdMakeMap");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Kc-Maps have been generated successfully"});
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(kcMapsMade());
  // A map's name joins the month and the RefETMethod setting, so March to April with method 3
  // gives exactly these two, and no map for May.
  for (const char* grid : {"Kc_Mar_3.tif", "Kc_Apr_3.tif"}) EXPECT_TRUE(fs::exists(out / grid)) << grid;
  EXPECT_FALSE(fs::exists(out / "Kc_May_3.tif"));

  // A later opening closed with "Exit" clears the flag; the window's close control would not.
  ui.clear();
  open();
  dialog->close();
  EXPECT_TRUE(kcMapsMade());
  open();
  click("cmdExit");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_FALSE(kcMapsMade());
}

// The click of "Make Kc Maps" hands the dialog the run's Cancel and the
// host's recorder, and the run ends as the making did.
TEST_F(KcEditorDialog, TheCommandMakesWithTheRunsCancelAndTellsItsOutcome) {
  struct Case {
    const char* name;
    bool cancel;
    RunOutcome outcome;
    bool made;
  };
  const Case cases[] = {
      {"made", false, RunOutcome::Completed, true},
      {"cancelled", true, RunOutcome::Cancelled, false},
  };
  settings.MonB = "Mar";
  settings.MonE = "Apr";
  settings.RefETMethod = "3";
  std::string kc = createNewKcTable(out.string());
  matchKcTable(kc, {"Corn", "Farmer's Alfalfa"});
  settings.KcTable = kc;
  saveRunSettings(settingsPath(), settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the map left by the case before, so that its existence below speaks for this case
    // alone. Removing a file that is not there is no error.
    fs::remove(out / "Kc_Mar_3.tif");
    resetKcMapsMade();
    ui.clear();
    CancelToken token;
    // The cancel is requested before the dialog opens, so the making finds it already set.
    if (c.cancel) token.request();
    RecordingMonitor monitor;
    // Starts at a value that neither case expects, so a command that never reports its outcome
    // fails both.
    RunOutcome outcome = RunOutcome::Failed;
    int recorded = 0;
    RunContext context{settingsPath(), ui, nullptr, monitor};
    context.cancel = &token;
    context.outcome = &outcome;
    // Takes the place of the host's recorder: it counts the call and passes on the result of the
    // work unchanged. The count must end at 1 for a cancelled making too.
    context.runWork = [&](const std::function<StageResult()>& work) {
      ++recorded;
      return work();
    };
    bool driven = false;
    // showKcMapMaker does not return while the dialog is open, so the driving code is queued first
    // and runs inside the dialog's own event loop. Capturing locals by reference works because
    // they outlive that call.
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<frmKcEditor*>(QApplication::activeModalWidget());
      if (d == nullptr) return;
      driven = true;
      d->findChild<QPushButton*>(QStringLiteral("cmdMakeMap"))->click();
      if (d->isVisible()) d->reject();  // a making that left it open fails the case below
    });
    showKcMapMaker(context, nullptr);
    // The timer code returns early when no Kc editor is the active modal widget; this keeps such a
    // run from passing unnoticed.
    EXPECT_TRUE(driven);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(fs::exists(out / "Kc_Mar_3.tif"), c.made);
    EXPECT_EQ(kcMapsMade(), c.made);
  }
}

// The monitor's Cancel must stay within reach while the Kc-Map Maker is open
// over the main window: the click goes through the window system, which
// drops input to windows a modal dialog blocks.
TEST_F(KcEditorDialog, TheMonitorsCancelIsReachableWhileTheDialogIsOpen) {
  saveRunSettings(settingsPath(), settings);
  QWidget mainWindow;
  mainWindow.resize(400, 300);
  mainWindow.show();
  QtMonitor monitor(&mainWindow);
  CancelToken token;
  monitor.runStarting(&token);
  monitor.show();
  frmMonitor* w = monitor.window();
  ASSERT_NE(w, nullptr);
  // The click below needs the native window, so the monitor has to be on screen before the dialog
  // opens.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  RunContext context{settingsPath(), ui, nullptr, monitor};
  context.cancel = &token;
  bool driven = false;
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<frmKcEditor*>(QApplication::activeModalWidget());
    if (d == nullptr) return;
    driven = true;
    monitor.show();  // as the making does at its first step
    QPushButton* cancel = w->cmdCancel;
    // Clicking the window handle takes the route of real input, where modal blocking applies. The
    // position must be in window coordinates, hence mapTo from the button's centre.
    QTest::mouseClick(w->windowHandle(), Qt::LeftButton, Qt::NoModifier, cancel->mapTo(w, cancel->rect().center()));
    // Handles what is still queued from the click while the dialog is open; after reject() the
    // dialog would no longer block anything.
    QApplication::processEvents();
    d->reject();
  });
  showKcMapMaker(context, &mainWindow);
  monitor.runFinished(RunOutcome::Completed);
  EXPECT_TRUE(driven);
  // Nothing else in this test requests the cancel, so a set token proves that the click arrived.
  EXPECT_TRUE(token.requested());
}

}  // namespace fallowmere
