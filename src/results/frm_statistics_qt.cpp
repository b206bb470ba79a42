/*
 * Shows the statistics tables of an output folder in a dialog, as a grid with a monthly chart
 * beneath, and exports what is shown as CSV. Loading keeps two tables: the full one as read, and
 * the one on display, which may hold only some fields. Refresh cuts the second from the first,
 * while the chart and the export read only the second. Changes of table, field or row selection
 * arrive as Qt signals and end in rebuilding the chart's series, which the chart widget stores and
 * paints when Qt asks it to.
 */
#include "results/frm_statistics_qt.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "common/numbers.h"
#include "host/qt_widgets_qt.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere {

namespace {

bool endsWithNoCase(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsIgnoreCase(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Distinct colours for up to a dozen zones, then round again.
QColor seriesColor(std::size_t i) {
  static const QColor kColors[] = {
      QColor(31, 119, 180), QColor(255, 127, 14),  QColor(44, 160, 44),   QColor(214, 39, 40),  QColor(148, 103, 189),
      QColor(140, 86, 75),  QColor(227, 119, 194), QColor(127, 127, 127), QColor(188, 189, 34), QColor(23, 190, 207)};
  return kColors[i % (sizeof kColors / sizeof kColors[0])];
}

}  // namespace

ResultsChart::ResultsChart(QWidget* parent) : QWidget(parent) {
  setMinimumSize(360, 220);
}

// Stores the data and schedules a repaint; the drawing happens later in paintEvent.
void ResultsChart::setSeries(QString valueName, std::vector<Series> series) {
  valueName_ = std::move(valueName);
  series_ = std::move(series);
  update();
}

// Paints from the stored series alone, working out the scale afresh each time, so resizing needs
// no further call to setSeries.
void ResultsChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), palette().base());
  // The margins hold the texts: 60 pixels on the left for value labels, 120 on the right for zone
  // names, 24 above for the caption and 28 below for the months. The lower limit of 10 keeps the
  // plot from turning negative in a tiny widget.
  const QRectF plot(60, 24, std::max(10, width() - 180), std::max(10, height() - 52));
  // Starting both at 0 keeps zero on the axis. If there are no points, or only zeros, hi moves to
  // 1 so that y does not divide by zero.
  double lo = 0, hi = 0;
  for (const auto& s : series_)
    for (const auto& [m, v] : s.points) lo = std::min(lo, v), hi = std::max(hi, v);
  if (hi <= lo) hi = lo + 1;
  // January lies on the left edge and December on the right, 11 intervals apart, so July is at
  // 6/11 of the width.
  auto x = [&](double month) { return plot.left() + (month - 1) / 11.0 * plot.width(); };
  auto y = [&](double v) { return plot.bottom() - (v - lo) / (hi - lo) * plot.height(); };
  p.setPen(palette().text().color());
  p.drawRect(plot);
  static const char* kMonths[] = {"J", "F", "M", "A", "M", "J", "J", "A", "S", "O", "N", "D"};
  for (int m = 1; m <= 12; ++m)
    p.drawText(QRectF(x(m) - 10, plot.bottom() + 2, 20, 18), Qt::AlignCenter, kMonths[m - 1]);
  // Five labels at even quarters of the range, not rounded to neat steps: a maximum of 10 gives 0,
  // 2.5, 5, 7.5 and 10.
  for (int i = 0; i <= 4; ++i) {
    const double v = lo + (hi - lo) * i / 4.0;
    p.drawText(QRectF(0, y(v) - 8, 54, 16), Qt::AlignRight | Qt::AlignVCenter, q(formatGeneral(v, 4)));
  }
  p.drawText(QRectF(plot.left(), 2, plot.width(), 20), Qt::AlignLeft | Qt::AlignVCenter,
             valueName_.isEmpty() ? QString() : valueName_ + tr(" per month"));
  for (std::size_t i = 0; i < series_.size(); ++i) {
    const auto& s = series_[i];
    p.setPen(QPen(seriesColor(i), 2));
    QPainterPath path;
    // Points are joined in the order they are stored, so they must come sorted by month, as
    // updateChart leaves them. The small circles make a zone with a single month visible.
    for (std::size_t k = 0; k < s.points.size(); ++k) {
      const QPointF pt(x(s.points[k].first), y(s.points[k].second));
      if (k == 0)
        path.moveTo(pt);
      else
        path.lineTo(pt);
      p.drawEllipse(pt, 2.5, 2.5);
    }
    p.drawPath(path);
    // The pen still has the colour of the series, so the column of zone names in the right margin
    // serves as the legend.
    p.drawText(QPointF(plot.right() + 10, plot.top() + 14 + 16 * static_cast<double>(i)), s.zone);
  }
}

