// Result layer display on the command-line map: the style file QGIS reads,
// its colours and range, a second ramp, and failures that let the stage go on.

#include "display/layer_display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "cli/console_map.h"
#include "common/error.h"
#include "gis/raster_io.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Finds the first name="..." anywhere in the text. The pattern is not anchored, so a name also
// matches as the tail of a longer attribute name. A missing attribute gives "<missing>", which
// fails a comparison with readable text.
std::string attribute(const std::string& xml, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex(name + "=\"([^\"]*)\""))) return "<missing>";
  return m[1];
}

struct Item {
  std::string value, color;
};
// Collects the colour entries in document order, so front() is the low end of the ramp and back()
// the high end. The pattern fixes the attribute order and alpha 255; an entry written any other
// way is skipped and shows up as a wrong count.
std::vector<Item> items(const std::string& xml) {
  std::vector<Item> out;
  std::regex re("<item alpha=\"255\" value=\"([^\"]*)\" label=\"[^\"]*\" color=\"([^\"]*)\"/>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], (*it)[2]});
  return out;
}

// 3 x 1 grid with values 2, NoData, 10.
std::string writeGrid(const test::TempDir& dir, const std::string& name, std::vector<float> cells) {
  GridSpec g;
  g.xmin = 0;
  g.ymax = 10;
  g.cellSize = 10;
  g.cols = static_cast<long>(cells.size());
  g.rows = 1;
  Raster r(g, kNoData, 0);
  // With one row and cols taken from the vector, the replacement holds exactly cols x rows cells,
  // so grid and cells stay consistent.
  r.cells = std::move(cells);
  return saveGrid(r, dir.path().string(), name);
}

}  // namespace

TEST(LayerDisplay, StyleFileHoldsTheRampOverTheGridRange) {
  test::TempDir dir;
  std::string grid = writeGrid(dir, "PPT_Jan", {2, kNoData, 10});
  ConsoleMap map;
  RecordingUi ui;
  showResultGrid(map, ui, dir.file("PPT_Jan"), "PPT_Jan", ramps::kPrecipitation);
  EXPECT_TRUE(ui.entries().empty());

  std::string qml = test::fileBytes(dir.file("PPT_Jan.qml"));
  EXPECT_EQ(attribute(qml, "type"), "singlebandpseudocolor");
  // The range leaves the NoData cell out: 2, NoData, 10 gives 2 to 10.
  EXPECT_EQ(attribute(qml, "classificationMin"), "2");
  EXPECT_EQ(attribute(qml, "classificationMax"), "10");
  EXPECT_EQ(attribute(qml, "colorRampType"), "INTERPOLATED");
  EXPECT_NE(qml.find("name=\"color1\" value=\"200,50,50,255\""), std::string::npos);
  EXPECT_NE(qml.find("name=\"color2\" value=\"0,255,255,255\""), std::string::npos);
  auto it = items(qml);
  // An ASSERT, because front(), back() and it[128] below would be undefined on a shorter list.
  ASSERT_EQ(it.size(), 256u);
  EXPECT_EQ(it.front().value, "2");
  EXPECT_EQ(it.front().color, "#c83232");  // 200, 50, 50
  EXPECT_EQ(it.back().value, "10");
  EXPECT_EQ(it.back().color, "#00ffff");
  // Step 128 of 255: value 2 + 8 * 128/255, colour 200 - 200 t = 99.6 -> 100, 50 + 205 t = 152.9 -> 153.
  EXPECT_DOUBLE_EQ(std::stod(it[128].value), 2 + 8 * 128.0 / 255);
  // Blue runs from 50 to 255 as green does, so both round to 153 (hex 99), and red 100 is hex 64.
  EXPECT_EQ(it[128].color, "#649999");

  ASSERT_EQ(map.added().size(), 1u);
  const AddedLayer& a = map.added()[0];
  EXPECT_EQ(a.kind, AddedLayer::Kind::Raster);
  EXPECT_EQ(a.name, "PPT_Jan");
  EXPECT_EQ(a.path, grid);
  EXPECT_EQ(a.stylePath, dir.file("PPT_Jan.qml"));
  EXPECT_EQ(a.min, 2);
  EXPECT_EQ(a.max, 10);
  EXPECT_EQ(map.summary(), "raster layer PPT_Jan: " + grid + " (style " + dir.file("PPT_Jan.qml") + ", 2 to 10)\n");
}

