/*
 * Runs a dialog that edits a Kc table, matches it with a land cover's crop types and starts the
 * making of the Kc maps. The constructor builds and connects the controls, then loads the
 * settings. Most handlers work through shared state: kcPath_ names the current table,
 * openRecordSources reloads it into the grid, and pendingRows_ holds the grid rows edited but not
 * yet stored. The filling_ flag separates the program's own writes to the grid from the user's.
 * showKcMapMaker opens the dialog, reads the result of its last making and then asks for the map
 * layers.
 */
#include "crop/frm_kc_editor_qt.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "common/numbers.h"
#include "crop/kc_maps.h"
#include "crop/kc_table.h"
#include "display/browse.h"
#include "host/extension.h"
#include "host/monitor.h"
#include "host/qt_widgets_qt.h"
#include "host/ui.h"
#include "stage/stage.h"

namespace fallowmere {

namespace {

// The object name comes first and the visible text second. Both are plain strings, so the compiler
// accepts them swapped.
QLabel* label(const char* name, const char* text, QWidget* parent) {
  return named(new QLabel(QString::fromUtf8(text), parent), name);
}

QPushButton* button(const char* name, const char* text, QWidget* parent) {
  return named(new QPushButton(QString::fromUtf8(text), parent), name);
}

// The spinner beside the cell size box: its arrows only, the box shows the value.
class UpDownArrows : public QSpinBox {
 public:
  explicit UpDownArrows(QWidget* parent) : QSpinBox(parent) {
    lineEdit()->hide();
    setFixedWidth(20);
    // These bounds also decide which typed sizes cellSizeTyped passes on to the spinner. The start
    // value has to agree with the "100" that buildControls puts in the text box.
    setRange(100, 1000);
    setSingleStep(100);
    setValue(100);
  }
};

}  // namespace

frmKcEditor::frmKcEditor(Ui& ui, std::string settingsPath, QWidget* parent)
    : QDialog(parent), ui_(ui), settingsPath_(std::move(settingsPath)) {
  setObjectName(QStringLiteral("frmKcEditor"));
  setWindowTitle(q(kKcEditorCaption));
  buildControls();
  Form_Load();
}

// Must run before Form_Load, which uses these controls without checking them. Each widget gets a
// parent, which owns and deletes it, so the member pointers stay valid only as long as the dialog.
// The signals are connected last, so the values set while building trigger no handler.
void frmKcEditor::buildControls() {
  Frame1 = named(new QGroupBox(QStringLiteral("Land Use/Cover Information:"), this), "Frame1");
  Label2 = label("Label2", "Source:", Frame1);
  txtLandCover = named(new QLineEdit(Frame1), "txtLandCover");
  txtLandCover->setMinimumWidth(360);
  cmdFindLandCover = button("cmdFindLandCover", "...", Frame1);
  cmdFindLandCover->setFixedWidth(32);
  Label5 = label("Label5", "Crop Type from:", Frame1);
  cboFieldList = named(new QComboBox(Frame1), "cboFieldList");
  cboFieldList->setPlaceholderText(QStringLiteral("LuFieldsList"));
  Label4 = label("Label4", "Crop Types:", Frame1);
  cboLuTypeList = named(new QComboBox(Frame1), "cboLuTypeList");
  cboLuTypeList->setPlaceholderText(QStringLiteral("LuTypeList"));
  cmdListLuType = button("cmdListLuType", "List Lu Type", Frame1);
  auto* g1 = new QGridLayout(Frame1);
  g1->addWidget(Label2, 0, 0);
  g1->addWidget(txtLandCover, 0, 1, 1, 3);
  g1->addWidget(cmdFindLandCover, 0, 4);
  g1->addWidget(Label5, 1, 0);
  g1->addWidget(cboFieldList, 1, 1);
  g1->addWidget(Label4, 1, 2);
  g1->addWidget(cboLuTypeList, 1, 3);
  g1->addWidget(cmdListLuType, 1, 4);
  g1->setColumnStretch(1, 1);
  g1->setColumnStretch(3, 1);

  Frame2 = named(new QGroupBox(QStringLiteral("Monthly Crop Coefficients "), this), "Frame2");
  Label1 = label("Label1", "Data Source:", Frame2);
  txtKcDBName = named(new QLineEdit(Frame2), "txtKcDBName");
  cmdBrowse = button("cmdBrowse", "...", Frame2);
  cmdBrowse->setFixedWidth(32);
  cmdCreateDB = button("cmdCreateDB", "Create New Kc Table ", Frame2);
  cmdCreateDB->setToolTip(QStringLiteral("Create a new DBF table for monthly Kc data"));
  dgdKc = named(new QTableWidget(Frame2), "dgdKc");
  dgdKc->setSelectionBehavior(QAbstractItemView::SelectItems);
  dgdKc->horizontalHeader()->setDefaultSectionSize(56);
  dgdKc->verticalHeader()->setDefaultSectionSize(22);
  dgdKc->setMinimumHeight(150);
  cmdRefresh = button("cmdRefresh", "Save New", Frame2);
  cmdRefresh->setToolTip(QStringLiteral("refresh dataset after inserting"));
  mPic = named(new KcChartView(Frame2), "mPic");
  mPic->setToolTip(QStringLiteral("Double-Click this graph to show all Kc curves "));
  auto* g2 = new QGridLayout(Frame2);
  g2->addWidget(Label1, 0, 0);
  g2->addWidget(txtKcDBName, 0, 1);
  g2->addWidget(cmdBrowse, 0, 2);
  g2->addWidget(cmdCreateDB, 0, 3);
  g2->addWidget(dgdKc, 1, 0, 1, 4);
  // Has no parent until addLayout hands it to the frame's grid layout, which then owns it.
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(cmdRefresh);
  g2->addLayout(saveRow, 2, 0, 1, 4);
  g2->addWidget(mPic, 3, 0, 1, 4);
  g2->setColumnStretch(1, 1);
  g2->setRowStretch(1, 1);
  g2->setRowStretch(3, 1);

  cmdMatch = button("cmdMatch", "Match with Kc Table", this);
  Label3 = label("Label3", "Grid Cell Size [meters]:", this);
  txtCellSize = named(new QLineEdit(QStringLiteral("100"), this), "txtCellSize");
  txtCellSize->setFixedWidth(64);
  UpDown1 = named(new UpDownArrows(this), "UpDown1");
  cmdMakeMap = button("cmdMakeMap", "Make Kc Maps", this);
  cmdExit = button("cmdExit", "Exit", this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(cmdMatch);
  bottom->addSpacing(16);
  bottom->addWidget(Label3);
  bottom->addWidget(txtCellSize);
  bottom->addWidget(UpDown1);
  bottom->addStretch(1);
  bottom->addWidget(cmdMakeMap);
  bottom->addWidget(cmdExit);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Frame1);
  layout->addWidget(Frame2, 1);
  layout->addLayout(bottom);
  resize(920, 720);

  for (QPushButton* b :
       {cmdFindLandCover, cmdListLuType, cmdBrowse, cmdCreateDB, cmdRefresh, cmdMatch, cmdMakeMap, cmdExit})
    b->setAutoDefault(false);  // Enter in a box does not press a button
  connect(cmdFindLandCover, &QPushButton::clicked, this, [this] { cmdFindLandCover_Click(); });
  connect(cboFieldList, QOverload<int>::of(&QComboBox::activated), this, [this](int) { cboFieldList_Click(); });
  connect(cmdListLuType, &QPushButton::clicked, this, [this] { cmdListLuType_Click(); });
  connect(cmdBrowse, &QPushButton::clicked, this, [this] { cmdBrowse_Click(); });
  connect(cmdCreateDB, &QPushButton::clicked, this, [this] { cmdCreateDB_Click(); });
  connect(cmdMatch, &QPushButton::clicked, this, [this] { cmdMatch_Click(); });
  connect(cmdRefresh, &QPushButton::clicked, this, [this] { cmdRefresh_Click(); });
  connect(mPic, &KcChartView::doubleClicked, this, [this] { mPic_DblClick(); });
  connect(cmdMakeMap, &QPushButton::clicked, this, [this] { cmdMakeMap_Click(); });
  connect(cmdExit, &QPushButton::clicked, this, [this] { cmdExit_Click(); });
  connect(dgdKc, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { gridChanged(item); });
  // Moving between columns of one row keeps the same curve, so the table is read again only when
  // the row itself changes.
  connect(dgdKc, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
    if (row != previousRow) gridRowChanged(row);
  });
  // The arrows write into the text box, and typing in the box sets the spinner. This does not
  // loop: setText never emits textEdited, and cellSizeTyped blocks the spinner's signals.
  connect(UpDown1, QOverload<int>::of(&QSpinBox::valueChanged), this,
          [this](int value) { txtCellSize->setText(QString::fromStdString(formatInteger(value))); });
  connect(txtCellSize, &QLineEdit::textEdited, this, [this] { cellSizeTyped(); });
  // A path typed into the box is taken once the box is left, as one chosen with "...".
  connect(txtKcDBName, &QLineEdit::editingFinished, this, [this] {
    std::string typed = text(txtKcDBName);
    // editingFinished also comes when the box is left unchanged. Without this test, merely passing
    // through the box would reload the table and wipe the curves from the chart.
    if (typed == kcPath_ || typed.empty()) return;
    kcPath_ = typed;
    try {
      openRecordSources();
    } catch (const std::exception& e) {
      ui_.message(e.what());
    }
    DrawKcAxes();
  });
}

