#include "fallowmere_plugin.h"

#include <qgis.h>
#include <qgisinterface.h>

#include <QAction>
#include <QMenu>
#include <QToolButton>

#include "app/stages.h"
#include "crop/frm_kc_editor_qt.h"
#include "host/frm_monitor_qt.h"
#include "host/qt_ui_qt.h"
#include "irrigation/frm_efficiency_qt.h"
#include "processing_provider.h"
#include "qgis_map.h"
#include "irrigation/water_requirement.h"
#include "results/frm_statistics_qt.h"
#include "settings/frm_settings_qt.h"
#include "settings/run_settings.h"

namespace fallowmere {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

QgisHostApplication::QgisHostApplication(QgisInterface* iface)
    : ui_(std::make_unique<QtUi>(iface->mainWindow())),
      monitor_(std::make_unique<QtMonitor>(iface->mainWindow())),
      map_(std::make_unique<QgisMap>(iface)) {
  registerCoreStages(registry_);
  QWidget* mainWindow = iface->mainWindow();
  registry_.set(progIdOf("clsSettings"), [mainWindow](RunContext& c) { showSettingsDialog(c, mainWindow); });
  registry_.set(progIdOf("clsET_CropCoefficient"), [mainWindow](RunContext& c) { showKcMapMaker(c, mainWindow); });
  registry_.set(progIdOf("clsIR_EFF"), [mainWindow](RunContext& c) { showEfficiencyDialog(c, mainWindow); });
  // The irrigation water requirement ends in the zonal results viewer, modal.
  registry_.set(progIdOf("clsIR_IRR"), [mainWindow](RunContext& c) {
    RunSettings settings;
    if (!loadStageSettings(c.settingsPath, c.ui, settings)) return;
    StageHost host;
    host.ui = &c.ui;
    host.monitor = &c.monitor;
    host.map = c.map;
    if (runIrrigationRequirement(settings, host).completed) showResultsViewer(c.ui, c.settingsPath, mainWindow);
  });
}

QgisHostApplication::~QgisHostApplication() = default;

RunContext QgisHostApplication::runContext() {
  std::string path;
  try {
    path = settingsFilePath();
  } catch (const std::exception& e) {
    ui_->message(e.what());
  }
  return RunContext{path, *ui_, map_.get(), *monitor_};
}

FallowmerePlugin::FallowmerePlugin(QgisInterface* iface)
    : QgisPlugin(QStringLiteral("Fallowmere"), QStringLiteral("Irrigation water use estimation on raster grids"),
                 QStringLiteral("Plugins"), QStringLiteral("0.1.0"), QgisPlugin::UI),
      iface_(iface) {}

FallowmerePlugin::~FallowmerePlugin() {
  unload();
}

void FallowmerePlugin::initGui() {
  addFallowmereProvider();
  extension_ = std::make_unique<clsWaterUseEstimation>();
  extension_->Startup(nullptr);
  application_ = std::make_unique<QgisHostApplication>(iface_);

  std::unique_ptr<IToolBarDef> bar = createToolBarDef(toolBarProgId());
  std::vector<ItemNode> items;
  try {
    items = walkToolBar(*bar);
  } catch (const std::exception& e) {
    application_->runContext().ui.message(e.what());
    return;
  }
  toolBar_ = iface_->addToolBar(q(bar->Caption()));
  toolBar_->setObjectName(q(std::string(toolBarProgId())));
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextOnly);  // the commands carry no bitmaps
  for (const ItemNode& node : items) {
    if (node.group) toolBar_->addSeparator();
    if (node.isMenu) {
      QMenu* menu = buildMenu(node, toolBar_);
      toolBar_->addAction(menu->menuAction());
      if (auto* button = qobject_cast<QToolButton*>(toolBar_->widgetForAction(menu->menuAction()))) {
        button->setPopupMode(QToolButton::InstantPopup);
        button->setObjectName(q(node.progId) + QStringLiteral(".button"));
      }
    } else {
      toolBar_->addAction(commandAction(node, nullptr));
    }
  }
}

QMenu* FallowmerePlugin::buildMenu(const ItemNode& node, QWidget* parent) {
  auto* menu = new QMenu(q(node.caption), parent);
  menu->setObjectName(q(node.progId));
  menu->menuAction()->setObjectName(q(node.progId) + QStringLiteral(".action"));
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
  auto& command = commands_[node.progId];
  if (!command) {
    command = createCommand(node.progId);
    command->OnCreate(application_.get());
  }
  QObject* owner = menu != nullptr ? static_cast<QObject*>(menu) : static_cast<QObject*>(toolBar_.data());
  auto* action = new QAction(q(command->Caption()), owner);
  action->setObjectName(q(node.progId));
  action->setStatusTip(q(command->Message()));
  if (!command->Tooltip().empty()) action->setToolTip(q(command->Tooltip()));
  action->setEnabled(command->Enabled());
  action->setCheckable(command->Checked());
  ICommand* target = command.get();
  connect(action, &QAction::triggered, this, [target] { target->OnClick(); });
  return action;
}

void FallowmerePlugin::unload() {
  removeFallowmereProvider();
  if (extension_) extension_->Shutdown();
  for (auto& menu : menus_)
    if (menu && menu->parent() == nullptr) delete menu.data();
  menus_.clear();
  if (toolBar_) {
    delete toolBar_.data();  // leaves the main window, its menus and actions with it
  }
  commands_.clear();
  application_.reset();
  extension_.reset();
}

}  // namespace fallowmere

// --- entry points QGIS looks for in a C++ plugin ---

namespace {
const QString kPluginName = QStringLiteral("Fallowmere");
const QString kPluginDescription = QStringLiteral("Irrigation water use estimation, month by month, on raster grids");
const QString kPluginCategory = QStringLiteral("Plugins");
const QString kPluginVersion = QStringLiteral("0.1.0");
const QString kPluginIcon;
}  // namespace

QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface) {
  return new fallowmere::FallowmerePlugin(iface);
}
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
  delete plugin;
}