// Colours one layer twice before it goes to the map. The second call must overwrite the style
// file: entries added to those of the first would make 512, not 256.
TEST(LayerDisplay, SecondRampReplacesTheFirst) {
  test::TempDir dir;
  writeGrid(dir, "Kc_May_2", {0.2f, 1.1f});
  ConsoleMap map;
  RecordingUi ui;
  auto layer = map.createRasterLayer(dir.file("Kc_May_2"));
  ApplyColorRamp(*layer, 0, 0, 255, 0, 255, 0, ui);
  ApplyColorRamp(*layer, 100, 50, 50, 0, 255, 0, ui);
  layer->setName("Kc_May_2");
  map.addLayer(std::move(layer));
  EXPECT_TRUE(ui.entries().empty());
  auto it = items(test::fileBytes(dir.file("Kc_May_2.qml")));
  ASSERT_EQ(it.size(), 256u);
  EXPECT_EQ(it.front().color, "#643232");
  ASSERT_EQ(map.added().size(), 1u);
  // Holds only while kRefET consists of the same six numbers as the second call.
  EXPECT_EQ(map.added()[0].ramp, ramps::kRefET);
}

// ApplyColorRamp reports a failure through the ui instead of throwing, so the layer can still be
// named and added, just without a ramp.
TEST(LayerDisplay, FailureShowsTheMessageOnceAndTheStageGoesOn) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::vector<float> cells;
    int red1;
  } rows[] = {
      {"bad colour", {1, 2}, 300},
      {"bad low colour", {1, 2}, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one folder and one grid name, so a style file left by the first row would
    // also fail the check in the second.
    writeGrid(dir, "NIR_Jun", row.cells);
    ConsoleMap map;
    RecordingUi ui;
    auto layer = map.createRasterLayer(dir.file("NIR_Jun"));
    // 300 and -1 lie on either side of the 0 to 255 a colour channel can hold.
    ApplyColorRamp(*layer, row.red1, 50, 50, 0, 255, 0, ui);
    layer->setName("NIR June");
    map.addLayer(std::move(layer));
    ASSERT_EQ(ui.entries().size(), 1u);
    EXPECT_EQ(ui.entries()[0].text, "Error occurs while customizing the ColorRamp");
    EXPECT_EQ(ui.entries()[0].title, "Error Messages from User Procedures");
    ASSERT_EQ(map.added().size(), 1u);
    EXPECT_EQ(map.added()[0].name, "NIR June");
    EXPECT_FALSE(map.added()[0].ramp.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.file("NIR_Jun.qml")));
  }
  // The grid removed between making the layer and colouring it.
  writeGrid(dir, "IRR_Jul", {1, 2});
  ConsoleMap map;
  RecordingUi ui;
  auto layer = map.createRasterLayer(dir.file("IRR_Jul"));
  // The layer already exists here, so the failure comes from the colouring step and gives the same
  // message as a bad colour.
  DeleteGridIfExists(dir.path().string(), "IRR_Jul");
  ApplyColorRamp(*layer, 100, 50, 50, 0, 255, 0, ui);
  EXPECT_EQ(ui.messages(), std::vector<std::string>{"Error occurs while customizing the ColorRamp"});
  // Making a layer on a missing grid throws, unlike colouring one.
  EXPECT_THROW(map.createRasterLayer(dir.file("IRR_Jul")), IoError);
}

// A grid without any value (e.g. [A] / 0) is a valid result: a flat ramp,
// no error message, and a note for the caller to pass on.
TEST(LayerDisplay, AllNoDataGridGetsAFlatRampAndANote) {
  test::TempDir dir;
  const std::string path = writeGrid(dir, "NIR_Jun", {kNoData, kNoData});
  ConsoleMap map;
  RecordingUi ui;
  const std::string note = showResultGrid(map, ui, dir.file("NIR_Jun"), "NIR_Jun", ramps::kNIR);
  EXPECT_TRUE(ui.entries().empty());
  EXPECT_EQ(note, "The grid " + path + " holds no value (every cell is NoData); it is shown with a flat colour ramp");
  ASSERT_EQ(map.added().size(), 1u);
  EXPECT_TRUE(map.added()[0].ramp.has_value());
  // With no value to take a range from, both ends are 0 and the ramp is still set.
  EXPECT_EQ(map.added()[0].min, 0);
  EXPECT_EQ(map.added()[0].max, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("NIR_Jun.qml")));

  writeGrid(dir, "NIR_Jul", {1, kNoData, 3});
  // A single value in the grid is enough for an empty note.
  EXPECT_EQ(showResultGrid(map, ui, dir.file("NIR_Jul"), "NIR_Jul", ramps::kNIR), "");
}

TEST(LayerDisplay, FeatureLayersAndTablesAreRecorded) {
  ConsoleMap map;
  map.addFeatureLayer("/data/Lu_Intersected.shp", "Lu_Intersected");
  map.addTable("/data/StatIRR.dbf", "StatIRR");
  // The refresh adds no line to the summary, and the two paths are recorded although the test
  // creates no such files.
  map.refresh();
  EXPECT_EQ(map.summary(),
            "feature layer Lu_Intersected: /data/Lu_Intersected.shp\ntable StatIRR: /data/StatIRR.dbf\n");
}

}  // namespace fallowmere