// Builds the widgets, then the layouts, then the connections, and loads the data last, since
// Form_Load uses nearly all the widgets.
frmStatistics::frmStatistics(Ui& ui, std::string settingsPath, QWidget* parent)
    : QDialog(parent), ui_(ui), settingsPath_(std::move(settingsPath)) {
  setObjectName("frmStatistics");
  setWindowTitle(q(kResultsTitle));
  cboRst = new QComboBox(this);
  cboRst->setObjectName("cboRst");
  lstContent = new QListWidget(this);
  lstContent->setObjectName("lstContent");
  lstContent->setSelectionMode(QAbstractItemView::MultiSelection);
  cmdRefresh = new QPushButton(q(kRefreshDisplay), this);
  cmdRefresh->setObjectName("cmdRefresh");
  dgdResult = new QTableWidget(this);
  dgdResult->setObjectName("dgdResult");
  dgdResult->setEditTriggers(QAbstractItemView::NoEditTriggers);
  dgdResult->setSelectionBehavior(QAbstractItemView::SelectRows);
  lblNote = new QLabel(q(kResultsNote), this);
  lblNote->setObjectName("lblNote");
  cboChartField = new QComboBox(this);
  cboChartField->setObjectName("cboChartField");
  cboChartField->setToolTip("Depth or volume field drawn per month for the zones of the selected rows (all when none)");
  chtResult = new ResultsChart(this);
  chtResult->setObjectName("chtResult");
  cmdExportCsv = new QPushButton("Export CSV", this);
  cmdExportCsv->setObjectName("cmdExportCsv");

  auto* left = new QVBoxLayout;
  left->addWidget(cboRst);
  left->addWidget(lstContent, 1);
  left->addWidget(cmdRefresh);
  left->addWidget(cboChartField);
  left->addWidget(cmdExportCsv);
  auto* right = new QVBoxLayout;
  right->addWidget(dgdResult, 3);
  right->addWidget(chtResult, 2);
  right->addWidget(lblNote);
  auto* leftPanel = new QWidget(this);
  leftPanel->setLayout(left);
  leftPanel->setMaximumWidth(240);
  auto* top = new QHBoxLayout(this);
  top->addWidget(leftPanel);
  top->addLayout(right, 1);
  resize(980, 640);

  connect(lstContent, &QListWidget::itemSelectionChanged, this, [this] { lstContent_Click(); });
  connect(cmdRefresh, &QPushButton::clicked, this, [this] { cmdRefresh_Click(); });
  // activated fires only when the user picks an entry. loadTable sets the current index itself,
  // and with currentIndexChanged it would call itself again. The index fits statTableChoices
  // because Form_Load adds the entries in that order.
  connect(cboRst, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (!settingsLoaded_ || index < 0) return;
    loadTable(statTableChoices()[static_cast<std::size_t>(index)].name);
  });
  connect(cboChartField, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { updateChart(); });
  connect(dgdResult, &QTableWidget::itemSelectionChanged, this, [this] { updateChart(); });
  connect(cmdExportCsv, &QPushButton::clicked, this, [this] { chooseExportFile(); });
  Form_Load();
}

