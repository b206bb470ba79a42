#pragma once
// The progress monitor of the reference ET run: a modeless window with the
// current step, a status line, a warning line, a Cancel button while the run
// goes and a close button once it has returned.

#include <QGroupBox>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "host/monitor.h"

namespace fallowmere {

class frmMonitor : public QWidget {
  Q_OBJECT
 public:
  explicit frmMonitor(QWidget* parent = nullptr);

  QGroupBox* Frame1;
  QLabel* Label2;
  QLabel* lblMessage;
  QLabel* lblStatus;
  QLabel* lblWarning;
  QPushButton* cmdCancel;
  QPushButton* cmdClose;

  // The texts and buttons the window opens with.
  void resetToOpening();

 protected:
  // The window frame closes the window only once "Close" is enabled.
  void closeEvent(QCloseEvent* event) override;
};

// The Monitor of the desktop host. The window is deleted when the user
// closes it; writes after that do nothing, and the next show() opens a new
// window in its opening state.
//
// From runStarting to runFinished, input events to anything but the monitor
// window are discarded, so that a click made during the run is neither
// replayed when it ends nor able to start a second run; the monitor's own
// Cancel still works.
class QtMonitor : public QObject, public Monitor {
  Q_OBJECT
 public:
  explicit QtMonitor(QWidget* parent = nullptr) : parent_(parent) {}
  ~QtMonitor() override;

  void show() override;
  void setMessage(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setWarning(const std::string& text) override;
  void enableClose() override;
  void processEvents() override;
  void runStarting(CancelToken* cancel) override;
  void runFinished(RunOutcome outcome) override;

  frmMonitor* window() const { return window_.data(); }
  bool running() const { return running_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setLine(QLabel* frmMonitor::*line, const std::string& text);
  void showRunState();
  void keepReachable();
  void placeBesideParent();

  QPointer<QWidget> parent_;
  QPointer<frmMonitor> window_;
  CancelToken* cancel_ = nullptr;
  bool running_ = false;
};

}  // namespace fallowmere
