#include "qgis_map.h"

#include <qgisinterface.h>
#include <qgscolorramp.h>
#include <qgscolorrampshader.h>
#include <qgsmapcanvas.h>
#include <qgsproject.h>
#include <qgsrasterlayer.h>
#include <qgsrastershader.h>
#include <qgssinglebandpseudocolorrenderer.h>
#include <qgsvectorlayer.h>

#include <filesystem>

#include "common/error.h"
#include "display/qml_style.h"
#include "gis/raster_io.h"

namespace fallowmere {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
QColor color(RgbColor c) {
  return QColor(c.red, c.green, c.blue);
}

class QgisRasterLayer : public RasterLayer {
 public:
  QgisRasterLayer(std::string path, std::unique_ptr<QgsRasterLayer> layer)
      : path_(std::move(path)), name_(layer->name().toStdString()), layer_(std::move(layer)) {}

  const std::string& path() const override { return path_; }
  const std::string& name() const override { return name_; }
  void setName(const std::string& name) override {
    name_ = name;
    layer_->setName(q(name));
  }

  // Everything that can fail comes before the renderer is replaced.
  void setStretchedColorRamp(const ColorRamp& ramp) override {
    // The range the command-line style uses, so both hosts stretch alike.
    // A grid without any value gets a flat ramp, as on the command line.
    const ValueRange range = valueRange(readRaster(path_)).value_or(ValueRange{0, 0});
    writePseudocolorStyle(styleFileFor(path_), ramp.low, ramp.high, range, ramp.steps);

    auto* shaderFunction = new QgsColorRampShader(range.min, range.max);
    shaderFunction->setColorRampType(QgsColorRampShader::Interpolated);
    shaderFunction->setClassificationMode(QgsColorRampShader::EqualInterval);  // `steps` colours, evenly spaced
    shaderFunction->setSourceColorRamp(new QgsGradientColorRamp(color(ramp.low), color(ramp.high)));
    shaderFunction->classifyColorRamp(ramp.steps, 1, QgsRectangle(), layer_->dataProvider());
    auto* shader = new QgsRasterShader(range.min, range.max);
    shader->setRasterShaderFunction(shaderFunction);
    auto* renderer = new QgsSingleBandPseudoColorRenderer(layer_->dataProvider(), 1, shader);
    renderer->setClassificationMin(range.min);
    renderer->setClassificationMax(range.max);
    layer_->setRenderer(renderer);
  }

  QgsRasterLayer* release() { return layer_.release(); }

 private:
  std::string path_, name_;
  std::unique_ptr<QgsRasterLayer> layer_;
};

void addVector(const std::string& path, const std::string& name, const char* what) {
  std::string source = path;
  std::error_code ec;
  // Shapefiles are named as the stages keep them, without the extension.
  if (!std::filesystem::exists(source, ec) && std::filesystem::exists(source + ".shp", ec)) source += ".shp";
  auto layer = std::make_unique<QgsVectorLayer>(q(source), q(name), QStringLiteral("ogr"));
  if (!layer->isValid()) throw IoError(std::string("Cannot add the ") + what + " " + path + " to the map");
  QgsProject::instance()->addMapLayer(layer.release());
}

}  // namespace

std::unique_ptr<RasterLayer> QgisMap::createRasterLayer(const std::string& gridPath) {
  std::string found = findRasterDataset(gridPath);
  if (found.empty()) throw IoError("Cannot make a layer of " + gridPath + ": no raster of that name");
  QString name = q(std::filesystem::path(found).stem().string());
  auto layer = std::make_unique<QgsRasterLayer>(q(found), name, QStringLiteral("gdal"));
  if (!layer->isValid()) throw IoError("Cannot make a layer of " + found + ": QGIS cannot open it");
  return std::make_unique<QgisRasterLayer>(found, std::move(layer));
}

void QgisMap::addLayer(std::unique_ptr<RasterLayer> layer) {
  auto* own = dynamic_cast<QgisRasterLayer*>(layer.get());
  if (own == nullptr) throw Error("A layer made by another host cannot be added to the QGIS map");
  QgsProject::instance()->addMapLayer(own->release());  // the project owns it from here
}

void QgisMap::addFeatureLayer(const std::string& path, const std::string& name) {
  addVector(path, name, "feature layer");
}

void QgisMap::addTable(const std::string& path, const std::string& name) {
  addVector(path, name, "table");
}

void QgisMap::refresh() {
  if (iface_ != nullptr && iface_->mapCanvas() != nullptr) iface_->mapCanvas()->refresh();
}

}  // namespace fallowmere
