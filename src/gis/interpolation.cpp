#include "gis/interpolation.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nanoflann.hpp>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.h"
#include "common/parallel.h"

namespace fallowmere {

std::string_view interpolationMethodName(InterpolationMethod method) {
  return method == InterpolationMethod::Kriging ? "kriging" : "idw";
}

double SphericalVariogram::operator()(double h) const {
  if (h <= 0) return 0;
  if (h >= range) return nugget + partialSill;
  double t = h / range;
  return nugget + partialSill * t * (1.5 - 0.5 * t * t);
}

namespace {

using PointIndex = std::uint32_t;

// A point near a cell: squared distance and point index. Neighbours are
// ordered by distance, ties by index, so the 12 nearest are one definite set.
struct Neighbour {
  double d2;
  PointIndex index;
};

inline bool closer(const Neighbour& a, const Neighbour& b) {
  return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
}

// The points in the layout nanoflann reads (and the cell loops use).
struct PointCloud {
  std::vector<double> xs, ys, values;

  std::size_t kdtree_get_point_count() const { return xs.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t dim) const { return dim == 0 ? xs[i] : ys[i]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

using KdTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud>, PointCloud, 2, PointIndex>;

PointCloud checkedPoints(std::span<const InterpolationPoint> points) {
  if (points.empty()) throw InputError("No points to interpolate");
  if (points.size() >= std::numeric_limits<PointIndex>::max()) throw InputError("Too many points to interpolate");
  PointCloud cloud;
  cloud.xs.reserve(points.size());
  cloud.ys.reserve(points.size());
  cloud.values.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.value))
      throw InputError("Point " + std::to_string(i + 1) +
                       " to interpolate has a coordinate or value that is not a number");
    cloud.xs.push_back(p.x);
    cloud.ys.push_back(p.y);
    cloud.values.push_back(p.value);
  }
  return cloud;
}

void checkGrid(const GridSpec& grid) {
  if (!(grid.cellSize > 0) || !std::isfinite(grid.cellSize) || grid.cols <= 0 || grid.rows <= 0)
    throw InputError("The interpolation grid has no cells");
}

// Keeps the k nearest of the neighbours offered, sorted by closer().
class NearestK {
 public:
  explicit NearestK(int k) : k_(k) {}
  void clear() { count_ = 0; }
  void offer(const Neighbour& nb) {
    int i = count_;
    if (count_ == k_) {
      if (!closer(nb, best_[k_ - 1])) return;
      --i;
    } else {
      ++count_;
    }
    for (; i > 0 && closer(nb, best_[i - 1]); --i) best_[i] = best_[i - 1];
    best_[i] = nb;
  }
  int size() const { return count_; }
  const Neighbour* data() const { return best_.data(); }
  double worstD2() const { return best_[count_ - 1].d2; }

 private:
  int k_;
  int count_ = 0;
  std::array<Neighbour, kNearestPoints> best_{};
};

// Finds the k nearest points of every cell centre, tile by tile: one kd-tree
// query per tile gives the candidates that can be among the k nearest of any
// cell in it (within d_k(centre) + 2 * half-diagonal of the tile's centre),
// and each cell then picks its k nearest among those few. Tiles with many
// candidates (clustered points) are split in four, down to single cells.
class NeighbourSearch {
 public:
  static constexpr long kTile = 32;

  NeighbourSearch(const PointCloud& cloud, const GridSpec& grid)
      : cloud_(cloud),
        grid_(grid),
        k_(static_cast<int>(std::min<std::size_t>(kNearestPoints, cloud.xs.size()))),
        tree_(2, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}

  int k() const { return k_; }
  long bands() const { return (grid_.rows + kTile - 1) / kTile; }

  // Per-thread buffers, reused across tiles.
  struct Scratch {
    std::vector<std::pair<PointIndex, double>> found;
    struct Level {
      std::vector<double> x, y, d2;
      std::vector<PointIndex> index;
    };
    std::array<Level, 8> levels;
  };

  // Calls cell(col, row, nearest, k) for every cell of the band of tile rows,
  // with nearest sorted by closer(). Stops early when stop() turns true.
  template <class CellFn, class StopFn>
  void forBand(long band, Scratch& s, CellFn&& cell, StopFn&& stop) const {
    long r0 = band * kTile, r1 = std::min(grid_.rows, r0 + kTile);
    for (long c0 = 0; c0 < grid_.cols && !stop(); c0 += kTile) {
      long c1 = std::min(grid_.cols, c0 + kTile);
      topTile(c0, c1, r0, r1, s);
      tile(0, c0, c1, r0, r1, s, cell);
    }
  }

 private:
  struct Box {
    double cx, cy, halfDiagonal;
  };

  Box box(long c0, long c1, long r0, long r1) const {
    double x0 = grid_.cellCentreX(c0), x1 = grid_.cellCentreX(c1 - 1);
    double y0 = grid_.cellCentreY(r0), y1 = grid_.cellCentreY(r1 - 1);
    return {0.5 * (x0 + x1), 0.5 * (y0 + y1), 0.5 * std::hypot(x1 - x0, y1 - y0)};
  }

  // Squared search radius around a box centre that holds the k nearest points
  // of every cell centre in the box; a little slack covers rounding.
  static double candidateRadius2(double kthD2, double halfDiagonal) {
    double r = (std::sqrt(kthD2) + 2.0 * halfDiagonal) * (1.0 + 1e-9);
    return r * r + std::numeric_limits<double>::min();
  }

