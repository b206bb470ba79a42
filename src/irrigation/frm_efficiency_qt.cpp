/*
 * Puts three editable grids, a zone list and action buttons over an EfficiencySession, which does
 * the data work. The constructor builds the controls and then loads the settings; a session exists
 * only if that load succeeds, and the handlers return at once without one. After an action,
 * showRows reads the affected table again and stores each row's id and each cell's column type in
 * the grid items. cellEdited and deleteCurrent read these back to address the stored row, so both
 * depend on a grid filled by showRows. The shared flag loading_ keeps such fills from being saved
 * as user edits.
 */
#include "irrigation/frm_efficiency_qt.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "common/numbers.h"
#include "host/extension.h"
#include "host/qt_widgets_qt.h"
#include "host/ui.h"
#include "stage/stage.h"

namespace fallowmere {

namespace {

QPushButton* button(const char* caption, const char* name, QWidget* parent) {
  return named(new QPushButton(QString::fromUtf8(caption), parent), name);
}

QTableWidget* grid(const char* name, QWidget* parent) {
  auto* g = named(new QTableWidget(parent), name);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setMinimumHeight(140);
  return g;
}

// A cell as the grid shows it: numbers in their shortest form, null empty.
QString cellText(const FieldValue& v) {
  // An empty string looks the same as null in the grid, and cellEdited stores a cell that was
  // edited to empty as null.
  if (isNull(v)) return {};
  // Text bypasses the number formatting, so digits held as a string, such as "007", go to
  // valueText instead.
  if (!std::holds_alternative<std::string>(v))
    if (auto n = valueNumber(v)) return q(formatShortest(*n));
  return q(valueText(v));
}

// Picks the column types whose edits cellEdited must parse as numbers; edits of other types are
// passed on as text.
bool numeric(FieldType t) {
  return t == FieldType::Integer || t == FieldType::Single || t == FieldType::Double;
}

// Roles from Qt::UserRole upwards are free for the application, so these values travel with an
// item without changing the text it displays.
constexpr int kRowIdRole = Qt::UserRole + 1;  // of a row header: the row id
constexpr int kTypeRole = Qt::UserRole + 2;   // of a cell: its column's FieldType

}  // namespace

// The order matters: Form_Load hides, disables and fills controls through pointers that are only
// set in buildControls.
frmEfficiency::frmEfficiency(Ui& ui, std::string settingsPath, QWidget* parent)
    : QDialog(parent), ui_(ui), settingsPath_(std::move(settingsPath)) {
  setObjectName(QStringLiteral("frmEfficiency"));
  setWindowTitle(q(efficiency_text::kTitle));
  buildControls();
  Form_Load();
}

// session_ is destroyed with the members, before the QDialog base deletes the child widgets, so
// the PBar1 its progress callback writes to outlives it.
frmEfficiency::~frmEfficiency() = default;

// Gives every widget a Qt parent, which deletes it, so the member pointers own nothing. Signals
// are connected last, after the starting values are set.
void frmEfficiency::buildControls() {
  Label3 = named(new QLabel(QStringLiteral("Database providing irrigation Information: "), this), "Label3");
  txtIRDB = named(new QLineEdit(this), "txtIRDB");
  txtIRDB->setMinimumWidth(360);
  // QLineEdit has no double-click signal, so the dialog watches the box's events and handles them
  // in eventFilter.
  txtIRDB->installEventFilter(this);
  txtIRDB->setToolTip(QStringLiteral("Double-click to choose the irrigation database"));
  cmdApplyIRDB = button("Apply", "cmdApplyIRDB", this);

  Label1 = named(new QLabel(QStringLiteral("Sub-zones within specified domain:"), this), "Label1");
  cmbZone = named(new QComboBox(this), "cmbZone");
  cmbZone->setEditable(true);  // shows "None" until a zone is picked
  // Text typed by the user never joins the list, so its items stay the zones that the session
  // returned.
  cmbZone->setInsertPolicy(QComboBox::NoInsert);
  cmbZone->setMinimumWidth(200);
  Label2 = named(new QLabel(QStringLiteral("Conveyance Efficiency at this Zone:"), this), "Label2");
  txtCvef = named(new QLineEdit(QStringLiteral("1.0"), this), "txtCvef");
  txtCvef->setMaximumWidth(80);

  Frame3 = named(new QGroupBox(QStringLiteral("Application Efficiency of Each IR Method"), this), "Frame3");
  dgdIRMD = grid("dgdIRMD", Frame3);
  cmdIREFAdd = button("Add", "cmdIREFAdd", Frame3);
  cmdIREFDel = button("Del", "cmdIREFDel", Frame3);
  cmdIREFRefresh = button("Refresh", "cmdIREFRefresh", Frame3);

  Frame1 = named(new QGroupBox(QStringLiteral(" Efficiency for Each Crop"), this), "Frame1");
  dgdFieldEF = grid("dgdFieldEF", Frame1);
  cmdCalFieldEf = button("Estimate EF", "cmdCalFieldEf", Frame1);
  cmdShow = button("Show", "cmdShow", Frame1);
  cmdEFMap = button("Make Map", "cmdEFMap", Frame1);

  Frame2 = named(new QGroupBox(QStringLiteral("Default IR Methods"), this), "Frame2");
  dgdIRMDDef = grid("dgdIRMDDef", Frame2);
  cmdAdd = button("Add", "cmdAdd", Frame2);
  cmdDel = button("Del", "cmdDel", Frame2);
  cmdRefresh = button("Refresh", "cmdRefresh", Frame2);

  PBar1 = named(new QProgressBar(this), "PBar1");
  PBar1->setRange(0, 1000);
  PBar1->setValue(0);
  PBar1->setTextVisible(false);

  // Constructing the layout on the frame installs it there; the button row gets its owner through
  // addLayout. The stretch keeps the buttons at the left.
  auto frameLayout = [](QGroupBox* frame, QTableWidget* table, std::initializer_list<QPushButton*> buttons) {
    auto* v = new QVBoxLayout(frame);
    v->addWidget(table);
    auto* row = new QHBoxLayout;
    for (QPushButton* b : buttons) row->addWidget(b);
    row->addStretch();
    v->addLayout(row);
  };
  frameLayout(Frame3, dgdIRMD, {cmdIREFAdd, cmdIREFDel, cmdIREFRefresh});
  frameLayout(Frame1, dgdFieldEF, {cmdCalFieldEf, cmdShow, cmdEFMap});
  frameLayout(Frame2, dgdIRMDDef, {cmdAdd, cmdDel, cmdRefresh});

  auto* top = new QGridLayout;
  top->addWidget(Label3, 0, 0);
  top->addWidget(txtIRDB, 0, 1);
  top->addWidget(cmdApplyIRDB, 0, 2);
  top->addWidget(Label1, 1, 0);
  top->addWidget(cmbZone, 1, 1);
  top->addWidget(Label2, 2, 0);
  top->addWidget(txtCvef, 2, 1, Qt::AlignLeft);
  auto* frames = new QGridLayout;
  frames->addWidget(Frame2, 0, 0);
  frames->addWidget(Frame3, 0, 1);
  frames->addWidget(Frame1, 1, 0, 1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(frames);
  layout->addWidget(PBar1);
  resize(980, 720);

  connect(cmdApplyIRDB, &QPushButton::clicked, this, &frmEfficiency::cmdApplyIRDBClick);
  // activated is emitted for a user's choice only, so the index changes made in cmbZoneClick and
  // cmdApplyIRDBClick do not start another zone. QOverload selects the signal that carries the
  // index.
  connect(cmbZone, QOverload<int>::of(&QComboBox::activated), this, &frmEfficiency::cmbZoneClick);
  connect(cmdCalFieldEf, &QPushButton::clicked, this, &frmEfficiency::cmdCalFieldEfClick);
  connect(cmdShow, &QPushButton::clicked, this, &frmEfficiency::cmdShowClick);
  connect(cmdEFMap, &QPushButton::clicked, this, &frmEfficiency::cmdEFMapClick);
  connect(cmdAdd, &QPushButton::clicked, this, &frmEfficiency::cmdAddClick);
  connect(cmdDel, &QPushButton::clicked, this, &frmEfficiency::cmdDelClick);
  connect(cmdRefresh, &QPushButton::clicked, this, &frmEfficiency::cmdRefreshClick);
  connect(cmdIREFDel, &QPushButton::clicked, this, &frmEfficiency::cmdIREFDelClick);
  connect(cmdIREFRefresh, &QPushButton::clicked, this, &frmEfficiency::cmdIREFRefreshClick);
  // "Add" of the zone's methods does nothing: a zone's methods come from the defaults.
  connect(dgdIRMDDef, &QTableWidget::itemChanged, this,
          [this](QTableWidgetItem* item) { cellEdited(dgdIRMDDef, EditTable::IRMDDef, item); });
  connect(dgdIRMD, &QTableWidget::itemChanged, this,
          [this](QTableWidgetItem* item) { cellEdited(dgdIRMD, EditTable::IRMD, item); });
  connect(dgdFieldEF, &QTableWidget::itemChanged, this,
          [this](QTableWidgetItem* item) { cellEdited(dgdFieldEF, EditTable::IREF, item); });
}

// Starts with only the database row and the progress bar in view. The proposed path is merely
// filled in: nothing is opened until Apply is clicked, and Apply stays disabled if there is no
// proposal.
void frmEfficiency::Form_Load() {
  showFrames(false);
  cmdApplyIRDB->setEnabled(false);
  if (!loadStageSettings(settingsPath_, ui_, settings_)) return;  // the dialog stays open without a database
  StageHost host;
  host.ui = &ui_;
  host.progress = [this](double fraction, const std::string&) {
    // The bar runs from 0 to 1000, so a fraction of 0.25 becomes 250.
    PBar1->setValue(static_cast<int>(fraction * 1000.0));
    // Lets the bar repaint while the session works on this thread. User input is held back, so a
    // click cannot enter another handler in the middle of a step.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
  session_ = std::make_unique<EfficiencySession>(EfficiencyOptions::fromSettings(settings_), host);
  std::string proposed = proposedIrrigationDatabase(session_->options());
  txtIRDB->setText(q(proposed));
  cmdApplyIRDB->setEnabled(!proposed.empty());
}

void frmEfficiency::showFrames(bool visible) {
  for (QWidget* w : std::initializer_list<QWidget*>{Frame1, Frame2, Frame3, Label1, Label2, cmbZone, txtCvef})
    w->setVisible(visible);
}

bool frmEfficiency::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtIRDB && event->type() == QEvent::MouseButtonDblClick) {
    txtIRDBDblClick();
    // Consumes the event, so the line edit does not also select a word on the double click.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void frmEfficiency::txtIRDBDblClick() {
  if (!session_) return;
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::OpenFile;
  request.filter = "Irrigation Database (*.sqlite)|*.sqlite|" + std::string(efficiency_text::kFileFilter);
  request.startLocation = session_->options().zonesFolder;
  request.currentValue = txtIRDB->text().toStdString();  // the browser starts at the database named
  std::vector<std::string> chosen = ui_.chooseFiles(request);
  if (chosen.empty()) return;  // cancelling is no failure
  txtIRDB->setText(q(chosen.front()));
  cmdApplyIRDB->setEnabled(true);
}

void frmEfficiency::cmdApplyIRDBClick() {
  if (!session_) return;
  std::vector<std::string> zones;
  showFrames(true);
  // When apply refuses, the zone list and the grids keep what they held before.
  if (!session_->apply(txtIRDB->text().toStdString(), &zones)) return;
  showRows(dgdIRMDDef, EditTable::IRMDDef);
  loading_ = true;
  cmbZone->clear();
  for (const auto& z : zones) cmbZone->addItem(q(z));
  // Adding the first item to an empty combo box selects it, so the selection is cleared here. The
  // text is set afterwards because changing the index rewrites it.
  cmbZone->setCurrentIndex(-1);
  cmbZone->setEditText(q(efficiency_text::kNoZone));
  loading_ = false;
  // The rows of a zone chosen earlier do not belong to the database just applied.
  dgdIRMD->setRowCount(0);
  dgdFieldEF->setRowCount(0);
}

std::optional<double> frmEfficiency::cvef() {
  auto v = parseDouble(txtCvef->text().toStdString());
  if (!v) ui_.message("The conveyance efficiency must be a number, not '" + txtCvef->text().toStdString() + "'");
  return v;
}

// The efficiency is checked before selectZone, so a bad number leaves the session untouched and
// the zone still on offer.
void frmEfficiency::cmbZoneClick(int index) {
  if (!session_ || !session_->ready() || index < 0) return;
  std::optional<double> c = cvef();
  if (!c) return;
  std::string zone = cmbZone->itemText(index).toStdString();
  session_->selectZone(zone, *c);
  showRows(dgdIRMD, EditTable::IRMD);
  showRows(dgdFieldEF, EditTable::IREF);
  // A zone is prepared once per opening of the dialog.
  loading_ = true;
  // With zones A, B and C, choosing index 1 leaves A and C in the list while the box shows B. The
  // name was copied earlier because the item is gone after this.
  cmbZone->removeItem(index);
  cmbZone->setCurrentIndex(-1);
  cmbZone->setEditText(q(zone));
  loading_ = false;
}

void frmEfficiency::cmdCalFieldEfClick() {
  if (!session_ || !session_->ready()) return;
  session_->estimateEF();
  showRows(dgdFieldEF, EditTable::IREF);
}

void frmEfficiency::cmdShowClick() {
  if (!session_ || !session_->ready()) return;
  std::optional<double> c = cvef();
  if (!c) return;
  session_->ShowEFTable(*c);
  showRows(dgdFieldEF, EditTable::IREF);
}

void frmEfficiency::cmdEFMapClick() {
  if (!session_ || !session_->ready()) return;
  PBar1->setValue(0);
  auto make = [this] { return session_->makeMap(); };
  // Without a runner from the host the map is made directly. The dialog closes only on a completed
  // result; otherwise it stays open with its data.
  StageResult r = runWork_ ? runWork_(make) : make();
  if (r.completed) accept();
}

void frmEfficiency::cmdAddClick() {
  if (!session_ || !session_->ready()) return;
  try {
    long long id = session_->addRow(EditTable::IRMDDef);
    showRows(dgdIRMDDef, EditTable::IRMDDef);
    // The refill replaces all items and the new row need not come last, so it is looked up by its
    // id before its first cell is opened for editing.
    for (int r = 0; r < dgdIRMDDef->rowCount(); ++r)
      if (dgdIRMDDef->verticalHeaderItem(r)->data(kRowIdRole).toLongLong() == id) {
        dgdIRMDDef->setCurrentCell(r, 0);
        dgdIRMDDef->editItem(dgdIRMDDef->item(r, 0));
      }
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
}

void frmEfficiency::cmdDelClick() {
  deleteCurrent(dgdIRMDDef, EditTable::IRMDDef);
}

void frmEfficiency::cmdRefreshClick() {
  if (!session_ || !session_->ready()) return;
  showRows(dgdIRMDDef, EditTable::IRMDDef);
  session_->CreateEFTable();  // IREF gets one column per current method
  showRows(dgdFieldEF, EditTable::IREF);
}

void frmEfficiency::cmdIREFDelClick() {
  deleteCurrent(dgdIRMD, EditTable::IRMD);
}

void frmEfficiency::cmdIREFRefreshClick() {
  if (!session_ || !session_->ready()) return;
  showRows(dgdIRMD, EditTable::IRMD);
}

void frmEfficiency::deleteCurrent(QTableWidget* table, EditTable which) {
  if (!session_ || !session_->ready()) return;
  int row = table->currentRow();
  // currentRow is -1 when no cell is current, as in an empty grid.
  if (row < 0) return;
  try {
    session_->deleteRow(which, table->verticalHeaderItem(row)->data(kRowIdRole).toLongLong());
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
  // Runs after a failed delete too, so the grid again shows what is stored. The refill makes the
  // first row current, and a second Del would act on that one.
  showRows(table, which);
}

void frmEfficiency::showRows(QTableWidget* table, EditTable which) {
  // Setting items emits itemChanged just as typing does; without the flag, cellEdited would write
  // each loaded value back.
  loading_ = true;
  table->clear();
  table->setRowCount(0);
  try {
    TableRows rows = session_->rows(which);
    // The columns must exist before the labels are set, because labels are applied only to
    // existing columns.
    table->setColumnCount(static_cast<int>(rows.columns.size()));
    QStringList headers;
    for (const auto& c : rows.columns) headers << q(c);
    table->setHorizontalHeaderLabels(headers);
    table->setRowCount(static_cast<int>(rows.rows.size()));
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
      // The header shows the position and hides the id: a first row with id 17 reads "1", yet
      // edits and deletes use 17.
      auto* header = new QTableWidgetItem(QString::fromStdString(formatInteger(r + 1)));
      header->setData(kRowIdRole, QVariant::fromValue<qlonglong>(rows.rowids[r]));
      table->setVerticalHeaderItem(static_cast<int>(r), header);
      for (std::size_t k = 0; k < rows.columns.size(); ++k) {
        auto* item = new QTableWidgetItem(cellText(rows.rows[r][k]));
        item->setData(kTypeRole, static_cast<int>(rows.types[k]));
        table->setItem(static_cast<int>(r), static_cast<int>(k), item);
      }
    }
    table->resizeColumnsToContents();
    if (table->rowCount() > 0) table->setCurrentCell(0, 0);
  } catch (const std::exception& e) {
    ui_.message(e.what());
  }
  // Reached after a caught exception as well; otherwise later edits would be ignored.
  loading_ = false;
}

void frmEfficiency::cellEdited(QTableWidget* table, EditTable which, QTableWidgetItem* item) {
  if (loading_ || !session_ || !session_->ready()) return;
  auto type = static_cast<FieldType>(item->data(kTypeRole).toInt());
  // The header text serves as the field name for setCell, so headers must stay the plain column
  // names and cannot be reworded for display.
  std::string column = table->horizontalHeaderItem(item->column())->text().toStdString();
  long long rowid = table->verticalHeaderItem(item->row())->data(kRowIdRole).toLongLong();
  std::string textValue = item->text().toStdString();
  FieldValue value;
  if (textValue.empty()) {
    value = std::monostate{};
  } else if (numeric(type)) {
    auto v = parseDouble(textValue);
    if (!v) {
      ui_.message("The field " + column + " takes a number, not '" + textValue + "'");
      // Puts the stored value back in place of the rejected text. The refill deletes the edited
      // item, so item must not be used after it.
      showRows(table, which);
      return;
    }
    value = *v;
  } else {
    value = textValue;
  }
  try {
    // After a successful save the grid is not refilled, and the cell keeps the text as typed until
    // the next showRows.
    session_->setCell(which, rowid, column, value);
  } catch (const std::exception& e) {
    ui_.message(e.what());
    showRows(table, which);
  }
}

void showEfficiencyDialog(RunContext& context, QWidget* parent) {
  frmEfficiency dialog(context.ui, context.settingsPath, parent);
  // Must precede exec, which blocks until the dialog closes, because cmdEFMapClick looks for the
  // runner when clicked.
  dialog.setRunWork(context.runWork);
  dialog.exec();
}

}  // namespace fallowmere
