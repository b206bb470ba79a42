#pragma once
// Point interpolation onto the modelling grid: ordinary kriging with a fitted
// spherical semivariogram, and inverse distance weighting (power 2.0), both
// over the 12 nearest points of every cell centre (all points when there are
// fewer). The stations' parameter and precipitation grids are made this way:
// kriging first, inverse distance weighting when kriging yields nothing.
//
// Both are deterministic: the same points and grid give bit-identical cells
// whatever the number of worker threads.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis/grid.h"
#include "gis/grid_blocks.h"

namespace fallowmere {

struct InterpolationPoint {
  double x = 0;
  double y = 0;
  double value = 0;
};

// The variable search radius: this many nearest points per cell.
inline constexpr int kNearestPoints = 12;
// Power of the inverse distance weights.
inline constexpr double kIdwPower = 2.0;

enum class InterpolationMethod { Kriging, InverseDistance };
// "kriging" or "idw", as the command line names them.
std::string_view interpolationMethodName(InterpolationMethod method);

// gamma(h) = nugget + partialSill * (1.5 h/range - 0.5 (h/range)^3) for
// 0 < h < range, nugget + partialSill beyond the range, and 0 at h = 0.
struct SphericalVariogram {
  double nugget = 0;
  double partialSill = 0;
  double range = 0;

  double sill() const { return nugget + partialSill; }
  double operator()(double h) const;
};

// One lag class of the empirical semivariogram.
struct LagClass {
  double distance = 0;      // mean distance of the pairs in the class
  double semivariance = 0;  // mean of (z_i - z_j)^2 / 2 over the pairs
  long pairs = 0;
};

struct VariogramFit {
  std::vector<LagClass> lags;               // the non-empty lag classes, nearest first
  std::optional<SphericalVariogram> model;  // none: the points support no variogram
  std::string failure;                      // why there is no model
};

// Lag classes: 12 classes of equal width up to half the largest distance
// between two points (up to the largest distance when fewer than 30 pairs lie
// within half of it); empty classes are dropped. The spherical model is fitted
// by weighted least squares with weights pairs / distance^2 (short lags with
// many pairs count most, as they decide the kriging weights), nugget and
// partial sill kept non-negative. No model when there are fewer than 3 points,
// all values are equal, fewer than 3 lag classes, or the fitted partial sill
// is not positive (no spatial structure left to krige with).
VariogramFit fitSphericalVariogram(std::span<const InterpolationPoint> points);

// The output grid of an interpolation: over the given extent, or the points'
// extent when none is given, at the cell size; cells counted with cellCount,
// origin at the extent's north-west corner. Throws InputError when the extent
// holds no cell.
GridSpec interpolationGrid(std::span<const InterpolationPoint> points, double cellSize,
                           const std::optional<Extent>& extent, std::string crsWkt = {});

enum class InterpolationRequest {
  KrigingOrIdw,  // kriging; inverse distance weighting when kriging yields nothing
  IdwOnly,
};

// Leave-one-out cross-validation of one method: every point predicted from
// the others (its own 12 nearest among them, as a cell would be), error =
// predicted - observed.
struct CrossValidation {
  long predicted = 0;  // points that got a prediction (a singular kriging system gives none)
  double rmse = std::numeric_limits<double>::quiet_NaN();
  double meanError = std::numeric_limits<double>::quiet_NaN();
};

// How far to trust one interpolated grid; computed from the points alone, so
// it costs nothing beside the grid.
struct InterpolationDiagnostics {
  long points = 0;          // points the grid was made from
  CrossValidation kriging;  // empty without a variogram model
  CrossValidation idw;
};

// Cross-validation of both methods over the points; kriging with the given
// model (none: its figures stay empty). Fewer than 2 points give nothing.
InterpolationDiagnostics crossValidate(std::span<const InterpolationPoint> points,
                                       const std::optional<SphericalVariogram>& model);

// How a grid is interpolated: decided from the points and the neighbour sets
// before any cell is computed.
struct InterpolationOutcome {
  InterpolationMethod method = InterpolationMethod::InverseDistance;
  VariogramFit variogram;      // filled when kriging was tried
  std::string krigingFailure;  // why kriging yielded nothing; empty when it made the grid or was not tried
  InterpolationDiagnostics diagnostics;
};

struct InterpolationResult : InterpolationOutcome {
  Raster raster;
};

// Kriging yields nothing, and the grid is made by inverse distance weighting,
// when: there are fewer than 3 points; all values are equal; the variogram fit
// fails or is degenerate (see fitSphericalVariogram); or any cell's kriging
// system is singular. The choice is all-or-nothing for the grid, so one grid
// is never a patchwork of two methods.
InterpolationResult interpolatePoints(std::span<const InterpolationPoint> points, const GridSpec& grid,
                                      InterpolationRequest request = InterpolationRequest::KrigingOrIdw);

// Bytes an interpolation onto the grid holds at once: the grid, a copy when
// it is saved, and the neighbour sets along its rows.
std::uint64_t interpolationMemory(const GridSpec& grid);

// Throws the InputError interpolatePoints throws for these points (none, or a
// coordinate or value that is not finite); does nothing for usable points.
void checkInterpolationPoints(std::span<const InterpolationPoint> points);

// The 12-nearest neighbour set of every cell of a grid for one set of point
// positions. It depends on neither the values nor the variogram, so many
// fields over the same points and grid share one neighbour search: each field
// then costs one solve per distinct set and a few distances per cell. Cells
// are held as runs along each row of one neighbour set, which is small beside
// the grid (neighbouring cells nearly always share their set).
class InterpolationPlan {
 public:
  // The points' values are not used. Throws InputError as interpolatePoints
  // does for no points, a coordinate that is not finite, or a grid without cells.
  InterpolationPlan(std::span<const InterpolationPoint> points, const GridSpec& grid);

