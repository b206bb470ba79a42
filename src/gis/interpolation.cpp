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

#include "gis/interpolation_search.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.h"
#include "common/numbers.h"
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

using namespace interpolation_detail;

namespace {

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
    throw InputError("The interpolation extent holds no cell at cell size " + formatGeneral(cellSize, 15) + " (" +
                     std::to_string(grid.cols) + " columns, " + std::to_string(grid.rows) + " rows)");
  return grid;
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
    std::vector<unsigned char> needs;  // per set: a cell of it is on no point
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
        // The nearest comes first: at distance 0 the cell is on a point.
        const unsigned char offPoints = nb[0].d2 != 0 ? 1 : 0;
        auto& runs = band.rows[r];
        if (!runs.empty() && band.sets[runs.back().set] == key) {
          band.needs[runs.back().set] |= offPoints;
          return;
        }
        auto [it, added] = ids.try_emplace(key, static_cast<std::uint32_t>(band.sets.size()));
        if (added) {
          band.sets.push_back(key);
          band.needs.push_back(0);
        }
        band.needs[it->second] |= offPoints;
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
      if (added) {
        setPoints_.insert(setPoints_.end(), key.index.begin(), key.index.begin() + key.k);
        needsSystem_.push_back(0);
      }
      needsSystem_[it->second] |= band.needs[i];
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
  runs_.shrink_to_fit();
  setPoints_.shrink_to_fit();
}

std::uint64_t InterpolationPlan::bytes() const {
  return sizeof(*this) + grid_.crsWkt.capacity() + (xs_.capacity() + ys_.capacity()) * sizeof(double) +
         setPoints_.capacity() * sizeof(std::uint32_t) + needsSystem_.capacity() +
         rowStart_.capacity() * sizeof(std::size_t) + runs_.capacity() * sizeof(Run);
}

bool InterpolationPlan::fits(std::span<const InterpolationPoint> points, const GridSpec& grid) const {
  if (!grid.sameGeometry(grid_) || grid.crsWkt != grid_.crsWkt || points.size() != xs_.size()) return false;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!(points[i].x == xs_[i] && points[i].y == ys_[i])) return false;
  return true;
}

