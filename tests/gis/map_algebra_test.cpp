// Map algebra: the expression texts the stages quote, NoData through every
// operator, the analysis environment and the errors users see.

#include "gis/map_algebra.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "common/error.h"
#include "common/parallel.h"
#include "gis/raster_io.h"
#include "support/grid_spec.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

using test::grid;

Raster raster(const GridSpec& g, std::vector<float> cells, float noData = kNoData) {
  Raster r(g, noData, 0.0f);
  r.cells = std::move(cells);
  return r;
}

const float ND = kNoData;

}  // namespace

TEST(MapAlgebra, StageExpressionsAsQuoted) {
  GridSpec g = grid(0, 20, 10, 2, 2);
  MapAlgebra m;
  m.bind("AllCell", raster(g, {2, 3, 4, ND}));
  m.bind("PosiOne", raster(g, {1, 1, 0, 1}));
  m.bind("EF", raster(g, {0.5f, 0.75f, 0.8f, 0.6f}));
  m.bind("TmpRS", raster(g, {99, -1, 0, ND}));
  m.bind("T", raster(g, {20, -5.5f, 0, 30}));
  m.bind("DEM", raster(g, {1500, 0, 2200.5f, ND}));
  // The grid of the inputs, given so that the constant expressions have one too.
  m.environment().setCellSize(10);
  m.environment().setExtent({0, 0, 20, 20});

  auto f = [](double v) { return static_cast<float>(v); };
  struct Row {
    const char* text;
    std::vector<float> expected;  // computed in double, stored as float
  } rows[] = {
      {"[AllCell] * [PosiOne] / [EF]", {f(2.0 * 1 / 0.5f), f(3.0 * 1 / 0.75f), f(4.0 * 0 / 0.8f), ND}},
      {" ( [TmpRS] + 1.00 ) / 100.00", {f((99 + 1.0) / 100), f((-1 + 1.0) / 100), f(1.0 / 100), ND}},
      {"[T] + 2.5 + -0.0065 * [DEM] ",
       {f(20 + 2.5 + -0.0065 * 1500), f(-5.5 + 2.5), f(0 + 2.5 + -0.0065 * 2200.5), ND}},
      {"5.0 / 9.0 * ( [T] + 1 + 2 * [DEM]  - 32.0)",
       {f(5.0 / 9.0 * (20 + 1 + 2 * 1500.0 - 32)), f(5.0 / 9.0 * (-5.5 + 1 - 32)), f(5.0 / 9.0 * (1 + 2 * 2200.5 - 32)),
        ND}},
      {"[AllCell] >= 0", {1, 1, 1, ND}},
      {"[T] >= [TmpRS]", {0, 0, 1, ND}},
      {"[t] * 1.5e2 - 2E-1", {f(20 * 150.0 - 0.2), f(-5.5 * 150.0 - 0.2), f(-0.2), f(30 * 150.0 - 0.2)}},
      {"-[T] - - 1", {-19, 6.5f, 1, -29}},
      {"+3 * -(2 - [T]) / .5", {f(3 * -(2 - 20.0) / 0.5), f(3 * -(2 + 5.5) / 0.5), -12, f(3 * -(2 - 30.0) / 0.5)}},
      {"7", {7, 7, 7, 7}},
      {"[T]", {20, -5.5f, 0, 30}},
      {"1 + 2 * 3 >= 7", {1, 1, 1, 1}},  // >= binds loosest: (1 + 6) >= 7
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Raster r = m.evaluate(row.text);
    EXPECT_TRUE(r.grid.sameGeometry(g));
    EXPECT_EQ(r.noData, kNoData);
    ASSERT_EQ(r.cells.size(), row.expected.size());
    for (std::size_t i = 0; i < r.cells.size(); ++i) EXPECT_EQ(r.cells[i], row.expected[i]) << "cell " << i;
  }
}

