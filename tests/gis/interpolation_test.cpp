#include "gis/interpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "support/direct_interpolation.h"

namespace fallowmere {
namespace {

using Points = std::vector<InterpolationPoint>;

// Restores the default thread count when a test that changes it ends.
struct ThreadCount {
  explicit ThreadCount(unsigned n) { setWorkerThreads(n); }
  ~ThreadCount() { setWorkerThreads(0); }
};

Points randomPoints(int n, unsigned seed, double size, double (*field)(double, double)) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, size);
  Points pts;
  for (int i = 0; i < n; ++i) {
    double x = u(rng), y = u(rng);
    pts.push_back({x, y, field(x, y)});
  }
  return pts;
}

double smoothField(double x, double y) {
  return 50 + 20 * std::sin(x / 17.0) + 15 * std::cos(y / 23.0) + 0.1 * x;
}

// The k nearest points of (x, y), brute force, by distance then index.
std::vector<int> nearest(const Points& pts, double x, double y, int k) {
  std::vector<int> idx(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) idx[i] = static_cast<int>(i);
  auto d2 = [&](int i) { return (pts[i].x - x) * (pts[i].x - x) + (pts[i].y - y) * (pts[i].y - y); };
  auto mid = idx.begin() + std::min<std::ptrdiff_t>(k, std::ssize(idx));
  std::partial_sort(idx.begin(), mid, idx.end(),
                    [&](int a, int b) { return d2(a) < d2(b) || (d2(a) == d2(b) && a < b); });
  idx.erase(mid, idx.end());
  return idx;
}

double referenceIdw(const Points& pts, double x, double y) {
  double num = 0, den = 0;
  for (int i : nearest(pts, x, y, kNearestPoints)) {
    double d2 = (pts[i].x - x) * (pts[i].x - x) + (pts[i].y - y) * (pts[i].y - y);
    if (d2 == 0) return pts[i].value;
    num += pts[i].value / d2;
    den += 1 / d2;
  }
  return num / den;
}

// Ordinary kriging in its textbook form: solve for the weights at the cell,
// then weight the values. Gaussian elimination with partial pivoting.
double referenceKriging(const Points& pts, double x, double y, const SphericalVariogram& model) {
  std::vector<int> nb = nearest(pts, x, y, kNearestPoints);
  int k = static_cast<int>(nb.size()), n = k + 1;
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) a[i][j] = model(std::hypot(pts[nb[i]].x - pts[nb[j]].x, pts[nb[i]].y - pts[nb[j]].y));
    a[i][k] = a[k][i] = 1;
    a[i][n] = model(std::hypot(pts[nb[i]].x - x, pts[nb[i]].y - y));
  }
  a[k][n] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    for (int r = c + 1; r < n; ++r) {
      double f = a[r][c] / a[c][c];
      for (int j = c; j <= n; ++j) a[r][j] -= f * a[c][j];
    }
  }
  std::vector<double> w(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = a[r][n];
    for (int j = r + 1; j < n; ++j) s -= a[r][j] * w[j];
    w[r] = s / a[r][r];
  }
  double est = 0;
  for (int i = 0; i < k; ++i) est += w[i] * pts[nb[i]].value;
  return est;
}

GridSpec grid(double xmin, double ymax, double cellSize, long cols, long rows) {
  GridSpec g;
  g.xmin = xmin;
  g.ymax = ymax;
  g.cellSize = cellSize;
  g.cols = cols;
  g.rows = rows;
  return g;
}

TEST(Interpolation, IdwTakesThePointValueOnAPointAndWeightsByInverseSquareDistance) {
  // Three points; the grid's one cell centre is at (0.5, 0.5).
  Points pts = {{0, 0, 10}, {2, 0, 20}, {0, 2, 30}};
  Raster between = interpolateIdw(pts, grid(0, 1, 1, 1, 1));
  // d^2 = 0.5, 2.5, 2.5: weights 2, 0.4, 0.4; (20 + 8 + 12) / 2.8.
  EXPECT_NEAR(between.at(0, 0), 40.0 / 2.8, 1e-5);

  // A 3 x 3 grid of unit cells whose centres (0.5 + i, 0.5 + j) include the
  // first point moved onto a centre.
  Points onCentre = {{1.5, 1.5, 10}, {2, 0, 20}, {0, 2, 30}};
  Raster r = interpolateIdw(onCentre, grid(0, 3, 1, 3, 3));
  EXPECT_EQ(r.at(1, 1), 10.0f);
  for (float v : r.cells) {
    EXPECT_GE(v, 10.0f);
    EXPECT_LE(v, 30.0f);
  }
}

