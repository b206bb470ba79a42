// The settings dialog on Qt's offscreen platform, driven by object name, with
// a recording Ui in place of message boxes and file dialogs.
#include "settings/frm_settings_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QFocusEvent>
#include <QLocale>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "support/comma_locale.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

// Reads in binary so that settings files can be compared byte for byte. A file that does not open
// gives an empty vector.
std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A rectangle shapefile folder/name with text, double and integer fields.
void writeRectangle(const fs::path& folder, const std::string& name, Extent e) {
  // The integer field is there to be left out: the zone field list is expected to offer NAME and
  // AREA but not CODE.
  auto fc = FeatureClass::create(
      folder.string(), name, GeometryKind::Polygon, "",
      {{"NAME", FieldType::Text, 20}, {"AREA", FieldType::Double, 18, 6}, {"CODE", FieldType::Integer, 9}});
  char wkt[256];
  // The ring repeats its first corner to close the polygon. snprintf takes its decimal sign from
  // the C locale, and a comma there would break up the coordinate pairs, so call this helper
  // before switching to a comma locale.
  std::snprintf(wkt, sizeof wkt, "POLYGON((%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f))", e.xmin, e.ymin, e.xmax,
                e.ymin, e.xmax, e.ymax, e.xmin, e.ymax, e.xmin, e.ymin);
  fc.appendFeature(wkt, {std::string("basin"), e.width() * e.height(), 1LL});
  fc.flush();
}

// Makes the first field text and the others numeric, and adds no rows. Ticks found by inspecting
// such a table can therefore come from its field names alone.
void writeWeatherTable(const std::string& path, const std::vector<std::string>& fields) {
  std::vector<FieldDef> defs;
  for (std::size_t i = 0; i < fields.size(); ++i)
    defs.push_back(i == 0 ? FieldDef{fields[i], FieldType::Text, 10} : FieldDef{fields[i], FieldType::Double, 12, 3});
  DbaseTable::create(path, defs).flush();
}

// Holds what a dialog works on: a temporary folder with the settings file, a Ui that records
// messages and answers file dialogs from a script, and the record in memory. Tests write a
// settings file if they need one, call open, act on widgets by object name, then compare the
// boxes, the messages, the record and the saved file.
class SettingsDialog : public ::testing::Test {
 protected:
  // The file does not exist until writeSettings or a successful Apply creates it, and several
  // tests use its absence as proof that nothing was saved.
  std::string settingsPath() const { return dir.file("VUV.inf"); }

  // Opens the dialog over the settings file as it is now.
  frmSettings& open() {
    dialog = std::make_unique<frmSettings>(ui, settingsPath(), record);
    dialog->show();
    // Focus counts only in an active window, so the tests that check hasFocus or rely on entering
    // and leaving a box need this wait.
    QApplication::setActiveWindow(dialog.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return *dialog;
  }

  template <typename W = QWidget>
  W* get(const char* name) {
    // A wrong name or widget type gives null and a recorded failure. ASSERT_NE cannot stand here
    // because the function returns a value.
    W* w = dialog->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) {
    // Line edits are tried first and anything else is taken as a combo box, so one helper reads
    // both kinds.
    if (auto* box = dialog->findChild<QLineEdit*>(QString::fromLatin1(name))) return box->text();
    return get<QComboBox>(name)->currentText();
  }
  void type(const char* name, const QString& value) {
    if (auto* box = dialog->findChild<QLineEdit*>(QString::fromLatin1(name))) {
      // The old text is cleared and the new one sent key by key, so the dialog sees each edit as
      // it would from a user. An empty value just leaves the box empty. A disabled box ignores the
      // keys, so it must be enabled first.
      box->clear();
      QTest::keyClicks(box, value);
    } else {
      auto* c = get<QComboBox>(name);
      // Works for editable combo boxes; for others lineEdit returns null.
      c->lineEdit()->clear();
      QTest::keyClicks(c->lineEdit(), value);
    }
  }
  void click(const char* name) {
    auto* b = get<QAbstractButton>(name);
    // Options and check boxes take clicks on their indicator and caption only.
    QPoint at = qobject_cast<QPushButton*>(b) || qobject_cast<QToolButton*>(b) ? b->rect().center()
                                                                               : QPoint(6, b->height() / 2);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, at);
  }
  // The index counts from 0 while the saved method number counts from 1, so index 1 is stored as
  // "2".
  void pickMethod(int index) {
    auto* c = get<QComboBox>("cboRefETMethods");
    c->setCurrentIndex(index);
    emit c->activated(index);  // what a pick in the list sends
  }
  // Every box Apply checks, filled so that all checks pass.
  void fillRequired() {
    // None of these paths has to exist: Apply checks that the boxes are filled, not that the files
    // open.
    type("txtWeatherStations", "/d/stations");
    type("txtWeatherData", "/d/wx.dbf");
    type("txtOutWorkspace", QString::fromStdString(dir.file("out")));
    type("txtExtProvider", "/d/extent");
    // Typed directly, because no extent is read here that could propose a cell size.
    type("txtCellSize", "160");
    type("txtDEM", "/d/dem.tif");
  }
  // A settings file as Apply would have written it.
  void writeSettings(const RunSettings& s) { saveRunSettings(settingsPath(), s); }

