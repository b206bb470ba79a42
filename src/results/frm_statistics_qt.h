#pragma once
// The zonal results viewer "Zonal Results": a statistics table of the output
// folder in a read-only grid, the date it was written, the fields to show,
// a chart of a depth or volume field per month for the chosen zones, and an
// export of what is shown to CSV. Object names are the control names the
// system's documents give (cboRst, lstContent, cmdRefresh, dgdResult, lblNote).

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <optional>
#include <string>

#include "results/zonal_results.h"

namespace fallowmere {

class Ui;

// Lines of one value per month, one line per zone.
class ResultsChart : public QWidget {
  Q_OBJECT
 public:
  struct Series {
    QString zone;
    std::vector<std::pair<int, double>> points;  // month, value
  };
  explicit ResultsChart(QWidget* parent = nullptr);
  void setSeries(QString valueName, std::vector<Series> series);
  const std::vector<Series>& series() const { return series_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString valueName_;
  std::vector<Series> series_;
};

class frmStatistics : public QDialog {
  Q_OBJECT
 public:
  // Runs Form_Load at once: the settings file gives the output folder.
  frmStatistics(Ui& ui, std::string settingsPath, QWidget* parent = nullptr);

  QComboBox* cboRst = nullptr;
  QListWidget* lstContent = nullptr;
  QPushButton* cmdRefresh = nullptr;
  QTableWidget* dgdResult = nullptr;
  QLabel* lblNote = nullptr;
  QComboBox* cboChartField = nullptr;
  ResultsChart* chtResult = nullptr;
  QPushButton* cmdExportCsv = nullptr;

  // What the grid shows now; empty before a table was loaded.
  const std::optional<ResultsTable>& shown() const { return shown_; }
  // Writes what the grid shows to a CSV file; false (with a message) on failure.
  bool exportCsv(const std::string& path);

 private:
  void Form_Load();
  void loadTable(std::string_view name);
  void lstContent_Click();
  void cmdRefresh_Click();
  void showTable(const ResultsTable& table);
  void updateChart();
  void chooseExportFile();

  Ui& ui_;
  std::string settingsPath_;
  std::string folder_;
  bool settingsLoaded_ = false;
  std::optional<ResultsTable> table_;
  std::optional<ResultsTable> shown_;
};

// The command's viewer: modal, on the host's main window.
void showResultsViewer(Ui& ui, const std::string& settingsPath, QWidget* parent);

}  // namespace fallowmere
