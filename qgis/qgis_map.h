#pragma once
// The focus map inside QGIS: layers of the current project. Raster layers get
// a single-band pseudocolour renderer with the stage's two-colour ramp, and
// the same .qml style the command-line tool writes is saved beside the grid,
// so the grid looks the same when it is opened again later.
//
// Between beginRun and endRun the result layers of a command go into one
// layer group named after the command and period; a later run replaces the
// layers that show the same files rather than adding copies. Input layers
// (the DEM, the stations) are added only when the project lacks them. Result
// groups sit below the point layers at the top of the layer tree.

#include <string>

#include "host/map.h"

class QgisInterface;

namespace fallowmere {

class QgisMap : public Map {
 public:
  // iface may be null (no main window: tests); the project is QgsProject::instance().
  explicit QgisMap(QgisInterface* iface = nullptr) : iface_(iface) {}

  std::unique_ptr<RasterLayer> createRasterLayer(const std::string& gridPath) override;
  void addLayer(std::unique_ptr<RasterLayer> layer) override;
  void addFeatureLayer(const std::string& path, const std::string& name) override;
  void addTable(const std::string& path, const std::string& name) override;
  void refresh() override;

  // Results from here on go into the group of that name (empty: the root).
  void beginRun(const std::string& groupName) { groupName_ = groupName; }
  // Shows the run's group opened in the Layers panel.
  void endRun();

 private:
  QgisInterface* iface_;
  std::string groupName_;
};

}  // namespace fallowmere
