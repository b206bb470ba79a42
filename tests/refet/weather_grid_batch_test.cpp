// The weather grid batch makes its grids strip by strip: the files are the
// bytes of the whole-grid interpolation and map algebra saved whole, however
// narrow the strips, and the replay keeps its order.

#include "refet/weather_grid_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "gis/grid_blocks.h"
#include "gis/raster_io.h"
#include "support/grid_spec.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

using test::grid;

// Makes four grids twice from the same points, first whole through interpolatePoints and
// MapAlgebra, then through the batch at two strip settings, and compares the files byte for byte.
// Two requests that cannot be met are queued as well: each must cost one message and no file, and
// must not keep the rest from being made.
TEST(WeatherGridBatch, GridsMadeByNarrowStripsAreTheWholeGridsSavedWhole) {
  test::TempDir dir;
  // 700 x 333: the last strip is narrower than a tile column, rows are not
  // a whole number of tiles.
  const GridSpec g = grid(0, 3330, 10, 700, 333);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> ux(0, 7000), uy(0, 3330);
  std::vector<InterpolationPoint> base;
  for (int i = 0; i < 60; ++i) base.push_back({ux(rng), uy(rng), 0});
  base.push_back({g.cellCentreX(300), g.cellCentreY(100), 0});  // on a cell centre
  // Copies base and fills in only the values, so the three sets share their places and their
  // order. That is what lets one InterpolationPlan serve them all.
  auto field = [&](auto f) {
    auto pts = base;
    for (auto& p : pts) p.value = f(p.x, p.y);
    return pts;
  };
  const auto smooth = field([](double x, double y) { return 12 + 6 * std::sin(x / 900) + 4 * std::cos(y / 700); });
  const auto other = field([](double x, double y) { return 3 + 0.001 * x - 0.002 * y; });
  const auto flat = field([](double, double) { return 4.0; });
  // The DEM over the grid, with NoData, and a narrower one off the grid's
  // cells (the algebra's result then lies on the overlap).
  Raster dem(g, -9999.0f, 0.0f);
  // NoData follows a rule on column and row: 7 * 1 + 3 * 30 = 97, so the cell in column 1, row 30
  // has none, and neither has the corner cell 0, 0.
  for (long r = 0; r < g.rows; ++r)
    for (long c = 0; c < g.cols; ++c) dem.at(c, r) = (c * 7 + r * 3) % 97 == 0 ? -9999.0f : 100.0f + c * 0.5f + r;
  saveGrid(dem, dir.path().string(), "dem");
  // The west edge at 1234.5 lies 4.5 m inside a cell of g, whose edges fall on whole tens. The
  // grid spans x 1234.5 to 4234.5 and y 1000 to 3000, within g on all sides.
  Raster narrow(grid(1234.5, 3000, 10, 300, 200), -9999.0f, 0.0f);
  for (std::size_t i = 0; i < narrow.cells.size(); ++i) narrow.cells[i] = 50.0f + static_cast<float>(i % 701);
  saveGrid(narrow, dir.path().string(), "narrow");
  const std::string demPath = gridPath(dir.path().string(), "dem"),
                    narrowPath = gridPath(dir.path().string(), "narrow");
  AnalysisEnvironment onGrid;
  onGrid.setCellSize(10);
  onGrid.setExtent(g.extent());
  // [T] is the interpolated surface and [DEM] the dataset that each algebra binds under that name.
  const std::string line = "[T] + 1.5 + -0.0065 * [DEM] ", fahrenheit = "5.0 / 9.0 * ( [T] + 2 + 0.01 * [DEM]  - 32.0)";

  // The whole grids as one field at a time makes and saves them.
  const std::string whole = dir.file("whole");
  std::filesystem::create_directory(whole);
  auto kriged = interpolatePoints(smooth, g), idw = interpolatePoints(flat, g), second = interpolatePoints(other, g);
  // Varying values are kriged and equal ones fall back to inverse distance. If either set changed
  // its method, the byte comparison below would no longer cover both.
  ASSERT_EQ(kriged.method, InterpolationMethod::Kriging);
  ASSERT_EQ(idw.method, InterpolationMethod::InverseDistance);
  saveGrid(kriged.raster, whole, "SR_Jan");
  saveGrid(idw.raster, whole, "WS_Jan");
  {
    MapAlgebra algebra(onGrid);
    algebra.bind("T", second.raster);
    algebra.bindDataset("DEM", demPath);
    saveGrid(algebra.evaluate(line), whole, "TM_Jan");
    MapAlgebra overlap;  // no extent: the overlap of the surface and the narrow DEM
    overlap.environment().setCellSize(10);
    overlap.bind("T", kriged.raster);
    overlap.bindDataset("DEM", narrowPath);
    saveGrid(overlap.evaluate(fahrenheit), whole, "TN_Jan");
  }

  // The plan is built from base, whose values are all zero; the values of each field come with
  // addField.
  const auto plan = std::make_shared<const InterpolationPlan>(base, g);
  // A setting of 256 cuts the 700 columns into strips of 256, 256 and 188. Both settings must give
  // the same bytes and the same messages.
  for (long strip : {0L, 256L}) {
    const std::string out = dir.file("strips" + std::to_string(strip));
    std::filesystem::create_directory(out);
    std::vector<std::string> shown;
    WeatherGridBatch batch([&](const std::string& text) { shown.push_back(text); }, {[] { return 0.0; }});
    batch.setStripColumns(strip);
    // One id can feed several grids: sr is saved as it is for SR_Jan and goes through the algebra
    // for TN_Jan.
    const std::size_t sr = batch.addField(plan, smooth), ws = batch.addField(plan, flat),
                      tm = batch.addField(plan, other);
    batch.later([&] { shown.push_back("before"); });
    // With an empty expression the surface itself is saved, to match the plain saveGrid of the
    // whole grid.
    batch.makeGridLater(sr, {out, "SR_Jan", "no SR", {}, {}, {}});
    batch.makeGridLater(ws, {out, "WS_Jan", "no WS", {}, {}, {}});
    // The function returns an algebra with everything but T bound; the batch gets that name as a
    // separate argument. onGrid and demPath are captured by reference, so they have to outlive
    // batch.run().
    batch.makeGridLater(tm, {out, "TM_Jan", "no TM", line, "T", [&] {
                               MapAlgebra algebra(onGrid);
                               algebra.bindDataset("DEM", demPath);
                               return algebra;
                             }});
    batch.makeGridLater(sr, {out, "TN_Jan", "no TN", fahrenheit, "T", [&] {
                               MapAlgebra algebra;
                               algebra.environment().setCellSize(10);
                               algebra.bindDataset("DEM", narrowPath);
                               return algebra;
                             }});
    // Without a field id there is no surface: the text given here is shown and no file is made.
    batch.makeGridLater(std::nullopt, {out, "TD_Jan", "No departure surface for TD_Jan", line, "T", {}});
    // Nothing binds [Missing], so this expression cannot be evaluated, and the message has to name
    // it.
    batch.makeGridLater(ws, {out, "TA_Jan", "no TA", "[T] + [Missing]", "T", {}});
    // Queued behind the grids, so the diagnostics of both fields can be read by the time it runs.
    batch.later([&] {
      shown.push_back("after");
      EXPECT_EQ(batch.diagnostics(sr)->method, InterpolationMethod::Kriging);
      EXPECT_EQ(batch.diagnostics(ws)->method, InterpolationMethod::InverseDistance);
      EXPECT_EQ(batch.diagnostics(ws)->krigingFailure, "all values are equal");
    });
    batch.run();
    EXPECT_TRUE(batch.empty());
    // Two callbacks and two failures make four texts; a grid that is made shows none.
    ASSERT_EQ(shown.size(), 4u) << strip;
    EXPECT_EQ(shown[0], "before");
    EXPECT_EQ(shown[1], "No departure surface for TD_Jan");
    EXPECT_NE(shown[2].find("[Missing]"), std::string::npos) << shown[2];
    EXPECT_EQ(shown[3], "after");
    for (const char* name : {"SR_Jan", "WS_Jan", "TM_Jan", "TN_Jan"}) {
      const std::string made = test::fileBytes(gridPath(out, name));
      // Two empty strings would compare equal below, so an empty result is ruled out first.
      EXPECT_FALSE(made.empty()) << name;
      EXPECT_TRUE(made == test::fileBytes(gridPath(whole, name))) << name << " in strips of " << strip;
    }
    EXPECT_FALSE(std::filesystem::exists(gridPath(out, "TD_Jan")));
    EXPECT_FALSE(std::filesystem::exists(gridPath(out, "TA_Jan")));
  }
}