  test::TempDir dir;
  RecordingUi ui;
  // Handed to the dialog at opening and filled by Apply, so a test can see what the dialog holds
  // in memory apart from what is in the file.
  RunSettings record;
  // Declared last so that it is destroyed first, while the ui and record it was built with still
  // exist.
  std::unique_ptr<frmSettings> dialog;
};

}  // namespace

TEST_F(SettingsDialog, OpeningWithoutSettingsFileShowsTheDefaults) {
  open();
  EXPECT_EQ(dialog->windowTitle(), "General Settings");
  EXPECT_EQ(text("cboMonB"), "Jan");
  EXPECT_EQ(text("cboMonE"), "Dec");
  EXPECT_EQ(get<QComboBox>("cboMonB")->count(), 12);
  EXPECT_EQ(text("cboDayB"), "1");
  EXPECT_EQ(text("cboDayE"), "31");
  // The default year follows the clock, so the expected text is computed instead of fixed.
  EXPECT_EQ(text("txtYear"), QString::fromStdString(formatInteger(QDate::currentDate().year())));
  EXPECT_EQ(text("cboRefETMethods"), "5:  SCS Modified Blaney-Criddle");
  EXPECT_EQ(text("cboUnitSiteEle"), "Meters");
  EXPECT_EQ(text("cboUnitDEM"), "Meters");
  EXPECT_EQ(text("cboUnitTemperature"), "Degree C");
  EXPECT_FALSE(get("cboUnitDEM")->isEnabled());
  EXPECT_TRUE(get<QCheckBox>("chkMonitor")->isChecked());
  EXPECT_TRUE(get<QRadioButton>("optEDK")->isChecked());
  EXPECT_TRUE(get<QRadioButton>("OptMonthly")->isChecked());
  EXPECT_FALSE(get("cboDayB")->isEnabled());  // the monthly click disables the days
  for (const char* hidden : {"Label29", "txtPrismGrid", "cmdGetPrismGrid", "chkTmean", "chkRHmax", "chkRHmean",
                             "chkRHmin", "OptMonthly", "OptDaily"})
    EXPECT_TRUE(get(hidden)->isHidden()) << hidden;
  EXPECT_EQ(text("txtKs"), "0.16");
  // Without a settings file the box reads "2.0"; a value of 2 read from a file is shown as "2", as
  // the next test expects.
  EXPECT_EQ(text("txtKo"), "2.0");
  EXPECT_EQ(text("txtWindSpeedEstimate"), "2.0");
  // Method 5 is shown, but the method click has not run.
  for (const char* enabled : {"txtKs", "txtKo", "txtWindSpeedEstimate", "Label20", "chkTmax", "chkWS"})
    EXPECT_TRUE(get(enabled)->isEnabled()) << enabled;
  EXPECT_FALSE(get("cmdSaveAs")->isEnabled());
  EXPECT_FALSE(get("cboZoneFields")->isEnabled());
  EXPECT_EQ(get<QTabWidget>("tabSettings")->currentIndex(), 0);
  EXPECT_EQ(get<QTabWidget>("tabSettings")->tabText(0), "Basic Data");
  EXPECT_EQ(get<QAbstractButton>("cmdSaveAs")->text(), "Save As ");
  EXPECT_TRUE(ui.entries().empty());
  // Opening alone must not create the settings file.
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(SettingsDialog, OpeningShowsTheSavedRecord) {
  RunSettings s = RunSettings::dialogDefaults(2004);
  // The values below mostly differ from the defaults, so a box that merely kept its default would
  // be noticed.
  s.PPTMethod = "PRISM_REF";
  s.PrismGrid = "/prism/ppt_ref_01.tif";
  s.RefETMethod = "4";
  s.CellSize = 30.5;
  s.Ko = 2.0;
  s.MonB = "Apr";
  s.TimeStep = "Daily";
  s.OutWorkspace = "/gone/out";  // opening does not check the folder
  writeSettings(s);
  open();
  EXPECT_TRUE(get<QRadioButton>("optPRISM")->isChecked());
  for (const char* shown : {"Label29", "txtPrismGrid", "cmdGetPrismGrid"}) EXPECT_FALSE(get(shown)->isHidden());
  EXPECT_EQ(text("txtPrismGrid"), "/prism/ppt_ref_01.tif");
  // The stored "4" selects the list entry that starts with that number, which is the fourth.
  EXPECT_EQ(text("cboRefETMethods"), "4:  Hargreaves Temperature Method 1985(Grass)");
  // Method 4 works from temperature, so its click disables the estimate boxes. With a saved file
  // the click runs at opening, unlike the opening on defaults.
  EXPECT_FALSE(get("txtKo")->isEnabled());  // the method click ran
  EXPECT_FALSE(get("chkTmax")->isEnabled());
  EXPECT_EQ(text("txtCellSize"), "30.5");
  EXPECT_EQ(text("txtKo"), "2");
  EXPECT_EQ(text("cboMonB"), "Apr");
  EXPECT_EQ(text("txtYear"), "2004");
  EXPECT_EQ(text("txtOutWorkspace"), "/gone/out");
  EXPECT_TRUE(get("cboDayB")->isEnabled());  // daily
  EXPECT_TRUE(ui.entries().empty());
}

TEST_F(SettingsDialog, UnknownOptionValuesSelectNeitherAndKeepTheField) {
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.PPTMethod = "KRIGE";
  s.TimeStep = "Weekly";
  writeSettings(s);
  open();
  // Neither button of the pair may be chosen as a fallback, or the next Apply would overwrite the
  // stored word.
  EXPECT_FALSE(get<QRadioButton>("optEDK")->isChecked());
  EXPECT_FALSE(get<QRadioButton>("optPRISM")->isChecked());
  EXPECT_FALSE(get<QRadioButton>("OptMonthly")->isChecked());
  fillRequired();
  click("cmdDone");
  RunSettings saved;
  loadRunSettings(settingsPath(), saved);
  // With no button checked, Apply leaves both fields of the record alone, so words the dialog does
  // not know survive a save.
  EXPECT_EQ(saved.PPTMethod, "KRIGE");
  EXPECT_EQ(saved.TimeStep, "Weekly");
}

TEST_F(SettingsDialog, ApplyWithEveryBoxEmptyShowsOnlyTheFirstMessage) {
  open();
  // These four boxes open with default text and must be emptied by hand; the other boxes that
  // Apply checks start out empty.
  for (const char* box : {"txtKs", "txtKo", "txtWindSpeedEstimate", "txtYear"}) type(box, "");
  click("cmdDone");
  // Apply stops at the first failed check, so one message appears however many boxes are empty.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Weather Stations must be set!"});
  EXPECT_FALSE(fs::exists(settingsPath()));
  EXPECT_FALSE(get("cmdSaveAs")->isEnabled());
}

TEST_F(SettingsDialog, MonthCheckMovesTheFocusAndEqualMonthsSave) {
  open();
  fillRequired();
  // March is 3 and February 2, so the end lies before the beginning and Apply refuses.
  type("cboMonB", "Mar");
  type("cboMonE", "Feb");
  click("cmdDone");
  EXPECT_EQ(ui.messages(),
            std::vector<std::string>{"End Month of specified period must be later than beginning month"});
  EXPECT_TRUE(get("cboMonE")->hasFocus());
  EXPECT_FALSE(fs::exists(settingsPath()));

  ui.clear();
  // Equal months make a period of one month and pass: only an end before the beginning is refused,
  // despite the wording of the message.
  type("cboMonE", "Mar");
  click("cmdDone");
  EXPECT_TRUE(ui.messages().empty());
  RunSettings saved;
  loadRunSettings(settingsPath(), saved);
  EXPECT_EQ(saved.MonB, "Mar");
  EXPECT_EQ(saved.MonE, "Mar");
  // Save As becomes available with the first successful Apply, since it writes the applied record.
  EXPECT_TRUE(get("cmdSaveAs")->isEnabled());
}

TEST_F(SettingsDialog, TypedMonthThatIsNoMonthName) {
  open();
  fillRequired();
  // The full name is not one of the short month names and counts as month 0, which lies before
  // January's 1, so the check fails.
  type("cboMonE", "December");
  click("cmdDone");
  EXPECT_EQ(ui.messages(),
            std::vector<std::string>{"End Month of specified period must be later than beginning month"});
  ui.clear();
  type("cboMonE", "Dec");
  type("cboMonB", "january");  // month 0: the check passes
  click("cmdDone");
  EXPECT_TRUE(ui.messages().empty());
  RunSettings saved;
  loadRunSettings(settingsPath(), saved);
  // The text is saved as typed, not corrected to "Jan".
  EXPECT_EQ(saved.MonB, "january");
}

TEST_F(SettingsDialog, PrismWithoutGridIsCheckedLast) {
  open();
  click("optPRISM");
  EXPECT_FALSE(get("txtPrismGrid")->isHidden());
  // With stations filled but weather data empty, the message names the weather data although the
  // grid is missing too. That fixes the order of the checks.
  type("txtWeatherStations", "/d/stations");
  click("cmdDone");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Weather Data must be set!"});
  ui.clear();
  fillRequired();
  click("cmdDone");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Loaction of the PRISM GRIDs must be specified!"});
  EXPECT_TRUE(get("txtPrismGrid")->hasFocus());
  // The dialog turns to the page with the grid box, because a box on a hidden page could not take
  // the focus.
  EXPECT_EQ(get<QTabWidget>("tabSettings")->currentIndex(), 2);
  click("optEDK");
  EXPECT_TRUE(get("txtPrismGrid")->isHidden());
}

TEST_F(SettingsDialog, CellSizeThatIsNoNumberIsRefused) {
  open();
  fillRequired();
  type("txtCellSize", "abc");
  click("cmdDone");
  // Text that does not parse gets the same message as an empty box.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Cell Size must be set!"});
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(SettingsDialog, MethodClickEnablesTheEstimatesOnlyForMethodsThatUseThem) {
  open();
  const char* estimates[] = {"Label20",
                             "Label22",
                             "Label23",
                             "Label24",
                             "Label25",
                             "Label26",
                             "Label27",
                             "Label28",
                             "txtKo",
                             "txtKs",
                             "txtWindSpeedEstimate"};
  for (int index = 0; index < 6; ++index) {
    pickMethod(index);
    // Indexes 3 and 4 are methods 4 and 5. The loop goes through them and back to index 5, so it
    // sees the estimates switched off and on again.
    bool temperatureOnly = index == 3 || index == 4;
    for (const char* name : estimates) EXPECT_EQ(get(name)->isEnabled(), !temperatureOnly) << index << " " << name;
    // The indicators are disabled after a pick of any method, unlike the estimates, because they
    // report what the weather table holds.
    for (const char* indicator : {"chkTmax", "chkTmin", "chkTdew", "chkSR", "chkWS", "chkRHmean"})
      EXPECT_FALSE(get(indicator)->isEnabled()) << indicator;
  }
}

TEST_F(SettingsDialog, OkWithEmptyStationsShowsTheMessageAndCloses) {
  open();
  click("cmdOK");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Weather Stations must be set!"});
  // OK closes the dialog with Accepted even though the check failed and nothing was saved. A
  // caller cannot take Accepted as proof of a saved file.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(SettingsDialog, ApplyCopiesEveryControlAndSaveAsWritesTheSameRecord) {
  open();
  fillRequired();
  type("txtKc", "/d/kc.dbf");
  type("txtLandCover", "/d/landcover");
  type("txtZones", "/d/zones");
  click("cmdZones");  // cancelled, but the list is enabled now
  // Typing works here because the browse click before it enabled the list; while it is disabled it
  // would ignore the keys.
  type("cboZoneFields", "ZoneName");
  type("cboUnitSiteEle", "Feet");
  type("cboUnitTemperature", "Degree F");
  // The constants are read leniently: "0.17abc" gives 0.17, "x" gives 0 and " 3.5" gives 3.5. Cell
  // Size is stricter and refuses text that is no number.
  type("txtKs", "0.17abc");
  type("txtKo", "x");
  type("txtWindSpeedEstimate", " 3.5");
  type("txtYear", "2004");
  pickMethod(1);
  get<QCheckBox>("chkMonitor")->setChecked(false);
  click("cmdDone");
  ASSERT_TRUE(ui.messages().empty()) << ui.messages()[0];
  RunSettings saved;
  ASSERT_TRUE(loadRunSettings(settingsPath(), saved).complete());
  // Apply must leave the file and the record in memory equal in every field, which also covers the
  // fields not listed below.
  EXPECT_EQ(saved, record);
  EXPECT_EQ(saved.KcTable, "/d/kc.dbf");
  EXPECT_EQ(saved.ZoneField, "ZoneName");
  EXPECT_EQ(saved.CellSize, 160.0);
  EXPECT_EQ(saved.RefETMethod, "2");
  EXPECT_FALSE(saved.ShowMonitor);
  EXPECT_EQ(saved.UnitSiteEle, "Feet");
  EXPECT_EQ(saved.UnitDEM, "Meters");
  EXPECT_EQ(saved.UnitTemperature, "Degree F");
  EXPECT_EQ(saved.TimeStep, "Monthly");
  EXPECT_EQ(saved.PPTMethod, "EDK");
  EXPECT_EQ(saved.Year, "2004");
  EXPECT_EQ(saved.DayE, "31");
  EXPECT_DOUBLE_EQ(saved.Ks, 0.17);
  EXPECT_EQ(saved.Ko, 0.0);
  EXPECT_EQ(saved.WindSpeedEstimate, 3.5);
  EXPECT_FALSE(saved.HasTmax);

  // Save As writes the record of the last Apply, not what the boxes show now.
  type("txtDEM", "/d/other_dem.tif");
  // One answer is scripted, so the first Save As click uses it up and the second finds none, which
  // the recorder treats as a cancel.
  ui.scriptChoice({dir.file("copy")});
  click("cmdSaveAs");
  EXPECT_EQ(ui.dialogs().back().kind, FileDialogRequest::Kind::SaveFile);
  EXPECT_EQ(ui.dialogs().back().filter, "INFO Files (*.inf)|*.inf");
  EXPECT_EQ(fileBytes(dir.file("copy")), fileBytes(settingsPath()));  // no extension added
  click("cmdSaveAs");                                                 // cancelled: nothing happens
  EXPECT_TRUE(ui.messages().empty());
}

TEST_F(SettingsDialog, LoadPreviousSettingsOfAVanishedFolder) {
  open();
  RunSettings old = RunSettings::dialogDefaults(1999);
  // This folder is never created, so the loaded settings name a workspace that is gone.
  old.OutWorkspace = dir.file("deleted_out");
  old.DEM = "/old/dem.tif";
  old.RefETMethod = "1";
  old.PPTMethod = "PRISM_REF";
  saveRunSettings(dir.file("old.inf"), old);

  ui.scriptChoice({""});
  click("cmdLoadSettingFile");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Load Error: No file is selected!"});
  ui.clear();
  click("cmdLoadSettingFile");  // cancelled
  EXPECT_TRUE(ui.messages().empty());

  ui.scriptChoice({dir.file("old.inf")});
  click("cmdLoadSettingFile");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Previous folder: " + old.OutWorkspace +
                                                    " is NOT available any more,\rTemporary Folder of your system "
                                                    "will be used!"});
  // The box falls back to the system's temporary folder, while the rest of the old settings are
  // still taken over.
  EXPECT_EQ(text("txtOutWorkspace").toStdString(), fs::temp_directory_path().string());
  EXPECT_EQ(record.OutWorkspace, old.OutWorkspace);  // until Apply
  EXPECT_EQ(text("txtDEM"), "/old/dem.tif");
  EXPECT_EQ(text("txtYear"), "1999");
  EXPECT_EQ(text("cboRefETMethods"), "1:  ASCE Std  Penman-Monteith (Tall Crop: Alfalfa)");
  EXPECT_TRUE(get("txtKo")->isEnabled());                 // no method click
  // The loaded file says PRISM_REF, yet the EDK button stays checked.
  EXPECT_TRUE(get<QRadioButton>("optEDK")->isChecked());  // options keep what the dialog showed
  EXPECT_FALSE(fs::exists(settingsPath()));               // the settings file is not touched
  EXPECT_FALSE(get("cboZoneFields")->isEnabled());
}

