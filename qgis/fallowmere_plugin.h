#pragma once
// The QGIS plugin: builds the toolbar, its drop-down menu, the submenus and
// the commands by walking the host-neutral definitions, and hands every
// command the host application.

#include <qgisplugin.h>

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QToolBar>
#include <map>
#include <memory>
#include <vector>

#include "host/extension.h"
#include "stage/stage.h"

class QgisInterface;
class QgsMessageBarItem;
class QMenu;
class QAction;

namespace fallowmere {

class QtUi;
class QtMonitor;
class QgisMap;

// The host application of the commands inside QGIS.
class QgisHostApplication : public IApplication {
 public:
  explicit QgisHostApplication(QgisInterface* iface);
  ~QgisHostApplication() override;
  RunContext runContext() override;
  const StageRegistry& stages() const override { return registry_; }
  CancelToken* cancelToken() override { return &cancel_; }
  // Around one click: the results of the command go into its layer group.
  void beginClick(const std::string& progId);
  void endClick();

 private:
  CancelToken cancel_;
  std::unique_ptr<QtUi> ui_;
  std::unique_ptr<QtMonitor> monitor_;
  std::unique_ptr<QgisMap> map_;
  StageRegistry registry_;
};

class FallowmerePlugin : public QObject, public QgisPlugin {
  Q_OBJECT
 public:
  explicit FallowmerePlugin(QgisInterface* iface);
  ~FallowmerePlugin() override;
  void initGui() override;
  void unload() override;

 private:
  QMenu* buildMenu(const ItemNode& node, QWidget* parent);
  QAction* commandAction(const ItemNode& node, QMenu* menu);
  // After a command that ran a stage: "Open report" in the message bar.
  void offerReport();
  // Writes the report of the settings' output folder and opens its page.
  void openReport();

  QgisInterface* iface_;
  std::unique_ptr<clsWaterUseEstimation> extension_;
  std::unique_ptr<QgisHostApplication> application_;
  std::map<std::string, std::unique_ptr<ICommand>> commands_;  // each created once
  QPointer<QToolBar> toolBar_;
  std::vector<QPointer<QMenu>> menus_;
  QPointer<QAction> noticesAction_;
  QPointer<QgsMessageBarItem> reportOffer_;  // the one offer on the bar, replaced by the next
};

}  // namespace fallowmere
