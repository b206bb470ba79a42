/*
 * Builds the general settings dialog in code, fills it from a settings file and writes the user's
 * choices back. The constructor creates the controls first and then runs opening. Values travel
 * from the file through loadWithDefaults into record_ and through showRecord into the controls;
 * cmdDone takes them the other way, from the controls into record_ and then to settingsPath_. Save
 * As writes record_, not the controls. Several steps find controls by object name, so the names
 * given in buildControls must match those used by the checks and the weather parameter list.
 */
#include "settings/frm_settings_qt.h"

#include <QApplication>
#include <QDate>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>

#include "common/numbers.h"
#include "display/browse.h"
#include "gis/month_names.h"
#include "host/extension.h"
#include "host/qt_widgets_qt.h"
#include "host/ui.h"
#include "refet/refet_methods.h"
#include "settings/settings_dialog.h"

namespace fallowmere {

namespace {

QLabel* label(const char* text, QWidget* parent, const char* name = nullptr) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  if (name != nullptr) l->setObjectName(QString::fromLatin1(name));
  return l;
}

QComboBox* combo(const char* name, QWidget* parent, const QStringList& items = {}) {
  auto* c = named(new QComboBox(parent), name);
  c->setEditable(true);  // every list also takes typed text
  c->setInsertPolicy(QComboBox::NoInsert);
  c->addItems(items);
  return c;
}

QPushButton* browseButton(const char* name, QWidget* parent) {
  auto* b = named(new QPushButton(QStringLiteral("..."), parent), name);
  b->setFixedWidth(32);
  return b;
}

// Selects the matching entry, if there is one, so that index and text agree. A stored value that
// is not in the list is still shown as typed text, while the index stays where it was.
void setComboText(QComboBox* box, const std::string& text) {
  QString t = QString::fromStdString(text);
  int index = box->findText(t);
  if (index >= 0) box->setCurrentIndex(index);
  box->setEditText(t);
}

// Numbers in the boxes. QGIS sets the C library's locale from the desktop;
// the dialog's numbers never go through it: boxes show numbers with a point,
// and take the user's own decimal comma as well as a point.
std::string numberInBox(const QString& text) {
  std::string t = text.toStdString();
  // A comma is replaced only when the user's locale uses it as the decimal sign and the text holds
  // no point: "2,5" becomes "2.5", but "1,234.5" stays as typed for the parser to judge.
  if (QLocale().decimalPoint() == QLatin1Char(',') && t.find('.') == std::string::npos)
    for (char& c : t)
      if (c == ',') c = '.';
  return t;
}

// Reads the three constants txtKo, txtKs and txtWindSpeedEstimate, which are not among the inputs
// of checkApply. The cell size takes a stricter path through checkApply and parseNumber.
double boxValue(const QLineEdit* box) {
  return leadingNumber(numberInBox(box->text()));
}

QString shown(const std::string& text) {
  return QString::fromStdString(text);
}

bool isFocusChange(QEvent* event) {
  // The cast holds only for focus events, so a caller must test the event type first, as
  // eventFilter does.
  auto* f = static_cast<QFocusEvent*>(event);
  // Focus that leaves with the window (a message box, a popup) is no move
  // between the dialog's controls.
  return f->reason() != Qt::ActiveWindowFocusReason && f->reason() != Qt::PopupFocusReason;
}

}  // namespace

frmSettings::frmSettings(Ui& ui, std::string settingsPath, RunSettings& record, QWidget* parent)
    : QDialog(parent), ui_(ui), settingsPath_(std::move(settingsPath)), record_(record) {
  setObjectName(QStringLiteral("frmSettings"));
  setWindowTitle(QStringLiteral("General Settings"));
  buildControls();
  opening();
}