TEST_F(SettingsDialog, WeatherInspectionTicksWhatTheTableHolds) {
  // TM_ columns tick Tmax and TN_ columns tick Tmin. RH_Jan ticks none of the three humidity
  // boxes.
  writeWeatherTable(dir.file("wx.dbf"), {"STN", "TM_Jan", "TM_Feb", "TN_Jan", "tm_x", "RH_Jan"});
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.WeatherData = dir.file("wx.dbf");
  writeSettings(s);
  open();
  EXPECT_TRUE(ui.entries().empty());
  for (const char* ticked : {"chkTmax", "chkTmin"}) {
    EXPECT_TRUE(get<QCheckBox>(ticked)->isChecked()) << ticked;
    EXPECT_FALSE(get(ticked)->isEnabled()) << ticked;  // the method click of the opening made them read-only
  }
  for (const char* missing : {"chkTdew", "chkTmean", "chkSR", "chkWS", "chkRHmax", "chkRHmin", "chkRHmean"}) {
    EXPECT_FALSE(get<QCheckBox>(missing)->isChecked()) << missing;
    EXPECT_FALSE(get(missing)->isEnabled()) << missing;
  }
  // A richer table: new ticks, but the indicators stay disabled.
  writeWeatherTable(dir.file("wx2.dbf"), {"STN", "TM_Jan", "SR_Jan", "WS_Jan"});
  type("txtWeatherData", QString::fromStdString(dir.file("wx2.dbf")));
  click("cmdGetMetInfo");
  EXPECT_TRUE(get<QCheckBox>("chkSR")->isChecked());
  EXPECT_FALSE(get("chkSR")->isEnabled());
  // Each inspection starts afresh: the tick from the first table's TN_ column is gone, since the
  // second table has none.
  EXPECT_FALSE(get<QCheckBox>("chkTmin")->isChecked());
  fillRequired();
  // fillRequired has just replaced the path with one that does not exist, so the real table is
  // named again before Apply.
  type("txtWeatherData", QString::fromStdString(dir.file("wx2.dbf")));
  click("cmdDone");
  RunSettings saved;
  loadRunSettings(settingsPath(), saved);
  // The flags come from the tick boxes even though these are disabled, so a disabled box still
  // counts.
  EXPECT_TRUE(saved.HasTmax);
  EXPECT_TRUE(saved.HasSR);
  EXPECT_TRUE(saved.HasWS);
  EXPECT_FALSE(saved.HasTmin);

  // An unreadable table shows the failure's description.
  ui.clear();
  type("txtWeatherData", QString::fromStdString(dir.file("missing.dbf")));
  click("cmdGetMetInfo");
  ASSERT_EQ(ui.messages().size(), 1u);
  // The wording comes from the failure itself, so the test looks only for part of the file name.
  EXPECT_NE(ui.messages()[0].find("missing"), std::string::npos) << ui.messages()[0];
}

