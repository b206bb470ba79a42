// The map algebra and zonal statistics commands over column strips: the
// results of the whole grid at once, whatever the strips.

#include <gdal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include "app/calc.h"
#include "app/interpolate.h"
#include "app/zonal.h"
#include "cli/console_map.h"
#include "common/error.h"
#include "common/parallel.h"
#include "gis/feature_class.h"
#include "gis/grid_blocks.h"
#include "gis/interpolation.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "gis/zonal.h"
#include "stage/stage_strips.h"
#include "support/memory_limit.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// A grid of cols x rows cells of 1, values cycling through 0 .. period - 1.
Raster cyclingGrid(long cols, long rows, int period) {
  Raster g(GridSpec{0, static_cast<double>(rows), 1, cols, rows, ""}, kNoData, 0);
  for (std::size_t i = 0; i < g.cells.size(); ++i)
    g.cells[i] = static_cast<float>(i % static_cast<std::size_t>(period));
  return g;
}

// calc of the expression over one grid saved under name, bound as A, into
// the folder's grid "c".
CalcRequest calcOverOneGrid(const test::TempDir& dir, const Raster& input, const std::string& name,
                            const std::string& expression) {
  CalcRequest request;
  request.expression = expression;
  request.bindings = {{"A", saveGrid(input, dir.path().string(), name)}};
  request.output = {dir.path().string(), "c"};
  return request;
}

// Forty stations whose values are a smooth surface of where they stand, as
// the file holds them, and the request that interpolates them at 10 m.
struct StationSurface {
  InterpolateRequest request;
  std::vector<InterpolationPoint> points;
};
StationSurface writeStations(const test::TempDir& dir, double x0, double dx, double y0, double dy,
                             const std::function<double(double, double)>& value) {
  auto stations = FeatureClass::create(dir.path().string(), "stations", GeometryKind::Point, "",
                                       {{"v", FieldType::Double, 19, 11}});
  for (int i = 0; i < 40; ++i) {
    const double x = x0 + dx * ((i * 7) % 40), y = y0 + dy * ((i * 11) % 40);
    stations.appendFeature("POINT (" + std::to_string(x) + " " + std::to_string(y) + ")", {value(x, y)});
  }
  stations.flush();
  StationSurface out;
  out.request.points = dir.file("stations");
  out.request.field = "v";
  out.request.output = {dir.path().string(), "surface"};
  out.request.cellSize = 10;
  FeatureClass read = FeatureClass::openPath(dir.file("stations"));
  for (long long r = 0; r < read.rowCount(); ++r)
    out.points.push_back({read.point(r)->x, read.point(r)->y, *valueNumber(read.value(r, read.requireField("v")))});
  return out;
}

// What an interpolation in strips holds besides its strips' cells: its plan
// and fields, the grid's writer and GDAL's cache for one grid.
std::uint64_t interpolationFixedBytes(const std::vector<InterpolationPoint>& points, const GridSpec& grid) {
  const InterpolationPlan plan(points, grid);
  const std::span<const InterpolationPoint> field(points);
  const FieldInterpolation filled(plan, std::span<const std::span<const InterpolationPoint>>(&field, 1));
  return plan.bytes() + filled.bytes() + GridWriter::memoryFor(grid) + gdalCacheBytesFor(grid, 1);
}

}  // namespace

// Inputs on different grids, read by the windows each strip needs, give the
// whole-grid evaluation's cells and, over several strips, the bytes of one.
TEST(CommandStrips, CalcInputsOnDifferentGridsGiveTheWholeGridCellsInAnyStrips) {
  test::TempDir dir;
  auto raster = [](double xmin, double cellSize, long cols, long rows, int seed) {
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
      if (plan().strips.size() == 3) break;
    } catch (const ResourceError&) {
    }
    ASSERT_LT(budget, std::uint64_t{1} << 32);
  }
  test::MemoryLimit limit(budget);
  const CalcResult strips = runCalc(request, map, ui);
  EXPECT_TRUE(test::fileBytes(strips.gridPath) == oneBytes);
}