TEST(MapAlgebra, NoDataThroughEveryOperatorAndDivisionByZero) {
  // Cells: both valid, left NoData, right NoData (the input's own value), NaN, zero divisor.
  GridSpec g = grid(0, 10, 10, 5, 1);
  MapAlgebra m;
  m.bind("A", raster(g, {6, ND, 6, std::nanf(""), 6}));
  m.bind("B", raster(g, {3, 3, -9999, 3, 0}, -9999));
  struct Row {
    const char* text;
    float valid;            // cell 0
    bool zeroDivisorValid;  // cell 4 has a value
    float zeroDivisor;
  } rows[] = {
      {"[A] + [B]", 9, true, 6},        {"[A] - [B]", 3, true, 6},           {"[A] * [B]", 18, true, 0},
      {"[A] / [B]", 2, false, 0},       {"[A] >= [B]", 1, true, 1},          {"[B] >= [A]", 0, true, 0},
      {"-[A] + 0 * [B]", -6, true, -6}, {"1 / ([A] / [B])", 0.5f, false, 0}, {"[A] / [B] >= 0", 1, false, 0},
      {"[A] / 0 + [B]", ND, false, 0},  {"0 / 0 * [A]", ND, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Raster r = m.evaluate(row.text);
    EXPECT_EQ(r.cells[0], row.valid);
    for (int i : {1, 2, 3}) EXPECT_EQ(r.cells[i], kNoData) << "cell " << i;
    EXPECT_EQ(r.cells[4], row.zeroDivisorValid ? row.zeroDivisor : kNoData);
  }
  // A result no float can hold is NoData, not infinity.
  m.bind("Big", raster(g, {3e30f, 1, 1, 1, 1}));
  EXPECT_EQ(m.evaluate("[Big] * [Big]").cells[0], kNoData);
}

TEST(MapAlgebra, MalformedExpressionsAndUnboundNamesAreClearErrors) {
  MapAlgebra m;
  m.bind("A", raster(grid(0, 10, 10, 1, 1), {1}));
  struct Row {
    const char* text;
    const char* detail;
  } rows[] = {
      {"", "empty"},
      {"[A] +", "position 6"},
      {"([A] + 1", "')'"},
      {"[A] > 0", "unsupported operator"},
      {"[A] == 1", "unsupported operator"},
      {"[A] <= 1", "unsupported operator"},
      {"[] + 1", "name"},
      {"[A + 1", "not closed"},
      {"1e + [A]", "exponent"},
      {"[A] [A]", "after a complete expression"},
      {"2 ** [A]", "position 4"},
      {"1..2", "after a complete expression"},
      {"[A] + x", "'x'"},
      {"[A] + 1e999", "the number 1e999 is out of range at position 7"},
      {"[A] * 1e-400", "the number 1e-400 is out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      m.evaluate(row.text);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("Malformed map algebra expression \"" + std::string(row.text) + "\""), std::string::npos)
          << what;
      EXPECT_NE(what.find(row.detail), std::string::npos) << what;
    }
  }
  try {
    m.evaluate("[A] * [PosiOne]");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(),
                 "The map algebra expression \"[A] * [PosiOne]\" uses [PosiOne], which is not bound to a raster");
  }
  // Constants alone need the environment to give the grid.
  EXPECT_THROW(m.evaluate("1 + 1"), InputError);
}

// Expressions of any length parse, compile and evaluate without exhausting
// the stack; nesting past the stated depth is refused with a message.
TEST(MapAlgebra, HugeExpressionsEvaluateOrAreRefusedNeverOverflow) {
  MapAlgebra m;
  m.bind("A", raster(grid(0, 10, 10, 2, 1), {2, ND}));
  std::string sum = "[A]";
  for (int i = 1; i < 30000; ++i) sum += " + [A]";
  EXPECT_EQ(m.evaluate(sum).cells, (std::vector<float>{60000, ND}));

  EXPECT_EQ(m.evaluate(std::string(100000, '-') + "[A]").cells, (std::vector<float>{2, ND}));
  EXPECT_EQ(m.evaluate(std::string(100001, '-') + "[A] * 3").cells, (std::vector<float>{-6, ND}));
  EXPECT_EQ(m.evaluate("1 - -" + std::string(99999, '+') + "[A]").cells, (std::vector<float>{3, ND}));

  const std::string deep200 = std::string(200, '(') + "[A]" + std::string(200, ')');
  EXPECT_EQ(m.evaluate(deep200 + " * 2").cells, (std::vector<float>{4, ND}));
  for (int depth : {201, 12000}) {
    const std::string deep = std::string(static_cast<std::size_t>(depth), '(') + "[A]" +
                             std::string(static_cast<std::size_t>(depth), ')');
    try {
      m.evaluate(deep);
      ADD_FAILURE() << depth << ": no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("parentheses nest deeper than 200 levels at position 201"),
                std::string::npos)
          << depth;
    }
  }
}