void frmSettings::buildControls() {
  tabSettings = named(new QTabWidget(this), "tabSettings");
  tabSettings->setUsesScrollButtons(false);  // all five tabs in view

  // --- Basic Data ---
  auto* basic = named(new QWidget, "tabBasicData");
  auto* input = named(new QGroupBox(QStringLiteral("Input Data"), basic), "fraInputData");
  auto* inputGrid = new QGridLayout(input);
  // box and button are references to the dialog's own pointers, so a call both creates the
  // controls and sets the members that the handlers and showRecord use later.
  auto addDataset = [&](int row, const char* caption, const char* tip, QLineEdit*& box, const char* boxName,
                        QPushButton*& button, const char* buttonName) {
    QLabel* l = label(caption, input);
    if (tip != nullptr) l->setToolTip(QString::fromUtf8(tip));
    box = named(new QLineEdit(input), boxName);
    box->setMinimumWidth(320);
    button = browseButton(buttonName, input);
    inputGrid->addWidget(l, row, 0);
    inputGrid->addWidget(box, row, 1);
    inputGrid->addWidget(button, row, 2);
  };
  addDataset(0, "Weather Data Table:", "Database for storing the Climate Data", txtWeatherData, "txtWeatherData",
             cmdWeatherDataButton, "cmdWeatherData");
  addDataset(1, "Weather Stations:", nullptr, txtWeatherStations, "txtWeatherStations", cmdStation, "cmdStation");
  addDataset(2, "Digital Elevation Model (DEM):", nullptr, txtDEM, "txtDEM", cmdDEM, "cmdDEM");
  addDataset(3, "Land Use/Cover Shapefile:", nullptr, txtLandCover, "txtLandCover", cmdLandCover, "cmdLandCover");
  addDataset(4, "Crop Coefficients Table:", nullptr, txtKc, "txtKc", cmdKc, "cmdKc");
  addDataset(5, "Basic-Zone Shapefile:", "Coverage for Zonal Statistics", txtZones, "txtZones", cmdZonesButton,
             "cmdZones");
  cboZoneFields = combo("cboZoneFields", input);
  inputGrid->addWidget(label("Key field identifying zones:", input), 6, 0);
  inputGrid->addWidget(cboZoneFields, 6, 1);

  auto* units = named(new QGroupBox(QStringLiteral("Measurement Units"), basic), "fraMeasurementUnits");
  auto* unitsGrid = new QGridLayout(units);
  const QStringList lengthUnits = {QStringLiteral("Meters"), QStringLiteral("Feet")};
  cboUnitSiteEle = combo("cboUnitSiteEle", units, lengthUnits);
  cboUnitDEM = combo("cboUnitDEM", units, lengthUnits);
  // The user cannot change this unit here, but it is not fixed: showRecord puts the stored text
  // into it and cmdDone saves that text again.
  cboUnitDEM->setEnabled(false);
  cboUnitTemperature = combo("cboUnitTemperature", units, {QStringLiteral("Degree C"), QStringLiteral("Degree F")});
  // Solar radiation and wind speed offer one unit each. Neither showRecord nor cmdDone carries
  // these two boxes, so they only inform the user.
  cboUnitSR = combo("cboUnitSR", units, {QStringLiteral("MJ/m2/Day")});
  cboUnitSR->setEnabled(false);
  cboUnitWS = combo("cboUnitWS", units, {QStringLiteral("m/s")});
  cboUnitWS->setEnabled(false);
  unitsGrid->addWidget(label("Site Elevation:", units), 0, 0);
  unitsGrid->addWidget(cboUnitSiteEle, 0, 1);
  unitsGrid->addWidget(label("DEM Grid:", units), 0, 2);
  unitsGrid->addWidget(cboUnitDEM, 0, 3);
  unitsGrid->addWidget(label("Temperature:", units), 1, 0);
  unitsGrid->addWidget(cboUnitTemperature, 1, 1);
  unitsGrid->addWidget(label("Solar Radiation:", units), 1, 2);
  unitsGrid->addWidget(cboUnitSR, 1, 3);
  unitsGrid->addWidget(label("Wind Speed:", units), 2, 0);
  unitsGrid->addWidget(cboUnitWS, 2, 1);

  auto* basicLayout = new QVBoxLayout(basic);
  basicLayout->addWidget(input);
  basicLayout->addWidget(units);
  basicLayout->addStretch();
  tabSettings->addTab(basic, QStringLiteral("Basic Data"));

  // --- Methods for Calculating Reference ET ---
  auto* methods = named(new QWidget, "tabMethods");
  cboRefETMethods = combo("cboRefETMethods", methods);
  // The order of the entries matters: showRecord turns the stored code n into index n - 1, and
  // opening selects index 4 as the default.
  for (auto t : refEtMethodTexts()) cboRefETMethods->addItem(q(t));
  auto* met = named(new QGroupBox(QStringLiteral("Meteorological Data Information"), methods), "fraMetData");
  auto* metGrid = new QGridLayout(met);
  cmdGetMetInfo = named(new QPushButton(QStringLiteral("Get Info"), met), "cmdGetMetInfo");
  auto check = [&](const char* name, const char* caption) {
    return named(new QCheckBox(QString::fromUtf8(caption), met), name);
  };
  chkTmax = check("chkTmax", "Maximum Temperature");
  chkTmin = check("chkTmin", "Minimum Temperature");
  chkTdew = check("chkTdew", "Dewpoint Temperature");
  chkSR = check("chkSR", "Solar Radiation");
  chkWS = check("chkWS", "Wind Speed");
  chkTmean = check("chkTmean", "Mean Temperature");
  chkRHmax = check("chkRHmax", "Maximum RH");
  chkRHmean = check("chkRHmean", "Mean RH");
  chkRHmin = check("chkRHmin", "Minimum RH");
  // Hidden rather than left out, so that a lookup by object name in inspectWeatherData or cmdDone
  // can still find them.
  for (QCheckBox* hidden : {chkTmean, chkRHmax, chkRHmean, chkRHmin}) hidden->setVisible(false);
  Label20 = label("Use Formula:", met, "Label20");
  Label24 = label("(Tmax-Tmin)^0.5 x Ra x ", met, "Label24");
  // This text, like those of txtKo and txtWindSpeedEstimate below, stands when there is no
  // settings file, because opening then skips showRecord; cmdDone reads it from the box.
  txtKs = named(new QLineEdit(QStringLiteral("0.16"), met), "txtKs");
  Label26 = label("[0.16 .. 0.19]", met, "Label26");
  Label25 = label("Estimated as :Tmin - Ko", met, "Label25");
  Label27 = label("Ko = ", met, "Label27");
  txtKo = named(new QLineEdit(QStringLiteral("2.0"), met), "txtKo");
  Label28 = label("[Degree C]", met, "Label28");
  Label22 = label("Estimated Wind Speed at 2m:", met, "Label22");
  txtWindSpeedEstimate = named(new QLineEdit(QStringLiteral("2.0"), met), "txtWindSpeedEstimate");
  Label23 = label("[m/s]", met, "Label23");
  for (QLineEdit* box : {txtKs, txtKo, txtWindSpeedEstimate}) box->setMaximumWidth(70);
  metGrid->addWidget(cmdGetMetInfo, 0, 0);
  metGrid->addWidget(chkTmax, 1, 0);
  metGrid->addWidget(chkTmin, 2, 0);
  metGrid->addWidget(chkTdew, 3, 0);
  metGrid->addWidget(Label25, 3, 1);
  metGrid->addWidget(Label27, 3, 2);
  metGrid->addWidget(txtKo, 3, 3);
  metGrid->addWidget(Label28, 3, 4);
  metGrid->addWidget(chkSR, 4, 0);
  metGrid->addWidget(Label20, 4, 1);
  metGrid->addWidget(Label24, 4, 2);
  metGrid->addWidget(txtKs, 4, 3);
  metGrid->addWidget(Label26, 4, 4);
  metGrid->addWidget(chkWS, 5, 0);
  metGrid->addWidget(Label22, 5, 1, 1, 2);
  metGrid->addWidget(txtWindSpeedEstimate, 5, 3);
  metGrid->addWidget(Label23, 5, 4);
  auto* methodsLayout = new QVBoxLayout(methods);
  methodsLayout->addWidget(label(" Methods used for Reference ET Calculation:", methods));
  methodsLayout->addWidget(cboRefETMethods);
  methodsLayout->addWidget(met);
  methodsLayout->addStretch();
  tabSettings->addTab(methods, QStringLiteral("Methods for Calculating Reference ET"));

  // --- Precipitation Interpolation ---
  auto* precip = named(new QWidget, "tabPrecipitation");
  auto* ppt = named(new QGroupBox(QStringLiteral("Precipitation Interpolation"), precip), "fraPrecipitation");
  // Radio buttons exclude each other among siblings of one parent, so these two share ppt and stay
  // independent of the time step pair on another tab.
  optEDK = named(new QRadioButton(QStringLiteral("Use elevationally detrended method"), ppt), "optEDK");
  optPRISM = named(new QRadioButton(QStringLiteral("Use PRISM precipitation GRID as reference "), ppt), "optPRISM");
  optEDK->setChecked(true);  // and so the grid controls below start hidden
  Label29 = label("Location of  the reference GRIDs:", ppt, "Label29");
  txtPrismGrid = named(new QLineEdit(ppt), "txtPrismGrid");
  cmdGetPrismGrid = browseButton("cmdGetPrismGrid", ppt);
  auto* pptGrid = new QGridLayout(ppt);
  pptGrid->addWidget(optEDK, 0, 0, 1, 3);
  pptGrid->addWidget(optPRISM, 1, 0, 1, 3);
  pptGrid->addWidget(Label29, 2, 0);
  pptGrid->addWidget(txtPrismGrid, 2, 1);
  pptGrid->addWidget(cmdGetPrismGrid, 2, 2);
  // setChecked does not emit clicked, so the handler is called directly. It works on Label29,
  // txtPrismGrid and cmdGetPrismGrid, which must all exist by now.
  optEDKClick();
  auto* precipLayout = new QVBoxLayout(precip);
  precipLayout->addWidget(ppt);
  precipLayout->addStretch();
  tabSettings->addTab(precip, QStringLiteral("Precipitation Interpolation"));

  // --- Output Options ---
  auto* output = named(new QWidget, "tabOutputOptions");
  auto* ext = named(new QGroupBox(QStringLiteral("Extent and Cell Size"), output), "fraExtent");
  auto* extGrid = new QGridLayout(ext);
  txtExtProvider = named(new QLineEdit(ext), "txtExtProvider");
  cmdExtProviderButton = browseButton("cmdExtProvider", ext);
  txtCellSize = named(new QLineEdit(ext), "txtCellSize");
  // For values the dialog computes itself: cell counts and extent. They are display only, and
  // cmdDone does not store them.
  auto disabledBox = [&](const char* name) {
    auto* box = named(new QLineEdit(ext), name);
    box->setEnabled(false);
    return box;
  };
  txtCellNumW = disabledBox("txtCellNumW");
  txtCellNumH = disabledBox("txtCellNumH");
  txtTop = disabledBox("txtTop");
  txtLeft = disabledBox("txtLeft");
  txtRight = disabledBox("txtRight");
  txtBottom = disabledBox("txtBottom");
  extGrid->addWidget(label("Shapefile to show modeling domain:", ext), 0, 0);
  extGrid->addWidget(txtExtProvider, 0, 1, 1, 3);
  extGrid->addWidget(cmdExtProviderButton, 0, 4);
  extGrid->addWidget(label("Cell Size:", ext), 1, 0);
  extGrid->addWidget(txtCellSize, 1, 1);
  extGrid->addWidget(label("[meters]", ext), 1, 2);
  extGrid->addWidget(label("Cell Numbers  in Width:", ext), 2, 0);
  extGrid->addWidget(txtCellNumW, 2, 1);
  extGrid->addWidget(label("Cell Numbers  in Height:", ext), 3, 0);
  extGrid->addWidget(txtCellNumH, 3, 1);
  // The extent as a compass: north on top, west left, east right, south below.
  auto* compass = new QGridLayout;
  compass->addWidget(txtTop, 0, 1);
  compass->addWidget(txtLeft, 1, 0);
  compass->addWidget(txtRight, 1, 2);
  compass->addWidget(txtBottom, 2, 1);
  extGrid->addLayout(compass, 4, 0, 1, 5);

  auto* period = named(new QGroupBox(QStringLiteral("Time Step and  Period"), output), "fraPeriod");
  auto* periodGrid = new QGridLayout(period);
  QStringList months, days;
  // Entries are added in calendar order, so the list index is the month number minus one; opening
  // relies on this when it selects 0 and 11.
  for (long m = 1; m <= 12; ++m) months << QString::fromStdString(MonthName(m));
  for (int d = 1; d <= 31; ++d) days << QString::fromStdString(formatInteger(d));
  cboMonB = combo("cboMonB", period, months);
  cboMonE = combo("cboMonE", period, months);
  cboDayB = combo("cboDayB", period, days);
  cboDayE = combo("cboDayE", period, days);
  txtYear = named(new QLineEdit(period), "txtYear");
  txtYear->setMaximumWidth(70);
  updYearUp = named(new QToolButton(period), "updYearUp");
  updYearUp->setArrowType(Qt::UpArrow);
  updYearDown = named(new QToolButton(period), "updYearDown");
  updYearDown->setArrowType(Qt::DownArrow);
  auto* spinner = new QVBoxLayout;
  spinner->setSpacing(0);
  spinner->addWidget(updYearUp);
  spinner->addWidget(updYearDown);
  periodGrid->addWidget(label("Begin from:", period), 0, 0);
  periodGrid->addWidget(cboMonB, 0, 1);
  periodGrid->addWidget(cboDayB, 0, 2);
  periodGrid->addWidget(label("Stop at:", period), 1, 0);
  periodGrid->addWidget(cboMonE, 1, 1);
  periodGrid->addWidget(cboDayE, 1, 2);
  periodGrid->addWidget(txtYear, 0, 3, 2, 1);
  periodGrid->addLayout(spinner, 0, 4, 2, 1);

  auto* outSpace = named(new QGroupBox(QStringLiteral("Output Workspace"), output), "fraOutputWorkspace");
  auto* outGrid = new QGridLayout(outSpace);
  txtOutWorkspace = named(new QLineEdit(outSpace), "txtOutWorkspace");
  cmdOutSpaceButton = browseButton("cmdOutSpace", outSpace);
  outGrid->addWidget(label("Folder for Output:", outSpace), 0, 0);
  outGrid->addWidget(txtOutWorkspace, 0, 1);
  outGrid->addWidget(cmdOutSpaceButton, 0, 2);

  auto* outputLayout = new QVBoxLayout(output);
  outputLayout->addWidget(ext);
  outputLayout->addWidget(period);
  outputLayout->addWidget(outSpace);
  outputLayout->addStretch();
  tabSettings->addTab(output, QStringLiteral("Output Options"));

  // --- Performance Control ---
  auto* performance = named(new QWidget, "tabPerformance");
  chkMonitor = named(new QCheckBox(QStringLiteral("Show Progress  Monitor"), performance), "chkMonitor");
  // Although both are hidden below, these buttons hold the time step: showRecord checks one of
  // them and cmdDone reads it back.
  OptMonthly = named(new QRadioButton(QStringLiteral("Monthly"), performance), "OptMonthly");
  OptDaily = named(new QRadioButton(QStringLiteral("Daily"), performance), "OptDaily");
  OptMonthly->setVisible(false);  // the time step is fixed in this dialog
  OptDaily->setVisible(false);
  auto* performanceLayout = new QVBoxLayout(performance);
  performanceLayout->addWidget(chkMonitor);
  performanceLayout->addWidget(OptMonthly);
  performanceLayout->addWidget(OptDaily);
  performanceLayout->addStretch();
  tabSettings->addTab(performance, QStringLiteral("Performance Control"));

  // --- buttons ---
  cmdOKButton = named(new QPushButton(QStringLiteral("OK"), this), "cmdOK");
  cmdDoneButton = named(new QPushButton(QStringLiteral("Apply"), this), "cmdDone");
  cmdCancelButton = named(new QPushButton(QStringLiteral("Cancel"), this), "cmdCancel");
  cmdSaveAsButton = named(new QPushButton(QStringLiteral("Save As "), this), "cmdSaveAs");
  cmdLoadSettingFileButton =
      named(new QPushButton(QStringLiteral("Load Previous Settings"), this), "cmdLoadSettingFile");
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {cmdOKButton, cmdDoneButton, cmdCancelButton, cmdSaveAsButton, cmdLoadSettingFileButton}) {
    b->setAutoDefault(false);  // Enter in a box must not press a button
    buttons->addWidget(b);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabSettings);
  layout->addLayout(buttons);

  // --- handlers ---
  connect(cmdOKButton, &QPushButton::clicked, this, [this] { cmdOK(); });
  connect(cmdDoneButton, &QPushButton::clicked, this, [this] { cmdDone(); });
  connect(cmdCancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(cmdSaveAsButton, &QPushButton::clicked, this, [this] { cmdSaveAs(); });
  connect(cmdLoadSettingFileButton, &QPushButton::clicked, this, [this] { cmdLoadSettingFile(); });
  connect(cboRefETMethods, qOverload<int>(&QComboBox::activated), this, [this](int) { cboRefETMethodsClick(); });
  connect(OptMonthly, &QRadioButton::clicked, this, [this] { optMonthlyClick(); });
  connect(OptDaily, &QRadioButton::clicked, this, [this] { optDailyClick(); });
  connect(optEDK, &QRadioButton::clicked, this, [this] { optEDKClick(); });
  connect(optPRISM, &QRadioButton::clicked, this, [this] { optPRISMClick(); });
  connect(cmdGetMetInfo, &QPushButton::clicked, this, [this] { inspectWeatherData(); });
  connect(cmdWeatherDataButton, &QPushButton::clicked, this, [this] { cmdWeatherData(); });
  connect(cmdStation, &QPushButton::clicked, this,
          [this] { browseInto(txtWeatherStations, BrowseFeatureDataset(ui_, text(txtWeatherStations))); });
  connect(cmdDEM, &QPushButton::clicked, this, [this] { browseInto(txtDEM, BrowseRasterDataset(ui_, text(txtDEM))); });
  connect(cmdLandCover, &QPushButton::clicked, this,
          [this] { browseInto(txtLandCover, BrowseFeatureDataset(ui_, text(txtLandCover))); });
  connect(cmdKc, &QPushButton::clicked, this, [this] {
    FileDialogRequest r;
    r.kind = FileDialogRequest::Kind::OpenFile;
    r.filter = std::string(kDbaseFilter);
    r.currentValue = text(txtKc);
    // An empty list is passed on as an empty string, which browseInto ignores, so the box keeps
    // its path.
    auto chosen = ui_.chooseFiles(r);
    browseInto(txtKc, chosen.empty() ? std::string() : chosen.back());
  });
  connect(cmdZonesButton, &QPushButton::clicked, this, [this] { cmdZones(); });
  connect(cmdGetPrismGrid, &QPushButton::clicked, this,
          [this] { browseInto(txtPrismGrid, BrowseRasterDataset(ui_, text(txtPrismGrid))); });
  connect(cmdExtProviderButton, &QPushButton::clicked, this, [this] { cmdExtProvider(); });
  connect(cmdOutSpaceButton, &QPushButton::clicked, this, [this] { cmdOutSpace(); });
  // Unlike clicked, textChanged also fires when code changes the text, so showRecord and
  // cmdExtProvider set off this handler as well.
  connect(txtCellSize, &QLineEdit::textChanged, this, [this] { txtCellSizeChange(); });
  connect(updYearUp, &QToolButton::clicked, this, [this] { stepYear(1); });
  connect(updYearDown, &QToolButton::clicked, this, [this] { stepYear(-1); });
  // These two controls act when focus leaves or enters them, which eventFilter watches for. The
  // filters go in last, once the controls that the reactions touch exist.
  txtWeatherData->installEventFilter(this);
  cboZoneFields->installEventFilter(this);
}