  void topTile(long c0, long c1, long r0, long r1, Scratch& s) const {
    auto& level = s.levels[0];
    level.x.clear();
    level.y.clear();
    level.index.clear();
    std::size_t n = cloud_.xs.size();
    if (n <= static_cast<std::size_t>(3 * k_)) {
      for (std::size_t i = 0; i < n; ++i) push(level, static_cast<PointIndex>(i));
      return;
    }
    Box b = box(c0, c1, r0, r1);
    const double query[2] = {b.cx, b.cy};
    std::array<PointIndex, kNearestPoints> idx{};
    std::array<double, kNearestPoints> d2{};
    std::size_t got = tree_.knnSearch(query, static_cast<std::size_t>(k_), idx.data(), d2.data());
    double kth = d2[got - 1];
    tree_.radiusSearch(query, candidateRadius2(kth, b.halfDiagonal), s.found, nanoflann::SearchParams(32, 0, false));
    for (const auto& f : s.found) push(level, f.first);
  }

  void push(Scratch::Level& level, PointIndex i) const {
    level.x.push_back(cloud_.xs[i]);
    level.y.push_back(cloud_.ys[i]);
    level.index.push_back(i);
  }

  template <class CellFn>
  void tile(int depth, long c0, long c1, long r0, long r1, Scratch& s, CellFn& cell) const {
    auto& level = s.levels[depth];
    std::size_t m = level.index.size();
    bool splittable = (c1 - c0 > 1 || r1 - r0 > 1) && depth + 1 < static_cast<int>(s.levels.size());
    if (m > static_cast<std::size_t>(3 * k_) && splittable) {
      long cm = c0 + std::max<long>(1, (c1 - c0) / 2), rm = r0 + std::max<long>(1, (r1 - r0) / 2);
      const long cs[3] = {c0, cm, c1}, rs[3] = {r0, rm, r1};
      for (int qr = 0; qr < 2; ++qr)
        for (int qc = 0; qc < 2; ++qc) {
          long a0 = cs[qc], a1 = cs[qc + 1], b0 = rs[qr], b1 = rs[qr + 1];
          if (a0 >= a1 || b0 >= b1) continue;
          Box b = box(a0, a1, b0, b1);
          NearestK near(k_);
          for (std::size_t j = 0; j < m; ++j) {
            double dx = b.cx - level.x[j], dy = b.cy - level.y[j];
            near.offer({dx * dx + dy * dy, level.index[j]});
          }
          double r2 = candidateRadius2(near.worstD2(), b.halfDiagonal);
          auto& child = s.levels[depth + 1];
          child.x.clear();
          child.y.clear();
          child.index.clear();
          for (std::size_t j = 0; j < m; ++j) {
            double dx = b.cx - level.x[j], dy = b.cy - level.y[j];
            if (dx * dx + dy * dy <= r2) {
              child.x.push_back(level.x[j]);
              child.y.push_back(level.y[j]);
              child.index.push_back(level.index[j]);
            }
          }
          tile(depth + 1, a0, a1, b0, b1, s, cell);
        }
      return;
    }
    level.d2.resize(m);
    NearestK near(k_);
    for (long r = r0; r < r1; ++r) {
      double y = grid_.cellCentreY(r);
      for (long c = c0; c < c1; ++c) {
        double x = grid_.cellCentreX(c);
        for (std::size_t j = 0; j < m; ++j) {
          double dx = x - level.x[j], dy = y - level.y[j];
          level.d2[j] = dx * dx + dy * dy;
        }
        near.clear();
        for (std::size_t j = 0; j < m; ++j) near.offer({level.d2[j], level.index[j]});
        cell(c, r, near.data(), near.size());
      }
    }
  }

  const PointCloud& cloud_;
  const GridSpec& grid_;
  int k_;
  KdTree tree_;
};

// Runs the search over all bands on the worker threads; every cell's value
// depends only on its own neighbours, so the split over threads changes no bit.
template <class MakeCellFn>
void forAllCells(const NeighbourSearch& search, MakeCellFn&& makeCell, const std::atomic<bool>* stopFlag = nullptr) {
  parallelFor(0, static_cast<std::size_t>(search.bands()), [&](std::size_t b0, std::size_t b1) {
    NeighbourSearch::Scratch scratch;
    auto cell = makeCell();
    auto stop = [&] { return stopFlag && stopFlag->load(std::memory_order_relaxed); };
    for (std::size_t b = b0; b < b1 && !stop(); ++b) search.forBand(static_cast<long>(b), scratch, cell, stop);
  });
}

// ---------------------------------------------------------------- kriging

// The variogram scaled to a unit sill: the kriging weights do not change, and
// the system's entries stay near 1 beside its Lagrange row of ones, which
// keeps the singularity test independent of the data's units.
struct UnitVariogram {
  double nugget, partialSill, invRange;