std::shared_ptr<const InterpolationPlan> InterpolationPlanCache::planFor(std::span<const InterpolationPoint> points,
                                                                         const GridSpec& grid) {
  for (std::size_t i = 0; i < plans_.size(); ++i)
    if (plans_[i]->fits(points, grid)) {
      std::rotate(plans_.begin(), plans_.begin() + static_cast<std::ptrdiff_t>(i),
                  plans_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return plans_.front();
    }
  auto plan = std::make_shared<const InterpolationPlan>(points, grid);
  ++built_;
  plans_.insert(plans_.begin(), plan);
  while (plans_.size() > 1 && bytes() > maxBytes_) plans_.pop_back();
  return plan;
}

std::uint64_t InterpolationPlanCache::bytes() const {
  std::uint64_t total = 0;
  for (const auto& plan : plans_) total += plan->bytes();
  return total;
}

namespace {

// ---------------------------------------------------------------- cells over a plan
//
// Two neighbouring cells of a run share the run's neighbour set, so they are
// done together in the two lanes of a vector: each lane does exactly the IEEE
// operations of the one-cell code, in the same order, so every cell keeps its
// bits (and the split into pairs, like the split over threads, changes none).

#if defined(__SSE2__)
struct Lanes {
  __m128d v;
};
inline Lanes lanes(double a) {
  return {_mm_set1_pd(a)};
}
inline Lanes lanes(double a, double b) {
  return {_mm_setr_pd(a, b)};
}
// Two doubles at a 16-byte aligned address.
inline Lanes load(const double* p) {
  return {_mm_load_pd(p)};
}
inline void store(double* p, Lanes a) {
  _mm_store_pd(p, a.v);
}
inline Lanes add(Lanes a, Lanes b) {
  return {_mm_add_pd(a.v, b.v)};
}
inline Lanes sub(Lanes a, Lanes b) {
  return {_mm_sub_pd(a.v, b.v)};
}
inline Lanes mul(Lanes a, Lanes b) {
  return {_mm_mul_pd(a.v, b.v)};
}
inline Lanes div(Lanes a, Lanes b) {
  return {_mm_div_pd(a.v, b.v)};
}
inline Lanes root(Lanes a) {
  return {_mm_sqrt_pd(a.v)};
}
// min(a, b) for the numbers met here (no NaN): a < b ? a : b per lane.
inline Lanes lesser(Lanes a, Lanes b) {
  return {_mm_min_pd(a.v, b.v)};
}
inline double lane(Lanes a, int l) {
  return l == 0 ? _mm_cvtsd_f64(a.v) : _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v));
}
inline Lanes broadcast(Lanes a, int l) {
  return {l == 0 ? _mm_unpacklo_pd(a.v, a.v) : _mm_unpackhi_pd(a.v, a.v)};
}
// Bit l set when lane l of a equals b.
inline int equalMask(Lanes a, Lanes b) {
  return _mm_movemask_pd(_mm_cmpeq_pd(a.v, b.v));
}
struct LaneMask {
  __m128d m;
};
inline LaneMask below(Lanes a, Lanes b) {
  return {_mm_cmplt_pd(a.v, b.v)};
}
inline LaneMask equal(Lanes a, Lanes b) {
  return {_mm_cmpeq_pd(a.v, b.v)};
}
inline LaneMask both(LaneMask a, LaneMask b) {
  return {_mm_and_pd(a.m, b.m)};
}
inline LaneMask either(LaneMask a, LaneMask b) {
  return {_mm_or_pd(a.m, b.m)};
}
inline int bits(LaneMask a) {
  return _mm_movemask_pd(a.m);
}
// Lanes of a where the mask is set, else lanes of b.
inline Lanes select(LaneMask m, Lanes a, Lanes b) {
  return {_mm_or_pd(_mm_and_pd(m.m, a.v), _mm_andnot_pd(m.m, b.v))};
}
// The lanes set in mask, rounded to float, into out[0] and out[1].
inline void storeLanes(float* out, Lanes v, int mask) {
  const __m128 f = _mm_cvtpd_ps(v.v);
  if (mask == 3)
    _mm_storel_pi(reinterpret_cast<__m64*>(out), f);
  else if (mask == 1)
    _mm_store_ss(out, f);
  else
    _mm_store_ss(out + 1, _mm_shuffle_ps(f, f, 1));
}
#else
struct Lanes {
  double v[2];
};
inline Lanes lanes(double a) {
  return {{a, a}};
}
inline Lanes lanes(double a, double b) {
  return {{a, b}};
}
inline Lanes load(const double* p) {
  return {{p[0], p[1]}};
}
inline void store(double* p, Lanes a) {
  p[0] = a.v[0];
  p[1] = a.v[1];
}
inline Lanes add(Lanes a, Lanes b) {
  return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}};
}
inline Lanes sub(Lanes a, Lanes b) {
  return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}};
}
inline Lanes mul(Lanes a, Lanes b) {
  return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}};
}
inline Lanes div(Lanes a, Lanes b) {
  return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}};
}
inline Lanes root(Lanes a) {
  return {{std::sqrt(a.v[0]), std::sqrt(a.v[1])}};
}
inline Lanes lesser(Lanes a, Lanes b) {
  return {{a.v[0] < b.v[0] ? a.v[0] : b.v[0], a.v[1] < b.v[1] ? a.v[1] : b.v[1]}};
}
inline double lane(Lanes a, int l) {
  return a.v[l];
}
inline Lanes broadcast(Lanes a, int l) {
  return lanes(a.v[l]);
}
inline int equalMask(Lanes a, Lanes b) {
  return (a.v[0] == b.v[0] ? 1 : 0) | (a.v[1] == b.v[1] ? 2 : 0);
}
struct LaneMask {
  int m;
};
inline LaneMask below(Lanes a, Lanes b) {
  return {(a.v[0] < b.v[0] ? 1 : 0) | (a.v[1] < b.v[1] ? 2 : 0)};
}
inline LaneMask both(LaneMask a, LaneMask b) {
  return {a.m & b.m};
}
inline LaneMask either(LaneMask a, LaneMask b) {
  return {a.m | b.m};
}
inline int bits(LaneMask a) {
  return a.m;
}
inline LaneMask equal(Lanes a, Lanes b) {
  return {equalMask(a, b)};
}
inline Lanes select(LaneMask m, Lanes a, Lanes b) {
  return {{m.m & 1 ? a.v[0] : b.v[0], m.m & 2 ? a.v[1] : b.v[1]}};
}
inline void storeLanes(float* out, Lanes v, int mask) {
  if (mask & 1) out[0] = static_cast<float>(v.v[0]);
  if (mask & 2) out[1] = static_cast<float>(v.v[1]);
}
#endif

