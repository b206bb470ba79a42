// The progress monitor window and the desktop Ui's filter texts, offscreen.
#include "host/frm_monitor_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include "host/qt_ui_qt.h"
#include "stage/stage.h"

namespace fallowmere {

TEST(ProgressMonitor, OpensWithItsTextsAndTheCloseButtonDisabled) {
  QtMonitor monitor;
  monitor.show();
  frmMonitor* w = monitor.window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->isModal());
  EXPECT_EQ(w->windowTitle(), "Progress  Monitor");
  auto label = [&](const char* name) { return w->findChild<QLabel*>(QString::fromLatin1(name))->text(); };
  EXPECT_EQ(label("Label2"), "Progress:");
  EXPECT_EQ(label("lblMessage"), "");
  EXPECT_EQ(label("lblStatus"), "Tesra is working ...");
  EXPECT_EQ(label("lblWarning"), "Warning:  Using  QGIS during this  time may cause unexpected problems ...");
  EXPECT_TRUE(w->findChild<QLabel*>("lblStatus")->font().bold());
  auto* close = w->findChild<QPushButton*>("cmdClose");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close");
  EXPECT_FALSE(close->isEnabled());
  ASSERT_NE(w->findChild<QGroupBox*>("Frame1"), nullptr);

  // While the run works neither the button nor the window frame closes it.
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isVisible());
}

TEST(ProgressMonitor, RunWritesLinesThenTheUserCloses) {
  QtMonitor monitor;
  monitor.show();
  monitor.setMessage("Previous setttings has been loaded ...");
  monitor.setStatus("Estimation of Reference ET is done ... ");
  monitor.setWarning("");
  monitor.enableClose();
  QPointer<frmMonitor> w = monitor.window();
  EXPECT_EQ(w->lblMessage->text(), "Previous setttings has been loaded ...");
  EXPECT_EQ(w->lblStatus->text(), "Estimation of Reference ET is done ... ");
  EXPECT_EQ(w->lblWarning->text(), "");

  // A second run while the window is open writes into it as it is.
  monitor.show();
  EXPECT_EQ(monitor.window(), w.data());
  EXPECT_TRUE(w->cmdClose->isEnabled());

  QTest::mouseClick(w->cmdClose, Qt::LeftButton);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.isNull());
  EXPECT_EQ(monitor.window(), nullptr);
  // Writing after the user closed the window does nothing and does not fail.
  monitor.setMessage("late");
  monitor.enableClose();
  monitor.processEvents();
  EXPECT_EQ(monitor.window(), nullptr);

  // The next run starts from the opening state.
  monitor.show();
  ASSERT_NE(monitor.window(), nullptr);
  EXPECT_EQ(monitor.window()->lblMessage->text(), "");
  EXPECT_EQ(monitor.window()->lblStatus->text(), "Tesra is working ...");
  EXPECT_FALSE(monitor.window()->cmdClose->isEnabled());
}

// A window left open by an earlier run starts again from its opening state;
// whatever the outcome, Close and the window frame close it once the run has
// returned, and a run that did not reach its end says so.
TEST(ProgressMonitor, EachRunStartsAfreshAndEndsClosable) {
  struct Row {
    RunOutcome outcome;
    const char* status;
  };
  const Row rows[] = {
      {RunOutcome::Completed, "Estimation of Reference ET is done ... "},
      {RunOutcome::Failed, "The run stopped on an error ..."},
      {RunOutcome::Cancelled, "The run was cancelled ..."},
  };
  QtMonitor monitor;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    CancelToken token;
    monitor.runStarting(&token);
    monitor.show();
    frmMonitor* w = monitor.window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->lblMessage->text(), "");
    EXPECT_EQ(w->lblStatus->text(), "Tesra is working ...");
    EXPECT_FALSE(w->cmdClose->isEnabled());
    EXPECT_FALSE(w->close());
    monitor.setMessage("Interpolating the weather parameter grids ...");
    if (row.outcome == RunOutcome::Completed) monitor.setStatus(row.status);
    monitor.runFinished(row.outcome);
    EXPECT_EQ(w->lblStatus->text(), row.status);
    EXPECT_EQ(w->lblMessage->text(), "Interpolating the weather parameter grids ...");
    EXPECT_TRUE(w->cmdClose->isEnabled());
    EXPECT_TRUE(w->cmdCancel->isHidden());
    // Left open: the next row's run writes into a reset window.
  }
  QPointer<frmMonitor> w = monitor.window();
  EXPECT_TRUE(w->close());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.isNull());
}

