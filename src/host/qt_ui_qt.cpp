#include "host/qt_ui_qt.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace fallowmere {

namespace {

constexpr const char* kLastBrowseKey = "UI/lastVectorFileFilterDir";

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Texts may break lines with a lone carriage return, as the system's
// messages do; Qt breaks at line feeds.
QString displayText(const std::string& text) {
  QString t = q(text);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

}  // namespace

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

bool QtUi::askYesNo(const std::string& text, const std::string& title) {
  QMessageBox box(QMessageBox::Question, title.empty() ? QString(kDefaultTitle) : q(title), displayText(text),
                  QMessageBox::Yes | QMessageBox::No, owner());
  box.setObjectName(QStringLiteral("fallowmereQuestion"));
  return box.exec() == QMessageBox::Yes;
}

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
      dialog.setFileMode(request.multiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
      break;
  }
  if (!request.filter.empty()) dialog.setNameFilter(qtFilter(request.filter));
  if (!request.startLocation.empty()) dialog.setDirectory(q(request.startLocation));
  if (!request.acceptText.empty()) dialog.setLabelText(QFileDialog::Accept, q(request.acceptText));
  if (dialog.exec() != QDialog::Accepted) return {};

  std::vector<std::string> chosen;
  for (const QString& f : dialog.selectedFiles()) chosen.push_back(f.toStdString());
  bool dataset = request.kind == Kind::FeatureDatasets || request.kind == Kind::RasterDatasets;
  if (dataset && !chosen.empty()) QSettings().setValue(kLastBrowseKey, QFileInfo(q(chosen.back())).absolutePath());
  return chosen;
}

std::string QtUi::lastBrowseLocation() {
  return QSettings().value(kLastBrowseKey).toString().toStdString();
}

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
