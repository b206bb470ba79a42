// The QGIS map: result grids become project layers drawn with the two-colour
// ramp, with the command-line tool's style file beside them.
#include <gtest/gtest.h>
#include <qgscolorrampshader.h>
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

}  // namespace fallowmere