// An input finer than the result: a strip reads a window of 16 x 16 of its
// cells per result cell, and GDAL's block cache holds that window's decoded
// tiles while it is read. The budget the strips are planned from holds the
// window, the tiles cached for it, the strip and its writer.
TEST(CommandStrips, CalcOverAFinerInputHoldsItsWindowAndItsCachedTilesInTheBudget) {
  test::TempDir dir;
  const Raster fine = cyclingGrid(8192, 1024, 97);
  CalcRequest request = calcOverOneGrid(dir, fine, "fine", "[A] + 1");
  const std::string finePath = request.bindings.front().dataset;
  request.cellSize = 16;
  RecordingUi ui;
  ConsoleMap map;
  const GridSpec grid = runCalc(request, map, ui).grid;
  ASSERT_EQ(grid.cols, 512);

  // The smallest budget calc plans its strips in: one tile column each.
  const std::vector<std::string> datasets{finePath};
  const auto plan = [&] { return planStripsOverDatasets([&] { return grid; }, datasets, 2 * sizeof(float)); };
  std::uint64_t budget = 1 << 20;
  std::vector<GridWindow> strips;
  for (;; budget += 1 << 16) {
    test::MemoryLimit probe(budget);
    try {
      strips = plan().strips;
      break;
    } catch (const ResourceError&) {
    }
    ASSERT_LT(budget, std::uint64_t{1} << 32);
  }
  ASSERT_GE(strips.size(), 2u);
  const GridWindow& strip = strips.front();

  // The first strip's window of the input, read as the map algebra reads it.
  const NearestCellMap cells = nearestCellMap(fine.grid, grid);
  const long c0 = cells.cols[static_cast<std::size_t>(strip.col0)];
  const long c1 = cells.cols[static_cast<std::size_t>(strip.col0 + strip.cols - 1)];
  const long r0 = cells.rows.front(), r1 = cells.rows.back();
  const GridWindow source{c0, r0, c1 - c0 + 1, r1 - r0 + 1};
  std::vector<float> window(source.cellCount());
  GDALDatasetH ds = GDALOpen(finePath.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  const GIntBig cachedBefore = GDALGetCacheUsed64();
  const CPLErr read =
      GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, static_cast<int>(source.col0), static_cast<int>(source.row0),
                   static_cast<int>(source.cols), static_cast<int>(source.rows), window.data(),
                   static_cast<int>(source.cols), static_cast<int>(source.rows), GDT_Float32, 0, 0);
  const auto cached = static_cast<std::uint64_t>(std::max<GIntBig>(0, GDALGetCacheUsed64() - cachedBefore));
  GDALClose(ds);
  ASSERT_EQ(read, CE_None);
  EXPECT_GT(cached, 0u);

  const std::uint64_t held =
      window.size() * sizeof(float) + cached + strip.cellCount() * sizeof(float) + GridWriter::memoryFor(grid);
  EXPECT_LE(held, budget) << "window " << window.size() * sizeof(float) << ", cached tiles " << cached << ", strip of "
                          << strip.cols << " columns";
}

// calc burns no zones: a wide grid of few rows, whose zones' bands would be
// many times its cells, runs under a budget that holds its cells and writer.
TEST(CommandStrips, CalcIsNotRefusedForZonesItNeverBurns) {
  test::TempDir dir;
  const Raster wide = cyclingGrid(60000, 4, 89);
  const CalcRequest request = calcOverOneGrid(dir, wide, "wide", "[A] * 2");
  RecordingUi ui;
  ConsoleMap map;
  const std::string oneBytes = test::fileBytes(runCalc(request, map, ui).gridPath);

  const GridSpec& grid = wide.grid;
  const std::uint64_t cells = grid.cellCountTotal() * sizeof(float);
  const std::uint64_t budget = 3 * cells + GridWriter::memoryFor(grid) + gdalCacheBytesFor(grid, 2);
  ASSERT_GT(zonalWindowMemory(grid), budget);  // the zones' bands of a stage over this grid
  test::MemoryLimit limit(budget);
  EXPECT_TRUE(test::fileBytes(runCalc(request, map, ui).gridPath) == oneBytes);
}

// Zones across the strips' edges and one off the grid: the counts, the exact
// sums and the means over three strips are those of one.
TEST(CommandStrips, ZonalRowsOverStripsAreTheWholeGridRows) {
  test::TempDir dir;
  Raster values(GridSpec{0, 300, 10, 700, 30, ""}, kNoData, 0);
  for (std::size_t i = 0; i < values.cells.size(); ++i)
    values.cells[i] =
        i % 31 == 0 ? kNoData : static_cast<float>(std::fmod(static_cast<double>(i) * 0.37, 9.1) + 1e-4 * i);
  saveGrid(values, dir.path().string(), "v");
  auto zones =
      FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "", {{"Name", FieldType::Text, 10}});
  zones.appendFeature("POLYGON ((0 300, 3000 300, 3000 100, 0 100, 0 300))", {std::string("West")});
  zones.appendFeature("POLYGON ((2000 250, 7000 250, 7000 0, 2000 0, 2000 250))", {std::string("East")});
  zones.appendFeature("POLYGON ((-900 900, -800 900, -800 800, -900 800, -900 900))", {std::string("Off")});
  zones.flush();
  const ZonalRequest request{dir.file("v.tif"), dir.file("zones.shp"), "Name"};
  const ZonalResult one = runZonal(request);
  ASSERT_EQ(one.rows.size(), 3u);
  EXPECT_GT(one.rows[0].cells, 0);
  EXPECT_GT(one.rows[1].cells, 0);
  EXPECT_EQ(one.rows[2].cells, 0);

  const GridSpec grid = values.grid;
  const std::uint64_t fixed = zonalWindowMemory(grid) + gdalCacheBytesFor(grid, 1);
  test::MemoryLimit limit(fixed + 300 * static_cast<std::uint64_t>(grid.rows) * sizeof(float));
  ASSERT_EQ(planStageStrips(grid, sizeof(float), fixed).size(), 3u);
  const ZonalResult strips = runZonal(request);
  ASSERT_EQ(strips.rows.size(), one.rows.size());
  for (std::size_t z = 0; z < one.rows.size(); ++z) {
    EXPECT_EQ(strips.rows[z].cells, one.rows[z].cells) << z;
    EXPECT_EQ(strips.rows[z].area, one.rows[z].area) << z;
    EXPECT_EQ(strips.rows[z].sum.value(), one.rows[z].sum.value()) << z;
    if (one.rows[z].cells > 0) {
      EXPECT_EQ(strips.rows[z].mean, one.rows[z].mean) << z;
    } else {
      EXPECT_TRUE(std::isnan(strips.rows[z].mean)) << z;
    }
  }
}