TEST(MapAlgebra, MinimumOfInputsAtTwoCellSizesAndOffsetExtents) {
  // A: 10 m cells over (0,0)-(40,40); B: 20 m cells over (10,10)-(50,50).
  GridSpec ga = grid(0, 40, 10, 4, 4);
  std::vector<float> a(16);
  for (int i = 0; i < 16; ++i) a[i] = static_cast<float>(i);  // value = row * 4 + col
  GridSpec gb = grid(10, 50, 20, 2, 2);
  MapAlgebra m;
  m.bind("A", raster(ga, a));
  m.bind("B", raster(gb, {100, 200, 300, 400}));

  // Shared extent (10,10)-(40,40) at the finer 10 m: 3 x 3 cells from (10, 40).
  Raster r = m.evaluate("[A] + [B]");
  EXPECT_EQ(r.grid.cols, 3);
  EXPECT_EQ(r.grid.rows, 3);
  EXPECT_DOUBLE_EQ(r.grid.xmin, 10);
  EXPECT_DOUBLE_EQ(r.grid.ymax, 40);
  EXPECT_DOUBLE_EQ(r.grid.cellSize, 10);
  // Output cell (c, r) has its centre at (15 + 10c, 35 - 10r): A cell (c + 1, r), B cell by
  // floor((x - 10) / 20), floor((50 - y) / 20).
  for (long row = 0; row < 3; ++row)
    for (long col = 0; col < 3; ++col) {
      double x = 15 + 10.0 * col, y = 35 - 10.0 * row;
      float expectA = a[row * 4 + col + 1];
      long bc = static_cast<long>(std::floor((x - 10) / 20)), br = static_cast<long>(std::floor((50 - y) / 20));
      float expectB = (std::vector<float>{100, 200, 300, 400})[br * 2 + bc];
      EXPECT_EQ(r.at(col, row), expectA + expectB) << col << "," << row;
    }

  // Cell size and extent given as values: (2,2)-(32,32) at 10 m has centres 7, 17, 27.
  m.environment().setCellSize(10);
  m.environment().setExtent({2, 2, 32, 32});
  Raster v = m.evaluate("[A]");
  ASSERT_EQ(v.grid.cols, 3);
  EXPECT_EQ(v.at(0, 0), a[1 * 4 + 0]);  // centre (7, 27): A column 0, row 1
  EXPECT_EQ(v.at(2, 2), a[3 * 4 + 2]);  // centre (27, 7): A column 2, row 3
  // B has no cell under (7, 27): NoData there.
  EXPECT_EQ(m.evaluate("[B]").at(0, 0), kNoData);

  // Column and row counts round halves to even.
  m.environment().setExtent({0, 0, 25, 35});
  GridSpec half = m.outputGrid(MapExpression::parse("[A]"));
  EXPECT_EQ(half.cols, 2);  // 2.5 -> 2
  EXPECT_EQ(half.rows, 4);  // 3.5 -> 4

  // Inputs that do not overlap.
  MapAlgebra apart;
  apart.bind("A", raster(ga, a));
  apart.bind("C", raster(grid(100, 100, 10, 1, 1), {1}));
  EXPECT_THROW(apart.evaluate("[A] + [C]"), InputError);
  EXPECT_THROW(m.environment().setCellSize(0), InputError);
  EXPECT_THROW(m.environment().setExtent({10, 0, 5, 5}), InputError);
}

TEST(MapAlgebra, ExtentFromDatasetAndRebinding) {
  test::TempDir dir;
  saveGrid(raster(grid(10, 30, 10, 1, 2), {1, 2}), dir.path().string(), "mask");
  MapAlgebra m;
  m.bind("A", raster(grid(0, 40, 10, 4, 4), std::vector<float>(16, 5)));
  m.environment().setExtentFromDataset(dir.file("mask"));
  Raster r = m.evaluate("[A] * 2");
  EXPECT_EQ(r.grid.cols, 1);
  EXPECT_EQ(r.grid.rows, 2);
  EXPECT_DOUBLE_EQ(r.grid.xmin, 10);
  EXPECT_DOUBLE_EQ(r.grid.ymax, 30);
  EXPECT_EQ(r.cells, (std::vector<float>{10, 10}));
  // Binding a name again replaces the raster (names match without regard to case).
  m.bind("a", raster(grid(0, 40, 10, 4, 4), std::vector<float>(16, 7)));
  EXPECT_EQ(m.evaluate("[A] * 2").cells, (std::vector<float>{14, 14}));
  EXPECT_THROW(m.environment().setExtentFromDataset(dir.file("nothing")), IoError);
}

