/*
 * Turns layer calls into style files and a list of records, which summary() prints in the order
 * added. A raster layer made by createRasterLayer() writes its style as soon as a ramp is set;
 * addLayer() then copies its record and destroys the layer on return. Name and ramp must therefore
 * be set before the layer is added.
 */
#include "cli/console_map.h"

#include <filesystem>

#include "common/error.h"
#include "common/json.h"
#include "display/layer_display.h"
#include "display/qml_style.h"
#include "gis/raster_io.h"

namespace fallowmere {

namespace {

class ConsoleRasterLayer : public RasterLayer {
 public:
  explicit ConsoleRasterLayer(std::string path) : path_(std::move(path)) {
    // Only the last extension is dropped: out/et.2020.tif is named et.2020 until setName() changes
    // it.
    name_ = std::filesystem::path(path_).stem().string();
  }
  const std::string& path() const override { return path_; }
  const std::string& name() const override { return name_; }
  void setName(const std::string& name) override { name_ = name; }

  void setStretchedColorRamp(const ColorRamp& ramp) override {
    // The grids the system saves carry their exact range; others are read.
    // A grid without any value gets a flat ramp.
    const ValueRange range = rampRangeOf(path_).range;
    std::string style = styleFileFor(path_);
    writePseudocolorStyle(style, ramp.low, ramp.high, range, ramp.steps);
    // Filled in only after the style is written, so if that throws, the record has no ramp and the
    // summary names no style.
    record_.ramp = ramp;
    record_.stylePath = style;
    record_.min = range.min;
    record_.max = range.max;
  }

  AddedLayer record() const {
    // Name and path are taken at this moment, so a setName() made after the ramp was set still
    // counts.
    AddedLayer a = record_;
    a.kind = AddedLayer::Kind::Raster;
    a.name = name_;
    a.path = path_;
    return a;
  }

 private:
  std::string path_, name_;
  AddedLayer record_;
};

}  // namespace

std::unique_ptr<RasterLayer> ConsoleMap::createRasterLayer(const std::string& gridPath) {
  std::string found = findRasterDataset(gridPath);
  if (found.empty()) throw IoError("Cannot make a layer of " + gridPath + ": no raster of that name");
  return std::make_unique<ConsoleRasterLayer>(found);
}

void ConsoleMap::addLayer(std::unique_ptr<RasterLayer> layer) {
  if (!layer) return;
  // A layer of another class offers only its name and path here, so its record keeps the default
  // Raster kind and has no ramp.
  if (auto* own = dynamic_cast<ConsoleRasterLayer*>(layer.get())) {
    added_.push_back(own->record());
  } else {
    AddedLayer a;
    a.name = layer->name();
    a.path = layer->path();
    added_.push_back(a);
  }
}

void ConsoleMap::addFeatureLayer(const std::string& path, const std::string& name) {
  AddedLayer a;
  a.kind = AddedLayer::Kind::Feature;
  a.name = name;
  a.path = path;
  added_.push_back(a);
}

void ConsoleMap::addTable(const std::string& path, const std::string& name) {
  AddedLayer a;
  a.kind = AddedLayer::Kind::Table;
  a.name = name;
  a.path = path;
  added_.push_back(a);
}

std::string ConsoleMap::summary() const {
  std::string out;
  for (const auto& a : added_) {
    switch (a.kind) {
      case AddedLayer::Kind::Raster: out += "raster layer "; break;
      case AddedLayer::Kind::Feature: out += "feature layer "; break;
      case AddedLayer::Kind::Table: out += "table "; break;
    }
    out += a.name + ": " + a.path;
    if (a.ramp) out += " (style " + a.stylePath + ", " + json::number(a.min) + " to " + json::number(a.max) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace fallowmere