  explicit UnitVariogram(const SphericalVariogram& m)
      : nugget(m.nugget / m.sill()), partialSill(m.partialSill / m.sill()), invRange(1.0 / m.range) {}
  double operator()(double h) const {
    if (h <= 0) return 0;
    double t = h * invRange;
    if (t >= 1) return nugget + partialSill;
    return nugget + partialSill * t * (1.5 - 0.5 * t * t);
  }
};

// A neighbour set, its point indices ascending: the key under which cells
// share one kriging system.
struct SetKey {
  std::array<PointIndex, kNearestPoints> index{};
  int k = 0;
  bool operator==(const SetKey& o) const {
    return k == o.k && std::equal(index.begin(), index.begin() + k, o.index.begin());
  }
};

struct SetKeyHash {
  std::size_t operator()(const SetKey& key) const {
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < key.k; ++i) h = (h ^ key.index[i]) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

using SystemMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kNearestPoints + 1, kNearestPoints + 1>;
using SystemVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kNearestPoints + 1, 1>;

// Solves the kriging system of the set (point indices ascending) against the
// values: its k + 1 coefficients u into out, or false when it is singular.
bool solveKrigingSystem(const double* xs, const double* ys, const double* values, const PointIndex* index, int k,
                        const UnitVariogram& gamma, double* out) {
  SystemMatrix a(k + 1, k + 1);
  SystemVector rhs(k + 1);
  for (int i = 0; i < k; ++i) {
    PointIndex pi = index[i];
    a(i, i) = 0;
    for (int j = i + 1; j < k; ++j) {
      PointIndex pj = index[j];
      double dx = xs[pi] - xs[pj], dy = ys[pi] - ys[pj];
      double g = gamma(std::sqrt(dx * dx + dy * dy));
      a(i, j) = g;
      a(j, i) = g;
    }
    a(i, k) = 1;
    a(k, i) = 1;
    rhs(i) = values[pi];
  }
  a(k, k) = 0;
  rhs(k) = 0;
  Eigen::FullPivLU<SystemMatrix> lu(a);
  lu.setThreshold(1e-12);
  if (!lu.isInvertible()) return false;
  SystemVector u = lu.solve(rhs);
  for (int i = 0; i <= k; ++i)
    if (!std::isfinite(u(i))) return false;
  for (int i = 0; i <= k; ++i) out[i] = u(i);
  return true;
}

// Per worker thread: the solved systems of the neighbour sets met so far.
//
// For a set S the ordinary kriging estimate at a cell c is
//   sum_i lambda_i(c) z_i,  [lambda; mu] = A^-1 [gamma(c, p_i); 1],
// with A the set's matrix of gamma(p_i, p_j) bordered by ones. A is symmetric,
// so the estimate equals [gamma(c, p_i); 1] . u with u = A^-1 [z; 0]: the set's
// one factorisation and one solve against the values give u, and each cell
// then costs its k variogram values and one dot product.
class KrigingSystems {
 public:
  KrigingSystems(const PointCloud& cloud, const UnitVariogram& gamma) : cloud_(cloud), gamma_(gamma) {}

  // The coefficients u of the set (k + 1 values), or nullptr when its system is singular.
  const double* coefficients(const SetKey& key) {
    if (lastOffset_ != kNone && key == lastKey_) return coeffs_.data() + lastOffset_;
    auto it = offsets_.find(key);
    std::size_t offset;
    if (it != offsets_.end()) {
      offset = it->second;
    } else {
      offset = coeffs_.size();
      if (!solve(key)) return nullptr;
      offsets_.emplace(key, offset);
    }
    lastKey_ = key;
    lastOffset_ = offset;
    return coeffs_.data() + offset;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  bool solve(const SetKey& key) {
    std::array<double, kNearestPoints + 1> u;
    if (!solveKrigingSystem(cloud_.xs.data(), cloud_.ys.data(), cloud_.values.data(), key.index.data(), key.k, gamma_,
                            u.data()))
      return false;
    coeffs_.insert(coeffs_.end(), u.begin(), u.begin() + key.k + 1);
    return true;
  }

  const PointCloud& cloud_;
  UnitVariogram gamma_;
  std::unordered_map<SetKey, std::size_t, SetKeyHash> offsets_;
  std::vector<double> coeffs_;
  SetKey lastKey_;
  std::size_t lastOffset_ = kNone;
};

bool usableModel(const SphericalVariogram& m) {
  return std::isfinite(m.nugget) && std::isfinite(m.partialSill) && std::isfinite(m.range) && m.nugget >= 0 &&
         m.partialSill >= 0 && m.sill() > 0 && m.range > 0;
}

// ---------------------------------------------------------------- variogram fit

double unitSpherical(double t) {
  return t >= 1 ? 1.0 : t * (1.5 - 0.5 * t * t);
}

struct LinearFit {
  double nugget = 0, partialSill = 0, sse = std::numeric_limits<double>::infinity();
};

// Weighted least squares of nugget and partial sill for a fixed range, both
// kept non-negative.
LinearFit fitForRange(const std::vector<LagClass>& lags, const std::vector<double>& weights, double range) {
  double sw = 0, swf = 0, swff = 0, swg = 0, swfg = 0;
  for (std::size_t i = 0; i < lags.size(); ++i) {
    double w = weights[i], f = unitSpherical(lags[i].distance / range), g = lags[i].semivariance;
    sw += w;
    swf += w * f;
    swff += w * f * f;
    swg += w * g;
    swfg += w * f * g;
  }
  LinearFit fit;
  double det = sw * swff - swf * swf;
  if (det > 1e-12 * sw * swff) {
    fit.nugget = (swg * swff - swf * swfg) / det;
    fit.partialSill = (sw * swfg - swf * swg) / det;
  } else {
    // The model is flat over all lags (the range is below the first lag):
    // nugget and partial sill cannot be told apart, so it is a pure nugget.
    fit.nugget = swg / sw;
    fit.partialSill = 0;
  }
  if (fit.nugget < 0) {
    fit.nugget = 0;
    fit.partialSill = swff > 0 ? swfg / swff : 0;
  }
  if (fit.partialSill < 0) {
    fit.partialSill = 0;
    fit.nugget = swg / sw;
  }
  double sse = 0;
  for (std::size_t i = 0; i < lags.size(); ++i) {
    double r = lags[i].semivariance - fit.nugget - fit.partialSill * unitSpherical(lags[i].distance / range);
    sse += weights[i] * r * r;
  }
  fit.sse = sse;
  return fit;
}

}  // namespace

VariogramFit fitSphericalVariogram(std::span<const InterpolationPoint> points) {
  VariogramFit fit;
  PointCloud cloud = checkedPoints(points);
  const std::size_t n = cloud.xs.size();
  if (n < 3) {
    fit.failure = "fewer than 3 points";
    return fit;
  }
  if (std::all_of(cloud.values.begin(), cloud.values.end(), [&](double v) { return v == cloud.values[0]; })) {
    fit.failure = "all values are equal";
    return fit;
  }

  // Squared distances, so that only the pairs that are binned take a root.
  auto distance2 = [&](std::size_t i, std::size_t j) {
    double dx = cloud.xs[i] - cloud.xs[j], dy = cloud.ys[i] - cloud.ys[j];
    return dx * dx + dy * dy;
  };
  double max2 = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) max2 = std::max(max2, distance2(i, j));
  if (!(max2 > 0)) {
    fit.failure = "all points are at one place";
    return fit;
  }
  const double maxDistance = std::sqrt(max2);
  double cutoff = 0.5 * maxDistance;
  long within = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (distance2(i, j) <= cutoff * cutoff) ++within;
  if (within < 30) cutoff = maxDistance;