// Calls run(at, c0, c1, y, set) for every run of the plan's grid within the
// window, cut to the window's columns (at: where column 0 of the row would be
// in the window's cell array, so column c goes to at + c; the run's cells
// are columns c0 to c1 - 1 of the row at y), row by row on the worker
// threads. Each thread works on its own copy of run, which may keep state
// from run to run.
template <class RunFn>
void forWindowRuns(const InterpolationPlan& plan, const GridWindow& w, const RunFn& run) {
  const GridSpec& g = plan.grid();
  const long end = w.col0 + w.cols;
  parallelFor(0, static_cast<std::size_t>(w.rows), [&](std::size_t r0, std::size_t r1) {
    RunFn fn = run;
    for (std::size_t r = r0; r < r1; ++r) {
      const long row = w.row0 + static_cast<long>(r);
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * w.cols - w.col0;
      const auto runs = plan.rowRuns(row);
      // The last run starting at or before the window's first column.
      std::size_t j = static_cast<std::size_t>(
          std::upper_bound(runs.begin(), runs.end(), w.col0,
                           [](long col, const InterpolationPlan::Run& other) { return col < other.col; }) -
          runs.begin());
      j = j == 0 ? 0 : j - 1;
      for (; j < runs.size() && runs[j].col < end; ++j) {
        const long c0 = std::max<long>(runs[j].col, w.col0);
        const long c1 = std::min<long>(j + 1 < runs.size() ? runs[j + 1].col : g.cols, end);
        fn(at, c0, c1, g.cellCentreY(row), runs[j].set);
      }
    }
  });
}

// The squared distances from the cells at x (one per lane) to the points,
// as the neighbour search computes them: dx * dx + dy * dy.
inline void squares(Lanes x, const Lanes* px, const Lanes* dy2, Lanes* d2, int k) {
  for (int i = 0; i < k; ++i) {
    const Lanes dx = sub(x, px[i]);
    d2[i] = add(mul(dx, dx), dy2[i]);
  }
}

// Inverse distance weighting, one run at a time. The sum runs over the
// neighbours nearest first (ties by index), as the search hands them over, so
// the run's points are kept in that order for the cells met so far: it
// changes little from cell to cell and is mended by insertion when it does.
class IdwRuns {
 public:
  IdwRuns(const InterpolationPlan& plan, const double* z, float* cells) : plan_(plan), zs_(z), cells_(cells) {}

  void operator()(std::ptrdiff_t at, long c0, long c1, double y, std::uint32_t set) {
    if (plan_.setSize() == kNearestPoints)
      run<kNearestPoints>(at, c0, c1, y, set);
    else
      run<0>(at, c0, c1, y, set);
  }

 private:
  // K is the set size when known at compile time (the full set), else 0.
  template <int K>
  void run(std::ptrdiff_t at, long c0, long c1, double y, std::uint32_t set) {
    const int k = K > 0 ? K : plan_.setSize();
    const std::uint32_t* index = plan_.setPoints(set);
    for (int i = 0; i < k; ++i) {
      px_[i] = lanes(plan_.xs()[index[i]]);
      const double dy = y - plan_.ys()[index[i]];
      dy2_[i] = lanes(dy * dy);
      z_[i] = lanes(zs_[index[i]]);
      order_[i] = static_cast<std::uint8_t>(i);
    }
    const GridSpec& g = plan_.grid();
    const Lanes one = lanes(1.0);
    for (long c = c0; c < c1; c += 2) {
      const bool two = c + 1 < c1;
      const double xa = g.cellCentreX(c);
      const Lanes x = lanes(xa, two ? g.cellCentreX(c + 1) : xa);
      // The distances and weights in index order (the set's): which of them
      // comes first in the sums does not change them.
      for (int i = 0; i < k; ++i) {
        const Lanes dx = sub(x, px_[i]);
        const Lanes d2 = add(mul(dx, dx), dy2_[i]);
        store(d2_ + 2 * i, d2);
        store(w_ + 2 * i, div(one, d2));  // power 2: the weight is 1 / d^2 itself
      }
      float* out = cells_ + (at + c);
      const int want = two ? 3 : 1;
      int inOrder = ascending<K>(k) & want;
      if (inOrder != want && !(inOrder & 1)) {
        sortFor(0, k);
        inOrder = (ascending<K>(k) & want) | 1;
      }
      if (inOrder == want) {
        storeLanes(out, weighted<K>(k), want);
      } else {
        // The two cells order the points differently: one after the other.
        storeLanes(out, weighted<K>(k), 1);
        sortFor(1, k);
        storeLanes(out, weighted<K>(k), 2);
      }
    }
  }

