#pragma once
// The neighbour search and kriging systems the interpolation is built from,
// shared by the plan-based interpolation (interpolation.cpp) and the direct
// per-cell implementation the tests and benchmarks compare it with. Inside
// src/gis only, or beside it in tests and benchmarks: it brings in nanoflann
// and Eigen.

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nanoflann.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/parallel.h"
#include "gis/interpolation.h"

namespace fallowmere::interpolation_detail {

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

inline PointCloud checkedPoints(std::span<const InterpolationPoint> points) {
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

inline void checkGrid(const GridSpec& grid) {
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

// Solves the kriging system of the set (point indices ascending) against
// several value fields with the same variogram: one factorisation, then for
// field f its k + 1 coefficients u into out[f] and solved[f] true, or false
// when the system is singular for it.
inline void solveKrigingSystems(const double* xs, const double* ys, const double* const* values, std::size_t fields,
                                const PointIndex* index, int k, const UnitVariogram& gamma, double* const* out,
                                unsigned char* solved) {
  SystemMatrix a(k + 1, k + 1);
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
  }
  a(k, k) = 0;
  Eigen::FullPivLU<SystemMatrix> lu(a);
  lu.setThreshold(1e-12);
  const bool invertible = lu.isInvertible();
  for (std::size_t f = 0; f < fields; ++f) {
    solved[f] = 0;
    if (!invertible) continue;
    SystemVector rhs(k + 1);
    for (int i = 0; i < k; ++i) rhs(i) = values[f][index[i]];
    rhs(k) = 0;
    SystemVector u = lu.solve(rhs);
    bool finite = true;
    for (int i = 0; i <= k; ++i) finite = finite && std::isfinite(u(i));
    if (!finite) continue;
    for (int i = 0; i <= k; ++i) out[f][i] = u(i);
    solved[f] = 1;
  }
}

inline bool solveKrigingSystem(const double* xs, const double* ys, const double* values, const PointIndex* index, int k,
                               const UnitVariogram& gamma, double* out) {
  unsigned char solved = 0;
  solveKrigingSystems(xs, ys, &values, 1, index, k, gamma, &out, &solved);
  return solved != 0;
}

inline bool usableModel(const SphericalVariogram& m) {
  return std::isfinite(m.nugget) && std::isfinite(m.partialSill) && std::isfinite(m.range) && m.nugget >= 0 &&
         m.partialSill >= 0 && m.sill() > 0 && m.range > 0;
}

}  // namespace fallowmere::interpolation_detail