// When the settings cannot be loaded the dialog stays open but empty: the table list has no
// entries and both buttons remain disabled.
void frmStatistics::Form_Load() {
  cmdRefresh->setEnabled(false);
  cmdExportCsv->setEnabled(false);
  RunSettings settings;
  if (!loadStageSettings(settingsPath_, ui_, settings)) return;
  settingsLoaded_ = true;
  folder_ = settings.OutWorkspace;
  for (const auto& c : statTableChoices()) cboRst->addItem(q(c.caption));
  loadTable("StatIRR");
}

// Clears everything before reading, so a table that fails to load leaves an empty view and not the
// previous table under a new name.
void frmStatistics::loadTable(std::string_view name) {
  // Both go before the widgets are cleared. Clearing can emit signals that run updateChart, which
  // then finds nothing shown and draws an empty chart.
  table_.reset();
  shown_.reset();
  lstContent->clear();
  dgdResult->clear();
  dgdResult->setRowCount(0);
  dgdResult->setColumnCount(0);
  lblNote->setText(q(kResultsNote));
  cmdRefresh->setEnabled(false);
  cmdExportCsv->setEnabled(false);
  cboChartField->clear();
  chtResult->setSeries({}, {});
  // Brings the list in line with the name when the call did not come from the list, as with the
  // first load.
  for (int i = 0; i < cboRst->count(); ++i)
    if (statTableChoices()[static_cast<std::size_t>(i)].name == name) cboRst->setCurrentIndex(i);
  table_ = loadResultsTable(folder_, name, ui_);
  if (!table_) return;
  lblNote->setText(q(table_->note()));
  showTable(*table_);
  for (const auto& f : table_->fields) lstContent->addItem(q(f.name));
  cmdRefresh->setEnabled(false);
}

// Only ever enables the button. Clearing the selection again leaves it enabled, and
// cmdRefresh_Click then does nothing.
void frmStatistics::lstContent_Click() {
  if (!lstContent->selectedItems().isEmpty()) cmdRefresh->setEnabled(true);
}