TEST_F(SettingsDialog, EmptyWeatherBoxSaysNoMetdataAlsoWhenLeft) {
  open();
  click("cmdGetMetInfo");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"No Metdata info"});
  ui.clear();
  get("txtWeatherData")->setFocus(Qt::TabFocusReason);
  get("txtWeatherStations")->setFocus(Qt::TabFocusReason);
  // Entering the weather box and moving on to the stations box runs the same inspection as the
  // button, with exactly one message.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"No Metdata info"});
  // The browse button inspects also after a cancel.
  ui.clear();
  click("cmdWeatherData");
  EXPECT_EQ(ui.dialogs().back().filter, "dBase Files (*.DBF)|*.DBF");
  // The cancelled browse leaves the box empty, so the inspection after it reports the same as
  // before.
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"No Metdata info"});
}

TEST_F(SettingsDialog, ExtentProviderProposesTheCellSize) {
  // The rectangle is 60000 wide and 40000 high, which gives whole cell counts at the proposed
  // size.
  writeRectangle(dir.path(), "basin", {500000, 4100000, 560000, 4140000});
  open();
  // A cancelled browse with an empty box cannot open anything.
  click("cmdExtProvider");
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Error with Cell Size Setting"});
  ui.clear();

  ui.scriptChoice({dir.file("basin.shp")});
  click("cmdExtProvider");
  EXPECT_TRUE(ui.messages().empty());
  // The box takes the path without ".shp", the form in which the dialog names a shapefile.
  EXPECT_EQ(text("txtExtProvider").toStdString(), dir.file("basin"));
  // The proposal divides the shorter side into 250 cells: 40000 / 250 = 160, and the longer side
  // then gets 60000 / 160 = 375.
  EXPECT_EQ(text("txtCellSize"), "160");
  EXPECT_EQ(text("txtCellNumW"), "375");
  EXPECT_EQ(text("txtCellNumH"), "250");
  EXPECT_EQ(text("txtLeft"), "500000");
  EXPECT_EQ(text("txtRight"), "560000");
  EXPECT_EQ(text("txtTop"), "4140000");
  EXPECT_EQ(text("txtBottom"), "4100000");

  type("txtCellSize", "150");
  EXPECT_EQ(text("txtCellNumW"), "400");
  // Counts are rounded to whole cells: 40000 / 150 = 266.67 becomes 267.
  EXPECT_EQ(text("txtCellNumH"), "267");
  type("txtCellSize", "0");
  // A size of 0 shows 0 cells instead of the result of a division by zero.
  EXPECT_EQ(text("txtCellNumW"), "0");
  EXPECT_EQ(text("txtCellNumH"), "0");

  // Cancelling the browse recomputes from the current provider.
  type("txtCellSize", "150");
  click("cmdExtProvider");
  // The recomputed proposal replaces the 150 typed just before, so a cancelled browse does not
  // keep a cell size entered by hand.
  EXPECT_EQ(text("txtCellSize"), "160");
  EXPECT_EQ(text("txtCellNumH"), "250");

  // The extent read last stays when the box names nothing that opens.
  type("txtExtProvider", "/nowhere/basin");
  type("txtCellSize", "200");
  // The width of 60000 from the earlier extent is still in use: 60000 / 200 = 300.
  EXPECT_EQ(text("txtCellNumW"), "300");
  EXPECT_TRUE(ui.messages().empty());
}