  constexpr int kLagClasses = 12;
  const double width = cutoff / kLagClasses;
  std::array<double, kLagClasses> sumH{}, sumG{};
  std::array<long, kLagClasses> count{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double h2 = distance2(i, j);
      // Coincident points say nothing about the variogram's shape.
      if (!(h2 > 0) || h2 > cutoff * cutoff) continue;
      double h = std::sqrt(h2);
      int c = std::min(kLagClasses - 1, static_cast<int>(h / width));
      double dz = cloud.values[i] - cloud.values[j];
      sumH[c] += h;
      sumG[c] += 0.5 * dz * dz;
      ++count[c];
    }
  for (int c = 0; c < kLagClasses; ++c)
    if (count[c] > 0) {
      double pairs = static_cast<double>(count[c]);
      fit.lags.push_back({sumH[c] / pairs, sumG[c] / pairs, count[c]});
    }
  if (fit.lags.size() < 3) {
    fit.failure = "fewer than 3 lag classes";
    return fit;
  }

  std::vector<double> weights;
  for (const auto& lag : fit.lags) weights.push_back(static_cast<double>(lag.pairs) / (lag.distance * lag.distance));

  // The range: the best of a scan from the first lag to twice the largest
  // distance, refined by golden-section search between its neighbours.
  const double lo = fit.lags.front().distance, hi = 2.0 * maxDistance;
  constexpr int kSteps = 200;
  auto rangeAt = [&](int s) { return lo + (hi - lo) * static_cast<double>(s) / kSteps; };
  int best = 0;
  double bestSse = std::numeric_limits<double>::infinity();
  for (int s = 1; s <= kSteps; ++s) {
    double sse = fitForRange(fit.lags, weights, rangeAt(s)).sse;
    if (sse < bestSse) {
      bestSse = sse;
      best = s;
    }
  }
  if (best == 0) {
    fit.failure = "the semivariogram fit failed";
    return fit;
  }
  double a = rangeAt(std::max(1, best - 1)), b = rangeAt(std::min(kSteps, best + 1));
  const double phi = 0.5 * (std::sqrt(5.0) - 1.0);
  double x1 = b - phi * (b - a), x2 = a + phi * (b - a);
  double f1 = fitForRange(fit.lags, weights, x1).sse, f2 = fitForRange(fit.lags, weights, x2).sse;
  for (int it = 0; it < 60; ++it) {
    if (f1 <= f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - phi * (b - a);
      f1 = fitForRange(fit.lags, weights, x1).sse;
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + phi * (b - a);
      f2 = fitForRange(fit.lags, weights, x2).sse;
    }
  }
  double range = 0.5 * (a + b);
  LinearFit lin = fitForRange(fit.lags, weights, range);
  if (!(lin.sse <= bestSse)) {
    range = rangeAt(best);
    lin = fitForRange(fit.lags, weights, range);
  }