// The method settled over the whole grid, the cells filled strip by strip:
// three strips give the bytes of one and the cells of the whole-grid
// interpolation.
TEST(CommandStrips, InterpolationInStripsIsTheWholeGridInterpolation) {
  test::TempDir dir;
  const auto [request, points] = writeStations(
      dir, 50, 173.0, 20, 6.5, [](double x, double y) { return 100 + 30 * std::sin(x / 900) + 20 * std::cos(y / 70); });
  const InterpolateResult one = runInterpolate(request);
  ASSERT_EQ(one.interpolation.method, InterpolationMethod::Kriging);
  const std::string oneBytes = test::fileBytes(one.gridPath);
  const GridSpec grid = one.grid;
  ASSERT_GT(grid.cols, 2 * 256);

  const InterpolationResult expected = interpolatePoints(points, grid);
  EXPECT_EQ(readRaster(one.gridPath).cells, expected.raster.cells);

  const std::uint64_t fixed = interpolationFixedBytes(points, grid);
  test::MemoryLimit limit(fixed + 300 * static_cast<std::uint64_t>(grid.rows) * sizeof(float));
  ASSERT_EQ(planStageStrips(grid, sizeof(float), fixed).size(), 3u);
  const InterpolateResult strips = runInterpolate(request);
  EXPECT_EQ(strips.interpolation.method, InterpolationMethod::Kriging);
  EXPECT_TRUE(test::fileBytes(strips.gridPath) == oneBytes);
}

// glibc's heap figures; under AddressSanitizer the heap is its own, which
// they do not see.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
namespace {

// The heap's bytes in use, in every arena and in mapped chunks.
std::uint64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::uint64_t>(m.uordblks) + static_cast<std::uint64_t>(m.hblkhd);
}

// The most heap in use while it lives, above what was in use when it began,
// sampled by a thread of its own.
class HeapPeak {
 public:
  HeapPeak()
      : base_(heapInUse()), sampler_([this] {
          while (!stop_.load()) {
            const std::uint64_t now = heapInUse();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  std::uint64_t growth() {
    stop();
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  void stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }

  std::uint64_t base_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// GDAL's block cache at `bytes` for the life of the object.
class BlockCache {
 public:
  explicit BlockCache(std::uint64_t bytes) : old_(GDALGetCacheMax64()) {
    GDALSetCacheMax64(static_cast<GIntBig>(bytes));
  }
  ~BlockCache() { GDALSetCacheMax64(old_); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

 private:
  GIntBig old_;
};

}  // namespace

// A grid interpolated in strips holds one strip's cells at a time, as its
// strips were planned (room for 1200 columns, so strips of 1024): the heap
// stays within the memory budget, GDAL's block cache small so that the
// budget is mostly the strip's cells, give or take a few MB of GDAL's
// compression, well below the quarter strip a second strip's cells
// would add beyond the room the budget leaves.
TEST(CommandStrips, InterpolationInStripsStaysWithinTheBudget) {
  test::TempDir dir;
  const auto [request, points] = writeStations(dir, 5, 540.0, 5, 1026.0, [](double x, double y) {
    return 100 + 30 * std::sin(x / 3900) + 20 * std::cos(y / 7900);
  });
  const InterpolateResult one = runInterpolate(request);
  const std::string oneBytes = test::fileBytes(one.gridPath);
  const GridSpec grid = one.grid;
  ASSERT_GT(grid.cols, 2 * 1024);

  BlockCache cache(std::uint64_t{1} << 20);
  struct Threads {
    Threads() { setWorkerThreads(2); }
    ~Threads() { setWorkerThreads(0); }
  } threads;
  const std::uint64_t fixed = interpolationFixedBytes(points, grid);
  const std::uint64_t budget = fixed + 1200 * static_cast<std::uint64_t>(grid.rows) * sizeof(float);
  test::MemoryLimit limit(budget);
  ASSERT_EQ(planStageStrips(grid, sizeof(float), fixed).size(), static_cast<std::size_t>((grid.cols + 1023) / 1024));

  HeapPeak peak;
  const InterpolateResult strips = runInterpolate(request);
  const std::uint64_t growth = peak.growth();
  EXPECT_TRUE(test::fileBytes(strips.gridPath) == oneBytes);
  const std::uint64_t strip = 1024 * static_cast<std::uint64_t>(grid.rows) * sizeof(float);
  EXPECT_LE(growth, budget + strip / 4) << "a strip holds " << strip << " bytes of cells";
}
#endif

}  // namespace fallowmere