bool frmSettings::eventFilter(QObject* watched, QEvent* event) {
  // The type is tested before isFocusChange casts the event. The filter only observes: the event
  // goes on to the base class, and so to the control as usual. Leaving the box inspects the table
  // again even if the path is unchanged.
  if (watched == txtWeatherData && event->type() == QEvent::FocusOut && isFocusChange(event)) inspectWeatherData();
  if (watched == cboZoneFields && event->type() == QEvent::FocusIn && isFocusChange(event)) cboZoneFieldsGotFocus();
  return QDialog::eventFilter(watched, event);
}

// Each step on its own: a failing one is skipped and the next runs.
void frmSettings::opening() {
  // Defaults are set before any file is read, so the controls have values even without one. The
  // indices give a whole year: 0 and 11 are months 1 and 12, and 0 and 30 are days 1 and 31.
  cboMonB->setCurrentIndex(0);
  cboMonE->setCurrentIndex(11);
  cboDayB->setCurrentIndex(0);
  cboDayE->setCurrentIndex(30);
  txtYear->setText(QString::fromStdString(formatInteger(QDate::currentDate().year())));
  cboRefETMethods->setCurrentIndex(4);
  for (QComboBox* unit : {cboUnitSiteEle, cboUnitDEM, cboUnitTemperature, cboUnitSR, cboUnitWS})
    unit->setCurrentIndex(0);

  // Without a file only the controls receive defaults; record_ stays as it was until the user
  // applies.
  if (!settingsFileExists(settingsPath_)) {
    OptMonthly->setChecked(true);
    optMonthlyClick();
    chkMonitor->setChecked(true);
  } else {
    // A damaged, cut-short or locked file: what could be read, and the
    // opening's defaults for the rest, so that no month, unit or constant
    // opens blank or zero.
    loadWithDefaults(settingsPath_, false);
    showRecord(false);
  }
  // The test for an empty box avoids greeting the user with the message that inspectWeatherData
  // shows when there is no path.
  if (!txtWeatherData->text().isEmpty()) inspectWeatherData();
  tabSettings->setCurrentIndex(0);
  // The key field list stays locked until cmdZones has run.
  cboZoneFields->setEnabled(false);
  // Save As writes record_, so it waits for an Apply that succeeded; cmdDone switches it on after
  // saving.
  cmdSaveAsButton->setEnabled(false);
  tabSettings->setFocus(Qt::OtherFocusReason);  // not a box whose leaving starts an inspection
}

