#pragma once
// The weather parameter step of the reference ET run (its GetParameters).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/run_lock.h"
#include "gis/feature_class.h"
#include "gis/filter.h"
#include "gis/interpolation.h"
#include "gis/interpolation_input.h"
#include "gis/join.h"
#include "gis/map_algebra.h"
#include "refet/reference_et_run.h"
#include "refet/weather_grid_batch.h"

namespace fallowmere {

// What a batch of months holds while it makes its grids (their writers and
// the fields' strips at their narrowest): at most about this many bytes and
// half the memory budget (at least one month); the strips then take as many
// columns as the rest of the budget holds.
inline constexpr std::size_t kBatchBytes = std::size_t{1} << 30;

// Where the run is, for the host's progress: the preparation up to the
// weather grids, the weather grids, then the months.
inline constexpr double kPreparedFraction = 0.1;
inline constexpr double kParametersFraction = 0.5;

// The parameter step: per month the temperatures (a lapse line fitted on the
// stations, the departures from it interpolated and the line added back on
// the DEM) and the parameters interpolated as they are, in batches.
class ParameterGrids {
 public:
  explicit ParameterGrids(ReferenceETRun& run)
      : run_(run),
        runner_(*run.runner_),
        options_(run.options_),
        settings_(run.options_.settings),
        batch_([this](const std::string& text) { runner_.report(text); },
               {[this] { return runner_.now(); }, &run.timings_.pointInterpolation, &run.timings_.gridSaving}) {}

  // The step; a failure that ends it is thrown.
  void run();

 private:
  bool openInputs();
  void month(long m);
  // Until the first kriging attempt a failure ends the step and the run;
  // from then on, that attempt included, a failing operation is reported and
  // skipped.
  bool attempt(const std::function<void()>& op);
  std::size_t interpolate(const std::string& valueField, const Filter& where, PointSelection selection);
  void fitLine(const Filter& where, int valueField);
  void temperature(const std::string& prefix, long month);
  void direct(const std::string& prefix, long month);
  // Hands the diagnostics of a field's grid to the run's result in the replay.
  void diagnoseLater(std::optional<std::size_t> id, const std::string& gridName, const std::string& parameter,
                     long month, std::optional<ElevationFit> fit);

  ReferenceETRun& run_;
  StepRunner& runner_;
  const RefETOptions& options_;
  const RunSettings& settings_;
  WeatherGridBatch batch_;
  bool krigingTried_ = false;

  FileLock stationsLock_;  // released after the stations are closed
  std::optional<FeatureClass> stations_;
  std::optional<JoinView> view_;
  std::string stn_, tbl_;
  GridSpec demGrid_;
  MapAlgebra::WindowCells demWindows_;  // the DEM's windows, as its dataset gives them
  std::optional<Extent> extent_;
  std::string crs_;
  AnalysisEnvironment env_;
  int elevationField_ = -1, departureField_ = -1;
  FieldDef departureDef_;
  // What the departures field holds, row by row, as the file gives it back:
  // the interpolation takes the departures from here, not from the file.
  std::vector<std::optional<double>> departures_;
  double slope_ = 0, intercept_ = 0, r2_ = 0;
  std::vector<LeftOutStation> leftOut_;  // of the last selection, by reason
  bool transformStations_ = false;
  // One neighbour search per distinct selection of stations, shared by every month and parameter.
  InterpolationPlanCache plans_;
};

}  // namespace fallowmere