  const GridSpec& grid() const { return grid_; }
  std::size_t pointCount() const { return xs_.size(); }
  // Points per neighbour set: 12, or all points when there are fewer.
  int setSize() const { return k_; }
  std::size_t setCount() const { return setPoints_.size() / static_cast<std::size_t>(k_); }
  std::size_t runCount() const { return runs_.size(); }
  // Same point positions, in the same order, and the same grid (geometry and
  // coordinate system).
  bool fits(std::span<const InterpolationPoint> points, const GridSpec& grid) const;

  // One run of cells along a row sharing a neighbour set: from col to the next
  // run's col (or the row's end).
  struct Run {
    std::int32_t col;
    std::uint32_t set;
  };
  std::span<const Run> rowRuns(long row) const {
    return {runs_.data() + rowStart_[static_cast<std::size_t>(row)],
            runs_.data() + rowStart_[static_cast<std::size_t>(row) + 1]};
  }
  // The point indices of a set, ascending.
  const std::uint32_t* setPoints(std::uint32_t set) const {
    return setPoints_.data() + static_cast<std::size_t>(set) * static_cast<std::size_t>(k_);
  }
  // Whether some cell of the set lies on none of the points: only such a
  // cell needs the set's kriging system (a cell on a point takes its value).
  bool needsSystem(std::uint32_t set) const { return needsSystem_[set] != 0; }
  const std::vector<double>& xs() const { return xs_; }
  const std::vector<double>& ys() const { return ys_; }

  // Bytes the plan holds: the runs of every row and the sets.
  std::uint64_t bytes() const;