// A provider without area (one station point) or without features gives no
// cell numbers: the browse says it failed instead of showing numbers that
// cannot be formed.
TEST_F(SettingsDialog, ExtentProviderWithoutAreaIsAnError) {
  {
    // A single point has an extent of zero width and height, so a cell size derived from it would
    // be 0 and the counts 0 / 0.
    auto point = FeatureClass::create(dir.path().string(), "onepoint", GeometryKind::Point, "", {});
    point.appendFeature("POINT(500000 4100000)", {});
    point.flush();
    FeatureClass::create(dir.path().string(), "nothing", GeometryKind::Polygon, "", {}).flush();
  }
  open();
  for (const char* name : {"onepoint", "nothing"}) {
    ui.clear();
    // The marker text shows whether the failed browse wrote to the boxes. Untouched or "0" is
    // accepted, any other text is not.
    get<QLineEdit>("txtCellNumW")->setText("kept");
    get<QLineEdit>("txtCellNumH")->setText("kept");
    ui.scriptChoice({dir.file(std::string(name) + ".shp")});
    click("cmdExtProvider");
    EXPECT_EQ(ui.messages(), std::vector<std::string>{"Error with Cell Size Setting"}) << name;
    for (const char* box : {"txtCellNumW", "txtCellNumH"}) {
      QString shown = text(box);
      EXPECT_TRUE(shown == "kept" || shown == "0") << name << " " << box << ": " << shown.toStdString();
    }
    // These boxes may hold anything except the printed form of an infinite or undefined number;
    // lower case catches "INF" and "NaN" as well.
    for (const char* box : {"txtCellSize", "txtLeft", "txtTop"}) {
      QString shown = text(box).toLower();
      EXPECT_FALSE(shown.contains("inf") || shown.contains("nan")) << name << " " << box << ": " << shown.toStdString();
    }
  }
}

