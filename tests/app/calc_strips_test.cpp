// The map algebra command over column strips: inputs on different grids,
// read by the windows each strip needs, give the whole-grid evaluation's
// cells and, over several strips, the bytes of one.

#include <gtest/gtest.h>

#include <cmath>

#include "app/calc.h"
#include "cli/console_map.h"
#include "common/error.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "stage/stage_strips.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

// The run without a memory limit is first checked cell by cell against MapAlgebra over the whole
// grids, which makes its file a sound reference for the bytes of the run in strips.
TEST(CalcStrips, InputsOnDifferentGridsGiveTheWholeGridCellsInAnyStrips) {
  test::TempDir dir;
  auto raster = [](double xmin, double cellSize, long cols, long rows, int seed) {
    // Both grids have their top at 300 and are 300 high, but cells of 10 from x 0 and of 15 from x
    // 7 do not line up, so cells must be matched by position.
    Raster g(GridSpec{xmin, 300, cellSize, cols, rows, ""}, kNoData, 0);
    for (long i = 0; i < cols * rows; ++i)
      g.cells[static_cast<std::size_t>(i)] =
          i % (29 + seed) == 0 ? kNoData : static_cast<float>(std::fmod(static_cast<double>(i * seed) * 0.37, 9.1));
    return g;
  };
  const Raster a = raster(0, 10, 700, 30, 3), b = raster(7, 15, 466, 20, 5);
  saveGrid(a, dir.path().string(), "a");
  saveGrid(b, dir.path().string(), "b");
  CalcRequest request;
  request.expression = "[A] * 2 - [B]";
  request.bindings = {{"A", dir.file("a.tif")}, {"B", dir.file("b.tif")}};
  request.output = {dir.path().string(), "c"};
  RecordingUi ui;
  ConsoleMap map;
  const CalcResult one = runCalc(request, map, ui);
  // The bytes are read now because the second run writes to the same output "c".
  const std::string oneBytes = test::fileBytes(one.gridPath);

  MapAlgebra whole;
  whole.bind("A", a);
  whole.bind("B", b);
  const Raster expected = whole.evaluate(request.expression);
  const Raster made = readRaster(one.gridPath);
  ASSERT_TRUE(made.grid.sameGeometry(expected.grid));
  ASSERT_GT(made.grid.cols, 2 * 256);
  ASSERT_EQ(made.cells, expected.cells);

  // A budget that holds strips of about 300 columns.
  const std::vector<std::string> datasets{dir.file("a.tif"), dir.file("b.tif")};
  const auto plan = [&] { return planStripsOverDatasets([&] { return made.grid; }, datasets, 3 * sizeof(float)); };
  std::uint64_t budget = 1 << 20;
  for (;; budget += 4096) {
    test::MemoryLimit probe(budget);
    try {
      // A ResourceError means the budget is still too small, so the search grows it by 4096 bytes
      // until the plan has exactly three strips; the 4 GiB bound ends a search that never gets
      // there.
      if (plan()->strips.size() == 3) break;
    } catch (const ResourceError&) {
    }
    ASSERT_LT(budget, std::uint64_t{1} << 32);
  }
  test::MemoryLimit limit(budget);
  const CalcResult strips = runCalc(request, map, ui);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both files' bytes.
  EXPECT_TRUE(test::fileBytes(strips.gridPath) == oneBytes);
}

}  // namespace fallowmere