bool frmSettings::loadWithDefaults(const std::string& path, bool sayWhy) {
  RunSettings loaded;
  // Stays 0 if loading throws. With sayWhy the reason is then shown and record_ is left alone;
  // without it the merge below copies nothing and record_ becomes the plain defaults.
  int read = 0;
  try {
    read = loadRunSettings(path, loaded).fieldsRead;
  } catch (const std::exception& e) {
    if (sayWhy) {
      ui_.message(e.what());
      return false;
    }
  }
  RunSettings merged = RunSettings::dialogDefaults(QDate::currentDate().year());
  auto fields = settingsFields();
  // Fields are counted in file order: if 3 were read, members 0, 1 and 2 come from the file and
  // the rest keep their defaults. The members differ in type, so std::visit picks the matching
  // pointer for each copy.
  for (int i = 0; i < read && i < static_cast<int>(fields.size()); ++i)
    std::visit([&](auto member) { merged.*member = loaded.*member; }, fields[static_cast<std::size_t>(i)].member);
  // Assigned in one step at the end, so record_ never holds a half-merged state.
  record_ = merged;
  return true;
}

// Copies record_ into the controls. With forLoadPrevious it also checks that the output folder
// exists, does not run the method handler, and leaves the precipitation choice and its grid box as
// they are.
void frmSettings::showRecord(bool forLoadPrevious) {
  const RunSettings& r = record_;
  auto set = [](QLineEdit* box, const std::string& value) { box->setText(QString::fromStdString(value)); };
  set(txtDEM, r.DEM);
  set(txtWeatherStations, r.WeatherStations);
  set(txtWeatherData, r.WeatherData);
  set(txtKc, r.KcTable);
  set(txtLandCover, r.LandCover);
  set(txtZones, r.Zones);
  setComboText(cboZoneFields, r.ZoneField);
  if (!forLoadPrevious) {
    set(txtOutWorkspace, r.OutWorkspace);
  } else {
    std::error_code ec;
    // The error_code form makes a folder that cannot be examined count as missing instead of
    // throwing. The box then shows the temporary folder, while record_ keeps the stored one until
    // the next Apply.
    if (std::filesystem::is_directory(r.OutWorkspace, ec)) {
      set(txtOutWorkspace, r.OutWorkspace);
    } else {
      ui_.message(vanishedFolderText(r.OutWorkspace));
      set(txtOutWorkspace, std::filesystem::temp_directory_path(ec).string());
    }
  }
  set(txtExtProvider, r.ExtProvider);
  // Must come after the provider box is set: a changed cell size runs txtCellSizeChange, which
  // reads the extent of the file named there.
  txtCellSize->setText(shown(numberText(r.CellSize)));
  // The stored method starts with a one-digit code counted from 1, so "5" selects index 4. A code
  // outside the list leaves the selection alone. Since one character is read, the scheme holds for
  // at most nine entries.
  long method = static_cast<long>(leadingNumber(r.RefETMethod.substr(0, 1)));
  if (method >= 1 && method <= cboRefETMethods->count()) {
    cboRefETMethods->setCurrentIndex(static_cast<int>(method - 1));
    if (!forLoadPrevious) cboRefETMethodsClick();
  }
  chkMonitor->setChecked(r.ShowMonitor);
  if (r.TimeStep == "Monthly") {
    OptMonthly->setChecked(true);
    optMonthlyClick();
  } else if (r.TimeStep == "Daily") {
    OptDaily->setChecked(true);
    optDailyClick();
  } else {
    // An unknown time step selects neither option, so the dialog does not claim a choice that the
    // file did not make.
    selectNeither(OptMonthly, OptDaily);
  }
  // After Load Previous the option buttons and the grid path stay as they stand, and the next
  // Apply takes them from the controls.
  if (!forLoadPrevious) {
    if (r.PPTMethod == "EDK") {
      optEDK->setChecked(true);  // and so the grid controls below start hidden
      optEDKClick();
    } else if (r.PPTMethod == "PRISM_REF") {
      optPRISM->setChecked(true);
      optPRISMClick();
    } else {
      selectNeither(optEDK, optPRISM);
    }
    set(txtPrismGrid, r.PrismGrid);
  }
  set(txtYear, r.Year);
  setComboText(cboMonB, r.MonB);
  setComboText(cboMonE, r.MonE);
  setComboText(cboDayB, r.DayB);
  setComboText(cboDayE, r.DayE);
  setComboText(cboUnitDEM, r.UnitDEM);
  setComboText(cboUnitSiteEle, r.UnitSiteEle);
  setComboText(cboUnitTemperature, r.UnitTemperature);
  txtWindSpeedEstimate->setText(shown(numberText(r.WindSpeedEstimate)));
  txtKs->setText(shown(numberText(r.Ks)));
  txtKo->setText(shown(numberText(r.Ko)));
}