TEST_F(SettingsDialog, CellSizeBeforeAnyExtentShowsZero) {
  open();
  type("txtCellSize", "30");
  // Until a provider has been read there is no extent to divide, so a typed size shows 0 cells
  // instead of failing.
  EXPECT_EQ(text("txtCellNumW"), "0");
  EXPECT_EQ(text("txtCellNumH"), "0");
}

TEST_F(SettingsDialog, OutputFolderPicker) {
  open();
  type("txtOutWorkspace", "/kept");
  click("cmdOutSpace");
  // No choice was scripted, so the picker is cancelled and the typed folder must remain.
  EXPECT_EQ(text("txtOutWorkspace"), "/kept");
  EXPECT_EQ(ui.dialogs().back().title, "Select a Folder as Output Workspace");
  EXPECT_EQ(ui.dialogs().back().kind, FileDialogRequest::Kind::Folder);
  ui.scriptChoice({"/data/out"});
  click("cmdOutSpace");
  EXPECT_EQ(text("txtOutWorkspace"), "/data/out");
}

TEST_F(SettingsDialog, ZoneFieldsListTextAndDoubleFields) {
  writeRectangle(dir.path(), "zones", {0, 0, 100, 100});
  open();
  ui.scriptChoice({dir.file("zones.shp")});
  click("cmdZones");
  EXPECT_EQ(text("txtZones").toStdString(), dir.file("zones"));
  auto* list = get<QComboBox>("cboZoneFields");
  ASSERT_TRUE(list->isEnabled());
  // The fields are read when the list gets the focus, not during the browse, so the test has to
  // enter it before counting.
  list->setFocus(Qt::TabFocusReason);
  // CODE is an integer field and is left out, which leaves two of the three.
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0), "NAME");
  EXPECT_EQ(list->itemText(1), "AREA");
  // Entering again lists the fields once, not twice.
  get("txtZones")->setFocus(Qt::TabFocusReason);
  list->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(list->count(), 2);
  // An unreadable zones path is reported and the dialog stays.
  type("txtZones", "/nowhere/zones");
  get("txtZones")->setFocus(Qt::TabFocusReason);
  list->setFocus(Qt::TabFocusReason);
  // Entering the list with a bad path shows one message; the earlier visits with a good path
  // showed none.
  EXPECT_EQ(ui.messages().size(), 1u);
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(SettingsDialog, YearSpinnerStepsWithinItsRange) {
  open();
  type("txtYear", "2049");
  click("updYearUp");
  // One step reaches the upper end, 2050, and a further click stays there. At the lower end, 1980,
  // the down button does nothing.
  EXPECT_EQ(text("txtYear"), "2050");
  click("updYearUp");
  EXPECT_EQ(text("txtYear"), "2050");
  type("txtYear", "1980");
  click("updYearDown");
  EXPECT_EQ(text("txtYear"), "1980");
}

}  // namespace fallowmere