 private:
  GridSpec grid_;
  std::vector<double> xs_, ys_;
  int k_ = 0;
  std::vector<std::uint32_t> setPoints_;
  std::vector<unsigned char> needsSystem_;
  std::vector<std::size_t> rowStart_;  // rows + 1 offsets into runs_
  std::vector<Run> runs_;
};

// Several value fields at the same points over a plan, their methods decided
// up front: each field's variogram is fitted and its kriging systems solved
// for every neighbour set, so the all-or-nothing rule (a singular system that
// a cell needs means inverse distance weighting for the whole grid) is
// settled before any cell is computed. Then any window of the plan's grid can
// be filled, in any order and any number of times, and its cells are bit for
// bit those of the whole grid: cell centres come from the whole grid's
// indices, and each cell's arithmetic depends on its own neighbours only.
//
// Holds the plan by reference: it must outlive this.
class FieldInterpolation {
 public:
  // The points of each field must fit the plan (InputError otherwise, and
  // for points interpolatePoints refuses).
  FieldInterpolation(const InterpolationPlan& plan, std::span<const std::span<const InterpolationPoint>> fields,
                     InterpolationRequest request = InterpolationRequest::KrigingOrIdw);
  ~FieldInterpolation();
  FieldInterpolation(FieldInterpolation&&) noexcept;
  FieldInterpolation& operator=(FieldInterpolation&&) noexcept;

  const InterpolationPlan& plan() const;
  std::size_t fieldCount() const;
  const InterpolationOutcome& outcome(std::size_t field) const;

  // The window's cells of the fields: outs[f] holds window.cols * window.rows
  // floats, row-major, window.cols wide, or is null to leave field f out.
  // InputError when the window is not inside the plan's grid or outs does
  // not have one entry per field.
  void fill(const GridWindow& window, std::span<float* const> outs) const;
  // One field's window as a raster on windowGrid(plan().grid(), window), its
  // cells NoData where the field has no value, as the whole grid starts.
  Raster fillRaster(std::size_t field, const GridWindow& window) const;
  // The same into out, whose cells are reused: a strip filled into the
  // cells of the one before holds one strip's cells, not two.
  void fillRaster(std::size_t field, const GridWindow& window, Raster& out) const;

  // Bytes held besides the plan: the fields' values and kriging coefficients.
  std::uint64_t bytes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// interpolatePoints over a plan built for these points' positions and its
// grid: bit for bit the grid interpolatePoints(points, plan.grid(), request)
// makes. Throws InputError when the points do not fit the plan.
InterpolationResult interpolatePoints(const InterpolationPlan& plan, std::span<const InterpolationPoint> points,
                                      InterpolationRequest request = InterpolationRequest::KrigingOrIdw);

// Several value fields at the same points at once (the points of each must fit
// the plan): each result is bit for bit what interpolatePoints(plan, field,
// request) makes, but the distances and their roots are taken once per cell
// for all the fields kriged, which is most of a kriged cell's cost.
std::vector<InterpolationResult> interpolateFields(const InterpolationPlan& plan,
                                                   std::span<const std::span<const InterpolationPoint>> fields,
                                                   InterpolationRequest request = InterpolationRequest::KrigingOrIdw);

// The bytes of plans a cache keeps by default.
inline constexpr std::uint64_t kPlanCacheBytes = std::uint64_t{256} << 20;

// The plans of a run, one per distinct selection of point positions and grid
// geometry, so the grids of all months and parameters over the same stations
// share one neighbour search. It keeps at most maxBytes of plans (always the
// last one asked for): the least recently used go first and are built again
// when asked for again. A plan depends only on its points and grid, so the
// grids are the same whatever was evicted.
class InterpolationPlanCache {
 public:
  explicit InterpolationPlanCache(std::uint64_t maxBytes = kPlanCacheBytes) : maxBytes_(maxBytes) {}
  // Shared: a plan evicted while in use lives on with its users.
  std::shared_ptr<const InterpolationPlan> planFor(std::span<const InterpolationPoint> points, const GridSpec& grid);
  std::size_t size() const { return plans_.size(); }
  std::uint64_t bytes() const;
  // Plans built so far, those built again after eviction included.
  std::size_t built() const { return built_; }

 private:
  std::uint64_t maxBytes_;
  std::size_t built_ = 0;
  std::vector<std::shared_ptr<const InterpolationPlan>> plans_;  // most recently used first
};

}  // namespace fallowmere