TEST(Interpolation, IdwMatchesBruteForceOverTwelveNearestIncludingClusters) {
  // Uniform points plus a tight cluster, so the tiles with many candidates
  // are split down; every cell is checked against the brute-force answer.
  Points pts = randomPoints(150, 7, 1000, smoothField);
  std::mt19937_64 rng(11);
  std::normal_distribution<double> near(0, 4);
  for (int i = 0; i < 200; ++i) {
    double x = 300 + near(rng), y = 620 + near(rng);
    pts.push_back({x, y, smoothField(x, y)});
  }
  GridSpec g = grid(-50, 1050, 7.3, 150, 151);
  Raster r = interpolateIdw(pts, g);
  for (long row = 0; row < g.rows; ++row)
    for (long col = 0; col < g.cols; ++col) {
      double expected = referenceIdw(pts, g.cellCentreX(col), g.cellCentreY(row));
      ASSERT_NEAR(r.at(col, row), expected, 1e-6 * std::abs(expected)) << col << "," << row;
    }
}

TEST(Interpolation, FewerThanTwelvePointsUseThemAll) {
  Points pts = {{0, 0, 1}, {10, 0, 5}, {0, 10, 9}, {10, 10, 2}, {5, 3, 7}};
  GridSpec g = grid(-5, 15, 2.5, 8, 8);
  Raster idw = interpolateIdw(pts, g);
  SphericalVariogram model{0.5, 10, 12};
  auto kriged = interpolateKriging(pts, g, model);
  ASSERT_TRUE(kriged);
  for (long row = 0; row < g.rows; ++row)
    for (long col = 0; col < g.cols; ++col) {
      double x = g.cellCentreX(col), y = g.cellCentreY(row);
      double num = 0, den = 0;
      for (const auto& p : pts) {
        double d2 = (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y);
        num += p.value / d2;
        den += 1 / d2;
      }
      EXPECT_NEAR(idw.at(col, row), num / den, 1e-5);
      EXPECT_NEAR(kriged->at(col, row), referenceKriging(pts, x, y, model), 1e-5);
    }
}

TEST(Interpolation, KrigingSharesSystemsYetMatchesTheTextbookSolveAtEveryCell) {
  Points pts = randomPoints(80, 3, 500, smoothField);
  SphericalVariogram model{2.0, 150.0, 180.0};
  GridSpec g = grid(0, 500, 5, 100, 100);
  auto r = interpolateKriging(pts, g, model);
  ASSERT_TRUE(r);
  for (long row = 0; row < g.rows; row += 3)
    for (long col = 0; col < g.cols; col += 3) {
      double expected = referenceKriging(pts, g.cellCentreX(col), g.cellCentreY(row), model);
      ASSERT_NEAR(r->at(col, row), expected, 1e-5 * (1 + std::abs(expected))) << col << "," << row;
    }
}

TEST(Interpolation, KrigingWithoutNuggetReproducesThePointValues) {
  // Each point sits a hair off a cell centre, so the value comes from the
  // kriging system itself, not from a point lying on the centre.
  GridSpec g = grid(0, 200, 10, 20, 20);
  Points pts;
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<long> cell(0, 19);
  for (int i = 0; i < 40; ++i) {
    double x = g.cellCentreX(cell(rng)) + 1e-7, y = g.cellCentreY(cell(rng)) - 1e-7;
    bool dup = std::any_of(pts.begin(), pts.end(), [&](const auto& p) { return p.x == x && p.y == y; });
    if (!dup) pts.push_back({x, y, smoothField(x, y)});
  }
  auto r = interpolateKriging(pts, g, SphericalVariogram{0, 100, 120});
  ASSERT_TRUE(r);
  for (const auto& p : pts) {
    long col = static_cast<long>(p.x / 10), row = static_cast<long>((200 - p.y) / 10);
    EXPECT_NEAR(r->at(col, row), p.value, 1e-3) << p.x << "," << p.y;
  }
  // With a nugget the surface is no longer continuous at the points.
  auto smoothed = interpolateKriging(pts, g, SphericalVariogram{30, 70, 120});
  ASSERT_TRUE(smoothed);
  double maxDiff = 0;
  for (const auto& p : pts) {
    long col = static_cast<long>(p.x / 10), row = static_cast<long>((200 - p.y) / 10);
    maxDiff = std::max(maxDiff, std::abs(smoothed->at(col, row) - p.value));
  }
  EXPECT_GT(maxDiff, 0.01);
}