  // Bit l set when order_ is strictly nearest first in lane l (ties are left
  // to sortFor, which orders them by index).
  template <int K>
  int ascending(int kk) const {
    const int k = K > 0 ? K : kk;
    if (k < 2) return 3;
    Lanes prev = load(d2_ + 2 * order_[0]);
    Lanes next = load(d2_ + 2 * order_[1]);
    LaneMask m = below(prev, next);
    for (int i = 2; i < k; ++i) {
      prev = next;
      next = load(d2_ + 2 * order_[i]);
      m = both(m, below(prev, next));
    }
    return bits(m);
  }

  // Puts order_ nearest first in lane l, ties by index (the set's indices
  // ascend with its positions). Most often one point has moved a place.
  void sortFor(int l, int k) {
    auto before = [&](int a, int b) {
      const double da = d2_[2 * a + l], db = d2_[2 * b + l];
      return da < db || (da == db && a < b);
    };
    for (int i = 1; i < k; ++i) {
      const int v = order_[i];
      if (!before(v, order_[i - 1])) continue;
      int j = i;
      do {
        order_[j] = order_[j - 1];
        --j;
      } while (j > 0 && before(v, order_[j - 1]));
      order_[j] = static_cast<std::uint8_t>(v);
    }
  }

  // The weighted mean over order_; a cell on a point (the nearest at
  // distance 0) takes its value.
  template <int K>
  Lanes weighted(int kk) const {
    const int k = K > 0 ? K : kk;
    Lanes num = lanes(0.0), den = lanes(0.0);
    for (int i = 0; i < k; ++i) {
      const int p = order_[i];
      const Lanes w = load(w_ + 2 * p);
      num = add(num, mul(w, z_[p]));
      den = add(den, w);
    }
    const int p = order_[0];
    return select(equal(load(d2_ + 2 * p), lanes(0.0)), z_[p], div(num, den));
  }

  const InterpolationPlan& plan_;
  const double* zs_;
  float* cells_;
  std::array<Lanes, kNearestPoints> px_{}, dy2_{}, z_{};
  std::array<std::uint8_t, kNearestPoints> order_{};
  // Per cell pair: lane l of point i at [2 i + l].
  alignas(16) double d2_[2 * kNearestPoints] = {};
  alignas(16) double w_[2 * kNearestPoints] = {};
};

// The variogram of a field in lanes, for h > 0: UnitVariogram's operations.
// t is capped at 1 instead of testing t >= 1: at t = 1 the polynomial gives
// partialSill * 1 * (1.5 - 0.5 * 1 * 1) = partialSill exactly, so the value
// is nugget + partialSill, the sill UnitVariogram gives, bit for bit.
//
// Without a nugget the unit partial sill is 1 exactly, and both drop out
// bit for bit: 1 * t is t, and the rest, t * (1.5 - 0.5 * t * t) for
// 0 <= t <= 1, is never -0, so adding a zero nugget leaves it as it is.
struct FieldLanes {
  Lanes invRange, nugget, partialSill;
  bool pure;  // no nugget, unit partial sill
  explicit FieldLanes(const UnitVariogram& g)
      : invRange(lanes(g.invRange)),
        nugget(lanes(g.nugget)),
        partialSill(lanes(g.partialSill)),
        pure(g.nugget == 0 && g.partialSill == 1.0) {}
};

template <bool Pure>
inline Lanes variogram(Lanes h, const FieldLanes& f) {
  const Lanes t = lesser(mul(h, f.invRange), lanes(1.0));
  if constexpr (Pure) return mul(t, sub(lanes(1.5), mul(mul(lanes(0.5), t), t)));
  // nugget + partialSill * t * (1.5 - 0.5 * t * t)
  return add(f.nugget, mul(mul(f.partialSill, t), sub(lanes(1.5), mul(mul(lanes(0.5), t), t))));
}

// Fields whose unit variograms are the same (the fitted range often is the
// longest one tried, and the nugget often 0, for all the parameters over the
// same stations) share their variogram values at every cell as they share
// their matrices, so such a field costs a dot product per cell.
struct VariogramGroup {
  UnitVariogram gamma;
  FieldLanes lanes;
};

// A field kriged over the plan: its group, its systems solved per set
// (coefficients u, k + 1 per set) and the field it is.
struct PlanField {
  const double* z;
  std::size_t group;
  std::vector<double> coeffs;
  std::vector<unsigned char> solvable;
  std::size_t field;
};

// The kriged value of the cells in the lanes for one field: the set's
// coefficients u (k + 1) against the variogram values g at its points, added
// in index order as the direct path does; two fields side by side, so that
// their chains of additions overlap. K is k when known at compile time (the
// full set), else 0.
template <int K>
inline Lanes krigedLanes(const Lanes* g, const Lanes* u, int k) {
  const int n = K > 0 ? K : k;
  Lanes value = u[n];
  for (int i = 0; i < n; ++i) value = add(value, mul(u[i], g[i]));
  return value;
}