// Exclusive options cannot be cleared one by one while exclusive.
void frmSettings::selectNeither(QRadioButton* a, QRadioButton* b) {
  a->setAutoExclusive(false);
  b->setAutoExclusive(false);
  a->setChecked(false);
  b->setChecked(false);
  // Exclusivity has to come back on, or a later click could leave both options checked.
  a->setAutoExclusive(true);
  b->setAutoExclusive(true);
}

void frmSettings::cboRefETMethodsClick() {
  // The boxes report what the weather table holds, so the user may not click them. A disabled box
  // can still be checked from code, as inspectWeatherData does.
  for (QCheckBox* c : {chkTmax, chkTmin, chkTdew, chkRHmean, chkRHmax, chkRHmin, chkSR, chkWS}) c->setEnabled(false);
  // The method whose code the list entry starts with (its dialog text does).
  const std::string entry = text(cboRefETMethods);
  // Stays false when no code matches, as with free text typed into the list, so the estimate
  // controls remain usable. The rfind call with position 0 tests whether the entry begins with the
  // code.
  bool temperatureOnly = false;
  for (const RefETMethodTraits& m : refETMethods())
    if (entry.rfind(m.code, 0) == 0) temperatureOnly = m.temperatureOnly;
  for (QWidget* w : std::initializer_list<QWidget*>{Label20, Label22, Label23, Label24, Label25, Label26, Label27,
                                                    Label28, txtKo, txtKs, txtWindSpeedEstimate})
    w->setEnabled(!temperatureOnly);
}