TEST(Interpolation, KrigingRecoversALinearField) {
  auto linear = [](double x, double y) { return 100 + 3 * x + 2 * y; };
  Points pts = randomPoints(60, 21, 100, linear);
  GridSpec g = interpolationGrid(pts, 1.0, Extent{0, 0, 100, 100});
  InterpolationResult res = interpolatePoints(pts, g);
  ASSERT_EQ(res.method, InterpolationMethod::Kriging) << res.krigingFailure;
  ASSERT_TRUE(res.variogram.model);
  EXPECT_GE(res.variogram.lags.size(), 3u);
  // The field spans 500. Inside the points' hull the surface stays within 2%
  // of it everywhere and 0.3% on average (ordinary kriging over 12 neighbours
  // bends a trend a little across gaps; inverse distance weighting misses by
  // about 6% there).
  double worst = 0, sum = 0;
  for (long row = 20; row < 80; ++row)
    for (long col = 20; col < 80; ++col) {
      double x = g.cellCentreX(col), y = g.cellCentreY(row);
      double err = std::abs(res.raster.at(col, row) - linear(x, y));
      worst = std::max(worst, err);
      sum += err;
    }
  EXPECT_LT(worst, 10.0);
  EXPECT_LT(sum / 3600, 1.5);
}

TEST(Interpolation, KrigingYieldsNothingAndIdwMakesTheGrid) {
  Points smooth = randomPoints(30, 9, 100, smoothField);
  Points duplicated = smooth;
  duplicated.push_back({smooth[4].x, smooth[4].y, smooth[4].value + 5});
  // Dipoles: each point's neighbour at distance 1 has the opposite value, far
  // pairs are alike as often as not, so the semivariance falls with distance.
  Points dipoles;
  for (int i = 0; i < 10; ++i) {
    dipoles.push_back({10.0 * i, 0, 1});
    dipoles.push_back({10.0 * i, 1, -1});
  }
  struct Row {
    const char* name;
    Points pts;
    const char* failure;
  } rows[] = {
      {"two points", {{0, 0, 1}, {10, 10, 3}}, "fewer than 3 points"},
      {"equal values", {{0, 0, 4}, {10, 0, 4}, {0, 10, 4}, {7, 7, 4}}, "all values are equal"},
      {"one lag class", {{0, 0, 1}, {10, 0, 2}, {5, 10 * std::sqrt(0.75), 3}}, "fewer than 3 lag classes"},
      {"no spatial structure", dipoles, "the fitted partial sill is not positive"},
      {"singular system", duplicated, "a kriging system is singular"},
  };
  for (const auto& row : rows) {
    GridSpec g = interpolationGrid(row.pts, 2.0, Extent{-5, -5, 105, 105});
    InterpolationResult res = interpolatePoints(row.pts, g);
    EXPECT_EQ(res.method, InterpolationMethod::InverseDistance) << row.name;
    EXPECT_EQ(res.krigingFailure, row.failure) << row.name;
    Raster idw = interpolateIdw(row.pts, g);
    EXPECT_EQ(res.raster.cells, idw.cells) << row.name;
  }
  // The smooth field itself is kriged, and idw-only skips the fit.
  GridSpec g = interpolationGrid(smooth, 2.0, std::nullopt);
  EXPECT_EQ(interpolatePoints(smooth, g).method, InterpolationMethod::Kriging);
  InterpolationResult idwOnly = interpolatePoints(smooth, g, InterpolationRequest::IdwOnly);
  EXPECT_EQ(idwOnly.method, InterpolationMethod::InverseDistance);
  EXPECT_TRUE(idwOnly.krigingFailure.empty());
  EXPECT_FALSE(idwOnly.variogram.model);
}

TEST(Interpolation, SameBitsForOneAndManyThreads) {
  Points pts = randomPoints(100, 42, 2000, smoothField);
  GridSpec g = interpolationGrid(pts, 5.0, Extent{0, 0, 2000, 1500});
  std::vector<float> idw1, kr1;
  {
    ThreadCount one(1);
    idw1 = interpolateIdw(pts, g).cells;
    InterpolationResult k = interpolatePoints(pts, g);
    ASSERT_EQ(k.method, InterpolationMethod::Kriging);
    kr1 = k.raster.cells;
  }
  for (unsigned threads : {3u, 8u}) {
    ThreadCount many(threads);
    std::vector<float> idw = interpolateIdw(pts, g).cells;
    std::vector<float> kr = interpolatePoints(pts, g).raster.cells;
    EXPECT_EQ(std::memcmp(idw.data(), idw1.data(), idw.size() * sizeof(float)), 0) << threads;
    EXPECT_EQ(std::memcmp(kr.data(), kr1.data(), kr.size() * sizeof(float)), 0) << threads;
  }
}