  SphericalVariogram model{lin.nugget, lin.partialSill, range};
  double meanGamma = 0;
  for (const auto& lag : fit.lags) meanGamma += lag.semivariance;
  meanGamma /= static_cast<double>(fit.lags.size());
  if (!usableModel(model)) {
    fit.failure = "the semivariogram fit failed";
  } else if (!(model.partialSill > 1e-9 * meanGamma)) {
    fit.failure = "the fitted partial sill is not positive";
  } else {
    fit.model = model;
  }
  return fit;
}

GridSpec interpolationGrid(std::span<const InterpolationPoint> points, double cellSize,
                           const std::optional<Extent>& extent, std::string crsWkt) {
  Extent e;
  if (extent) {
    e = *extent;
  } else {
    PointCloud cloud = checkedPoints(points);
    e = {*std::min_element(cloud.xs.begin(), cloud.xs.end()), *std::min_element(cloud.ys.begin(), cloud.ys.end()),
         *std::max_element(cloud.xs.begin(), cloud.xs.end()), *std::max_element(cloud.ys.begin(), cloud.ys.end())};
  }
  if (!(e.xmax >= e.xmin) || !(e.ymax >= e.ymin)) throw InputError("The interpolation extent is empty");
  GridSpec grid = GridSpec::fromExtent(e, cellSize, std::move(crsWkt));
  if (grid.cols <= 0 || grid.rows <= 0)
    throw InputError("The interpolation extent holds no cell at cell size " + std::to_string(cellSize) + " (" +
                     std::to_string(grid.cols) + " columns, " + std::to_string(grid.rows) + " rows)");
  return grid;
}

Raster interpolateIdw(std::span<const InterpolationPoint> points, const GridSpec& grid) {
  PointCloud cloud = checkedPoints(points);
  checkGrid(grid);
  Raster out(grid, kNoData, kNoData);
  NeighbourSearch search(cloud, grid);
  const double* z = cloud.values.data();
  float* cells = out.cells.data();
  forAllCells(search, [&] {
    return [&](long col, long row, const Neighbour* nb, int k) {
      double value;
      if (nb[0].d2 == 0) {
        value = z[nb[0].index];
      } else {
        // Power 2: the weight is 1 / d^2 itself.
        double num = 0, den = 0;
        for (int i = 0; i < k; ++i) {
          double w = 1.0 / nb[i].d2;
          num += w * z[nb[i].index];
          den += w;
        }
        value = num / den;
      }
      cells[grid.index(col, row)] = static_cast<float>(value);
    };
  });
  return out;
}

std::optional<Raster> interpolateKriging(std::span<const InterpolationPoint> points, const GridSpec& grid,
                                         const SphericalVariogram& model) {
  PointCloud cloud = checkedPoints(points);
  checkGrid(grid);
  if (!usableModel(model)) return std::nullopt;
  const UnitVariogram gamma(model);
  Raster out(grid, kNoData, kNoData);
  NeighbourSearch search(cloud, grid);
  std::atomic<bool> singular{false};
  const double* z = cloud.values.data();
  float* cells = out.cells.data();
  forAllCells(
      search,
      [&] {
        return [&, systems = KrigingSystems(cloud, gamma)](long col, long row, const Neighbour* nb, int k) mutable {
          double value;
          if (nb[0].d2 == 0) {
            value = z[nb[0].index];  // kriging is exact at a point
          } else {
            // The set in index order: its key, and the order of the dot product.
            std::array<Neighbour, kNearestPoints> set;
            for (int i = 0; i < k; ++i) {
              int j = i;
              for (; j > 0 && set[j - 1].index > nb[i].index; --j) set[j] = set[j - 1];
              set[j] = nb[i];
            }
            SetKey key;
            key.k = k;
            for (int i = 0; i < k; ++i) key.index[i] = set[i].index;
            const double* u = systems.coefficients(key);
            if (!u) {
              singular.store(true, std::memory_order_relaxed);
              return;
            }
            value = u[k];
            for (int i = 0; i < k; ++i) value += u[i] * gamma(std::sqrt(set[i].d2));
          }
          cells[grid.index(col, row)] = static_cast<float>(value);
        };
      },
      &singular);
  if (singular.load()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- plans

InterpolationPlan::InterpolationPlan(std::span<const InterpolationPoint> points, const GridSpec& grid) : grid_(grid) {
  if (points.empty()) throw InputError("No points to interpolate");
  if (points.size() >= std::numeric_limits<PointIndex>::max()) throw InputError("Too many points to interpolate");
  PointCloud cloud;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      throw InputError("Point " + std::to_string(i + 1) +
                       " to interpolate has a coordinate or value that is not a number");
    cloud.xs.push_back(p.x);
    cloud.ys.push_back(p.y);
    cloud.values.push_back(0);
  }
  checkGrid(grid_);
  if (grid_.rows > std::numeric_limits<std::int32_t>::max() || grid_.cols > std::numeric_limits<std::int32_t>::max())
    throw InputError("The interpolation grid has too many cells");

  // Each band of tile rows is searched on its own, its sets numbered in the
  // order met; the bands are then merged in order, so the plan is the same
  // whatever the number of threads.
  struct Band {
    std::vector<SetKey> sets;
    std::vector<std::vector<Run>> rows;
  };
  NeighbourSearch search(cloud, grid_);
  k_ = search.k();
  std::vector<Band> bands(static_cast<std::size_t>(search.bands()));
  parallelFor(0, bands.size(), [&](std::size_t b0, std::size_t b1) {
    NeighbourSearch::Scratch scratch;
    std::unordered_map<SetKey, std::uint32_t, SetKeyHash> ids;
    std::vector<long> nextCol;
    for (std::size_t b = b0; b < b1; ++b) {
      Band& band = bands[b];
      const long r0 = static_cast<long>(b) * NeighbourSearch::kTile;
      const long rowsInBand = std::min(NeighbourSearch::kTile, grid_.rows - r0);
      band.rows.assign(static_cast<std::size_t>(rowsInBand), {});
      nextCol.assign(static_cast<std::size_t>(rowsInBand), 0);
      ids.clear();
      auto cell = [&](long col, long row, const Neighbour* nb, int k) {
        SetKey key;
        key.k = k;
        for (int i = 0; i < k; ++i) {
          int j = i;
          for (; j > 0 && key.index[j - 1] > nb[i].index; --j) key.index[j] = key.index[j - 1];
          key.index[j] = nb[i].index;
        }
        const auto r = static_cast<std::size_t>(row - r0);
        // The search visits the cells of a row west to east; the runs rely on it.
        if (col != nextCol[r]) throw Error("The neighbour search left a gap in row " + std::to_string(row));
        ++nextCol[r];
        auto& runs = band.rows[r];
        if (!runs.empty() && band.sets[runs.back().set] == key) return;
        auto [it, added] = ids.try_emplace(key, static_cast<std::uint32_t>(band.sets.size()));
        if (added) band.sets.push_back(key);
        runs.push_back({static_cast<std::int32_t>(col), it->second});
      };
      search.forBand(static_cast<long>(b), scratch, cell, [] { return false; });
    }
  });

  std::unordered_map<SetKey, std::uint32_t, SetKeyHash> global;
  rowStart_.reserve(static_cast<std::size_t>(grid_.rows) + 1);
  rowStart_.push_back(0);
  std::vector<std::uint32_t> remap;
  for (Band& band : bands) {
    remap.resize(band.sets.size());
    for (std::size_t i = 0; i < band.sets.size(); ++i) {
      const SetKey& key = band.sets[i];
      auto [it, added] = global.try_emplace(key, static_cast<std::uint32_t>(global.size()));
      if (added) setPoints_.insert(setPoints_.end(), key.index.begin(), key.index.begin() + key.k);
      remap[i] = it->second;
    }
    for (const auto& row : band.rows) {
      for (const Run& run : row) runs_.push_back({run.col, remap[run.set]});
      rowStart_.push_back(runs_.size());
    }
    band = Band{};
  }
  xs_ = std::move(cloud.xs);
  ys_ = std::move(cloud.ys);
}

bool InterpolationPlan::fits(std::span<const InterpolationPoint> points, const GridSpec& grid) const {
  if (!grid.sameGeometry(grid_) || grid.crsWkt != grid_.crsWkt || points.size() != xs_.size()) return false;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!(points[i].x == xs_[i] && points[i].y == ys_[i])) return false;
  return true;
}

const InterpolationPlan& InterpolationPlanCache::planFor(std::span<const InterpolationPoint> points,
                                                         const GridSpec& grid) {
  for (const auto& plan : plans_)
    if (plan->fits(points, grid)) return *plan;
  plans_.push_back(std::make_unique<InterpolationPlan>(points, grid));
  return *plans_.back();
}

namespace {

// Calls cell(at, d2, index, k, set) for every cell of the plan's grid (at: its
// index in the cell array), row by
// row on the worker threads, with the squared distances d2 to the points of
// the cell's set (indices ascending) computed exactly as the neighbour search
// computes them, so the per-cell arithmetic is that of the direct functions.
// cell returns false to stop every thread.
template <class CellFn>
void forPlanCells(const InterpolationPlan& plan, CellFn&& cell) {
  const GridSpec& g = plan.grid();
  const int k = plan.setSize();
  const double* xs = plan.xs().data();
  const double* ys = plan.ys().data();
  std::atomic<bool> stop{false};
  parallelFor(0, static_cast<std::size_t>(g.rows), [&](std::size_t r0, std::size_t r1) {
    auto fn = cell;  // per thread: the functor may keep state along a run
    std::array<double, kNearestPoints> px{}, dy2{}, d2{};
    for (std::size_t r = r0; r < r1 && !stop.load(std::memory_order_relaxed); ++r) {
      const long row = static_cast<long>(r);
      const double y = g.cellCentreY(row);
      const auto runs = plan.rowRuns(row);
      const std::size_t rowStart = g.index(0, row);
      for (std::size_t j = 0; j < runs.size(); ++j) {
        const long c0 = runs[j].col, c1 = j + 1 < runs.size() ? runs[j + 1].col : g.cols;
        const std::uint32_t set = runs[j].set;
        const std::uint32_t* index = plan.setPoints(set);
        for (int i = 0; i < k; ++i) {
          px[i] = xs[index[i]];
          double dy = y - ys[index[i]];
          dy2[i] = dy * dy;
        }
        for (long c = c0; c < c1; ++c) {
          const double x = g.cellCentreX(c);
          int i = 0;
#if defined(__SSE2__)
          const __m128d xv = _mm_set1_pd(x);
          for (; i + 2 <= k; i += 2) {
            __m128d dx = _mm_sub_pd(xv, _mm_loadu_pd(px.data() + i));
            _mm_storeu_pd(d2.data() + i, _mm_add_pd(_mm_mul_pd(dx, dx), _mm_loadu_pd(dy2.data() + i)));
          }
#endif
          for (; i < k; ++i) {
            double dx = x - px[i];
            d2[i] = dx * dx + dy2[i];
          }
          if (!fn(rowStart + static_cast<std::size_t>(c), d2.data(), index, k, set)) {
            stop.store(true, std::memory_order_relaxed);
            return;
          }
        }
      }
    }
  });
}

Raster idwOverPlan(const InterpolationPlan& plan, const std::vector<double>& z) {
  Raster out(plan.grid(), kNoData, kNoData);
  // The neighbours nearest first, ties by index, as the search hands them
  // over. The order changes little from one cell to the next, so it is kept
  // along the cells of a set and re-sorted by insertion.
  std::array<int, kNearestPoints> order{};
  std::uint32_t orderSet = std::numeric_limits<std::uint32_t>::max();
  float* cells = out.cells.data();
  forPlanCells(plan, [&z, cells, order, orderSet](std::size_t at, const double* d2, const std::uint32_t* index, int k,
                                                  std::uint32_t set) mutable {
    if (set != orderSet) {
      for (int i = 0; i < k; ++i) order[i] = i;
      orderSet = set;
    }
    auto before = [&](int a, int b) { return d2[a] < d2[b] || (d2[a] == d2[b] && index[a] < index[b]); };
    for (int i = 1; i < k; ++i) {
      int v = order[i], j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
    double value;
    if (d2[order[0]] == 0) {
      value = z[index[order[0]]];
    } else {
      // Power 2: the weight is 1 / d^2 itself; the divisions two at a time.
      std::array<double, kNearestPoints> w;
      int i = 0;
#if defined(__SSE2__)
      for (; i + 2 <= k; i += 2) _mm_storeu_pd(w.data() + i, _mm_div_pd(_mm_set1_pd(1.0), _mm_loadu_pd(d2 + i)));
#endif
      for (; i < k; ++i) w[i] = 1.0 / d2[i];
      double num = 0, den = 0;
      for (int j = 0; j < k; ++j) {
        num += w[order[j]] * z[index[order[j]]];
        den += w[order[j]];
      }
      value = num / den;
    }
    cells[at] = static_cast<float>(value);
    return true;
  });
  return out;
}

// The roots of the squared distances of a cell, two at a time.
void roots(const double* d2, double* h, int k) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= k; i += 2) _mm_storeu_pd(h + i, _mm_sqrt_pd(_mm_loadu_pd(d2 + i)));
#endif
  for (; i < k; ++i) h[i] = std::sqrt(d2[i]);
}

// One kriged cell off the plan: the set's coefficients u against the
// variogram at the k distances h, added in index order as the direct path
// does. The variogram is UnitVariogram for h > 0 done two lanes at a time:
// the same IEEE operations in the same order per lane, so the same bits.
double krigedCell(const double* h, const double* u, const UnitVariogram& gamma, int k) {
  std::array<double, kNearestPoints> g;
  const double sill = gamma.nugget + gamma.partialSill;
  int i = 0;
#if defined(__SSE2__)
  const __m128d inv = _mm_set1_pd(gamma.invRange), nugget = _mm_set1_pd(gamma.nugget),
                partialSill = _mm_set1_pd(gamma.partialSill), sillV = _mm_set1_pd(sill), one = _mm_set1_pd(1.0),
                c15 = _mm_set1_pd(1.5), c05 = _mm_set1_pd(0.5);
  for (; i + 2 <= k; i += 2) {
    __m128d t = _mm_mul_pd(_mm_loadu_pd(h + i), inv);
    // nugget + partialSill * t * (1.5 - 0.5 * t * t)
    __m128d v =
        _mm_add_pd(nugget, _mm_mul_pd(_mm_mul_pd(partialSill, t), _mm_sub_pd(c15, _mm_mul_pd(_mm_mul_pd(c05, t), t))));
    __m128d beyond = _mm_cmpge_pd(t, one);
    _mm_storeu_pd(g.data() + i, _mm_or_pd(_mm_and_pd(beyond, sillV), _mm_andnot_pd(beyond, v)));
  }
#endif
  for (; i < k; ++i) {
    double t = h[i] * gamma.invRange;
    g[i] = t >= 1 ? sill : gamma.nugget + gamma.partialSill * t * (1.5 - 0.5 * t * t);
  }
  double value = u[k];
  for (int j = 0; j < k; ++j) value += u[j] * g[j];
  return value;
}

// krigedCell from the squared distances, for a single field: the roots are
// not taken for the distances certainly past the range (the margin is many
// orders above any rounding of the root), whose variogram is the sill.
double krigedCellFromSquares(const double* d2, const double* u, const UnitVariogram& gamma, int k) {
  std::array<double, kNearestPoints> h;
  int i = 0;
#if defined(__SSE2__)
  const double range = 1.0 / gamma.invRange;
  const __m128d far = _mm_set1_pd(range * range * (1.0 + 1e-6)), past = _mm_set1_pd(2.0 * range);
  for (; i + 2 <= k; i += 2) {
    __m128d d = _mm_loadu_pd(d2 + i);
    // Any h past the range gives the sill; 2 * range stands for the root.
    _mm_storeu_pd(h.data() + i, _mm_movemask_pd(_mm_cmpgt_pd(d, far)) == 3 ? past : _mm_sqrt_pd(d));
  }
#endif
  for (; i < k; ++i) h[i] = std::sqrt(d2[i]);
  return krigedCell(h.data(), u, gamma, k);
}

// Ordinary kriging of several value fields at the plan's points, each with
// its model, in one pass over the cells: the distances and their roots are
// taken once per cell for all of them. A field's grid is nothing when its
// model is unusable or one of its cells needs a singular system.
std::vector<std::optional<Raster>> krigingOverPlan(const InterpolationPlan& plan,
                                                   const std::vector<const std::vector<double>*>& values,
                                                   const std::vector<SphericalVariogram>& models) {
  const std::size_t fields = values.size();
  const int k = plan.setSize();
  const std::size_t sets = plan.setCount(), stride = static_cast<std::size_t>(k) + 1;
  struct Field {
    const double* z;
    UnitVariogram gamma;
    std::vector<double> coeffs;
    std::vector<unsigned char> solvable;
    Raster out;
  };
  std::vector<Field> active;
  std::vector<std::size_t> activeOf;  // the field of each active entry
  for (std::size_t f = 0; f < fields; ++f) {
    if (!usableModel(models[f])) continue;
    active.push_back({values[f]->data(), UnitVariogram(models[f]), std::vector<double>(sets * stride),
                      std::vector<unsigned char>(sets), Raster(plan.grid(), kNoData, kNoData)});
    activeOf.push_back(f);
  }
  const std::size_t n = active.size();
  std::vector<std::optional<Raster>> result(fields);
  if (n == 0) return result;
  parallelFor(0, sets * n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      Field& f = active[i / sets];
      const std::size_t s = i % sets;
      f.solvable[s] =
          solveKrigingSystem(plan.xs().data(), plan.ys().data(), f.z, plan.setPoints(static_cast<std::uint32_t>(s)), k,
                             f.gamma, f.coeffs.data() + s * stride);
    }
  });
  std::vector<std::atomic<bool>> singular(n);
  std::vector<float*> cells(n);
  for (std::size_t f = 0; f < n; ++f) cells[f] = active[f].out.cells.data();
  // Per thread: the fields still kriged, so a singular one costs nothing more.
  std::vector<unsigned char> alive(n, 1);
  forPlanCells(plan,
               [&, alive, h = std::array<double, kNearestPoints>{}](
                   std::size_t at, const double* d2, const std::uint32_t* index, int m, std::uint32_t set) mutable {
                 // Kriging is exact at a point: the lowest index among those at the centre,
                 // as the search puts it first.
                 for (int i = 0; i < m; ++i)
                   if (d2[i] == 0) {
                     for (std::size_t f = 0; f < n; ++f) cells[f][at] = static_cast<float>(active[f].z[index[i]]);
                     return true;
                   }
                 if (n > 1) roots(d2, h.data(), m);
                 bool any = false;
                 for (std::size_t f = 0; f < n; ++f) {
                   if (!alive[f]) continue;
                   const Field& field = active[f];
                   // A singular set counts only where a cell needs its solve.
                   if (!field.solvable[set]) {
                     alive[f] = 0;
                     singular[f].store(true, std::memory_order_relaxed);
                     continue;
                   }
                   any = true;
                   const double* u = field.coeffs.data() + static_cast<std::size_t>(set) * stride;
                   cells[f][at] = static_cast<float>(n > 1 ? krigedCell(h.data(), u, field.gamma, m)
                                                           : krigedCellFromSquares(d2, u, field.gamma, m));
                 }
                 return any;  // all singular: the other threads can stop too
               });
  for (std::size_t f = 0; f < n; ++f)
    if (!singular[f].load()) result[activeOf[f]] = std::move(active[f].out);
  return result;
}

}  // namespace

