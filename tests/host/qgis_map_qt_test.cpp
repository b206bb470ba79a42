// The QGIS map: result grids become project layers drawn with the two-colour
// ramp, with the command-line tool's style file beside them.
#include <gtest/gtest.h>
#include <qgscolorrampshader.h>
#include <qgslayertree.h>
#include <qgsproject.h>
#include <qgsrasterlayer.h>
#include <qgsrastershader.h>
#include <qgssinglebandpseudocolorrenderer.h>
#include <qgsvectorlayer.h>

#include <filesystem>

#include "common/error.h"
#include "display/layer_display.h"
#include "display/qml_style.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/raster_io.h"
#include "qgis_map.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

std::string writeGrid(const test::TempDir& dir, const std::string& name, std::vector<float> cells) {
  Raster r(GridSpec{500000, 4140000, 100, 3, 2, {}}, kNoData, 0);
  r.cells = std::move(cells);
  return saveGrid(r, dir.path().string(), name);
}

// Layers leave the project before their files are removed.
struct ClearProject {
  ~ClearProject() { QgsProject::instance()->removeAllMapLayers(); }
};

QgsRasterLayer* projectRaster(const QString& name) {
  auto layers = QgsProject::instance()->mapLayersByName(name);
  return layers.size() == 1 ? qobject_cast<QgsRasterLayer*>(layers[0]) : nullptr;
}

}  // namespace

TEST(QgisMap, ResultGridWithTwoColourRamp) {
  test::TempDir dir;
  ClearProject clear;
  std::string grid = writeGrid(dir, "RefET_Apr_2", {1, 2, kNoData, 4, 5, 6});
  QgisMap map;
  RecordingUi ui;
  showResultGrid(map, ui, dir.file("RefET_Apr_2"), "RefET_Apr_2", ramps::kRefET);
  EXPECT_TRUE(ui.entries().empty());
  QgsRasterLayer* layer = projectRaster(QStringLiteral("RefET_Apr_2"));
  ASSERT_NE(layer, nullptr);
  auto* renderer = dynamic_cast<QgsSingleBandPseudoColorRenderer*>(layer->renderer());
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->band(), 1);
  EXPECT_DOUBLE_EQ(renderer->classificationMin(), 1.0);  // NoData is not part of the stretch
  EXPECT_DOUBLE_EQ(renderer->classificationMax(), 6.0);
  auto* ramp = dynamic_cast<const QgsColorRampShader*>(renderer->shader()->rasterShaderFunction());
  ASSERT_NE(ramp, nullptr);
  EXPECT_EQ(ramp->colorRampType(), QgsColorRampShader::Interpolated);
  auto items = ramp->colorRampItemList();
  ASSERT_EQ(items.size(), 256);
  EXPECT_EQ(items.front().color, QColor(100, 50, 50));
  EXPECT_EQ(items.back().color, QColor(0, 255, 0));
  EXPECT_DOUBLE_EQ(items.front().value, 1.0);
  EXPECT_DOUBLE_EQ(items.back().value, 6.0);
  // The style file the command-line tool writes lies beside the grid.
  EXPECT_TRUE(std::filesystem::exists(styleFileFor(grid)));
}

TEST(QgisMap, FailingRampKeepsTheRendererAndTheLayerIsStillAdded) {
  test::TempDir dir;
  ClearProject clear;
  writeGrid(dir, "gone", std::vector<float>(6, 1.0f));
  QgisMap map;
  RecordingUi ui;
  auto layer = map.createRasterLayer(dir.file("gone"));
  DeleteGridIfExists(dir.path().string(), "gone");  // nothing left to read a range from
  ApplyColorRamp(*layer, 100, 50, 50, 0, 255, 0, ui);
  layer->setName("NIR_Jan");
  map.addLayer(std::move(layer));
  EXPECT_EQ(ui.messages(), std::vector<std::string>{kColorRampFailure});
  QgsRasterLayer* added = projectRaster(QStringLiteral("NIR_Jan"));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(dynamic_cast<QgsSingleBandPseudoColorRenderer*>(added->renderer()), nullptr);
  EXPECT_THROW(map.createRasterLayer(dir.file("missing")), Error);
}

