/*
 * Checks how an extent and a cell size become a grid: cells per side, their position and
 * numbering, and which raster values count as no data.
 */
#include "gis/grid.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace fallowmere {

TEST(Grid, CellCountRoundsHalvesToEven) {
  struct Row {
    double extent, cellSize;
    long expected;
  } rows[] = {
      {1000, 100, 10}, {1049, 100, 10}, {1051, 100, 11}, {1050, 100, 10},  // 10.5 -> 10
      {1150, 100, 12},                                                     // 11.5 -> 12
      {250, 100, 2},   {350, 100, 4},   {0, 30, 0},      {60000, 150, 400}, {40000, 150, 267},
  };
  for (const auto& r : rows) EXPECT_EQ(cellCount(r.extent, r.cellSize), r.expected) << r.extent << "/" << r.cellSize;
  EXPECT_THROW(cellCount(100, 0), InputError);
  EXPECT_THROW(cellCount(100, -5), InputError);
}

TEST(Grid, CellOrderAndCentres) {
  // Extent order is xmin, ymin, xmax, ymax: 300 / 100 gives 3 columns, 200 / 100 gives 2 rows.
  GridSpec g = GridSpec::fromExtent({100, 200, 400, 400}, 100);
  EXPECT_EQ(g.cols, 3);
  EXPECT_EQ(g.rows, 2);
  EXPECT_EQ(g.cellCentreX(0), 150);  // column 0 at the west
  EXPECT_EQ(g.cellCentreY(0), 350);  // row 0 at the north
  // The last of six cells, counted from zero.
  EXPECT_EQ(g.index(2, 1), 5u);
  Raster r(g, kNoData, 1.0f);
  r.at(1, 0) = kNoData;
  // NaN equals nothing, so comparing with kNoData alone would miss this cell.
  r.at(2, 0) = std::nanf("");
  EXPECT_TRUE(r.isNoData(r.at(1, 0)));
  EXPECT_TRUE(r.isNoData(r.at(2, 0)));
  EXPECT_FALSE(r.isNoData(r.at(0, 0)));
}

}  // namespace fallowmere
