/*
 * Builds a QGIS toolbar with menus from a toolbar definition and runs a command at each click.
 * QgisHostApplication holds the message, monitor and map objects and the registry that leads from
 * an id to its dialog or stage; FallowmerePlugin creates the commands, hands them that application
 * and wires their actions. A click opens a run on the map, calls the command, closes the run and
 * offers a report if a record was written. initGui sets all this up, and unload takes it down so
 * that no action outlives its command. The functions at the end are how QGIS loads the plugin.
 */
#include "fallowmere_plugin.h"

#include <qgis.h>
#include <qgisinterface.h>
#include <qgsmessagebar.h>
#include <qgsmessagebaritem.h>
#include <qgsmessagelog.h>

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QUrl>

#include "app/layer_groups.h"
#include "app/stages.h"
#include "crop/frm_kc_editor_qt.h"
#include "host/frm_monitor_qt.h"
#include "host/qt_ui_qt.h"
#include "host/ui.h"
#include "irrigation/frm_efficiency_qt.h"
#include "irrigation/water_requirement.h"
#include "processing_provider.h"
#include "qgis_map.h"
#include "report/report.h"
#include "report/run_record.h"
#include "results/frm_statistics_qt.h"
#include "settings/frm_settings_qt.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

const QString kPluginName = QStringLiteral("Fallowmere");
const QString kPluginDescription = QStringLiteral(FALLOWMERE_DESCRIPTION);
const QString kPluginCategory = QStringLiteral("Plugins");
const QString kPluginVersion = QStringLiteral(FALLOWMERE_VERSION);
const QString kPluginIcon = QStringLiteral(":/fallowmere/icons/toolbar.svg");

// The plugin's own option, in QGIS's settings (not in the settings file).
const QString kNoticesInBarKey = QStringLiteral("fallowmere/runNoticesInMessageBar");
const QString kNoticesInBarText = QStringLiteral("Show run notices in the message bar");

// Read afresh at each notice, so a change of the option takes hold without a restart; off until it
// is first set.
bool noticesInMessageBar() {
  return QSettings().value(kNoticesInBarKey, false).toBool();
}

// The offer of the run report after a stage command.
const QString kOpenReportText = QStringLiteral("Open report");
const QString kReportOfferText = QStringLiteral("The run has left its record: the report shows what it made.");

// The icon drawn for an item: icons/<class name>.svg.
QIcon iconOf(const std::string& progId) {
  // The min keeps substr from throwing on an id shorter than the prefix; such an id leaves an
  // empty class name.
  std::string className = progId.substr(std::min(progId.size(), kProgIdPrefix.size()));
  QString path = QStringLiteral(":/fallowmere/icons/") + q(className) + QStringLiteral(".svg");
  // Without a drawing the icon is null, and the action shows its text alone.
  return QFile::exists(path) ? QIcon(path) : QIcon();
}

}  // namespace