template <int K>
inline void krigedLanes2(const Lanes* ga, const Lanes* ua, const Lanes* gb, const Lanes* ub, int k, Lanes& a,
                         Lanes& b) {
  const int n = K > 0 ? K : k;
  Lanes va = ua[n], vb = ub[n];
  for (int i = 0; i < n; ++i) {
    va = add(va, mul(ua[i], ga[i]));
    vb = add(vb, mul(ub[i], gb[i]));
  }
  a = va;
  b = vb;
}

// The same with the variogram taken on the way, for fields that share it
// with none other.
template <int K, bool Pure>
inline Lanes krigedLanesOwn(const Lanes* h, const FieldLanes& f, const Lanes* u, int k) {
  const int n = K > 0 ? K : k;
  Lanes value = u[n];
  for (int i = 0; i < n; ++i) value = add(value, mul(u[i], variogram<Pure>(h[i], f)));
  return value;
}

template <int K, bool PureA, bool PureB>
inline void krigedLanesOwn2(const Lanes* h, const FieldLanes& fa, const Lanes* ua, const FieldLanes& fb,
                            const Lanes* ub, int k, Lanes& a, Lanes& b) {
  const int n = K > 0 ? K : k;
  Lanes va = ua[n], vb = ub[n];
  for (int i = 0; i < n; ++i) {
    va = add(va, mul(ua[i], variogram<PureA>(h[i], fa)));
    vb = add(vb, mul(ub[i], variogram<PureB>(h[i], fb)));
  }
  a = va;
  b = vb;
}

template <int K, bool Pure>
inline void variogramLanes(const Lanes* h, const FieldLanes& f, int k, Lanes* g) {
  const int n = K > 0 ? K : k;
  for (int i = 0; i < n; ++i) g[i] = variogram<Pure>(h[i], f);
}

// Ordinary kriging of the plan's kriged fields, one run at a time, into the
// cells of a window (outs: one per field, indexed by the field).
class KrigingRuns {
 public:
  KrigingRuns(const InterpolationPlan& plan, const std::vector<VariogramGroup>& groups,
              const std::vector<PlanField>& fields, std::span<float* const> outs)
      : plan_(plan), groups_(&groups), fields_(&fields), outs_(outs), g_(groups.size() * kNearestPoints) {}

  void operator()(std::ptrdiff_t at, long c0, long c1, double y, std::uint32_t set) {
    if (plan_.setSize() == kNearestPoints)
      run<kNearestPoints>(at, c0, c1, y, set);
    else
      run<0>(at, c0, c1, y, set);
  }

 private:
  float* out(std::size_t active) const { return outs_[(*fields_)[active].field]; }

  template <int K>
  void run(std::ptrdiff_t at, long c0, long c1, double y, std::uint32_t set) {
    const int k = K > 0 ? K : plan_.setSize();
    const std::uint32_t* index = plan_.setPoints(set);
    for (int i = 0; i < k; ++i) {
      px_[i] = lanes(plan_.xs()[index[i]]);
      const double dy = y - plan_.ys()[index[i]];
      dy2_[i] = lanes(dy * dy);
    }
    bool started = false;
    const GridSpec& g = plan_.grid();
    std::array<Lanes, kNearestPoints> d2, one;
    for (long c = c0; c < c1; c += 2) {
      const bool two = c + 1 < c1;
      const int want = two ? 3 : 1;
      const double xa = g.cellCentreX(c);
      squares(lanes(xa, two ? g.cellCentreX(c + 1) : xa), px_.data(), dy2_.data(), d2.data(), k);
      LaneMask zero = equal(d2[0], lanes(0.0));
      for (int i = 1; i < k; ++i) zero = either(zero, equal(d2[i], lanes(0.0)));
      const int onPoint = bits(zero) & want;
      const std::size_t cell = static_cast<std::size_t>(at + c);
      // Kriging is exact at a point: the lowest index among those at the
      // centre, as the search puts it first.
      for (int l = 0; l < 2; ++l)
        if (onPoint & (1 << l)) {
          int i = 0;
          while (lane(d2[i], l) != 0) ++i;
          for (std::size_t f = 0; f < fields_->size(); ++f)
            if (float* o = out(f))
              o[cell + static_cast<std::size_t>(l)] = static_cast<float>((*fields_)[f].z[index[i]]);
        }
      if (onPoint == want) continue;
      if (!started) {
        start(set, k);
        started = true;
      }
      if (onPoint == 0) {
        krige<K>(d2.data(), k, cell, want);
      } else {
        const int l = onPoint == 1 ? 1 : 0;  // the lane off the points
        for (int i = 0; i < k; ++i) one[i] = broadcast(d2[i], l);
        krige<K>(one.data(), k, cell + static_cast<std::size_t>(l), 1);
      }
    }
  }

