#pragma once
// The irrigation efficiency dialog: applies the irrigation database, lists
// the zones, prepares a zone (methods, crop rows, default shares, estimate)
// and makes the efficiency map. The three grids edit their tables directly:
// every edit is saved at once. Object names are the control names of the
// system's documents (txtIRDB, cmbZone, dgdFieldEF, ...).

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <memory>
#include <optional>
#include <string>

#include "host/extension.h"
#include "irrigation/efficiency.h"
#include "settings/run_settings.h"

namespace fallowmere {

class Ui;
struct RunContext;

class frmEfficiency : public QDialog {
  Q_OBJECT
 public:
  // Runs Form_Load at once.
  frmEfficiency(Ui& ui, std::string settingsPath, QWidget* parent = nullptr);
  ~frmEfficiency() override;

  EfficiencySession* session() const { return session_.get(); }
  // The host's runner that times and records "Make Map".
  void setRunWork(StageWorkRunner runWork) { runWork_ = std::move(runWork); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildControls();
  void Form_Load();

  // Handlers.
  void txtIRDBDblClick();
  void cmdApplyIRDBClick();
  void cmbZoneClick(int index);
  void cmdCalFieldEfClick();
  void cmdShowClick();
  void cmdEFMapClick();
  void cmdAddClick();
  void cmdDelClick();
  void cmdRefreshClick();
  void cmdIREFDelClick();
  void cmdIREFRefreshClick();

  // The number in txtCvef; empty after a message when it is none.
  std::optional<double> cvef();
  void showRows(QTableWidget* grid, EditTable table);
  void cellEdited(QTableWidget* grid, EditTable table, QTableWidgetItem* item);
  void deleteCurrent(QTableWidget* grid, EditTable table);
  void showFrames(bool visible);

  Ui& ui_;
  std::string settingsPath_;
  RunSettings settings_;
  std::unique_ptr<EfficiencySession> session_;
  bool loading_ = false;  // grids being filled: no edits to save
  StageWorkRunner runWork_;

 public:
  QLabel *Label1, *Label2, *Label3;
  QLineEdit *txtIRDB, *txtCvef;
  QPushButton* cmdApplyIRDB;
  QComboBox* cmbZone;
  QGroupBox *Frame1, *Frame2, *Frame3;
  QTableWidget *dgdIRMD, *dgdFieldEF, *dgdIRMDDef;
  QPushButton *cmdIREFAdd, *cmdIREFDel, *cmdIREFRefresh;
  QPushButton *cmdCalFieldEf, *cmdShow, *cmdEFMap;
  QPushButton *cmdAdd, *cmdDel, *cmdRefresh;
  QProgressBar* PBar1;
};

// The click of the irrigation efficiency command: the dialog, modal.
void showEfficiencyDialog(RunContext& context, QWidget* parent);

}  // namespace fallowmere