namespace fallowmere {

// QGIS sets the C library's locale from a German desktop: the boxes still
// show saved numbers with a point, take a typed point or comma, and what is
// saved is the number typed, also for the dialog's own cell size proposal.
TEST_F(SettingsDialog, NumbersUnderACommaDecimalLocale) {
  // The height is 40001 here, one more than in the proposal test, so the proposed size is a
  // fraction: 40001 / 250 = 160.004.
  writeRectangle(dir.path(), "basin", {500000, 4100000, 560000, 4140001});  // the helper writes C-locale text
  test::CommaDecimalLocale german;
  // Skipped where no locale with a decimal comma can be set, since the test would then prove
  // nothing.
  if (!german.ok()) GTEST_SKIP() << german.why();
  QLocale before;
  // Qt keeps its own default locale apart from the C library's, so both are switched to German.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Restores Qt's locale in a destructor, because a failed ASSERT leaves the test early and the
  // German default would carry over to later tests.
  struct RestoreLocale {
    QLocale l;
    ~RestoreLocale() { QLocale::setDefault(l); }
  } restore{before};

  RunSettings s = RunSettings::dialogDefaults(2004);
  s.RefETMethod = "2";  // one that uses Ks: its box is enabled
  s.Ks = 0.17;
  s.Ko = 2.5;
  s.WindSpeedEstimate = 1.25;
  s.CellSize = 30.5;
  writeSettings(s);
  open();
  EXPECT_EQ(text("txtKs"), "0.17");
  EXPECT_EQ(text("txtKo"), "2.5");
  EXPECT_EQ(text("txtWindSpeedEstimate"), "1.25");
  EXPECT_EQ(text("txtCellSize"), "30.5");

  struct Row {
    const char* typed;
    double saved;
  };
  // Point and comma both act as the decimal sign. "160,004" must give 160.004, not 160004 as it
  // would if the comma grouped thousands.
  const Row rows[] = {{"30.5", 30.5}, {"30,5", 30.5}, {"160,004", 160.004}, {"0.0065", 0.0065}, {"2", 2}};
  fillRequired();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    type("txtCellSize", QString::fromLatin1(row.typed));
    type("txtKs", QString::fromLatin1(row.typed));
    click("cmdDone");
    ASSERT_TRUE(ui.messages().empty()) << ui.messages()[0];
    RunSettings saved;
    ASSERT_TRUE(loadRunSettings(settingsPath(), saved).complete());
    EXPECT_DOUBLE_EQ(saved.CellSize, row.saved);
    EXPECT_DOUBLE_EQ(saved.Ks, row.saved);
  }