void frmSettings::optMonthlyClick() {
  // The day boxes are only locked: they keep their text, and cmdDone stores it for a monthly run
  // too.
  cboDayB->setEnabled(false);
  cboDayE->setEnabled(false);
}

void frmSettings::optDailyClick() {
  cboDayB->setEnabled(true);
  cboDayE->setEnabled(true);
}

void frmSettings::optEDKClick() {
  // Hiding keeps the path in the box, so switching the option back and forth loses nothing, and
  // cmdDone stores the path in either case.
  for (QWidget* w : std::initializer_list<QWidget*>{Label29, txtPrismGrid, cmdGetPrismGrid}) w->setVisible(false);
}

void frmSettings::optPRISMClick() {
  for (QWidget* w : std::initializer_list<QWidget*>{Label29, txtPrismGrid, cmdGetPrismGrid}) w->setVisible(true);
}

void frmSettings::moveFocusTo(QWidget* control) {
  // A control on a tab page that is not showing cannot take the focus, so its page is brought to
  // the front first. A control outside the tabs leaves the current page unchanged.
  for (int i = 0; i < tabSettings->count(); ++i)
    if (tabSettings->widget(i)->isAncestorOf(control)) tabSettings->setCurrentIndex(i);
  control->setFocus(Qt::OtherFocusReason);
}