QgisHostApplication::QgisHostApplication(QgisInterface* iface)
    : ui_(std::make_unique<QtUi>(iface->mainWindow())),
      monitor_(std::make_unique<QtMonitor>(iface->mainWindow())),
      map_(std::make_unique<QgisMap>(iface)) {
  registerCoreStages(registry_);
  // The dialogs below capture this as a plain pointer, so the window must outlive the registry.
  QWidget* mainWindow = iface->mainWindow();
  registry_.set(progIdOf("clsSettings"), [mainWindow](RunContext& c) { showSettingsDialog(c, mainWindow); });
  registry_.set(progIdOf("clsET_CropCoefficient"),
                recordedDialog(ChainStage::KcMaps, [mainWindow](RunContext& c) { showKcMapMaker(c, mainWindow); }));
  registry_.set(progIdOf("clsIR_EFF"), recordedDialog(ChainStage::Efficiency, [mainWindow](RunContext& c) {
                  showEfficiencyDialog(c, mainWindow);
                }));
  // The irrigation water requirement ends in the zonal results viewer, modal.
  registry_.set(progIdOf("clsIR_IRR"), settingsStage(ChainStage::IrrigationRequirement, runIrrigationRequirement,
                                                     [mainWindow](const StageResult& result, RunContext& c) {
                                                       // A stage that stopped early or was cancelled before
                                                       // its end opens no viewer.
                                                       if (result.completed)
                                                         showResultsViewer(c.ui, c.settingsPath, mainWindow);
                                                     }));
  // With the option on, a run's notices go to the message bar and the log
  // instead of waiting for OK.
  ui_->setNoticeHandler([iface](const std::string& text) {
    // False leaves the notice to the usual message window; true says it has been dealt with here.
    if (!noticesInMessageBar()) return false;
    QgsMessageLog::logMessage(q(text), kPluginName, Qgis::MessageLevel::Info);
    // The log has the notice already, so it is kept when the bar is absent or drops the item after
    // 5 seconds. Only the bar needs the escaping, as it would read the text as HTML.
    if (iface->messageBar() != nullptr)
      iface->messageBar()->pushMessage(kPluginName, q(text).toHtmlEscaped(), Qgis::MessageLevel::Info,
                                       5);  // "<Soalr radiation>" is text
    return true;
  });
}

// Defined here because the unique_ptr members need the complete types to delete them.
QgisHostApplication::~QgisHostApplication() = default;

// A settings path that cannot be found is reported, and the context is still returned, with an
// empty path. Every context shares this object's cancel_ by pointer, so none may be used after the
// application is gone.
RunContext QgisHostApplication::runContext() {
  std::string path;
  try {
    path = settingsFilePath();
  } catch (const std::exception& e) {
    ui_->message(e.what());
  }
  RunContext context{path, *ui_, map_.get(), *monitor_};
  context.cancel = &cancel_;
  return context;
}

void QgisHostApplication::beginClick(const std::string& progId) {
  // The group is named from the settings as they stand at the click; a file
  // that is missing or unreadable is the stage's to report.
  RunSettings settings;
  // Errors are swallowed on purpose: the group then takes its name from the settings as far as
  // they were filled, and beginRun is still reached, so that endClick has a run to end.
  try {
    std::string path = settingsFilePath();
    if (settingsFileExists(path)) loadRunSettings(path, settings);
  } catch (const std::exception&) {
  }
  map_->beginRun(resultGroupName(progId, settings));
}

void QgisHostApplication::endClick() {
  map_->endRun();
}

FallowmerePlugin::FallowmerePlugin(QgisInterface* iface)
    : QgisPlugin(kPluginName, kPluginDescription, kPluginCategory, kPluginVersion, QgisPlugin::UI), iface_(iface) {}

FallowmerePlugin::~FallowmerePlugin() {
  // Covers a plugin deleted without a call of unload(); after one, the members it has emptied are
  // skipped.
  unload();
}