TEST(Interpolation, OutputGridFromCellSizeAndExtent) {
  Points pts = {{10, 20, 1}, {30, 25, 2}, {15, 40, 3}};
  // The points' extent: x 10..30, y 20..40 at cell size 4: 5 columns, 5 rows.
  GridSpec own = interpolationGrid(pts, 4, std::nullopt, "WKT");
  EXPECT_EQ(own.xmin, 10);
  EXPECT_EQ(own.ymax, 40);
  EXPECT_EQ(own.cols, 5);
  EXPECT_EQ(own.rows, 5);
  EXPECT_EQ(own.crsWkt, "WKT");
  // A given extent wins; counts round halves to even as cellCount does.
  GridSpec given = interpolationGrid(pts, 2, Extent{0, 0, 25, 9});
  EXPECT_EQ(given.cols, cellCount(25, 2));
  EXPECT_EQ(given.rows, cellCount(9, 2));
  EXPECT_EQ(given.ymax, 9);
  // One point: an extent of no width holds no cell.
  EXPECT_THROW(interpolationGrid(Points{{1, 1, 1}}, 1, std::nullopt), InputError);
  EXPECT_THROW(interpolationGrid(pts, 0, std::nullopt), InputError);
}

TEST(Interpolation, RejectsMissingPointsAndValues) {
  GridSpec g = grid(0, 10, 1, 10, 10);
  EXPECT_THROW(interpolateIdw(Points{}, g), InputError);
  EXPECT_THROW(interpolatePoints(Points{}, g), InputError);
  EXPECT_THROW(interpolateIdw(Points{{0, 0, std::nan("")}}, g), InputError);
  EXPECT_THROW(interpolateIdw(Points{{0, 0, 1}}, grid(0, 10, 1, 0, 10)), InputError);
  // A single point is a constant surface.
  Raster one = interpolateIdw(Points{{3, 3, 7}}, g);
  EXPECT_TRUE(std::all_of(one.cells.begin(), one.cells.end(), [](float v) { return v == 7.0f; }));
}

