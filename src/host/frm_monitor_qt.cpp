#include "host/frm_monitor_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "common/cancel.h"

namespace fallowmere {

namespace {

// The host's name where the system's warning names its own.
const QString kWarningText =
    QStringLiteral("Warning:  Using  QGIS during this  time may cause unexpected problems ...");
const QString kWorkingText = QStringLiteral("Tesra is working ...");

bool isUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu:
    case QEvent::Drop: return true;
    default: return false;
  }
}

}  // namespace

frmMonitor::frmMonitor(QWidget* parent)
    // A tool window of the main window: the window manager keeps it above
    // QGIS's main window without putting it above every other application.
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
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
  lblMessage->setWordWrap(true);
  lblStatus = new QLabel(Frame1);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  QFont statusFont = lblStatus->font();
  statusFont.setBold(true);
  statusFont.setPointSizeF(statusFont.pointSizeF() * 1.4);
  lblStatus->setFont(statusFont);
  lblWarning = new QLabel(Frame1);
  lblWarning->setObjectName(QStringLiteral("lblWarning"));
  lblWarning->setStyleSheet(QStringLiteral("color: red;"));
  lblWarning->setWordWrap(true);

  auto* frameLayout = new QVBoxLayout(Frame1);
  frameLayout->addWidget(Label2);
  frameLayout->addWidget(lblMessage);
  frameLayout->addWidget(lblStatus);
  frameLayout->addWidget(lblWarning);

  cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
  cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
  cmdClose = new QPushButton(QStringLiteral("Close"), this);
  cmdClose->setObjectName(QStringLiteral("cmdClose"));
  connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdCancel);
  buttons->addWidget(cmdClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Frame1);
  layout->addLayout(buttons);
  resetToOpening();
}

void frmMonitor::resetToOpening() {
  lblMessage->clear();
  lblStatus->setText(kWorkingText);
  lblWarning->setText(kWarningText);
  cmdClose->setEnabled(false);
  cmdCancel->setVisible(false);
  cmdCancel->setEnabled(true);
}

void frmMonitor::closeEvent(QCloseEvent* event) {
  if (cmdClose->isEnabled())
    event->accept();
  else
    event->ignore();
}

QtMonitor::~QtMonitor() {
  if (running_) qApp->removeEventFilter(this);
  if (window_) delete window_.data();
}

void QtMonitor::show() {
  bool opened = !window_;
  if (opened) {
    window_ = new frmMonitor(parent_.data());
    connect(window_->cmdCancel, &QPushButton::clicked, this, [this] {
      if (cancel_ != nullptr) cancel_->request();
      if (window_) {
        window_->cmdCancel->setEnabled(false);  // asked once; the run stops after its current step
        window_->lblStatus->setText(QStringLiteral("Cancelling ..."));
      }
    });
    showRunState();
  }
  window_->show();
  keepReachable();
  if (opened) placeBesideParent();
  window_->raise();
  processEvents();
}

// On the screen of the main window, at its top right corner, wholly visible.
void QtMonitor::placeBesideParent() {
  QScreen* screen = parent_ ? parent_->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr || !window_) return;
  QRect area = screen->availableGeometry();
  QRect anchor = parent_ ? parent_->frameGeometry() : area;
  QSize size = window_->frameGeometry().size().expandedTo(window_->sizeHint());
  QPoint topLeft(anchor.right() - size.width() - 24, anchor.top() + 80);
  topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - size.width())));
  topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
  window_->move(topLeft);
}

// A modal dialog of the run (the Kc-Map Maker making its maps) blocks every
// window but its own children, the monitor and its Cancel included: while
// one is open the monitor's window is made its transient child, and given
// back to the main window afterwards.
void QtMonitor::keepReachable() {
  if (!window_) return;
  QWindow* handle = window_->windowHandle();
  if (handle == nullptr) return;
  QWidget* modal = QApplication::activeModalWidget();
  QWindow* over = nullptr;
  if (running_ && modal != nullptr && modal != window_.data())
    over = modal->windowHandle();
  else if (parent_)
    over = parent_->window()->windowHandle();
  if (handle->transientParent() != over) handle->setTransientParent(over);
}

void QtMonitor::showRunState() {
  if (!window_) return;
  window_->cmdCancel->setVisible(running_ && cancel_ != nullptr);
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
  // Input for anything but the monitor is discarded by the filter while a
  // run goes; without a run, input waits for the host's own loop.
  QCoreApplication::processEvents(running_ ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
}

void QtMonitor::runStarting(CancelToken* cancel) {
  cancel_ = cancel;
  if (!running_) qApp->installEventFilter(this);
  running_ = true;
  if (window_) {
    window_->resetToOpening();
    showRunState();
  }
}

void QtMonitor::runFinished(RunOutcome outcome) {
  // Input that arrived while the run held the thread is delivered now, to
  // the filter, and dropped, instead of being replayed as fresh clicks.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  qApp->removeEventFilter(this);
  running_ = false;
  cancel_ = nullptr;
  if (!window_) return;
  if (outcome == RunOutcome::Failed) setStatus(std::string(kMonitorRunFailed));
  if (outcome == RunOutcome::Cancelled) setStatus(std::string(kMonitorRunCancelled));
  window_->cmdClose->setEnabled(true);  // whatever the outcome: the run has returned
  showRunState();
  keepReachable();
  window_->raise();
}

bool QtMonitor::eventFilter(QObject* watched, QEvent* event) {
  // A window closed from its frame is the user's input too (QGIS's own main
  // window must not close under a run); closes the code makes are not.
  bool frameClose = event->type() == QEvent::Close && event->spontaneous();
  if (!running_ || !(isUserInput(event->type()) || frameClose)) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget != nullptr) {
    QWidget* top = widget->window();
    if (window_ && top == window_.data()) return false;
    // The run's own questions and dialogs (message boxes, the Kc editor) are
    // answered while it goes; Qt itself keeps them modal.
    if (top->windowModality() != Qt::NonModal || top->isModal()) return false;
    if (top->windowType() == Qt::Popup && QApplication::activeModalWidget() != nullptr) return false;
  }
  // Windows (QWindow) see the input first; let them pass it on to their widgets,
  // where the check above decides.
  if (widget == nullptr && watched->isWindowType()) return false;
  return true;
}

}  // namespace fallowmere