TEST(WeatherGridBatch, AGridThatFitsNoStripIsReportedAndTheOldOneStays) {
  test::TempDir dir;
  const GridSpec g = grid(0, 3330, 10, 700, 333);
  std::vector<InterpolationPoint> pts = {{100, 100, 1}, {6000, 300, 2}, {3000, 3000, 5}, {500, 2500, 3}};
  Raster old(g, kNoData, 7.0f);
  saveGrid(old, dir.path().string(), "SR_Jan");
  const std::string before = test::fileBytes(gridPath(dir.path().string(), "SR_Jan"));
  const char* saved = std::getenv("FALLOWMERE_MEMORY_LIMIT");
  // Copied before setenv, which may invalidate the pointer from getenv. After that, saved only
  // tells whether the variable was set at all.
  const std::string restore = saved ? saved : "";
  ::setenv("FALLOWMERE_MEMORY_LIMIT", "1M", 1);
  std::vector<std::string> shown;
  {
    WeatherGridBatch batch([&](const std::string& text) { shown.push_back(text); }, {[] { return 0.0; }});
    const std::size_t id = batch.addField(std::make_shared<const InterpolationPlan>(pts, g), pts);
    batch.makeGridLater(id, {dir.path().string(), "SR_Jan", "no SR", {}, {}, {}});
    batch.run();
  }
  // Put back before the assertions, because a failing ASSERT returns from the test and would leave
  // the 1M limit to the tests that follow in this process.
  if (saved)
    ::setenv("FALLOWMERE_MEMORY_LIMIT", restore.c_str(), 1);
  else
    ::unsetenv("FALLOWMERE_MEMORY_LIMIT");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("A strip of 256 columns of the 700 x 333 grid needs about"), std::string::npos) << shown[0];
  EXPECT_TRUE(test::fileBytes(gridPath(dir.path().string(), "SR_Jan")) == before);
}

}  // namespace
}  // namespace fallowmere