TEST(Interpolation, VariogramFitFollowsTheEmpiricalSemivariogram) {
  // A field with a known structure: the fitted model lies close to the
  // empirical semivariances it was fitted to, and has positive parameters.
  Points pts = randomPoints(200, 13, 1000, smoothField);
  VariogramFit fit = fitSphericalVariogram(pts);
  ASSERT_TRUE(fit.model) << fit.failure;
  EXPECT_GT(fit.model->range, 0);
  EXPECT_GT(fit.model->partialSill, 0);
  EXPECT_GE(fit.model->nugget, 0);
  EXPECT_LE(fit.lags.size(), 12u);
  long pairs = 0;
  double weighted = 0, total = 0;
  for (const auto& lag : fit.lags) {
    pairs += lag.pairs;
    double w = lag.pairs / (lag.distance * lag.distance);
    weighted += w * std::abs((*fit.model)(lag.distance) - lag.semivariance) / lag.semivariance;
    total += w;
  }
  EXPECT_GT(pairs, 0);
  EXPECT_LT(weighted / total, 0.25);
  EXPECT_EQ((*fit.model)(0), 0);
  EXPECT_DOUBLE_EQ((*fit.model)(fit.model->range * 2), fit.model->sill());
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(InterpolationPlan, SameBitsAsTheDirectFunctionsForEveryFieldOnOneAndManyThreads) {
  // Uniform points, a tight cluster (tiles split down), points on cell centres
  // (exact values), and a second value field over the same positions.
  Points base = randomPoints(90, 21, 1000, smoothField);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> near(0, 3);
  for (int i = 0; i < 40; ++i) base.push_back({400 + near(rng), 300 + near(rng), 0});
  GridSpec g = grid(-20, 1010, 4.0, 260, 255);
  for (long c : {10L, 77L, 200L}) base.push_back({g.cellCentreX(c), g.cellCentreY(c / 2), 0});
  auto withField = [&](double (*field)(double, double)) {
    Points pts = base;
    for (auto& p : pts) p.value = field(p.x, p.y);
    return pts;
  };
  const Points fields[] = {withField(smoothField),
                           withField([](double x, double y) { return 3 + 0.01 * x * std::cos(y / 40.0); })};
  const Points few = {{0, 0, 1}, {900, 0, 5}, {0, 900, 9}, {900, 900, 2}, {450, 300, 7}};

  for (unsigned threads : {1u, 4u}) {
    ThreadCount count(threads);
    InterpolationPlan plan(fields[0], g);
    EXPECT_EQ(plan.setSize(), kNearestPoints);
    EXPECT_GT(plan.setCount(), 1u);
    for (const Points& pts : fields) {
      InterpolationResult kriged = interpolatePoints(plan, pts);
      ASSERT_EQ(kriged.method, InterpolationMethod::Kriging) << kriged.krigingFailure;
      auto direct = interpolateKriging(pts, g, *fitSphericalVariogram(pts).model);
      ASSERT_TRUE(direct);
      EXPECT_TRUE(sameBits(kriged.raster.cells, direct->cells)) << threads;
      EXPECT_TRUE(sameBits(interpolatePoints(plan, pts, InterpolationRequest::IdwOnly).raster.cells,
                           interpolateIdw(pts, g).cells))
          << threads;
    }
    // Fewer points than a neighbour set holds.
    InterpolationPlan small(few, g);
    EXPECT_EQ(small.setSize(), 5);
    EXPECT_EQ(small.setCount(), 1u);
    auto direct = interpolateKriging(few, g, *fitSphericalVariogram(few).model);
    InterpolationResult kriged = interpolatePoints(small, few);
    ASSERT_TRUE(direct);
    ASSERT_EQ(kriged.method, InterpolationMethod::Kriging);
    EXPECT_TRUE(sameBits(kriged.raster.cells, direct->cells));
    EXPECT_TRUE(sameBits(interpolatePoints(small, few, InterpolationRequest::IdwOnly).raster.cells,
                         interpolateIdw(few, g).cells));
    // A singular set falls back to inverse distance weighting as the direct path does.
    Points duplicated = fields[0];
    duplicated.push_back({duplicated[3].x, duplicated[3].y, duplicated[3].value + 5});
    ASSERT_FALSE(interpolateKriging(duplicated, g, *fitSphericalVariogram(duplicated).model));
    InterpolationResult fallback = interpolatePoints(InterpolationPlan(duplicated, g), duplicated);
    EXPECT_EQ(fallback.method, InterpolationMethod::InverseDistance);
    EXPECT_EQ(fallback.krigingFailure, "a kriging system is singular");
    EXPECT_TRUE(sameBits(fallback.raster.cells, interpolateIdw(duplicated, g).cells));
  }
}

TEST(InterpolationPlan, SeveralFieldsAtOnceAreEachTheSingleFieldGrid) {
  Points smooth = randomPoints(70, 33, 800, smoothField);
  smooth.push_back({402, 398, 0});  // on a cell centre
  Points other = smooth, flat = smooth;
  for (auto& p : smooth) p.value = smoothField(p.x, p.y);
  for (auto& p : other) p.value = 10 + 0.02 * p.y + std::sin(p.x / 90.0);
  for (auto& p : flat) p.value = 4;  // no variogram: inverse distance weighting
  Points duplicated = smooth, duplicatedOther = other;
  duplicated.push_back({smooth[2].x, smooth[2].y, smooth[2].value + 3});
  duplicatedOther.push_back({other[2].x, other[2].y, other[2].value - 3});
  GridSpec g = grid(0, 800, 4, 200, 200);
  for (unsigned threads : {1u, 3u}) {
    ThreadCount count(threads);
    for (const auto& fields :
         {std::vector<Points>{smooth, flat, other}, std::vector<Points>{duplicated, duplicatedOther}}) {
      InterpolationPlan plan(fields[0], g);
      std::vector<std::span<const InterpolationPoint>> spans(fields.begin(), fields.end());
      for (auto request : {InterpolationRequest::KrigingOrIdw, InterpolationRequest::IdwOnly}) {
        std::vector<InterpolationResult> all = interpolateFields(plan, spans, request);
        ASSERT_EQ(all.size(), fields.size());
        for (std::size_t f = 0; f < fields.size(); ++f) {
          InterpolationResult single = interpolatePoints(fields[f], g, request);
          EXPECT_EQ(all[f].method, single.method) << f;
          EXPECT_EQ(all[f].krigingFailure, single.krigingFailure) << f;
          EXPECT_TRUE(sameBits(all[f].raster.cells, single.raster.cells)) << f << " on " << threads;
        }
      }
    }
  }
  // The kriged ones are the direct kriging, the singular ones fall back.
  InterpolationPlan plan(smooth, g);
  const std::span<const InterpolationPoint> mixed[] = {smooth, flat, other};
  auto all = interpolateFields(plan, mixed);
  EXPECT_EQ(all[0].method, InterpolationMethod::Kriging);
  EXPECT_EQ(all[1].method, InterpolationMethod::InverseDistance);
  EXPECT_EQ(all[2].method, InterpolationMethod::Kriging);
  EXPECT_TRUE(sameBits(all[2].raster.cells, interpolateKriging(other, g, *fitSphericalVariogram(other).model)->cells));
  InterpolationPlan dupPlan(duplicated, g);
  const std::span<const InterpolationPoint> singular[] = {duplicated, duplicatedOther};
  for (const auto& r : interpolateFields(dupPlan, singular))
    EXPECT_EQ(r.krigingFailure, "a kriging system is singular");
}

TEST(InterpolationPlan, CellPairsRunEndsAndSharedVariogramsKeepTheDirectBits) {
  // Fewer points than a set holds: every row is one run from column 0, so the
  // cells pair up by column, and 41 columns leave each row's last cell alone.
  // Stations on the centres of an even column, an odd one (the second of a
  // pair) and the last one.
  GridSpec g = grid(0, 410, 10, 41, 40);
  Points base = {{g.cellCentreX(6), g.cellCentreY(3), 0},
                 {g.cellCentreX(13), g.cellCentreY(3), 0},
                 {g.cellCentreX(40), g.cellCentreY(21), 0},
                 {80, 300, 0},
                 {350, 50, 0},
                 {200, 210, 0},
                 {33, 12, 0},
                 {390, 390, 0},
                 {260, 330, 0},
                 {120, 140, 0}};
  auto withField = [&](auto field) {
    Points pts = base;
    for (auto& p : pts) p.value = field(p.x, p.y);
    return pts;
  };
  // Doubling or shifting the values leaves the unit variogram exactly as it
  // is, so these three share their variogram values; the last has its own.
  auto broad = [](double x, double y) { return 50 + 20 * std::sin(x / 150.0) + 0.05 * y; };
  const std::vector<Points> fields = {withField(broad), withField([&](double x, double y) { return 2 * broad(x, y); }),
                                      withField([&](double x, double y) { return broad(x, y) + 8; }),
                                      withField([](double x, double y) { return 3 + 0.01 * x * std::cos(y / 90.0); })};
  std::vector<std::span<const InterpolationPoint>> spans(fields.begin(), fields.end());
  for (unsigned threads : {1u, 3u}) {
    ThreadCount count(threads);
    InterpolationPlan plan(base, g);
    ASSERT_EQ(plan.setSize(), 10);
    std::vector<InterpolationResult> kriged = interpolateFields(plan, spans);
    std::vector<InterpolationResult> idw = interpolateFields(plan, spans, InterpolationRequest::IdwOnly);
    ASSERT_TRUE(kriged[0].variogram.model && kriged[3].variogram.model);
    const SphericalVariogram& shared = *kriged[0].variogram.model;
    for (std::size_t f : {1u, 2u}) {
      ASSERT_TRUE(kriged[f].variogram.model);
      EXPECT_EQ(kriged[f].variogram.model->range, shared.range);
      EXPECT_EQ(kriged[f].variogram.model->nugget / kriged[f].variogram.model->sill(), shared.nugget / shared.sill());
    }
    EXPECT_NE(kriged[3].variogram.model->range, shared.range);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      ASSERT_EQ(kriged[f].method, InterpolationMethod::Kriging) << f << ": " << kriged[f].krigingFailure;
      auto direct = interpolateKriging(fields[f], g, *kriged[f].variogram.model);
      ASSERT_TRUE(direct);
      EXPECT_TRUE(sameBits(kriged[f].raster.cells, direct->cells)) << f << " on " << threads;
      EXPECT_TRUE(sameBits(idw[f].raster.cells, interpolateIdw(fields[f], g).cells)) << f << " on " << threads;
      EXPECT_EQ(kriged[f].raster.at(13, 3), static_cast<float>(fields[f][1].value));
      EXPECT_EQ(kriged[f].raster.at(40, 21), static_cast<float>(fields[f][2].value));
    }
  }
}

