// Grids by windows: strips written one by one give the file a whole save
// gives, windows read and evaluated give the whole grid's cells, and the
// strip width planned from a budget.

#include "gis/grid_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "support/grid_spec.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

using test::grid;

// Varied values with NoData (the raster's own value) and NaN among them.
Raster noisy(const GridSpec& g, float noData, unsigned seed) {
  Raster r(g, noData, 0.0f);
  for (std::size_t i = 0; i < r.cells.size(); ++i) {
    const unsigned h = static_cast<unsigned>(i) * 2654435761u + seed;
    r.cells[i] = static_cast<float>(h % 100000) / 37.0f - 900.0f;
    if (h % 97 == 0) r.cells[i] = noData;
    if (h % 89 == 0) r.cells[i] = std::numeric_limits<float>::quiet_NaN();
  }
  return r;
}

// The window's cells cut from a whole raster, row-major.
std::vector<float> cut(const Raster& r, const GridWindow& w) {
  std::vector<float> out;
  for (long y = w.row0; y < w.row0 + w.rows; ++y)
    for (long x = w.col0; x < w.col0 + w.cols; ++x) out.push_back(r.at(x, y));
  return out;
}

void expectSameCells(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << i << ": " << a[i] << " vs " << b[i];
}

}  // namespace

TEST(GridBlocks, ColumnStripsAndWindowGrids) {
  const GridSpec g = grid(100, 900, 2, 700, 333);
  const auto strips = columnStrips(g, 256);
  ASSERT_EQ(strips.size(), 3u);
  EXPECT_EQ(strips[0], (GridWindow{0, 0, 256, 333}));
  EXPECT_EQ(strips[2], (GridWindow{512, 0, 188, 333}));
  EXPECT_EQ(columnStrips(g, 5000), std::vector<GridWindow>{wholeGrid(g)});
  EXPECT_THROW(columnStrips(g, 300), InputError);
  EXPECT_THROW(columnStrips(g, 0), InputError);
  const GridSpec w = windowGrid(g, {512, 10, 188, 20});
  EXPECT_EQ(w.xmin, 100 + 512 * 2);
  EXPECT_EQ(w.ymax, 900 - 10 * 2);
  EXPECT_EQ(w.cols, 188);
  EXPECT_EQ(w.rows, 20);
}