  // The fields' coefficients for the run's set in lanes, and the groups
  // they need. Every field kriged has solved every set a cell needs: that
  // was settled before any cell.
  void start(std::uint32_t set, int k) {
    const std::size_t stride = static_cast<std::size_t>(k) + 1;
    now_.clear();
    coeffs_.clear();
    groupsNow_.clear();
    for (std::size_t f = 0; f < fields_->size(); ++f) {
      const PlanField& field = (*fields_)[f];
      if (!out(f)) continue;
      if (!field.solvable[set]) throw Error("A kriging system needed by the grid was not solved");
      now_.push_back(f);
      if (std::find(groupsNow_.begin(), groupsNow_.end(), field.group) == groupsNow_.end())
        groupsNow_.push_back(field.group);
      const double* u = field.coeffs.data() + static_cast<std::size_t>(set) * stride;
      for (std::size_t i = 0; i < stride; ++i) coeffs_.push_back(lanes(u[i]));
    }
  }

  template <int K>
  void krige(const Lanes* d2, int k, std::size_t cell, int mask) {
    std::array<Lanes, kNearestPoints> h;
    for (int i = 0; i < k; ++i) h[i] = root(d2[i]);
    if (groupsNow_.size() == now_.size()) return krigeOwn<K>(h.data(), k, cell, mask);
    for (std::size_t group : groupsNow_) {
      const FieldLanes& f = (*groups_)[group].lanes;
      Lanes* g = g_.data() + group * kNearestPoints;
      if (f.pure)
        variogramLanes<K, true>(h.data(), f, k, g);
      else
        variogramLanes<K, false>(h.data(), f, k, g);
    }
    const std::size_t stride = static_cast<std::size_t>(k) + 1, n = now_.size();
    auto values = [&](std::size_t a) { return g_.data() + (*fields_)[now_[a]].group * kNearestPoints; };
    std::size_t a = 0;
    for (; a + 2 <= n; a += 2) {
      Lanes va, vb;
      const Lanes* ua = coeffs_.data() + a * stride;
      krigedLanes2<K>(values(a), ua, values(a + 1), ua + stride, k, va, vb);
      storeLanes(out(now_[a]) + cell, va, mask);
      storeLanes(out(now_[a + 1]) + cell, vb, mask);
    }
    if (a < n) storeLanes(out(now_[a]) + cell, krigedLanes<K>(values(a), coeffs_.data() + a * stride, k), mask);
  }

  // Every field with a variogram of its own.
  template <int K>
  void krigeOwn(const Lanes* h, int k, std::size_t cell, int mask) {
    const std::size_t stride = static_cast<std::size_t>(k) + 1, n = now_.size();
    auto lanesOf = [&](std::size_t a) -> const FieldLanes& { return (*groups_)[(*fields_)[now_[a]].group].lanes; };
    std::size_t a = 0;
    for (; a + 2 <= n; a += 2) {
      const FieldLanes &fa = lanesOf(a), &fb = lanesOf(a + 1);
      const Lanes* ua = coeffs_.data() + a * stride;
      const Lanes* ub = ua + stride;
      Lanes va, vb;
      if (fa.pure && fb.pure)
        krigedLanesOwn2<K, true, true>(h, fa, ua, fb, ub, k, va, vb);
      else if (fa.pure)
        krigedLanesOwn2<K, true, false>(h, fa, ua, fb, ub, k, va, vb);
      else if (fb.pure)
        krigedLanesOwn2<K, false, true>(h, fa, ua, fb, ub, k, va, vb);
      else
        krigedLanesOwn2<K, false, false>(h, fa, ua, fb, ub, k, va, vb);
      storeLanes(out(now_[a]) + cell, va, mask);
      storeLanes(out(now_[a + 1]) + cell, vb, mask);
    }
    if (a < n) {
      const FieldLanes& f = lanesOf(a);
      const Lanes* u = coeffs_.data() + a * stride;
      storeLanes(out(now_[a]) + cell,
                 f.pure ? krigedLanesOwn<K, true>(h, f, u, k) : krigedLanesOwn<K, false>(h, f, u, k), mask);
    }
  }

