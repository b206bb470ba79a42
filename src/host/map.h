#pragma once
// The focus map of the host document: where stages show their results.
// A stage creates a raster layer for a grid it wrote, gives it a colour ramp
// (ApplyColorRamp, display/layer_display.h), names it and adds it; feature
// layers and standalone tables are added by path.
//
// Hosts: the QGIS plugin (project layers with a pseudocolour renderer), the
// command line (ConsoleMap, cli/console_map.h: a .qml style beside each grid
// and a summary of what was added), tests (ConsoleMap or their own).

#include <memory>
#include <string>

namespace fallowmere {

struct RgbColor {
  int red = 0, green = 0, blue = 0;  // 0 to 255
  bool operator==(const RgbColor&) const = default;
};

// A stretched two-colour ramp: `low` at the grid's minimum, `high` at its
// maximum, interpolated over `steps` colours.
struct ColorRamp {
  RgbColor low, high;
  int steps = 256;
  bool operator==(const ColorRamp&) const = default;
};

class RasterLayer {
 public:
  virtual ~RasterLayer() = default;
  virtual const std::string& path() const = 0;  // the grid's file
  virtual const std::string& name() const = 0;
  virtual void setName(const std::string& name) = 0;
  // Draws band 1 with the ramp stretched over the grid's value range,
  // replacing the layer's renderer. Throws (Error) when it cannot; the
  // layer then keeps the renderer it had.
  virtual void setStretchedColorRamp(const ColorRamp& ramp) = 0;
};

class Map {
 public:
  virtual ~Map() = default;
  // A layer for the raster dataset at gridPath, named after its file, not yet
  // in the map. Throws (Error) when the host cannot make one.
  virtual std::unique_ptr<RasterLayer> createRasterLayer(const std::string& gridPath) = 0;
  // Adds the layer to the map, on top.
  virtual void addLayer(std::unique_ptr<RasterLayer> layer) = 0;
  virtual void addFeatureLayer(const std::string& path, const std::string& name) = 0;
  virtual void addTable(const std::string& path, const std::string& name) = 0;
  // Refreshes the table of contents (and the view) after layers were added.
  virtual void refresh() = 0;
};

}  // namespace fallowmere
