// The progress monitor window and the desktop Ui's filter texts, offscreen.
#include "host/frm_monitor_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "common/cancel.h"
#include "host/qt_ui_qt.h"
#include "support/temp_dir.h"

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

// The browsers start at the box's value, else where the same kind of dialog
// was left; they remember folders in the plugin's own setting and never
// touch QGIS's own last-folder settings.
TEST(DesktopUi, BrowsersStartAtTheBoxAndRememberTheirOwnFolders) {
  test::TempDir dir;
  for (const char* sub : {"shapes", "tables", "out", "grids"}) std::filesystem::create_directory(dir.path() / sub);
  for (const char* file : {"shapes/roads.shp", "tables/wx.dbf", "grids/dem.tif"}) std::ofstream(dir.file(file)) << "x";
  QSettings().setValue(QStringLiteral("UI/lastVectorFileFilterDir"), QStringLiteral("/qgis/own"));
  QtUi ui;
  using Kind = FileDialogRequest::Kind;
  // Answers the dialog with `choose` (or cancels it) and gives the folder it started in.
  auto run = [&](FileDialogRequest request, const std::string& choose) {
    QString started;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      started = dialog->directory().absolutePath();
      if (choose.empty()) {
        dialog->reject();
        return;
      }
      dialog->selectFile(QString::fromStdString(choose));
      QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    });
    ui.chooseFiles(request);
    return started.toStdString();
  };
  struct Row {
    const char* name;
    Kind kind;
    std::string current, choose, startsIn;
  };
  const std::string home = dir.path().string();
  const Row rows[] = {
      {"a box naming a shapefile", Kind::FeatureDatasets, dir.file("shapes/roads"), dir.file("shapes/roads.shp"),
       dir.file("shapes")},
      {"an empty box: where datasets were left", Kind::RasterDatasets, "", "", dir.file("shapes")},
      {"a table box", Kind::OpenFile, dir.file("tables/wx.dbf"), dir.file("tables/wx.dbf"), dir.file("tables")},
      {"an empty table box: where tables were left", Kind::OpenFile, "", "", dir.file("tables")},
      {"a folder box", Kind::Folder, dir.file("out"), dir.file("out"), dir.file("out")},
      {"an empty folder box: the folder chosen last", Kind::Folder, "", "", dir.file("out")},
      {"a box whose folder is gone: where datasets were left", Kind::RasterDatasets, "/gone/dem.tif", "",
       dir.file("shapes")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDialogRequest request;
    request.kind = row.kind;
    request.currentValue = row.current;
    request.startLocation = home;
    EXPECT_EQ(run(request, row.choose), row.startsIn);
  }
  EXPECT_EQ(ui.lastBrowseLocation(), dir.file("shapes"));
  EXPECT_EQ(QSettings().value(QStringLiteral("UI/lastVectorFileFilterDir")).toString(), "/qgis/own");
}

// A run's notice is a modal box unless the host's handler takes it (the
// plugin's message bar option).
TEST(DesktopUi, NoticesGoToTheHandlerWhenItTakesThem) {
  QtUi ui;
  std::vector<std::string> taken;
  bool take = true;
  ui.setNoticeHandler([&](const std::string& text) {
    if (take) taken.push_back(text);
    return take;
  });
  bool boxShown = false;
  ui.notice("Interpolation of <Soalr radiation> is done!");
  EXPECT_EQ(taken, std::vector<std::string>{"Interpolation of <Soalr radiation> is done!"});
  take = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    boxShown = box->text() == "Interpolation of <Wind Speed> is done!";
    box->button(QMessageBox::Ok)->click();
  });
  ui.notice("Interpolation of <Wind Speed> is done!");
  EXPECT_TRUE(boxShown);
  EXPECT_EQ(taken.size(), 1u);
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