void FallowmerePlugin::initGui() {
  addFallowmereProvider();
  extension_ = std::make_unique<clsWaterUseEstimation>();
  extension_->Startup(nullptr);
  // Must exist before the toolbar is built, since commandAction passes it to each new command.
  application_ = std::make_unique<QgisHostApplication>(iface_);

  std::unique_ptr<IToolBarDef> bar = createToolBarDef(toolBarProgId());
  std::vector<ItemNode> items;
  try {
    items = walkToolBar(*bar);
  } catch (const std::exception& e) {
    // A definition that cannot be walked leaves the plugin loaded, but without toolbar or menu
    // entry; what was created above stays until unload().
    application_->runContext().ui.message(e.what());
    return;
  }
  toolBar_ = iface_->addToolBar(q(bar->Caption()));
  // Qt saves and restores a toolbar's place in the main window by this name, so changing it loses
  // the user's layout.
  toolBar_->setObjectName(q(std::string(toolBarProgId())));
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  for (const ItemNode& node : items) {
    // The group flag belongs to the item that starts a group, so the separator goes before it.
    if (node.group) toolBar_->addSeparator();
    if (node.isMenu) {
      QMenu* menu = buildMenu(node, toolBar_);
      if (node.progId == "Fallowmere.clsMenu_VUV_IR") menu->menuAction()->setIcon(QIcon(kPluginIcon));
      toolBar_->addAction(menu->menuAction());
      // The button exists only once the action has been added. The menu's own action runs no
      // command, so InstantPopup opens the menu at a plain click.
      if (auto* button = qobject_cast<QToolButton*>(toolBar_->widgetForAction(menu->menuAction()))) {
        button->setPopupMode(QToolButton::InstantPopup);
        button->setObjectName(q(node.progId) + QStringLiteral(".button"));
      }
    } else {
      toolBar_->addAction(commandAction(node, nullptr));
    }
  }

  noticesAction_ = new QAction(kNoticesInBarText, iface_->mainWindow());
  noticesAction_->setObjectName(QStringLiteral("fallowmere.noticesInMessageBar"));
  noticesAction_->setCheckable(true);
  // Set before the signal is connected, so that showing the stored value does not write it back.
  noticesAction_->setChecked(noticesInMessageBar());
  connect(noticesAction_, &QAction::toggled, this, [](bool on) { QSettings().setValue(kNoticesInBarKey, on); });
  iface_->addPluginToMenu(kPluginName, noticesAction_);
}

// Calls itself for submenus, each with the menu above it as parent, so deleting the toolbar
// deletes the whole tree.
QMenu* FallowmerePlugin::buildMenu(const ItemNode& node, QWidget* parent) {
  auto* menu = new QMenu(q(node.caption), parent);
  menu->setObjectName(q(node.progId));
  menu->menuAction()->setObjectName(q(node.progId) + QStringLiteral(".action"));
  // Noted for unload(), which deletes those left without a parent.
  menus_.emplace_back(menu);
  for (const ItemNode& child : node.children) {
    if (child.group) menu->addSeparator();
    if (child.isMenu)
      menu->addMenu(buildMenu(child, menu));
    else
      menu->addAction(commandAction(child, menu));
  }
  return menu;
}

QAction* FallowmerePlugin::commandAction(const ItemNode& node, QMenu* menu) {
  // One command object per id: an item that appears twice gets two actions but shares the command,
  // and OnCreate runs only the first time.
  auto& command = commands_[node.progId];
  if (!command) {
    command = createCommand(node.progId);
    command->OnCreate(application_.get());
  }
  // The owner decides when the action dies: with its menu, or with the toolbar for an item placed
  // directly on it.
  QObject* owner = menu != nullptr ? static_cast<QObject*>(menu) : static_cast<QObject*>(toolBar_.data());
  auto* action = new QAction(iconOf(node.progId), q(command->Caption()), owner);
  action->setObjectName(q(node.progId));
  // Caption, message, tooltip and enabled state are read once, here; a later change in the command
  // does not reach the action.
  action->setStatusTip(q(command->Message()));
  if (!command->Tooltip().empty()) action->setToolTip(q(command->Tooltip()));
  action->setEnabled(command->Enabled());
  action->setCheckable(command->Checked());
  // A plain pointer is enough for the click handler, because commands_ owns the command and is
  // cleared only after the toolbar and its actions are deleted.
  ICommand* target = command.get();
  std::string progId = node.progId;
  connect(action, &QAction::triggered, this, [this, target, progId] {
    if (aRunIsGoing()) return;  // a click that slipped through during a run
    // OnClick returns nothing, so the counter tells whether a stage ran: 3 before and 4 after
    // brings the offer, 3 and 3 does not.
    const long records = runRecordsWritten();
    application_->beginClick(progId);
    target->OnClick();
    application_->endClick();
    // A command that ran a stage, to its end or not, has left a record to report on.
    if (runRecordsWritten() != records) offerReport();
  });
  return action;
}

