#pragma once
// The settings dialog "General Settings": fills its controls from the
// settings file when it opens, checks and saves them on Apply and OK, saves
// the record under another name and loads one from any file. Object names
// are the control names the system's documents give (txtDEM, cmdDone, ...).

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <optional>
#include <string>

#include "gis/grid.h"
#include "settings/run_settings.h"

namespace fallowmere {

class Ui;
struct RunContext;

class frmSettings : public QDialog {
  Q_OBJECT
 public:
  // Runs the opening at once. The record is the module-wide one in the
  // plugin; Apply copies the controls into it and saves it to settingsPath.
  frmSettings(Ui& ui, std::string settingsPath, RunSettings& record, QWidget* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildControls();
  void opening();
  void showRecord(bool forLoadPrevious);
  // Loads the file into the record: the fields it holds, the opening's
  // defaults for those a cut-short file lacks. A file that cannot be read
  // gives the defaults at opening; with sayWhy its reader's message is shown
  // instead and the record is left as it was (false).
  bool loadWithDefaults(const std::string& path, bool sayWhy);

  // Handlers.
  void cmdOK();
  bool cmdDone();  // true when the record was saved
  void cmdSaveAs();
  void cmdLoadSettingFile();
  void cboRefETMethodsClick();
  void optMonthlyClick();
  void optDailyClick();
  void optEDKClick();
  void optPRISMClick();
  void browseInto(QLineEdit* box, std::string answer);
  void cmdWeatherData();
  void cmdZones();
  void cmdExtProvider();
  void cmdOutSpace();
  void txtCellSizeChange();
  void cboZoneFieldsGotFocus();
  void stepYear(int step);
  void inspectWeatherData();

  std::string text(const QLineEdit* box) const { return box->text().toStdString(); }
  std::string text(const QComboBox* box) const { return box->currentText().toStdString(); }
  void moveFocusTo(QWidget* control);
  void selectNeither(QRadioButton* a, QRadioButton* b);

  Ui& ui_;
  std::string settingsPath_;
  RunSettings& record_;
  std::optional<Extent> lastExtent_;  // read last from an extent provider in this dialog

 public:
  // Controls, by the names of the system's documents.
  QTabWidget* tabSettings;
  QPushButton *cmdOKButton, *cmdDoneButton, *cmdCancelButton, *cmdSaveAsButton, *cmdLoadSettingFileButton;
  QLineEdit *txtWeatherData, *txtWeatherStations, *txtDEM, *txtLandCover, *txtKc, *txtZones;
  QPushButton *cmdWeatherDataButton, *cmdStation, *cmdDEM, *cmdLandCover, *cmdKc, *cmdZonesButton;
  QComboBox *cboZoneFields, *cboUnitSiteEle, *cboUnitDEM, *cboUnitTemperature, *cboUnitSR, *cboUnitWS;
  QComboBox* cboRefETMethods;
  QPushButton* cmdGetMetInfo;
  QCheckBox *chkTmax, *chkTmin, *chkTdew, *chkSR, *chkWS, *chkTmean, *chkRHmax, *chkRHmean, *chkRHmin;
  QLabel *Label20, *Label22, *Label23, *Label24, *Label25, *Label26, *Label27, *Label28, *Label29;
  QLineEdit *txtKs, *txtKo, *txtWindSpeedEstimate;
  QRadioButton *optEDK, *optPRISM;
  QLineEdit* txtPrismGrid;
  QPushButton* cmdGetPrismGrid;
  QLineEdit *txtExtProvider, *txtCellSize, *txtCellNumW, *txtCellNumH, *txtTop, *txtLeft, *txtRight, *txtBottom;
  QPushButton* cmdExtProviderButton;
  QComboBox *cboMonB, *cboDayB, *cboMonE, *cboDayE;
  QLineEdit* txtYear;
  QToolButton *updYearUp, *updYearDown;
  QLineEdit* txtOutWorkspace;
  QPushButton* cmdOutSpaceButton;
  QCheckBox* chkMonitor;
  QRadioButton *OptMonthly, *OptDaily;
};

// The click of "General Settings": the dialog, modal, over the given window.
void showSettingsDialog(RunContext& context, QWidget* parent);

}  // namespace fallowmere