// Without a settings file it stops after the message, leaving the controls as built. Otherwise the
// land cover and the Kc table are opened independently, so a failure in one still lets the other
// load.
void frmKcEditor::Form_Load() {
  if (!settingsFileExists(settingsPath_)) {
    ui_.message(std::string(kRunSettingsFirst));
    return;
  }
  // Opening takes each step even when one before it failed.
  try {
    loadRunSettings(settingsPath_, settings_);
  } catch (const std::exception&) {
  }
  txtKcDBName->setText(q(settings_.KcTable));
  txtLandCover->setText(q(settings_.LandCover));
  // Has to come before the crop types are listed, because a successful cmdListLuType_Click is what
  // enables the button again.
  cmdMatch->setEnabled(false);
  if (!settings_.LandCover.empty()) {
    ListLandCoverFields();
    if (cboFieldList->currentIndex() >= 0) cmdListLuType_Click();
  }
  if (!settings_.KcTable.empty()) {
    kcPath_ = settings_.KcTable;
    try {
      openRecordSources();
    } catch (const std::exception&) {
    }
  }
  DrawKcAxes();
  cmdRefresh->setEnabled(false);
}

// Reads the names before clearing the box, so a failed read keeps the old list. The last field is
// preselected; with no fields the index is -1, which callers check before listing crop types. They
// have to start that listing themselves, because setCurrentIndex does not emit the activated
// signal cboFieldList_Click hangs on.
void frmKcEditor::ListLandCoverFields() {
  try {
    auto names = landCoverFieldNames(text(txtLandCover));
    cboFieldList->clear();
    for (const auto& n : names) cboFieldList->addItem(q(n));
    cboFieldList->setCurrentIndex(cboFieldList->count() - 1);
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

void frmKcEditor::cboFieldList_Click() {
  cmdListLuType_Click();
}

// The types are read before the old list is cleared, so after a failure the box still holds the
// previous ones. Matching is enabled by a successful read, even one that found no types.
void frmKcEditor::cmdListLuType_Click() {
  BusyPointer busy(ui_);
  try {
    auto types = listCropTypes(text(txtLandCover), cboFieldList->currentText().toStdString());
    cboLuTypeList->clear();
    for (const auto& t : types) cboLuTypeList->addItem(q(t));
    if (cboLuTypeList->count() > 0) cboLuTypeList->setCurrentIndex(0);
    cmdMatch->setEnabled(true);
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

// An empty choice leaves the path in the box as it was, and the fields and crop types of that path
// are then listed again.
void frmKcEditor::cmdFindLandCover_Click() {
  std::string chosen = BrowseFeatureDataset(ui_, text(txtLandCover));
  if (!chosen.empty()) txtLandCover->setText(q(chosen));
  if (!txtLandCover->text().isEmpty()) {
    ListLandCoverFields();
    if (cboFieldList->currentIndex() >= 0) cmdListLuType_Click();
  }
}

void frmKcEditor::cmdBrowse_Click() {
  try {
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::OpenFile;
    request.filter = std::string(kKcTableFilter);
    request.currentValue = text(txtKcDBName);  // the browser starts at the table named
    auto chosen = ui_.chooseFiles(request);
    if (!chosen.empty()) txtKcDBName->setText(q(chosen.back()));
    if (!txtKcDBName->text().isEmpty()) {
      // The path becomes the current table before it is read, so saving, matching and map making
      // refer to it even when the read fails. With nothing chosen, the table already named in the
      // box is read again.
      kcPath_ = text(txtKcDBName);
      openRecordSources();
    }
    DrawKcAxes();
  } catch (const std::exception& e) {
    DrawKcAxes();
    ui_.message(e.what());
  }
}

// The table goes to the output workspace from the settings loaded when the dialog opened. If
// creating it throws, the box, kcPath_ and the grid keep the table they had.
void frmKcEditor::cmdCreateDB_Click() {
  try {
    std::string path = createNewKcTable(settings_.OutWorkspace);
    txtKcDBName->setText(q(path));
    kcPath_ = path;
    openRecordSources();
    DrawKcAxes();
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

void frmKcEditor::cmdMatch_Click() {
  if (txtLandCover->text().isEmpty()) {
    ui_.message(std::string(kNoLandUseInfo));
    return;
  }
  if (kcPath_.empty()) {
    ui_.message(std::string(kNoKcInfo));
    return;
  }
  // Takes every entry of the list in its displayed order, not just the selected one.
  std::vector<std::string> items;
  for (int i = 0; i < cboLuTypeList->count(); ++i) items.push_back(cboLuTypeList->itemText(i).toStdString());
  try {
    matchKcTable(kcPath_, items);
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
  // The grid shows what was stored, also the rows stored before a failure.
  try {
    openRecordSources();
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

// Reading the file again replaces what the grid shows, so the marks of edited rows are dropped
// with it. Throws when the table cannot be read; callers decide whether to report that.
void frmKcEditor::openRecordSources() {
  pendingRows_.clear();
  fillGrid(readKcTable(kcPath_));
}

void frmKcEditor::fillGrid(const KcTable& table) {
  // Setting items, and dropping the old ones, emits the same signals as the user's edits and
  // moves. While the flag is set, gridChanged marks no rows and gridRowChanged leaves the chart
  // alone.
  filling_ = true;
  dgdKc->clear();
  dgdKc->setColumnCount(static_cast<int>(table.fields.size()));
  dgdKc->setRowCount(static_cast<int>(table.rows.size()));
  QStringList headers;
  for (const auto& f : table.fields) headers << q(f.name);
  dgdKc->setHorizontalHeaderLabels(headers);
  for (int r = 0; r < static_cast<int>(table.rows.size()); ++r) {
    const KcRow& row = table.rows[static_cast<std::size_t>(r)];
    for (int f = 0; f < static_cast<int>(row.values.size()); ++f) {
      auto* item = new QTableWidgetItem(q(kcValueText(row.values[static_cast<std::size_t>(f)])));
      if (f > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      dgdKc->setItem(r, f, item);
    }
  }
  dgdKc->resizeColumnsToContents();  // every header in full, "Kc_Jan" to "Kc_Dec"
  if (!table.fields.empty()) dgdKc->setColumnWidth(0, std::max(dgdKc->columnWidth(0), 140));
  filling_ = false;
}

void frmKcEditor::gridChanged(QTableWidgetItem* item) {
  if (filling_ || item == nullptr) return;
  pendingRows_.insert(item->row());
  cmdRefresh->setEnabled(true);
}

// Moving to another row does not store the change: "Save New" stores every
// row changed since, so an edit is never lost by moving on.
void frmKcEditor::cmdRefresh_Click() {
  // Rows are stored in ascending order and unmarked one by one, only after their own save
  // succeeded. If rows 2, 5 and 7 are pending and 5 fails, 2 is stored while 5 and 7 stay marked,
  // the grid is not reloaded and the button stays enabled for another try.
  for (auto it = pendingRows_.begin(); it != pendingRows_.end();) {
    int r = *it;
    std::vector<std::string> texts;
    for (int c = 0; c < dgdKc->columnCount(); ++c) {
      QTableWidgetItem* item = dgdKc->item(r, c);
      // A cell without an item counts as empty text, so the later texts keep their column
      // positions.
      texts.push_back(item != nullptr ? item->text().toStdString() : std::string());
    }
    try {
      saveKcRow(kcPath_, r, texts);
    } catch (const std::exception& e) {
      // The row stays pending and in the grid as typed, for the user to correct.
      ui_.message(std::string("The row could not be saved: ") + e.what());
      return;
    }
    it = pendingRows_.erase(it);
  }
  // Remembered before the reload, since refilling the grid loses the current cell. It is restored
  // with the signals blocked, so the chart is not drawn anew, and only if the reloaded table still
  // has that row.
  int current = dgdKc->currentRow();
  try {
    openRecordSources();
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
  if (current >= 0 && current < dgdKc->rowCount()) {
    dgdKc->blockSignals(true);
    dgdKc->setCurrentCell(current, 0);
    dgdKc->blockSignals(false);
  }
  cmdRefresh->setEnabled(false);
}

// Plots what is stored, not what is typed: the table is read from the file again and searched by
// the text in the first column. An unsaved coefficient therefore does not show in the curve until
// it has been saved.
void frmKcEditor::gridRowChanged(int row) {
  if (filling_ || row < 0) return;
  // The chart reports nothing of its own: a row it cannot read leaves it as it is.
  try {
    QTableWidgetItem* key = dgdKc->item(row, 0);
    if (key == nullptr) return;
    KcTable table = readKcTable(kcPath_);
    PlotKcCurves(kcRowsWithKey(table, key->text().toStdString()));
  } catch (const std::exception&) {
  }
}

void frmKcEditor::mPic_DblClick() {
  try {
    PlotKcCurves(readKcTable(kcPath_).rows);
  } catch (const std::exception&) {
  }
}

void frmKcEditor::DrawKcAxes() {
  KcChart chart;
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // chart.
  fallowmere::DrawKcAxes(chart);
  mPic->setChart(std::move(chart));
}

void frmKcEditor::PlotKcCurves(const std::vector<KcRow>& rows) {
  std::vector<KcCoefficients> curves;
  for (const auto& r : rows) curves.push_back(r.kc);
  KcChart chart;
  fallowmere::PlotKcCurves(chart, curves);
  mPic->setChart(std::move(chart));
}

// Follows the typed size so that the next arrow click starts from it: after typing 250, one step
// up gives 350. Text that is no number or lies outside the spinner's range is ignored here but
// stays in the box, and map making receives the box's text, not the spinner's value.
void frmKcEditor::cellSizeTyped() {
  auto n = parseDouble(text(txtCellSize));
  if (!n || *n < UpDown1->minimum() || *n > UpDown1->maximum()) return;
  UpDown1->blockSignals(true);
  UpDown1->setValue(static_cast<int>(*n));
  UpDown1->blockSignals(false);
}

void frmKcEditor::cmdMakeMap_Click() {
  KcMapRequest request;
  request.settings = settings_;
  request.kcTablePath = kcPath_;
  request.landCoverPath = text(txtLandCover);
  request.cropTypeField = cboFieldList->currentText().toStdString();
  request.cellSizeText = text(txtCellSize);
  StageHost host = runHost_;
  host.ui = &ui_;
  // Refers to the local request and host, so a runner must be finished with it when it returns.
  // Without a runner the making is called directly.
  auto make = [&] { return makeKcMaps(request, host); };
  StageResult result;
  try {
    result = runWork_ ? runWork_(make) : make();
  } catch (const std::exception& e) {
    ui_.message(e.what());
    result = {};
  }
  // Stored for each outcome, also the default result after an exception, so showKcMapMaker can
  // tell a failed making from none at all. A making that neither completed with maps nor was
  // cancelled leaves the dialog open for another try.
  lastMaking_ = result;
  // This making's own outcome: the flag may still be true from an earlier one.
  if (result.completed && kcMapsMade()) {
    accept();
  } else if (result.cancelled) {
    // The run is over once cancelled: the Cancel stays pressed until the next click.
    reject();
  }
}

// To be called before the dialog is shown; otherwise makings run with a default host that has only
// its ui filled in.
void frmKcEditor::setRun(const StageHost& host, StageWorkRunner runWork) {
  runHost_ = host;
  runWork_ = std::move(runWork);
}

// Clears the flag before closing, so that maps from an earlier making no longer count as made.
void frmKcEditor::cmdExit_Click() {
  resetKcMapsMade();
  reject();
}

void showKcMapMaker(RunContext& context, QWidget* parent) {
  StageHost host;
  host.ui = &context.ui;
  host.monitor = &context.monitor;
  host.map = context.map;
  host.cancel = context.cancel;
  std::optional<StageResult> making;
  {
    frmKcEditor dialog(context.ui, context.settingsPath, parent);
    dialog.setRun(host, context.runWork);
    dialog.exec();
    making = dialog.lastMaking();
  }
  // Cancelled is tested first and wins over completed. With no making the caller's outcome is left
  // untouched.
  if (making && context.outcome != nullptr)
    *context.outcome = making->cancelled   ? RunOutcome::Cancelled
                       : making->completed ? RunOutcome::Completed
                                           : RunOutcome::Failed;
  if (making && making->cancelled) return;  // the monitor says so; no layers of a cut-short set
  // The making is over, so its Cancel must not reach into the showing of the layers.
  host.cancel = nullptr;
  showKcMaps(context.settingsPath, host);
}

}  // namespace fallowmere