TEST(GridBlocks, StripColumnsFromTheBudget) {
  const GridSpec g = grid(0, 0, 1, 1000, 100);  // a tile column of 256 cells wide: 25600 cells
  struct Case {
    std::uint64_t perCell, fixed, budget;
    long expected;  // 0: refused
  } cases[] = {
      {10, 0, 10 * 1000 * 100, 1000},                               // the whole grid fits exactly
      {10, 0, 10 * 1000 * 100 - 1, 768},                            // one column short: whole tile columns only
      {10, 5000, 10 * 25600 + 5000, 256},                           // the fixed bytes come off first
      {10, 5000, 10 * 25600 + 4999, 0},                             // not even one tile column
      {10, 1u << 30, 1u << 20, 0},                                  // the fixed bytes alone exceed it
      {std::numeric_limits<std::uint64_t>::max(), 0, 1u << 30, 0},  // no wrap to a small need
  };
  for (const Case& c : cases) {
    if (c.expected == 0) {
      try {
        stripColumnsFor(g, c.perCell, c.fixed, c.budget);
        ADD_FAILURE() << c.budget << ": not refused";
      } catch (const ResourceError& e) {
        EXPECT_NE(std::string(e.what()).find("1000 x 100 grid"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(formatBytes(c.budget)), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(stripColumnsFor(g, c.perCell, c.fixed, c.budget), c.expected) << c.budget;
    }
  }
}

// The file does not depend on how the grid was cut nor on the threads:
// strips of one, two and all tile columns on 1 and 3 threads all give the
// bytes of one whole save.
TEST(GridBlocks, StripsWrittenOneByOneGiveTheBytesOfAWholeSave) {
  test::TempDir dir;
  GridSpec g = grid(500000, 4200000, 30, 700, 333);
  g.crsWkt = "EPSG:32611";
  const Raster r = noisy(g, -9999.0f, 7);
  const std::string whole = test::fileBytes(saveGrid(r, dir.path().string(), "whole"));
  ASSERT_FALSE(whole.empty());
  for (unsigned threads : {1u, 3u}) {
    setWorkerThreads(threads);
    for (long width : {256L, 512L, 700L}) {
      const std::string name = "strips_" + std::to_string(threads) + "_" + std::to_string(width);
      GridWriter writer(g, dir.path().string(), "whole");  // the name's old grid is replaced only by finish
      for (const GridWindow& w : columnStrips(g, width)) writer.write(w, cut(r, w), r.noData);
      const std::string path = writer.finish();
      EXPECT_EQ(test::fileBytes(path), whole) << name;
    }
  }
  setWorkerThreads(0);
  const Raster back = readRaster(dir.file("whole.tif"));
  EXPECT_EQ(back.noData, kNoData);
  for (std::size_t i = 0; i < r.cells.size(); ++i)
    ASSERT_EQ(back.cells[i], r.isNoData(r.cells[i]) ? kNoData : r.cells[i]) << i;
  const auto stored = storedValueRange(dir.file("whole.tif"));
  const auto cells = valueRange(back);
  ASSERT_TRUE(stored.has_value() && cells.has_value());
  EXPECT_EQ(stored->min, cells->min);
  EXPECT_EQ(stored->max, cells->max);
}

TEST(GridBlocks, AWriterNotFinishedLeavesTheOldGridAndNoPartialFile) {
  test::TempDir dir;
  const GridSpec g = grid(0, 333, 1, 700, 333);
  const Raster old(g, kNoData, 5.0f);
  const std::string path = saveGrid(old, dir.path().string(), "RefET_Jan_2");
  const std::string oldBytes = test::fileBytes(path);
  const Raster r = noisy(g, kNoData, 3);
  {
    GridWriter writer(g, dir.path().string(), "RefET_Jan_2");
    const auto strips = columnStrips(g, 256);
    writer.write(strips[0], cut(r, strips[0]), kNoData);
    // Out of order, not whole tile columns, not the full height, cells that do not match.
    EXPECT_THROW(writer.write(strips[2], cut(r, strips[2]), kNoData), InputError);
    EXPECT_THROW(writer.write({256, 0, 100, 333}, std::vector<float>(100 * 333), kNoData), InputError);
    EXPECT_THROW(writer.write({256, 0, 256, 300}, std::vector<float>(256 * 300), kNoData), InputError);
    EXPECT_THROW(writer.write(strips[1], std::vector<float>(5), kNoData), IoError);
    EXPECT_THROW(writer.finish(), IoError);  // two strips missing
  }
  EXPECT_EQ(test::fileBytes(path), oldBytes);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"RefET_Jan_2.tif"});
}

TEST(GridBlocks, WindowsReadAsTheWholeGridHoldsThem) {
  test::TempDir dir;
  const GridSpec g = grid(0, 333, 1, 700, 333);
  const Raster r = noisy(g, kNoData, 11);
  const std::string path = saveGrid(r, dir.path().string(), "cells");
  const Raster whole = readRaster(path);
  for (const GridWindow& w : {GridWindow{0, 0, 700, 333}, GridWindow{512, 0, 188, 333}, GridWindow{3, 100, 1, 7}}) {
    const Raster part = readRasterWindow(path, w);
    EXPECT_TRUE(part.grid.sameGeometry(windowGrid(g, w)));
    expectSameCells(part.cells, cut(whole, w));
  }
  EXPECT_THROW(readRasterWindow(path, {600, 0, 101, 10}), IoError);
  EXPECT_THROW(readRasterWindow(path, {0, 0, 0, 10}), IoError);
}

// Inputs in memory and on disk, on the output grid and on coarser, shifted
// grids read through the nearest cell: every window gives the cells of the
// whole evaluation.
TEST(GridBlocks, WindowedMapAlgebraGivesTheWholeGridsCells) {
  test::TempDir dir;
  const GridSpec g = grid(0, 333, 1, 700, 333);
  const GridSpec coarse = grid(-3.5, 340, 2.5, 290, 140);  // covers part of the output grid only
  const Raster a = noisy(g, kNoData, 1);
  const Raster b = noisy(coarse, -1.0f, 2);
  MapAlgebra m;
  m.environment().setCellSize(1);
  m.environment().setExtent(g.extent());
  m.bind("A", a);
  m.bindDataset("B", saveGrid(b, dir.path().string(), "b"));
  m.bindDataset("C", saveGrid(a, dir.path().string(), "c"));
  m.bind("D", b);
  const MapExpression e = MapExpression::parse("([A] + [B] * 2) / [C] - [D] + [B]");
  MapAlgebra wholeAlgebra = m;
  const Raster whole = wholeAlgebra.evaluate(e);
  Raster out;
  for (const GridWindow& w : {columnStrips(g, 256)[0], columnStrips(g, 256)[2], GridWindow{10, 300, 30, 33}}) {
    m.evaluate(e, w, out);
    EXPECT_TRUE(out.grid.sameGeometry(windowGrid(g, w)));
    expectSameCells(out.cells, cut(whole, w));
  }
  EXPECT_THROW(m.evaluate(e, GridWindow{690, 0, 11, 1}, out), InputError);
}

}  // namespace fallowmere