std::vector<InterpolationResult> interpolateFields(const InterpolationPlan& plan,
                                                   std::span<const std::span<const InterpolationPoint>> fields,
                                                   InterpolationRequest request) {
  std::vector<std::vector<double>> values;
  values.reserve(fields.size());
  for (const auto& points : fields) {
    values.push_back(checkedPoints(points).values);
    if (!plan.fits(points, plan.grid()))
      throw InputError("The points to interpolate are not those the interpolation plan was made for");
  }
  std::vector<InterpolationResult> results(fields.size());
  if (request == InterpolationRequest::KrigingOrIdw) {
    std::vector<const std::vector<double>*> kriged;
    std::vector<SphericalVariogram> models;
    std::vector<std::size_t> fieldOf;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      results[f].variogram = fitSphericalVariogram(fields[f]);
      if (!results[f].variogram.model) {
        results[f].krigingFailure = results[f].variogram.failure;
        continue;
      }
      kriged.push_back(&values[f]);
      models.push_back(*results[f].variogram.model);
      fieldOf.push_back(f);
    }
    auto rasters = krigingOverPlan(plan, kriged, models);
    for (std::size_t i = 0; i < rasters.size(); ++i) {
      InterpolationResult& r = results[fieldOf[i]];
      if (rasters[i]) {
        r.raster = std::move(*rasters[i]);
        r.method = InterpolationMethod::Kriging;
      } else {
        r.krigingFailure = "a kriging system is singular";
      }
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f)
    if (results[f].method != InterpolationMethod::Kriging) {
      results[f].raster = idwOverPlan(plan, values[f]);
      results[f].method = InterpolationMethod::InverseDistance;
    }
  return results;
}

InterpolationResult interpolatePoints(const InterpolationPlan& plan, std::span<const InterpolationPoint> points,
                                      InterpolationRequest request) {
  const std::span<const InterpolationPoint> one[] = {points};
  return std::move(interpolateFields(plan, one, request).front());
}

InterpolationResult interpolatePoints(std::span<const InterpolationPoint> points, const GridSpec& grid,
                                      InterpolationRequest request) {
  checkedPoints(points);
  checkGrid(grid);
  return interpolatePoints(InterpolationPlan(points, grid), points, request);
}

void checkInterpolationPoints(std::span<const InterpolationPoint> points) {
  checkedPoints(points);
}

}  // namespace fallowmere
