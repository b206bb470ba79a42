#include "qgis_map.h"

#include <qgisinterface.h>
#include <qgscolorramp.h>
#include <qgscolorrampshader.h>
#include <qgslayertree.h>
#include <qgslayertreegroup.h>
#include <qgslayertreelayer.h>
#include <qgslayertreemodel.h>
#include <qgslayertreeview.h>
#include <qgsmapcanvas.h>
#include <qgsproject.h>
#include <qgsrasterlayer.h>
#include <qgsrastershader.h>
#include <qgssinglebandpseudocolorrenderer.h>
#include <qgsvectorlayer.h>

#include <QFileInfo>
#include <QPointer>
#include <filesystem>

#include "common/error.h"
#include "display/layer_display.h"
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
    isResult_ = true;  // also when the ramp fails: the layer still shows a result grid
    // The range the command-line style uses, so both hosts stretch alike.
    // A grid without any value gets a flat ramp, as on the command line.
    const ValueRange range = rampRangeOf(path_).range;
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
  bool isResult() const { return isResult_; }

 private:
  bool isResult_ = false;
  std::string path_, name_;
  std::unique_ptr<QgsRasterLayer> layer_;
};

// The file a layer shows, comparable across spellings of its path.
QString fileOf(const QString& source) {
  QString path = source.section(QLatin1Char('|'), 0, 0);  // OGR sources may carry "|layername=..."
  QFileInfo info(path);
  QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QList<QgsMapLayer*> layersShowing(const QString& source) {
  QList<QgsMapLayer*> found;
  const QString file = fileOf(source);
  for (QgsMapLayer* layer : QgsProject::instance()->mapLayers().values())
    if (fileOf(layer->source()) == file) found << layer;
  return found;
}

bool isPointLayer(QgsLayerTreeNode* node) {
  if (!QgsLayerTree::isLayer(node)) return false;
  auto* vector = qobject_cast<QgsVectorLayer*>(QgsLayerTree::toLayer(node)->layer());
  return vector != nullptr && vector->geometryType() == QgsWkbTypes::PointGeometry;
}

// Below the last point layer of the root, so that stations stay visible above grids.
int belowPointLayers(QgsLayerTreeGroup* root) {
  int index = 0;
  const QList<QgsLayerTreeNode*> children = root->children();
  for (int i = 0; i < children.size(); ++i)
    if (isPointLayer(children[i])) index = i + 1;
  return index;
}

// Removes the layers, and a group that is left empty by it.
void removeLayers(const QList<QgsMapLayer*>& layers) {
  QgsLayerTreeGroup* root = QgsProject::instance()->layerTreeRoot();
  QList<QPointer<QgsLayerTreeGroup>> parents;
  for (QgsMapLayer* layer : layers)
    if (QgsLayerTreeLayer* node = root->findLayer(layer))
      if (auto* parent = qobject_cast<QgsLayerTreeGroup*>(node->parent()); parent != nullptr && parent != root)
        if (!parents.contains(parent)) parents << parent;
  for (QgsMapLayer* layer : layers) QgsProject::instance()->removeMapLayer(layer);
  for (const QPointer<QgsLayerTreeGroup>& group : parents)
    if (group && group->children().isEmpty() && group->parent() != nullptr)
      if (auto* up = qobject_cast<QgsLayerTreeGroup*>(group->parent())) up->removeChildNode(group);
}

QgsLayerTreeGroup* resultGroup(const std::string& name) {
  QgsLayerTreeGroup* root = QgsProject::instance()->layerTreeRoot();
  if (name.empty()) return nullptr;
  if (QgsLayerTreeGroup* group = root->findGroup(q(name))) return group;
  QgsLayerTreeGroup* group = root->insertGroup(belowPointLayers(root), q(name));
  group->setExpanded(true);
  return group;
}

// Puts a layer the project does not hold yet into the tree: results into
// the run's group, grids at the root below the point layers, points on top.
void place(QgsMapLayer* layer, QgsLayerTreeGroup* group) {
  QgsProject::instance()->addMapLayer(layer, false);
  QgsLayerTreeGroup* root = QgsProject::instance()->layerTreeRoot();
  if (group != nullptr) {
    group->addLayer(layer);
  } else if (auto* vector = qobject_cast<QgsVectorLayer*>(layer);
             vector != nullptr && vector->geometryType() == QgsWkbTypes::PointGeometry) {
    root->insertLayer(0, layer);
  } else {
    root->insertLayer(belowPointLayers(root), layer);
  }
}

void addVector(const std::string& path, const std::string& name, const char* what, QgsLayerTreeGroup* group) {
  std::string source = path;
  std::error_code ec;
  // Shapefiles are named as the stages keep them, without the extension.
  if (!std::filesystem::exists(source, ec) && std::filesystem::exists(source + ".shp", ec)) source += ".shp";
  if (!layersShowing(q(source)).isEmpty()) return;  // already in the project: the user's layer stays as it is
  auto layer = std::make_unique<QgsVectorLayer>(q(source), q(name), QStringLiteral("ogr"));
  if (!layer->isValid()) throw IoError(std::string("Cannot add the ") + what + " " + path + " to the map");
  place(layer.release(), group);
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
  QList<QgsMapLayer*> same = layersShowing(q(own->path()));
  if (!own->isResult()) {
    if (!same.isEmpty()) return;  // an input the project shows already (the DEM)
    place(own->release(), nullptr);
    return;
  }
  // The grid was written anew: the layers of the earlier run go, wherever the user moved them.
  removeLayers(same);
  place(own->release(), resultGroup(groupName_));  // the project owns it from here
}

void QgisMap::addFeatureLayer(const std::string& path, const std::string& name) {
  addVector(path, name, "feature layer", nullptr);
}

void QgisMap::addTable(const std::string& path, const std::string& name) {
  // Tables are results too (the zonal statistics): a later run's copy replaces the earlier.
  std::string source = path;
  removeLayers(layersShowing(q(source)));
  addVector(path, name, "table", resultGroup(groupName_));
}

void QgisMap::endRun() {
  QgsLayerTreeGroup* group =
      groupName_.empty() ? nullptr : QgsProject::instance()->layerTreeRoot()->findGroup(q(groupName_));
  groupName_.clear();
  if (group == nullptr || iface_ == nullptr || iface_->layerTreeView() == nullptr) return;
  QgsLayerTreeView* view = iface_->layerTreeView();
  view->expand(view->node2index(group));  // the view shows a proxy of the model: its own index
}

void QgisMap::refresh() {
  if (iface_ != nullptr && iface_->mapCanvas() != nullptr) iface_->mapCanvas()->refresh();
}

}  // namespace fallowmere