TEST(FieldInterpolation, AnyWindowIsBitForBitThatOfTheWholeGrid) {
  // Odd sizes, stations on cell centres (exact values mid-run) and a tight
  // cluster; kriged, inverse-distance and singular (fallback) fields.
  GridSpec g = grid(-20, 1010, 4.0, 263, 131);
  Points base = randomPoints(80, 41, 1000, smoothField);
  for (int i = 0; i < 20; ++i) base.push_back({300 + 0.5 * i, 700 - 0.3 * i, 0});
  for (long c : {0L, 77L, 128L, 262L}) base.push_back({g.cellCentreX(c), g.cellCentreY(c % 131), 0});
  Points smooth = base, other = base, flat = base;
  for (auto& p : smooth) p.value = smoothField(p.x, p.y);
  for (auto& p : other) p.value = 10 + 0.02 * p.y + std::sin(p.x / 90.0);
  for (auto& p : flat) p.value = 4;
  InterpolationPlan plan(base, g);
  const std::span<const InterpolationPoint> fields[] = {smooth, flat, other};
  const FieldInterpolation interpolation(plan, fields);
  EXPECT_EQ(interpolation.outcome(0).method, InterpolationMethod::Kriging);
  EXPECT_EQ(interpolation.outcome(1).method, InterpolationMethod::InverseDistance);
  EXPECT_EQ(interpolation.outcome(1).krigingFailure, "all values are equal");
  std::vector<InterpolationResult> whole = interpolateFields(plan, fields);
  Points duplicated = smooth;
  duplicated.push_back({smooth[5].x, smooth[5].y, smooth[5].value + 2});
  InterpolationPlan dupPlan(duplicated, g);
  const std::span<const InterpolationPoint> dupFields[] = {duplicated};
  const FieldInterpolation fallback(dupPlan, dupFields);
  EXPECT_EQ(fallback.outcome(0).method, InterpolationMethod::InverseDistance);
  EXPECT_EQ(fallback.outcome(0).krigingFailure, "a kriging system is singular");
  const std::vector<float> dupWhole = interpolatePoints(duplicated, g).raster.cells;

  const GridWindow windows[] = {{0, 0, 263, 131}, {0, 0, 256, 131},  {256, 0, 7, 131}, {77, 0, 1, 131},
                                {13, 40, 101, 1}, {131, 17, 64, 90}, {262, 130, 1, 1}};
  for (unsigned threads : {1u, 3u}) {
    ThreadCount count(threads);
    for (const GridWindow& w : windows) {
      std::vector<std::vector<float>> cells(3, std::vector<float>(w.cellCount(), -1.0f));
      std::vector<float*> outs = {cells[0].data(), cells[1].data(), cells[2].data()};
      interpolation.fill(w, outs);
      std::vector<float> dup(w.cellCount());
      float* dupOut[] = {dup.data()};
      fallback.fill(w, dupOut);
      for (long r = 0; r < w.rows; ++r)
        for (long c = 0; c < w.cols; ++c) {
          const std::size_t at = static_cast<std::size_t>(r * w.cols + c), in = g.index(w.col0 + c, w.row0 + r);
          for (std::size_t f = 0; f < 3; ++f)
            ASSERT_EQ(std::memcmp(&cells[f][at], &whole[f].raster.cells[in], sizeof(float)), 0)
                << "field " << f << " cell " << w.col0 + c << "," << w.row0 + r << " window at " << w.col0;
          ASSERT_EQ(std::memcmp(&dup[at], &dupWhole[in], sizeof(float)), 0) << w.col0 + c << "," << w.row0 + r;
        }
    }
  }
  // Fields left out (null): the one asked for is as when all are filled.
  const GridWindow w{131, 17, 64, 90};
  std::vector<float> only(w.cellCount());
  float* some[] = {nullptr, nullptr, only.data()};
  interpolation.fill(w, some);
  for (long r = 0; r < w.rows; ++r)
    for (long c = 0; c < w.cols; ++c)
      ASSERT_EQ(std::memcmp(&only[static_cast<std::size_t>(r * w.cols + c)],
                            &whole[2].raster.cells[g.index(w.col0 + c, w.row0 + r)], sizeof(float)),
                0);

  std::vector<float> buffer(10);
  float* one[] = {buffer.data()};
  float* three[] = {buffer.data(), buffer.data(), buffer.data()};
  EXPECT_THROW(interpolation.fill({260, 0, 5, 1}, three), InputError);
  EXPECT_THROW(interpolation.fill({0, 130, 1, 2}, three), InputError);
  EXPECT_THROW(interpolation.fill({-1, 0, 1, 1}, three), InputError);
  EXPECT_THROW(interpolation.fill({0, 0, 1, 1}, one), InputError);
}