TEST(MapAlgebra, SameResultOnOneAndManyThreadsAsAPlainLoop) {
  // Not a multiple of the block size, with NoData and zeros scattered about.
  GridSpec g = grid(0, 3000, 10, 301, 197);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-5, 5);
  std::vector<float> a(g.cellCountTotal()), b(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = i % 17 == 0 ? ND : (i % 31 == 0 ? 3e38f : u(rng));  // huge values overflow the float result
    b[i] = i % 23 == 0 ? 0.0f : (i % 29 == 0 ? ND : (i % 37 == 0 ? std::nanf("") : u(rng)));
  }
  MapAlgebra m;
  m.bind("A", raster(g, a));
  m.bind("B", raster(g, b));
  const char* text = "-([A] - 0.8 * [B]) / [B] + ([A] >= -1)";
  std::vector<float> expected(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool nd = a[i] == ND || b[i] == ND || std::isnan(b[i]) || b[i] == 0.0f;
    float f = static_cast<float>(-(a[i] - 0.8 * b[i]) / b[i] + (a[i] >= -1 ? 1.0 : 0.0));
    expected[i] = nd || !(std::fabs(f) <= FLT_MAX) ? ND : f;
  }
  // The wide and the narrow kernels, where the processor has both.
  for (bool narrow : {false, true}) {
    useNarrowMapAlgebraKernels(narrow);
    for (unsigned threads : {1u, 3u, 8u}) {
      setWorkerThreads(threads);
      EXPECT_EQ(m.evaluate(text).cells, expected) << threads << " threads, narrow " << narrow;
    }
  }
  useNarrowMapAlgebraKernels(false);
  setWorkerThreads(0);
}

TEST(MapAlgebra, IntoAReusedRasterAndFromOtherGridsAsResampledFirst) {
  // Inputs on other grids are read block by block; the result must be what
  // reading them onto the output grid first gives, cell for cell.
  GridSpec fine = grid(0, 2000, 10, 203, 197);  // blocks run across rows
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-5, 5);
  auto field = [&](const GridSpec& g, int ndEvery) {
    std::vector<float> c(g.cellCountTotal());
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i % static_cast<std::size_t>(ndEvery) == 0 ? ND : u(rng);
    return raster(g, c);
  };
  const Raster a = field(fine, 13);
  struct Case {
    const char* name;
    GridSpec other;
  };
  const Case cases[] = {
      {"same grid", fine},
      {"coarser cells", grid(0, 2000, 30, 68, 66)},
      {"offset, partly outside", grid(-15, 1985, 10, 150, 260)},
      {"finer cells", grid(3, 1997, 7, 290, 280)},
  };
  for (const auto& c : cases) {
    const Raster b = field(c.other, 7);
    MapAlgebra m;
    m.bind("A", a);
    m.bind("B", b);
    m.bind("B2", b);
    const char* text = "[A] * [B] - [B2] / 3";
    GridSpec out = m.outputGrid(MapExpression::parse(text));

    MapAlgebra resampledFirst;
    resampledFirst.bind("A", resampleNearest(a, out));
    resampledFirst.bind("B", resampleNearest(b, out));
    resampledFirst.bind("B2", resampleNearest(b, out));
    const std::vector<float> expected = resampledFirst.evaluate(text).cells;

    Raster reused;
    for (unsigned threads : {1u, 4u}) {
      setWorkerThreads(threads);
      EXPECT_EQ(m.evaluate(text).cells, expected) << c.name << ", " << threads << " threads";
      // A buffer of the right size is written in place, whatever it held.
      const float* before = reused.cells.data();
      m.evaluate(MapExpression::parse(text), reused);
      if (threads > 1) {
        EXPECT_EQ(reused.cells.data(), before) << c.name;
      }
      EXPECT_EQ(reused.cells, expected) << c.name << ", reused, " << threads << " threads";
      EXPECT_TRUE(reused.grid.sameGeometry(out)) << c.name;
      EXPECT_EQ(reused.noData, kNoData);
    }
    setWorkerThreads(0);
    // A reused raster of another size takes the new grid.
    Raster other = raster(grid(0, 10, 10, 2, 1), {1, 2}, -9);
    m.evaluate(MapExpression::parse("[A] >= 0"), other);
    EXPECT_TRUE(other.grid.sameGeometry(fine)) << c.name;
    EXPECT_EQ(other.cells.size(), fine.cellCountTotal()) << c.name;
    EXPECT_EQ(other.noData, kNoData);
  }

  // The result cannot overwrite one of its own inputs.
  auto shared = std::make_shared<Raster>(a);
  MapAlgebra m;
  m.bind("A", std::shared_ptr<const Raster>(shared));
  EXPECT_THROW(m.evaluate(MapExpression::parse("[A] * 2"), *shared), InputError);
  EXPECT_EQ(shared->cells, a.cells);
}

}  // namespace fallowmere