  const InterpolationPlan& plan_;
  const std::vector<VariogramGroup>* groups_;
  const std::vector<PlanField>* fields_;
  std::span<float* const> outs_;
  std::vector<std::size_t> now_, groupsNow_;
  std::vector<Lanes> coeffs_, g_;
  std::array<Lanes, kNearestPoints> px_{}, dy2_{};
};

bool sameVariogram(const UnitVariogram& a, const UnitVariogram& b) {
  return a.nugget == b.nugget && a.partialSill == b.partialSill && a.invRange == b.invRange;
}

}  // namespace

struct FieldInterpolation::State {
  const InterpolationPlan* plan = nullptr;
  std::vector<InterpolationOutcome> outcomes;
  std::vector<std::vector<double>> values;  // per field, in point order
  std::vector<VariogramGroup> groups;
  std::vector<PlanField> kriged;
  std::vector<std::size_t> idw;  // the fields weighted by inverse distance
};

namespace {

// Ordinary kriging of the fields at the plan's points, each with its model:
// one factorisation per set and distinct variogram, one solve per field.
// Fields whose model is unusable, or that cannot solve a system some cell
// needs, are left out, their outcome saying why.
void solveKriged(FieldInterpolation::State& st, const std::vector<std::size_t>& candidates) {
  const InterpolationPlan& plan = *st.plan;
  const int k = plan.setSize();
  const std::size_t sets = plan.setCount(), stride = static_cast<std::size_t>(k) + 1;
  std::vector<std::vector<std::size_t>> members;  // the entries of st.kriged in each group
  std::vector<PlanField> active;
  for (std::size_t f : candidates) {
    const SphericalVariogram& model = *st.outcomes[f].variogram.model;
    if (!usableModel(model)) {
      st.outcomes[f].krigingFailure = "a kriging system is singular";
      continue;
    }
    const UnitVariogram gamma(model);
    std::size_t group = 0;
    while (group < st.groups.size() && !sameVariogram(st.groups[group].gamma, gamma)) ++group;
    if (group == st.groups.size()) {
      st.groups.push_back({gamma, FieldLanes(gamma)});
      members.emplace_back();
    }
    members[group].push_back(active.size());
    active.push_back(
        {st.values[f].data(), group, std::vector<double>(sets * stride), std::vector<unsigned char>(sets), f});
  }
  if (active.empty()) return;
  parallelFor(0, sets * st.groups.size(), [&](std::size_t b, std::size_t e) {
    std::vector<const double*> z;
    std::vector<double*> out;
    std::vector<unsigned char> solved;
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t group = i / sets, s = i % sets;
      z.clear();
      out.clear();
      for (std::size_t f : members[group]) {
        z.push_back(active[f].z);
        out.push_back(active[f].coeffs.data() + s * stride);
      }
      solved.resize(z.size());
      solveKrigingSystems(plan.xs().data(), plan.ys().data(), z.data(), z.size(),
                          plan.setPoints(static_cast<std::uint32_t>(s)), k, st.groups[group].gamma, out.data(),
                          solved.data());
      for (std::size_t m = 0; m < z.size(); ++m) active[members[group][m]].solvable[s] = solved[m];
    }
  });
  // All or nothing: one singular system that a cell needs, and the field's
  // whole grid is weighted by inverse distance instead.
  for (PlanField& field : active) {
    bool singular = false;
    for (std::size_t s = 0; s < sets && !singular; ++s)
      singular = plan.needsSystem(static_cast<std::uint32_t>(s)) && !field.solvable[s];
    InterpolationOutcome& outcome = st.outcomes[field.field];
    if (singular) {
      outcome.krigingFailure = "a kriging system is singular";
    } else {
      outcome.method = InterpolationMethod::Kriging;
      st.kriged.push_back(std::move(field));
    }
  }
}

}  // namespace

FieldInterpolation::FieldInterpolation(const InterpolationPlan& plan,
                                       std::span<const std::span<const InterpolationPoint>> fields,
                                       InterpolationRequest request)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.plan = &plan;
  st.values.reserve(fields.size());
  for (const auto& points : fields) {
    st.values.push_back(checkedPoints(points).values);
    if (!plan.fits(points, plan.grid()))
      throw InputError("The points to interpolate are not those the interpolation plan was made for");
  }
  st.outcomes.resize(fields.size());
  if (request == InterpolationRequest::KrigingOrIdw) {
    std::vector<std::size_t> candidates;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      InterpolationOutcome& outcome = st.outcomes[f];
      outcome.variogram = fitSphericalVariogram(fields[f]);
      if (outcome.variogram.model)
        candidates.push_back(f);
      else
        outcome.krigingFailure = outcome.variogram.failure;
    }
    solveKriged(st, candidates);
  }
  for (std::size_t f = 0; f < fields.size(); ++f)
    if (st.outcomes[f].method != InterpolationMethod::Kriging) st.idw.push_back(f);
  // The points alone: a few small solves per station, nothing per cell.
  for (std::size_t f = 0; f < fields.size(); ++f)
    st.outcomes[f].diagnostics = crossValidate(fields[f], st.outcomes[f].variogram.model);
}