TEST(ProgressMonitor, CancelAsksTheRunToStop) {
  QWidget mainWindow;
  mainWindow.show();
  QtMonitor monitor(&mainWindow);
  CancelToken token;
  monitor.runStarting(&token);
  monitor.show();
  frmMonitor* w = monitor.window();
  EXPECT_EQ(w->parentWidget(), &mainWindow);  // kept above the main window by the window manager
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::Tool));
  ASSERT_FALSE(w->cmdCancel->isHidden());
  EXPECT_EQ(w->cmdCancel->text(), "Cancel");
  QTest::mouseClick(w->cmdCancel, Qt::LeftButton);
  EXPECT_TRUE(token.requested());
  EXPECT_FALSE(w->cmdCancel->isEnabled());
  monitor.runFinished(RunOutcome::Cancelled);
  EXPECT_TRUE(w->cmdCancel->isHidden());
  EXPECT_EQ(w->lblStatus->text(), "The run was cancelled ...");
  EXPECT_TRUE(w->cmdClose->isEnabled());
}

// Clicks posted while the run holds the thread are not replayed when it
// ends; the monitor's own Cancel still gets through.
TEST(ProgressMonitor, ClicksElsewhereDuringARunAreDiscarded) {
  QWidget mainWindow;
  auto* command = new QPushButton(QStringLiteral("Calculate Reference ET"), &mainWindow);
  int clicks = 0;
  QObject::connect(command, &QPushButton::clicked, [&] { ++clicks; });
  mainWindow.show();
  QtMonitor monitor(&mainWindow);
  auto postClick = [](QWidget* target) {
    QPointF at(target->width() / 2.0, target->height() / 2.0);
    QCoreApplication::postEvent(
        target, new QMouseEvent(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        target, new QMouseEvent(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  };

  CancelToken token;
  monitor.runStarting(&token);
  monitor.show();
  postClick(command);
  monitor.processEvents();  // between two steps
  postClick(command);       // after the last step, before the run returns
  postClick(monitor.window()->cmdCancel);
  monitor.processEvents();
  monitor.runFinished(RunOutcome::Cancelled);
  QCoreApplication::processEvents();
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(token.requested());

  // Without a run the same click is an ordinary click.
  postClick(command);
  QCoreApplication::processEvents();
  EXPECT_EQ(clicks, 1);
}

TEST(DesktopUi, FiltersInQtForm) {
  EXPECT_EQ(QtUi::qtFilter("dBase Files (*.DBF)|*.DBF"), "dBase Files (*.DBF)");
  EXPECT_EQ(QtUi::qtFilter("INFO Files (*.inf)|*.inf"), "INFO Files (*.inf)");
  EXPECT_EQ(QtUi::qtFilter("Grids|*.tif *.adf|All files (*)|*"), "Grids (*.tif *.adf);;All files (*)");
  EXPECT_EQ(QtUi::qtFilter(""), "");
}

TEST(DesktopUi, MessageBoxHasOneOkButtonAndTheDefaultTitle) {
  QtUi ui;
  QString title, text;
  int buttons = -1;
  // The box is modal: read and answer it from inside its own event loop.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    buttons = static_cast<int>(box->buttons().size());
    box->button(QMessageBox::Ok)->click();
  });
  ui.message("Previous folder: /x is NOT available any more,\rTemporary Folder of your system will be used!");
  EXPECT_EQ(title, "Fallowmere");
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(text, "Previous folder: /x is NOT available any more,\nTemporary Folder of your system will be used!");

  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(ui.askYesNo("Replace?", "Error Messages from User Procedures"));
  EXPECT_EQ(title, "Error Messages from User Procedures");
}

}  // namespace fallowmere
