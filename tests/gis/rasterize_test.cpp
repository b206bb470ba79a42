// The feature burner's windows against its whole-grid burn, on a small land
// cover written by the test.

#include "gis/rasterize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "gis/feature_class.h"
#include "gis/grid_blocks.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// 613 x 300 cells of 10 (two row bands of the rasteriser, three tile
// columns, the last one narrow), in feature order: a slanted quadrilateral
// across the first tile edge (x 2560), a triangle across the second (x 5120),
// a ring with a hole across both row bands, a square over the east edge, and
// a square drawn over part of the first polygon.
struct LandCover {
  test::TempDir dir;
  GridSpec grid{0, 3000, 10, 613, 300, ""};
  FeatureClass fc =
      FeatureClass::create(dir.path().string(), "lc", GeometryKind::Polygon, "", {{"Crop", FieldType::Text, 10}});
  LandCover() {
    fc.appendFeature("POLYGON ((1003 2999, 3777 2603, 3201 1004, 1500 1312, 1003 2999))", {std::string("a")});
    fc.appendFeature("POLYGON ((4000 100, 6003 2701, 5500 55, 4000 100))", {std::string("b")});
    fc.appendFeature(
        "POLYGON ((200 200, 5800 300, 5700 2900, 300 2800, 200 200), (1000 900, 4900 1100, 4800 2300, 900 2100, 1000 "
        "900))",
        {std::string("c")});
    fc.appendFeature("POLYGON ((5905 1, 6130 1, 6130 2999, 5905 2999, 5905 1))", {std::string("d")});
    fc.appendFeature("POLYGON ((2000 2000, 2600 2000, 2600 2600, 2000 2600, 2000 2000))", {std::string("e")});
    fc.flush();
  }
};

// The window's cells of a whole grid's cells.
std::vector<int32_t> cut(const std::vector<int32_t>& whole, const GridSpec& grid, const GridWindow& w) {
  std::vector<int32_t> out;
  for (long y = w.row0; y < w.row0 + w.rows; ++y)
    for (long x = w.col0; x < w.col0 + w.cols; ++x) out.push_back(whole[grid.index(x, y)]);
  return out;
}

}  // namespace

TEST(FeatureBurnerWindow, EachWindowHoldsExactlyItsCellsOfTheWholeBurn) {
  LandCover lc;
  const FeatureBurner burner(lc.fc);
  const std::vector<std::vector<bool>> selections{
      {true, true, true, true, true},
      {true, false, true, false, false},  // the ring shows where the square over it is left out
      {false, false, false, false, false},
      {true, true},  // shorter than the features: the rest are not selected
  };
  const std::vector<GridWindow> windows{
      {0, 0, 256, 300},    // the first tile column
      {256, 0, 256, 300},  // the second, both its edges crossed
      {512, 0, 101, 300},  // the narrow last one
      {0, 0, 613, 300},    // the whole grid
      {255, 250, 3, 12},   // across a tile edge and the row bands' edge
      {612, 299, 1, 1},    // the south-east cell
      {0, 256, 613, 44},   // the second row band alone
      {300, 0, 10, 1},     // the north row
  };
  for (std::size_t s = 0; s < selections.size(); ++s) {
    const std::vector<int32_t> whole = burner.burnIndices(lc.grid, selections[s]);
    ASSERT_EQ(whole.size(), lc.grid.cellCountTotal());
    if (s == 0) {
      // The fixture burns every feature somewhere, the last over the first.
      for (int32_t f = 0; f < 5; ++f)
        EXPECT_NE(std::find(whole.begin(), whole.end(), f), whole.end()) << "feature " << f;
      EXPECT_EQ(whole[lc.grid.index(230, 60)], 4);
    }
    for (const GridWindow& w : windows)
      EXPECT_EQ(burner.burnIndices(lc.grid, w, selections[s]), cut(whole, lc.grid, w))
          << "selection " << s << ", window at " << w.col0 << "," << w.row0 << " of " << w.cols << " x " << w.rows;
  }
}

TEST(FeatureBurnerWindow, ABandOfATallerGridBurnsAsThatGridDoes) {
  LandCover lc;
  const FeatureBurner burner(lc.fc);
  const std::vector<bool> all(5, true);
  const std::vector<int32_t> whole = burner.burnIndices(lc.grid, all);
  // Rows 100 ... 279 of the grid, as a split run's band of it.
  GridSpec band = lc.grid;
  band.row0 = 100;
  band.rows = 180;
  band.wholeRows = lc.grid.rows;
  for (const GridWindow& w : {GridWindow{0, 0, 613, 180}, GridWindow{256, 0, 256, 180}, GridWindow{512, 150, 101, 30}})
    EXPECT_EQ(burner.burnIndices(band, w, all), cut(whole, lc.grid, {w.col0, w.row0 + 100, w.cols, w.rows}))
        << "window at " << w.col0 << "," << w.row0;
}

TEST(FeatureBurnerWindow, SameOnOneThreadAndWindowsOutsideTheGridRefused) {
  LandCover lc;
  const FeatureBurner burner(lc.fc);
  const std::vector<bool> all(5, true);
  const GridWindow strip{256, 0, 256, 300};
  const std::vector<int32_t> many = burner.burnIndices(lc.grid, strip, all);
  setWorkerThreads(1);
  const std::vector<int32_t> one = burner.burnIndices(lc.grid, strip, all);
  setWorkerThreads(0);
  EXPECT_EQ(one, many);
  for (const GridWindow& w :
       {GridWindow{600, 0, 14, 300}, GridWindow{0, 290, 10, 11}, GridWindow{-1, 0, 5, 5}, GridWindow{0, 0, 0, 300}})
    EXPECT_THROW(burner.burnIndices(lc.grid, w, all), InputError) << w.col0 << "," << w.row0;
  // A burn holds bands of rows, never the grid's height; a split run's 10
  // rows from row 250 of a taller grid meet two of its bands, as 260 rows do.
  EXPECT_EQ(FeatureBurner::memoryFor(GridSpec{0, 0, 10, 613, 100000, ""}),
            FeatureBurner::memoryFor(GridSpec{0, 0, 10, 613, 256 * 64, ""}));
  GridSpec band{0, 0, 10, 613, 10, ""};
  band.row0 = 250;
  band.wholeRows = 1000;
  EXPECT_EQ(FeatureBurner::memoryFor(band), FeatureBurner::memoryFor(GridSpec{0, 0, 10, 613, 260, ""}));
}

}  // namespace fallowmere