FieldInterpolation::~FieldInterpolation() = default;
FieldInterpolation::FieldInterpolation(FieldInterpolation&&) noexcept = default;
FieldInterpolation& FieldInterpolation::operator=(FieldInterpolation&&) noexcept = default;

const InterpolationPlan& FieldInterpolation::plan() const {
  return *state_->plan;
}
std::size_t FieldInterpolation::fieldCount() const {
  return state_->outcomes.size();
}
const InterpolationOutcome& FieldInterpolation::outcome(std::size_t field) const {
  return state_->outcomes.at(field);
}

Raster FieldInterpolation::fillRaster(std::size_t field, const GridWindow& window) const {
  Raster out;
  fillRaster(field, window, out);
  return out;
}

void FieldInterpolation::fillRaster(std::size_t field, const GridWindow& window, Raster& out) const {
  if (field >= fieldCount()) throw InputError("There is no field " + std::to_string(field) + " to interpolate");
  out.grid = windowGrid(plan().grid(), window);
  out.noData = kNoData;
  out.cells.assign(window.cellCount(), kNoData);
  std::vector<float*> outs(fieldCount(), nullptr);
  outs[field] = out.cells.data();
  fill(window, outs);
}

void FieldInterpolation::fill(const GridWindow& window, std::span<float* const> outs) const {
  const State& st = *state_;
  const GridSpec& g = st.plan->grid();
  if (window.col0 < 0 || window.row0 < 0 || window.cols < 0 || window.rows < 0 || window.col0 + window.cols > g.cols ||
      window.row0 + window.rows > g.rows)
    throw InputError("The window to interpolate (columns " + std::to_string(window.col0) + " to " +
                     std::to_string(window.col0 + window.cols) + ", rows " + std::to_string(window.row0) + " to " +
                     std::to_string(window.row0 + window.rows) + ") is not inside the interpolation grid (" +
                     std::to_string(g.cols) + " columns, " + std::to_string(g.rows) + " rows)");
  if (outs.size() != st.outcomes.size())
    throw InputError("The window's cells are asked for " + std::to_string(outs.size()) + " of " +
                     std::to_string(st.outcomes.size()) + " interpolated fields");
  if (window.cols == 0 || window.rows == 0) return;
  if (std::any_of(st.kriged.begin(), st.kriged.end(), [&](const PlanField& f) { return outs[f.field] != nullptr; }))
    forWindowRuns(*st.plan, window, KrigingRuns(*st.plan, st.groups, st.kriged, outs));
  for (std::size_t f : st.idw)
    if (outs[f]) forWindowRuns(*st.plan, window, IdwRuns(*st.plan, st.values[f].data(), outs[f]));
}

std::uint64_t FieldInterpolation::bytes() const {
  const State& st = *state_;
  std::uint64_t total = sizeof(State);
  for (const auto& v : st.values) total += v.capacity() * sizeof(double);
  for (const auto& f : st.kriged) total += f.coeffs.capacity() * sizeof(double) + f.solvable.capacity();
  for (const auto& o : st.outcomes) total += sizeof(o) + o.variogram.lags.capacity() * sizeof(LagClass);
  return total;
}

std::vector<InterpolationResult> interpolateFields(const InterpolationPlan& plan,
                                                   std::span<const std::span<const InterpolationPoint>> fields,
                                                   InterpolationRequest request) {
  const FieldInterpolation interpolation(plan, fields, request);
  std::vector<InterpolationResult> results(fields.size());
  std::vector<float*> outs;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    static_cast<InterpolationOutcome&>(results[f]) = interpolation.outcome(f);
    results[f].raster = Raster(plan.grid(), kNoData, kNoData);
    outs.push_back(results[f].raster.cells.data());
  }
  interpolation.fill(GridWindow{0, 0, plan.grid().cols, plan.grid().rows}, outs);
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

std::uint64_t interpolationMemory(const GridSpec& grid) {
  return grid.cellCountTotal() * 3 * sizeof(float);
}

void checkInterpolationPoints(std::span<const InterpolationPoint> points) {
  checkedPoints(points);
}

}  // namespace fallowmere