  // The proposal for a 40 001 m side: 160.004 m, shown and saved as such.
  ui.scriptChoice({dir.file("basin.shp")});
  click("cmdExtProvider");
  EXPECT_EQ(text("txtCellSize"), "160.004");
  EXPECT_EQ(text("txtTop"), "4140001");
  click("cmdDone");
  ASSERT_TRUE(ui.messages().empty()) << ui.messages()[0];
  RunSettings saved;
  loadRunSettings(settingsPath(), saved);
  // Near 160 neighbouring single precision values lie about 0.000015 apart, so 160.004 is not met
  // exactly, and 0.0001 leaves room for that.
  EXPECT_NEAR(saved.CellSize, 160.004, 1e-4);  // the proposal is single precision
}

// A settings file cut short opens with what could be read and the opening's
// defaults for the rest; one that cannot be read at all opens on the
// defaults. Never blank months or zero constants.
TEST_F(SettingsDialog, CutShortOrUnreadableFileOpensWithDefaultsForWhatIsMissing) {
  // Each value set here differs from the default shown at opening, so a box tells whether its text
  // came from the file or from the fallback.
  RunSettings full = RunSettings::dialogDefaults(1999);
  full.DEM = "/d/dem.tif";
  full.OutWorkspace = "/d/out";
  full.CellSize = 90;
  full.MonB = "Apr";
  full.MonE = "Jun";
  full.Ks = 0.18;
  std::vector<unsigned char> bytes = encodeRunSettings(full);

  struct Row {
    const char* name;
    std::size_t keep;  // bytes of the file kept
  };
  const Row rows[] = {
      {"cut after the first fields", bytes.size() / 3}, {"cut before the constants", bytes.size() - 4}, {"empty", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Each row overwrites the file with a shorter piece of the same bytes, and the inner block
      // closes it before the dialog reads it.
      std::ofstream out(settingsPath(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(row.keep));
    }
    RunSettings partial;
    // The same cut bytes are decoded directly to learn how many fields survive, so the
    // expectations follow the file layout instead of fixed byte offsets.
    int read = decodeRunSettings(std::span(bytes.data(), row.keep), partial).fieldsRead;
    // Makes sure that the row really is cut short and the fallback gets tested.
    ASSERT_LT(read, 35);
    // Gives a field's position in the settings list, counted from 0. A field was read when the
    // count exceeds its position: the one at position 4 needs at least five fields read.
    auto index = [](std::string_view field) {
      auto all = settingsFields();
      return static_cast<int>(findSettingsField(field) - all.data());
    };
    // haveMonths rests on MonE but also decides the expected MonB and Year, so these must not come
    // after MonE in the list.
    bool haveMonths = read > index("MonE"), haveKs = read > index("Ks"), haveDem = read > index("DEM");
    open();
    EXPECT_EQ(text("txtDEM"), haveDem ? "/d/dem.tif" : "");
    EXPECT_EQ(text("cboMonB"), haveMonths ? "Apr" : "Jan");
    EXPECT_EQ(text("cboMonE"), haveMonths ? "Jun" : "Dec");
    EXPECT_EQ(text("txtYear"), haveMonths ? "1999" : QString::fromStdString(formatInteger(QDate::currentDate().year())));
    EXPECT_EQ(text("cboUnitTemperature"), "Degree C");
    EXPECT_EQ(text("txtKs"), haveKs ? "0.18" : "0.16");
    // The text is "2" whether the value came from the file or the defaults; "2.0" appears when
    // there is no settings file at all.
    EXPECT_EQ(text("txtKo"), "2");
    EXPECT_EQ(text("txtWindSpeedEstimate"), "2");
    EXPECT_TRUE(get<QCheckBox>("chkMonitor")->isChecked());
    EXPECT_TRUE(ui.messages().empty());
    // Closes this dialog before the next row rewrites the file it was opened on.
    dialog.reset();
  }
}

// A file Load Previous Settings cannot read is reported, and the record in
// memory stays what it was: a later Save As writes it, not an empty record.
TEST_F(SettingsDialog, FailedLoadPreviousKeepsTheRecord) {
  open();
  fillRequired();
  click("cmdDone");
  ASSERT_TRUE(ui.messages().empty());
  // A copy, because record itself is what the failed load might change.
  RunSettings applied = record;
  // A file that exists but refuses to be read, even by root: it opens, and
  // its read fails.
  const std::string unreadable = "/proc/self/clear_refs";
  // The path belongs to Linux's proc file system, so the test is skipped where it does not exist.
  if (!settingsFileExists(unreadable)) GTEST_SKIP() << unreadable << " is not there to fail a read";
  ui.scriptChoice({unreadable});
  click("cmdLoadSettingFile");
  ASSERT_EQ(ui.messages().size(), 1u);
  // The load must not put a half-read or empty record in place of the applied one.
  EXPECT_EQ(record, applied);
  ui.clear();
  ui.scriptChoice({dir.file("copy.inf")});
  // Save As is still enabled from the Apply above, and the copy shows which record the dialog
  // holds after the failure.
  click("cmdSaveAs");
  RunSettings copy;
  ASSERT_TRUE(loadRunSettings(dir.file("copy.inf"), copy).complete());
  EXPECT_EQ(copy, applied);
}

}  // namespace fallowmere