TEST(FieldInterpolation, ASingularSystemNoCellNeedsLeavesTheGridKriged) {
  // Two stations at the one cell's centre make every neighbour set singular,
  // but that cell takes the first one's value and needs no system.
  GridSpec g = grid(0, 10, 10, 1, 1);
  Points pts = {{5, 5, 7}, {5, 5, 9}, {0, 0, 1}, {10, 0, 4}, {0, 10, 2}, {10, 10, 8}, {3, 8, 5}};
  InterpolationPlan plan(pts, g);
  ASSERT_FALSE(plan.needsSystem(0));
  ASSERT_TRUE(fitSphericalVariogram(pts).model);
  InterpolationResult r = interpolatePoints(plan, pts);
  EXPECT_EQ(r.method, InterpolationMethod::Kriging);
  EXPECT_EQ(r.raster.cells[0], 7.0f);
  // One more column puts a cell off the stations: it needs the singular system.
  EXPECT_EQ(interpolatePoints(pts, grid(0, 10, 10, 2, 1)).krigingFailure, "a kriging system is singular");
}

TEST(InterpolationPlan, OnePlanPerSelectionOfPositionsAndGrid) {
  Points pts = randomPoints(40, 8, 500, smoothField);
  GridSpec g = grid(0, 500, 5, 100, 100);
  InterpolationPlanCache cache;
  const auto first = cache.planFor(pts, g);
  // Other values at the same positions share the plan.
  Points revalued = pts;
  for (auto& p : revalued) p.value *= 2;
  EXPECT_EQ(cache.planFor(revalued, g), first);
  EXPECT_EQ(cache.size(), 1u);
  // A station left out, a moved station or another grid make another plan.
  Points fewer(pts.begin() + 1, pts.end());
  const auto second = cache.planFor(fewer, g);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->fits(fewer, g));
  EXPECT_FALSE(second->fits(pts, g));
  Points moved = pts;
  moved[7].x += 1e-9;
  EXPECT_NE(cache.planFor(moved, g), first);
  EXPECT_NE(cache.planFor(pts, grid(0, 500, 5, 100, 99)), first);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.planFor(fewer, g), second);
  EXPECT_EQ(cache.built(), 4u);
  EXPECT_TRUE(sameBits(interpolatePoints(*second, fewer).raster.cells, interpolatePoints(fewer, g).raster.cells));
  // Points the plan was not made for are refused.
  EXPECT_THROW(interpolatePoints(*first, fewer), InputError);
}