void FallowmerePlugin::offerReport() {
  QgsMessageBar* bar = iface_->messageBar();
  if (bar == nullptr) return;
  // The previous offer goes first, so that repeated runs do not pile up items in the bar.
  if (reportOffer_) bar->popWidget(reportOffer_);
  QgsMessageBarItem* item = QgsMessageBar::createMessage(kPluginName, kReportOfferText);
  auto* button = new QPushButton(kOpenReportText, item);
  button->setObjectName(QStringLiteral("fallowmere.openReport"));
  connect(button, &QPushButton::clicked, this, [this] {
    if (reportOffer_ && iface_->messageBar() != nullptr) iface_->messageBar()->popWidget(reportOffer_);
    openReport();
  });
  item->layout()->addWidget(button);
  // A duration of 0 keeps the offer until it is closed, used or replaced; the pointer is kept for
  // that.
  reportOffer_ = bar->pushWidget(item, Qgis::MessageLevel::Info, 0);
}

// Loads the settings anew, so the report covers the output workspace set when the button is
// pressed, even if it has changed since the run.
void FallowmerePlugin::openReport() {
  if (!application_) return;
  RunContext context = application_->runContext();
  Ui& ui = context.ui;
  std::string index;
  try {
    RunSettings settings;
    if (!loadStageSettings(context.settingsPath, ui, settings)) return;
    ReportResult report;
    {
      // The scope ends the busy pointer before any message or the browser appears.
      BusyPointer busy(ui);  // quick-looks of every grid take a moment
      report = writeReport(settings.OutWorkspace);
    }
    index = report.index;
    // Problems with single parts go to the log and do not keep the report from opening.
    for (const std::string& problem : report.problems)
      QgsMessageLog::logMessage(q("report: " + problem), kPluginName, Qgis::MessageLevel::Warning);
  } catch (const std::exception& e) {
    ui.message(std::string("The report could not be written: ") + e.what());
    return;
  }
  // The opener is Qt's: whatever handles file URLs on this desktop.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q(index))))
    ui.message("The report is written, but no browser would open it: " + index);
}

void FallowmerePlugin::unload() {
  removeFallowmereProvider();
  if (extension_) extension_->Shutdown();
  // The offer's button calls back into this object, so it is taken out of the bar before the rest
  // is torn down.
  if (reportOffer_ && iface_->messageBar() != nullptr) iface_->messageBar()->popWidget(reportOffer_);
  if (noticesAction_) {
    iface_->removePluginMenu(kPluginName, noticesAction_);
    delete noticesAction_.data();
  }
  // Menus with a parent are left to it; deleting them here as well is not needed, as they go with
  // the toolbar.
  for (auto& menu : menus_)
    if (menu && menu->parent() == nullptr) delete menu.data();
  menus_.clear();
  if (toolBar_) {
    delete toolBar_.data();  // leaves the main window, its menus and actions with it
  }
  // The order matters: the actions that point at the commands are gone by now, and the commands
  // were given the application in OnCreate, so they go before it.
  commands_.clear();
  application_.reset();
  extension_.reset();
}

}  // namespace fallowmere

// --- entry points QGIS looks for in a C++ plugin ---

using fallowmere::kPluginCategory;
using fallowmere::kPluginDescription;
using fallowmere::kPluginIcon;
using fallowmere::kPluginName;
using fallowmere::kPluginVersion;

// The caller owns the new plugin and hands it back to unload() below for deletion.
QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface) {
  return new fallowmere::FallowmerePlugin(iface);
}
// This and the next four return addresses of constants of the library, valid only while it stays
// loaded.
QGISEXTERN const QString* name() {
  return &kPluginName;
}
QGISEXTERN const QString* description() {
  return &kPluginDescription;
}
QGISEXTERN const QString* category() {
  return &kPluginCategory;
}
QGISEXTERN const QString* version() {
  return &kPluginVersion;
}
QGISEXTERN const QString* icon() {
  return &kPluginIcon;
}
QGISEXTERN int type() {
  return QgisPlugin::UI;
}
QGISEXTERN void unload(QgisPlugin* plugin) {
  // The destructor is virtual, so this runs FallowmerePlugin's own and with it the teardown.
  delete plugin;
}