// Checks the inputs before record_ is touched, so a refusal leaves both record and file as they
// were. The return value says whether the settings were saved.
bool frmSettings::cmdDone() {
  ApplyInputs in;
  in.weatherStations = text(txtWeatherStations);
  in.weatherData = text(txtWeatherData);
  in.outWorkspace = text(txtOutWorkspace);
  in.extProvider = text(txtExtProvider);
  // The decimal comma is converted before the check, so that checkApply and the parse into
  // r.CellSize see the same text.
  in.cellSize = numberInBox(txtCellSize->text());
  in.dem = text(txtDEM);
  in.monB = text(cboMonB);
  in.monE = text(cboMonE);
  in.prismSelected = optPRISM->isChecked();
  in.prismGrid = text(txtPrismGrid);
  if (auto failure = checkApply(in)) {
    ui_.message(failure->message);
    // focus is the object name of the control to correct; an empty name means that the message
    // alone is shown.
    if (!failure->focus.empty())
      if (auto* control = findChild<QWidget*>(QString::fromStdString(failure->focus))) moveFocusTo(control);
    return false;
  }

  RunSettings& r = record_;
  r.DEM = in.dem;
  r.WeatherStations = in.weatherStations;
  r.WeatherData = in.weatherData;
  r.KcTable = text(txtKc);
  r.LandCover = text(txtLandCover);
  r.Zones = text(txtZones);
  r.ZoneField = text(cboZoneFields);
  r.OutWorkspace = in.outWorkspace;
  r.ExtProvider = in.extProvider;
  r.CellSize = *parseNumber(in.cellSize);  // checkApply refused anything else
  // Only the leading code of the entry is stored, which is the one character that showRecord uses
  // to find the entry again.
  r.RefETMethod = text(cboRefETMethods).substr(0, 1);
  r.ShowMonitor = chkMonitor->isChecked();
  r.UnitDEM = text(cboUnitDEM);
  r.UnitSiteEle = text(cboUnitSiteEle);
  r.UnitTemperature = text(cboUnitTemperature);
  // With neither button checked the record keeps the time step it had. PPTMethod below works the
  // same way.
  if (OptMonthly->isChecked()) r.TimeStep = "Monthly";
  if (OptDaily->isChecked()) r.TimeStep = "Daily";
  r.Year = text(txtYear);
  r.MonB = in.monB;
  r.MonE = in.monE;
  r.DayB = text(cboDayB);
  r.DayE = text(cboDayE);
  r.Ko = boxValue(txtKo);
  r.Ks = boxValue(txtKs);
  r.WindSpeedEstimate = boxValue(txtWindSpeedEstimate);
  // The flags come from the check boxes as the last inspection left them, without reading the
  // weather table again. A parameter with no check box counts as absent.
  for (const WeatherParameter& p : weatherParameters()) {
    auto* indicator = findChild<QCheckBox*>(q(p.indicator));
    r.*p.flag = indicator != nullptr && indicator->checkState() == Qt::Checked;
  }
  if (optEDK->isChecked()) r.PPTMethod = "EDK";
  if (optPRISM->isChecked()) r.PPTMethod = "PRISM_REF";
  r.PrismGrid = in.prismGrid;
  try {
    // By now record_ already holds the new values, so a failed save returns false but does not
    // undo them in memory.
    saveRunSettings(settingsPath_, r);
  } catch (const std::exception& e) {
    ui_.message(e.what());
    return false;
  }
  cmdSaveAsButton->setEnabled(true);
  return true;
}

void frmSettings::cmdOK() {
  cmdDone();
  accept();
}

