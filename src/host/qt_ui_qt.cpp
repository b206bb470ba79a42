/*
 * Shows a stage's messages, questions and file dialogs as modal Qt dialogs and keeps a wait cursor
 * up during long steps. Each dialog takes its parent from owner(), so one opened while another
 * modal dialog is up belongs to that dialog. chooseFiles turns a request into a configured
 * QFileDialog and, after an accepted choice, stores the folder in QSettings, where the next dialog
 * of that kind looks for it; lastBrowseLocation reads the one for datasets. Busy calls are
 * counted, so that the destructor can undo those still open.
 */
#include "host/qt_ui_qt.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace fallowmere {

namespace {

// The plugin's own memory of folders, one per kind of dialog; QGIS's own
// "last folder" settings are left alone, so its dialogs start where they did.
QString lastFolderKey(FileDialogRequest::Kind kind) {
  using Kind = FileDialogRequest::Kind;
  switch (kind) {
    case Kind::FeatureDatasets:
    case Kind::RasterDatasets: return QStringLiteral("fallowmere/lastFolder/datasets");
    case Kind::Folder: return QStringLiteral("fallowmere/lastFolder/folders");
    case Kind::OpenFile:
    case Kind::SaveFile: break;
  }
  return QStringLiteral("fallowmere/lastFolder/files");
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Texts may break lines with a lone carriage return, as the system's
// messages do; Qt breaks at line feeds.
QString displayText(const std::string& text) {
  QString t = q(text);
  // Pairs go first: with the lone carriage returns replaced before them, "a\r\nb" would get two
  // line feeds and show an empty line.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

}  // namespace

// Qt keeps override cursors on a stack of the whole application, so one pushed here and not popped
// would outlive this object.
QtUi::~QtUi() {
  while (busyDepth_ > 0) setBusy(false);
}

QWidget* QtUi::owner() const {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return mainWindow_.data();
}

void QtUi::message(const std::string& text, const std::string& title) {
  QMessageBox box(QMessageBox::NoIcon, title.empty() ? QString(kDefaultTitle) : q(title), displayText(text),
                  QMessageBox::Ok, owner());
  box.setObjectName(QStringLiteral("fallowmereMessage"));
  box.exec();
}

void QtUi::notice(const std::string& text) {
  if (noticeHandler_ && noticeHandler_(text)) return;
  message(text);
}

bool QtUi::askYesNo(const std::string& text, const std::string& title) {
  QMessageBox box(QMessageBox::Question, title.empty() ? QString(kDefaultTitle) : q(title), displayText(text),
                  QMessageBox::Yes | QMessageBox::No, owner());
  box.setObjectName(QStringLiteral("fallowmereQuestion"));
  // Anything but the Yes button gives false, so leaving the box with Escape declines.
  return box.exec() == QMessageBox::Yes;
}

// Walks the text two parts at a time: "dBase Files (*.DBF)|*.DBF" loses the bracketed end of its
// description and gets it back from the pattern part. A last description with no pattern after it
// is dropped by the loop's bound.
QString QtUi::qtFilter(const std::string& filter) {
  QStringList parts = q(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    int open = description.lastIndexOf(QLatin1Char('('));
    if (open > 0 && description.endsWith(QLatin1Char(')'))) description = description.left(open).trimmed();
    filters << description + QStringLiteral(" (") + parts[i + 1].trimmed() + QLatin1Char(')');
  }
  return filters.join(QStringLiteral(";;"));
}

std::vector<std::string> QtUi::chooseFiles(const FileDialogRequest& request) {
  using Kind = FileDialogRequest::Kind;
  QFileDialog dialog(owner(), q(request.title));
  dialog.setObjectName(QStringLiteral("fallowmereFileDialog"));
  // Qt's own dialog everywhere: the same behaviour on every desktop, and
  // patterns that match without regard to case.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  switch (request.kind) {
    case Kind::OpenFile:
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case Kind::SaveFile:
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      break;
    case Kind::Folder:
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly, true);
      break;
    case Kind::FeatureDatasets:
    case Kind::RasterDatasets:
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      // multiSelect counts for datasets only; the other kinds ignore it.
      dialog.setFileMode(request.multiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
      break;
  }
  if (!request.filter.empty()) dialog.setNameFilter(qtFilter(request.filter));
  // Start at the box's value, else where this kind of dialog was left, else
  // where the caller asks.
  QString remembered = QSettings().value(lastFolderKey(request.kind)).toString();
  QFileInfo current(q(request.currentValue));
  // A folder opens itself. Any other path opens its parent if that exists, so the name of a file
  // not yet written still leads to the right place.
  if (!request.currentValue.empty() && current.isDir()) {
    dialog.setDirectory(current.absoluteFilePath());
  } else if (!request.currentValue.empty() && current.absoluteDir().exists()) {
    dialog.setDirectory(current.absolutePath());
    if (current.exists()) dialog.selectFile(current.fileName());
  } else if (!remembered.isEmpty() && QFileInfo(remembered).isDir()) {
    dialog.setDirectory(remembered);
  } else if (!request.startLocation.empty()) {
    dialog.setDirectory(q(request.startLocation));
  }
  if (!request.acceptText.empty()) dialog.setLabelText(QFileDialog::Accept, q(request.acceptText));
  if (dialog.exec() != QDialog::Accepted) return {};

  std::vector<std::string> chosen;
  for (const QString& f : dialog.selectedFiles()) chosen.push_back(f.toStdString());
  if (!chosen.empty()) {
    QFileInfo last(q(chosen.back()));
    // A chosen folder is remembered itself, a file by the folder that holds it.
    QString folder = request.kind == Kind::Folder ? last.absoluteFilePath() : last.absolutePath();
    QSettings().setValue(lastFolderKey(request.kind), folder);
  }
  return chosen;
}

std::string QtUi::lastBrowseLocation() {
  return QSettings().value(lastFolderKey(FileDialogRequest::Kind::FeatureDatasets)).toString().toStdString();
}

// Each true pushes one cursor and each false pops one, so the pointer comes back with the last
// false. A false without its true is ignored, as it would pop a cursor pushed elsewhere in the
// application.
void QtUi::setBusy(bool busy) {
  if (busy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++busyDepth_;
  } else if (busyDepth_ > 0) {
    QApplication::restoreOverrideCursor();
    --busyDepth_;
  }
}

}  // namespace fallowmere
