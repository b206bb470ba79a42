#include "host/frm_monitor_qt.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>

namespace fallowmere {

frmMonitor::frmMonitor(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("frmMonitor"));
  setWindowTitle(QStringLiteral("Progress  Monitor"));
  setAttribute(Qt::WA_DeleteOnClose);

  Frame1 = new QGroupBox(this);
  Frame1->setObjectName(QStringLiteral("Frame1"));
  Label2 = new QLabel(QStringLiteral("Progress:"), Frame1);
  Label2->setObjectName(QStringLiteral("Label2"));
  lblMessage = new QLabel(Frame1);
  lblMessage->setObjectName(QStringLiteral("lblMessage"));
  lblMessage->setMinimumWidth(360);
  lblStatus = new QLabel(QStringLiteral("Tesra is working ..."), Frame1);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  QFont statusFont = lblStatus->font();
  statusFont.setBold(true);
  statusFont.setPointSizeF(statusFont.pointSizeF() * 1.4);
  lblStatus->setFont(statusFont);
  lblWarning =
      new QLabel(QStringLiteral("Warning:  Using  ArcMap during this  time may cause unexpected problems ..."), Frame1);
  lblWarning->setObjectName(QStringLiteral("lblWarning"));
  lblWarning->setStyleSheet(QStringLiteral("color: red;"));
  lblWarning->setWordWrap(true);

  auto* frameLayout = new QVBoxLayout(Frame1);
  frameLayout->addWidget(Label2);
  frameLayout->addWidget(lblMessage);
  frameLayout->addWidget(lblStatus);
  frameLayout->addWidget(lblWarning);

  cmdClose = new QPushButton(QStringLiteral("Close"), this);
  cmdClose->setObjectName(QStringLiteral("cmdClose"));
  cmdClose->setEnabled(false);
  connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Frame1);
  layout->addWidget(cmdClose, 0, Qt::AlignRight);
}

void frmMonitor::closeEvent(QCloseEvent* event) {
  if (cmdClose->isEnabled())
    event->accept();
  else
    event->ignore();
}

QtMonitor::~QtMonitor() {
  if (window_) delete window_.data();
}

void QtMonitor::show() {
  if (!window_) window_ = new frmMonitor(parent_.data());
  window_->show();
  window_->raise();
  processEvents();
}

void QtMonitor::setLine(QLabel* frmMonitor::*line, const std::string& text) {
  if (!window_) return;  // closed by the user: the run goes on without it
  QLabel* label = window_.data()->*line;
  label->setText(QString::fromStdString(text));
  label->repaint();
}

void QtMonitor::setMessage(const std::string& text) {
  setLine(&frmMonitor::lblMessage, text);
}
void QtMonitor::setStatus(const std::string& text) {
  setLine(&frmMonitor::lblStatus, text);
}
void QtMonitor::setWarning(const std::string& text) {
  setLine(&frmMonitor::lblWarning, text);
}

void QtMonitor::enableClose() {
  if (window_) window_->cmdClose->setEnabled(true);
}

void QtMonitor::processEvents() {
  // Repaints without taking clicks: a second command must not start inside a run.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace fallowmere