// All NoData: a flat ramp as on the command line, and no error message.
TEST(QgisMap, AllNoDataGridGetsAFlatRamp) {
  test::TempDir dir;
  ClearProject clear;
  writeGrid(dir, "empty", std::vector<float>(6, kNoData));
  QgisMap map;
  RecordingUi ui;
  EXPECT_NE(showResultGrid(map, ui, dir.file("empty"), "NIR_Feb", ramps::kNIR), "");
  EXPECT_TRUE(ui.messages().empty());
  QgsRasterLayer* layer = projectRaster(QStringLiteral("NIR_Feb"));
  ASSERT_NE(layer, nullptr);
  EXPECT_NE(dynamic_cast<QgsSingleBandPseudoColorRenderer*>(layer->renderer()), nullptr);
}

TEST(QgisMap, FeatureLayersAndTables) {
  test::TempDir dir;
  ClearProject clear;
  DbaseTable::create(dir.file("StatCET.dbf"), {{"Zone", FieldType::Text, 10}}).flush();
  QgisMap map;
  map.addTable(dir.file("StatCET.dbf"), "StatCET");
  auto tables = QgsProject::instance()->mapLayersByName(QStringLiteral("StatCET"));
  ASSERT_EQ(tables.size(), 1);
  EXPECT_TRUE(qobject_cast<QgsVectorLayer*>(tables[0])->isValid());
  EXPECT_THROW(map.addFeatureLayer(dir.file("none"), "none"), Error);
  map.refresh();  // no main window: nothing to repaint, and no failure
}

// Two runs of one command over the same period give one set of layers, in
// the group named after the command and period; the inputs (DEM, stations)
// are added once; the result group sits below the point layers.
TEST(QgisMap, ARunAgainReplacesItsLayersAndAddsInputsOnce) {
  test::TempDir dir;
  ClearProject clear;
  writeGrid(dir, "dem", {1, 2, 3, 4, 5, 6});
  {
    FeatureClass stations = FeatureClass::create(dir.path().string(), "stations", GeometryKind::Point, {},
                                                 {{"staname", FieldType::Text, 10}});
    stations.appendFeature("POINT (500100 4139900)", {std::string("A")});
  }
  QgisMap map;
  RecordingUi ui;
  const std::string group = "Reference ET, Apr–May 2004, method 2";
  for (int run = 0; run < 2; ++run) {
    map.beginRun(group);
    map.addLayer(map.createRasterLayer(dir.file("dem")));
    map.addFeatureLayer(dir.file("stations"), "stations");
    for (const char* month : {"RefET_Apr_2", "RefET_May_2"}) {
      writeGrid(dir, month, {1, 2, 3, 4, 5, float(run + 6)});  // written anew by each run
      showResultGrid(map, ui, dir.file(month), month, ramps::kRefET);
    }
    map.endRun();
  }
  EXPECT_TRUE(ui.entries().empty());
  QgsProject* project = QgsProject::instance();
  EXPECT_EQ(project->mapLayersByName(QStringLiteral("dem")).size(), 1);
  EXPECT_EQ(project->mapLayersByName(QStringLiteral("stations")).size(), 1);
  EXPECT_EQ(project->mapLayersByName(QStringLiteral("RefET_Apr_2")).size(), 1);
  EXPECT_EQ(project->mapLayersByName(QStringLiteral("RefET_May_2")).size(), 1);
  EXPECT_EQ(project->mapLayers().size(), 4);

  QgsLayerTreeGroup* root = project->layerTreeRoot();
  QgsLayerTreeGroup* results = root->findGroup(QString::fromStdString(group));
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->findLayers().size(), 2);
  EXPECT_EQ(results->findLayers()[0]->layer()->name(), "RefET_Apr_2");  // months in order
  EXPECT_EQ(results->findLayers()[1]->layer()->name(), "RefET_May_2");
  EXPECT_DOUBLE_EQ(
      qobject_cast<QgsRasterLayer*>(results->findLayers()[0]->layer())->dataProvider()->bandStatistics(1).maximumValue,
      7.0);  // the second run's grid
  int stationsAt = root->children().indexOf(root->findLayer(project->mapLayersByName(QStringLiteral("stations"))[0]));
  EXPECT_LT(stationsAt, root->children().indexOf(results));
  EXPECT_EQ(root->findGroups().size(), 1);
}

}  // namespace fallowmere
