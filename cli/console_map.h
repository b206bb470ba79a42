#pragma once
// The command-line map: no window, so a raster layer's colour ramp is
// written as a QGIS style file beside its grid (<grid>.qml, which QGIS
// applies when the grid is opened), and everything added is recorded for
// the run's summary.

#include <optional>
#include <string>
#include <vector>

#include "host/map.h"

namespace fallowmere {

struct AddedLayer {
  enum class Kind { Raster, Feature, Table } kind = Kind::Raster;
  std::string name;
  std::string path;
  // Raster layers with a ramp: the style written and the range it spans.
  std::optional<ColorRamp> ramp;
  std::string stylePath;
  double min = 0, max = 0;
};

class ConsoleMap : public Map {
 public:
  std::unique_ptr<RasterLayer> createRasterLayer(const std::string& gridPath) override;
  void addLayer(std::unique_ptr<RasterLayer> layer) override;
  void addFeatureLayer(const std::string& path, const std::string& name) override;
  void addTable(const std::string& path, const std::string& name) override;
  void refresh() override {}

  // In the order added.
  const std::vector<AddedLayer>& added() const { return added_; }
  // One line per layer: "raster layer NAME: PATH (style STYLE, MIN to MAX)" and so on.
  std::string summary() const;

 private:
  std::vector<AddedLayer> added_;
};

}  // namespace fallowmere
