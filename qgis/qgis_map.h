#pragma once
// The focus map inside QGIS: layers of the current project. Raster layers get
// a single-band pseudocolour renderer with the stage's two-colour ramp, and
// the same .qml style the command-line tool writes is saved beside the grid,
// so the grid looks the same when it is opened again later.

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

 private:
  QgisInterface* iface_;
};

}  // namespace fallowmere
