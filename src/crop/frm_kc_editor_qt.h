#pragma once
// The Kc-Map Maker (frmKcEditor): names or creates the Kc table, lists the
// land cover's crop types and matches them into the table, edits the
// coefficients in a grid while the chart shows each crop's curve, and makes
// the monthly Kc grids. Object names are the control names of the system's
// documents (txtKcDBName, cmdMatch, mPic, ...).

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <optional>
#include <set>
#include <string>

#include "crop/kc_chart.h"
#include "crop/kc_chart_qt.h"
#include "host/extension.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere {

class Ui;
struct RunContext;

// The dialog's caption.
inline constexpr std::string_view kKcEditorCaption = "Kc-Map Maker";

class frmKcEditor : public QDialog {
  Q_OBJECT
 public:
  // Runs the opening (Form_Load) at once.
  frmKcEditor(Ui& ui, std::string settingsPath, QWidget* parent = nullptr);

  // The Kc table the dialog works on: the last accepted path.
  const std::string& currentKcPath() const { return kcPath_; }

  // What "Make Kc Maps" makes its grids with: the run's monitor and Cancel,
  // and the host's runner that times and records the making.
  void setRun(const StageHost& host, StageWorkRunner runWork);
  // The result of the last "Make Kc Maps" of this dialog; none before one.
  const std::optional<StageResult>& lastMaking() const { return lastMaking_; }

  // Handlers, by the names of the system's documents.
  void Form_Load();
  void cmdFindLandCover_Click();
  void cboFieldList_Click();
  void cmdListLuType_Click();
  void cmdBrowse_Click();
  void cmdCreateDB_Click();
  void cmdMatch_Click();
  void cmdRefresh_Click();
  void mPic_DblClick();
  void cmdMakeMap_Click();
  void cmdExit_Click();

  // Routines the handlers share.
  void ListLandCoverFields();
  void DrawKcAxes();
  void PlotKcCurves(const std::vector<KcRow>& rows);

 private:
  void buildControls();
  // Opening step 4 and its repetitions: reads the rows into the grid.
  void openRecordSources();
  void fillGrid(const KcTable& table);
  void gridChanged(QTableWidgetItem* item);
  void gridRowChanged(int row);
  void cellSizeTyped();
  std::string text(const QLineEdit* box) const { return box->text().toStdString(); }

  Ui& ui_;
  std::string settingsPath_;
  RunSettings settings_;  // as read when the dialog opened
  std::string kcPath_;
  std::set<int> pendingRows_;  // rows of the grid changed since the last save
  bool filling_ = false;       // the grid is being filled, not edited
  StageHost runHost_;
  StageWorkRunner runWork_;
  std::optional<StageResult> lastMaking_;

 public:
  QGroupBox *Frame1, *Frame2;
  QLabel *Label1, *Label2, *Label3, *Label4, *Label5;
  QLineEdit *txtLandCover, *txtKcDBName, *txtCellSize;
  QPushButton *cmdFindLandCover, *cmdListLuType, *cmdBrowse, *cmdCreateDB, *cmdRefresh, *cmdMatch, *cmdMakeMap,
      *cmdExit;
  QComboBox *cboFieldList, *cboLuTypeList;
  QTableWidget* dgdKc;
  KcChartView* mPic;
  QSpinBox* UpDown1;
};

// The click of "Make Kc Maps" (clsET_CropCoefficient): the dialog, modal over
// the window, making its grids with the run's Cancel; then, when maps were
// made, their layers with the Kc ramp. The run's outcome is the last
// making's (a dialog closed without one completed nothing and failed nothing).
void showKcMapMaker(RunContext& context, QWidget* parent);

}  // namespace fallowmere