void frmSettings::cmdSaveAs() {
  FileDialogRequest r;
  r.kind = FileDialogRequest::Kind::SaveFile;
  r.filter = std::string(kInfoFilter);
  auto chosen = ui_.chooseFiles(r);
  if (chosen.empty() || chosen.back().empty()) return;
  try {
    // Writes the record as last applied or loaded; edits made since then are not included.
    // settingsPath_ does not change, so the next Apply still goes to the usual file.
    saveRunSettings(chosen.back(), record_);
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

void frmSettings::cmdLoadSettingFile() {
  FileDialogRequest r;
  r.kind = FileDialogRequest::Kind::OpenFile;
  r.filter = std::string(kInfoFilter);
  auto chosen = ui_.chooseFiles(r);
  // No selection ends quietly, whereas a selection with an empty name is reported below.
  if (chosen.empty()) return;
  const std::string& path = chosen.back();
  if (path.empty()) {
    ui_.message(std::string(kLoadNoFile));
    return;
  }
  if (settingsFileExists(path)) {
    // A file that cannot be read leaves the record as it was: a later
    // Save As must not write an empty one.
    if (!loadWithDefaults(path, true)) return;
    // Loading changes record_ and the controls only. The file at settingsPath_ keeps its content
    // until the next Apply.
    showRecord(true);
  } else {
    // A path without a settings file resets just the time step and the monitor option; the other
    // controls and record_ stay as they are.
    OptMonthly->setChecked(true);
    optMonthlyClick();
    chkMonitor->setChecked(true);
  }
  if (!txtWeatherData->text().isEmpty()) inspectWeatherData();
  tabSettings->setCurrentIndex(0);
  cboZoneFields->setEnabled(false);
}

void frmSettings::browseInto(QLineEdit* box, std::string answer) {
  // An empty answer means nothing was chosen, so the old path stays.
  if (!answer.empty()) box->setText(QString::fromStdString(answer));
}

void frmSettings::cmdWeatherData() {
  FileDialogRequest r;
  r.kind = FileDialogRequest::Kind::OpenFile;
  r.filter = std::string(kDbaseFilter);
  r.currentValue = text(txtWeatherData);
  auto chosen = ui_.chooseFiles(r);
  browseInto(txtWeatherData, chosen.empty() ? std::string() : chosen.back());
  // Runs even when no new file was chosen. The path already in the box is then inspected again,
  // and an empty box brings up the message.
  inspectWeatherData();
}

void frmSettings::cmdZones() {
  browseInto(txtZones, BrowseFeatureDataset(ui_, text(txtZones)));
  // This is the one place that unlocks the key field list. Its entries are read when it next
  // receives the focus.
  cboZoneFields->setEnabled(true);
}

void frmSettings::inspectWeatherData() {
  std::string path = text(txtWeatherData);
  if (path.empty()) {
    ui_.message(std::string(kNoMetdataInfo));
    return;
  }
  std::vector<std::string> fields;
  try {
    // If the table cannot be read, the reason is shown and the check boxes keep their earlier
    // state.
    fields = weatherTableFieldNames(path);
  } catch (const std::exception& e) {
    ui_.message(e.what());
    return;
  }
  std::vector<bool> present = presentWeatherParameters(fields);
  auto params = weatherParameters();
  // present[i] belongs to params[i]; the two lists are matched by position alone.
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The pointer is used directly, so an indicator name in weatherParameters must be the object
    // name of a check box made in buildControls.
    auto* indicator = findChild<QCheckBox*>(q(params[i].indicator));
    indicator->setChecked(present[i]);
    if (!present[i]) indicator->setEnabled(false);  // never enabled again here
  }
}

void frmSettings::cmdExtProvider() {
  std::string kept = text(txtExtProvider);
  std::string answer = BrowseFeatureDataset(ui_, kept);
  // With an empty answer the old path is put back and the work goes on, so this button also
  // proposes a new cell size for an unchanged provider.
  txtExtProvider->setText(QString::fromStdString(answer.empty() ? kept : answer));
  Extent e;
  try {
    e = featureClassExtent(text(txtExtProvider));
  } catch (const std::exception&) {
    ui_.message(std::string(kCellSizeError));
    return;
  }
  // An empty provider has no extent to propose from.
  if (!std::isfinite(e.width()) || !std::isfinite(e.height())) {
    ui_.message(std::string(kCellSizeError));
    return;
  }
  // Set before the cell size, because changing that box runs txtCellSizeChange, which falls back
  // on lastExtent_ when the provider cannot be read again.
  lastExtent_ = e;
  CellSizeProposal p = proposeCellSize(e);
  txtCellSize->setText(shown(p.text));
  // The proposed cell size stays in its box even when no counts could be formed; the count and
  // extent boxes are then not filled from this proposal.
  if (!p.countsFormed()) {
    ui_.message(std::string(kCellSizeError));
    return;
  }
  txtCellNumW->setText(QString::fromStdString(p.cellsAcross));
  txtCellNumH->setText(QString::fromStdString(p.cellsDown));
  txtLeft->setText(shown(coordinateText(e.xmin)));
  txtRight->setText(shown(coordinateText(e.xmax)));
  txtTop->setText(shown(coordinateText(e.ymax)));
  txtBottom->setText(shown(coordinateText(e.ymin)));
}

void frmSettings::txtCellSizeChange() {
  try {
    // Runs with each change of the text, so a read error is swallowed instead of interrupting the
    // typing with messages. With an empty provider box the last extent is used as well.
    if (!txtExtProvider->text().isEmpty()) lastExtent_ = featureClassExtent(text(txtExtProvider));
  } catch (const std::exception&) {
    // The extent read last stays in use.
  }
  // Text that yields no cell counts, such as a half-typed number, leaves the previous counts on
  // display.
  if (auto n = cellNumbersFor(lastExtent_, numberInBox(txtCellSize->text()))) {
    txtCellNumW->setText(QString::fromStdString(n->across));
    txtCellNumH->setText(QString::fromStdString(n->down));
  }
}

void frmSettings::cmdOutSpace() {
  std::string kept = text(txtOutWorkspace);
  std::string answer = BrowseForFolder(ui_, 0, std::string(kOutputFolderTitle), 1, 0, kept);
  // An empty answer puts the former folder back.
  txtOutWorkspace->setText(QString::fromStdString(answer.empty() ? kept : answer));
}

// The list is refilled each time rather than growing with every visit.
void frmSettings::cboZoneFieldsGotFocus() {
  std::vector<std::string> names;
  try {
    // The names are read before the list is cleared, so a failure leaves the old entries in place.
    names = zoneFieldNames(text(txtZones));
  } catch (const std::exception& e) {
    ui_.message(e.what());
    return;
  }
  // Clearing the list and adding its first entry both change the edit text, so the user's text is
  // saved here and put back at the end.
  QString current = cboZoneFields->currentText();
  cboZoneFields->clear();
  for (const auto& n : names) cboZoneFields->addItem(QString::fromStdString(n));
  cboZoneFields->setEditText(current);
}

void frmSettings::stepYear(int step) {
  double year = leadingNumber(text(txtYear)) + step;
  // The limits apply to the arrows only: 2050 stepped up stays 2050, and 1975 stepped up becomes
  // 1980. A typed year is stored by cmdDone as it stands.
  year = std::clamp(year, 1980.0, 2050.0);
  txtYear->setText(QString::fromStdString(formatInteger(static_cast<long long>(year))));
}

void showSettingsDialog(RunContext& context, QWidget* parent) {
  frmSettings dialog(context.ui, context.settingsPath, currentSettings(), parent);
  // exec returns only once the dialog has closed, so the dialog can live on the stack.
  dialog.exec();
}

}  // namespace fallowmere
