#pragma once
// The progress monitor of the reference ET run: a modeless window with the
// current step, a status line, a warning line and a close button that the
// run enables when it is done.

#include <QGroupBox>
#include <QLabel>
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
  QPushButton* cmdClose;

 protected:
  // The window frame closes the window only once the run has enabled "Close".
  void closeEvent(QCloseEvent* event) override;
};

// The Monitor of the desktop host. The window is deleted when the user
// closes it; writes after that do nothing, and the next show() opens a new
// window in its opening state.
class QtMonitor : public Monitor {
 public:
  explicit QtMonitor(QWidget* parent = nullptr) : parent_(parent) {}
  ~QtMonitor() override;

  void show() override;
  void setMessage(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setWarning(const std::string& text) override;
  void enableClose() override;
  void processEvents() override;

  frmMonitor* window() const { return window_.data(); }

 private:
  void setLine(QLabel* frmMonitor::*line, const std::string& text);

  QPointer<QWidget> parent_;
  QPointer<frmMonitor> window_;
};

}  // namespace fallowmere