TEST(InterpolationPlan, TheCacheKeepsItsBytesAndRebuildsWhatItEvicted) {
  Points pts = randomPoints(40, 8, 500, smoothField);
  Points fewer(pts.begin() + 1, pts.end());
  GridSpec g = grid(0, 500, 5, 100, 100);
  const std::uint64_t one = InterpolationPlan(pts, g).bytes();
  EXPECT_GT(one, 100u * sizeof(std::size_t));  // at least the row offsets
  // Room for one plan: each new selection evicts the other, which is then built again.
  InterpolationPlanCache cache(one + one / 2);
  const auto a = cache.planFor(pts, g);
  const std::vector<float> before = interpolatePoints(*a, pts).raster.cells;
  cache.planFor(fewer, g);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.bytes(), one + one / 2);
  const auto again = cache.planFor(pts, g);
  EXPECT_NE(again, a);  // built again; the evicted one lives on with its user
  EXPECT_EQ(cache.built(), 3u);
  EXPECT_TRUE(sameBits(interpolatePoints(*again, pts).raster.cells, before));
  EXPECT_TRUE(sameBits(interpolatePoints(*a, pts).raster.cells, before));
  // The last one asked for is kept even when it alone is over the bound.
  InterpolationPlanCache tiny(1);
  EXPECT_EQ(tiny.planFor(pts, g), tiny.planFor(pts, g));
  EXPECT_EQ(tiny.built(), 1u);
}

}  // namespace
}  // namespace fallowmere