void frmStatistics::cmdRefresh_Click() {
  if (!table_) return;
  std::vector<std::string> chosen;
  for (int i = 0; i < lstContent->count(); ++i)  // list order, not click order
    if (lstContent->item(i)->isSelected()) chosen.push_back(lstContent->item(i)->text().toStdString());
  if (chosen.empty()) return;  // nothing to show: the display stays as it is
  try {
    // Cuts from the full table, not from the shown one, so fields dropped by an earlier refresh
    // can come back.
    showTable(selectFields(*table_, chosen));
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

void frmStatistics::showTable(const ResultsTable& table) {
  // Keeps a copy because the argument can be a temporary, as in cmdRefresh_Click, while the chart
  // and the export need the table later.
  shown_ = table;
  dgdResult->clear();
  dgdResult->setColumnCount(static_cast<int>(table.fields.size()));
  dgdResult->setRowCount(static_cast<int>(table.rows.size()));
  QStringList headers;
  for (const auto& f : table.fields) headers << q(f.name);
  dgdResult->setHorizontalHeaderLabels(headers);
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    for (std::size_t f = 0; f < table.rows[r].size(); ++f) {
      // The table widget takes ownership of each item in setItem. Cells that do not hold text are
      // aligned to the right.
      auto* item = new QTableWidgetItem(q(resultsCellText(table.rows[r][f])));
      if (!std::holds_alternative<std::string>(table.rows[r][f]))
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      dgdResult->setItem(static_cast<int>(r), static_cast<int>(f), item);
    }
  dgdResult->resizeColumnsToContents();
  cmdExportCsv->setEnabled(true);
  // Remembers the chosen field over the refill. Signals are blocked so the chart is not rebuilt
  // for a half-filled list; the explicit updateChart at the end does it once. If the field is
  // gone, the first one added stays current.
  const QString current = cboChartField->currentText();
  cboChartField->blockSignals(true);
  cboChartField->clear();
  for (const auto& f : table.fields)
    if (endsWithNoCase(f.name, "_D_ft") || endsWithNoCase(f.name, "_V_acft")) cboChartField->addItem(q(f.name));
  if (int i = cboChartField->findText(current); i >= 0) cboChartField->setCurrentIndex(i);
  cboChartField->blockSignals(false);
  updateChart();
}

// Rebuilds the series from the shown table, one per zone, each time the field or the row selection
// changes.
void frmStatistics::updateChart() {
  if (!shown_ || cboChartField->currentIndex() < 0) {
    chtResult->setSeries({}, {});
    return;
  }
  // Looked up in the shown table, so a refresh that drops ZoneUnit or Month leaves only a caption
  // saying what the chart needs.
  const int zoneField = findFieldIndex(shown_->fields, "ZoneUnit");
  const int monthField = findFieldIndex(shown_->fields, "Month");
  const int valueField = findFieldIndex(shown_->fields, cboChartField->currentText().toStdString());
  if (zoneField < 0 || monthField < 0 || valueField < 0) {
    chtResult->setSeries(cboChartField->currentText() + " (the shown fields need ZoneUnit and Month)", {});
    return;
  }
  // Row numbers of the widget index shown_->rows because showTable fills both in the same order;
  // sorting in the widget would break this. Selecting one row brings in every month of its zone,
  // and an empty selection stands for all zones.
  std::vector<std::string> chosenZones;
  for (const auto& index : dgdResult->selectionModel()->selectedRows())
    chosenZones.push_back(valueText(shown_->rows[static_cast<std::size_t>(index.row())][zoneField]));
  std::map<std::string, ResultsChart::Series> byZone;
  // The map sorts by name, so the order of first appearance is kept apart. It decides the colours
  // and the legend.
  std::vector<std::string> order;
  for (const auto& row : shown_->rows) {
    const std::string zone = valueText(row[zoneField]);
    if (!chosenZones.empty() && std::find(chosenZones.begin(), chosenZones.end(), zone) == chosenZones.end()) continue;
    auto month = valueNumber(row[monthField]);
    auto value = valueNumber(row[valueField]);
    // A row without a usable month or value is left out, so the line runs straight from the month
    // before to the month after. A NaN would also upset the sort below.
    if (!month || !value || !std::isfinite(*value)) continue;
    auto [it, added] = byZone.try_emplace(zone);
    if (added) {
      it->second.zone = q(zone);
      order.push_back(zone);
    }
    it->second.points.emplace_back(static_cast<int>(*month), *value);
  }
  std::vector<ResultsChart::Series> series;
  for (const auto& z : order) {
    auto s = byZone[z];
    // Pairs sort by month first, so the rows of the table need not be in month order.
    std::sort(s.points.begin(), s.points.end());
    series.push_back(std::move(s));
  }
  chtResult->setSeries(cboChartField->currentText(), std::move(series));
}

// Exports the shown table, so fields left out by a refresh are not in the file. The text goes to a
// neighbouring file that is then renamed; when a failure is noticed, that file is removed, the
// user is told and an earlier file at path stays.
bool frmStatistics::exportCsv(const std::string& path) {
  if (!shown_) return false;
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (out) writeResultsCsv(*shown_, out);
    if (!out) {
      std::remove(partial.c_str());
      ui_.message("Cannot write " + path);
      return false;
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    ui_.message("Cannot write " + path);
    return false;
  }
  return true;
}

void frmStatistics::chooseExportFile() {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::SaveFile;
  request.title = "Export CSV";
  request.filter = "CSV Files (*.csv)|*.csv";
  auto chosen = ui_.chooseFiles(request);
  // An empty answer means no file was chosen and nothing is written. exportCsv shows its own
  // messages, so its result is not needed here.
  if (!chosen.empty()) exportCsv(chosen.front());
}

// exec blocks until the dialog is closed, so the viewer can live on the stack and the reference to
// ui need only last for this call.
void showResultsViewer(Ui& ui, const std::string& settingsPath, QWidget* parent) {
  frmStatistics viewer(ui, settingsPath, parent);
  viewer.exec();
}

}  // namespace fallowmere
