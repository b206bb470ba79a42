#pragma once
// The weather grids of a few months at a time. Several fields at the same
// stations cost much less together than one by one, so the parameter step
// goes through a batch's months in its order of steps (fits, departures,
// station selections), holding back what it shows; the batch then
// interpolates its fields at once, makes the grids from the surfaces side by
// side, and replays in the same order the messages, the reports and the
// failures. What the user sees, and every grid, is what one field at a time
// gives.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gis/grid.h"
#include "gis/interpolation.h"
#include "stage/diagnostics.h"

namespace fallowmere {

// What the grids a batch is making at once may hold together: each holds its
// result, the tiles GDAL is compressing and a NoData-normalised copy, about
// kGridMakingBytesPerGrid grids' bytes. The count made at once comes from this,
// never from the threads alone.
inline constexpr std::size_t kGridMakingBytes = std::size_t{512} << 20;
inline constexpr std::size_t kGridMakingBytesPerGrid = 3;
// The grids of gridBytes each made at once on this many threads: at least
// one, at most one per thread.
std::size_t gridsAtOnceFor(std::size_t gridBytes, unsigned threads);

class WeatherGridBatch {
 public:
  struct Clock {
    std::function<double()> now;
    double* pointSeconds = nullptr;   // gains the time of the interpolations
    double* savingSeconds = nullptr;  // gains the time of making the grids
  };
  // report: shows a failure in the replay (the step's error report).
  WeatherGridBatch(std::function<void(const std::string&)> report, Clock clock);

  // Something to show in the replay, in the order of steps.
  void later(std::function<void()> event);
  void reportLater(const std::string& text);

  // A field to interpolate with the batch; its id. The replay shows the
  // interpolation's own failure where reportInterpolation puts it.
  std::size_t addField(std::shared_ptr<const InterpolationPlan> plan, std::vector<InterpolationPoint> points);
  void reportInterpolation(std::optional<std::size_t> id);
  // The surface of a field once the batch has run (taken: a second call gives nothing).
  std::optional<Raster> takeSurface(std::optional<std::size_t> id);
  // How the field's surface was made, once the batch has run; nothing when
  // its interpolation failed.
  std::optional<GridDiagnostics> diagnostics(std::optional<std::size_t> id) const;

  // Work that makes a grid from the surfaces; its failure is reported where
  // it was added in the order of steps. Only the grid's own files may be
  // touched: the works of a batch run side by side.
  void finishLater(std::function<void()> work);

  // The bytes the held fields' surfaces will take.
  std::size_t pendingBytes() const;
  bool empty() const { return fields_.empty() && events_.empty(); }

  // The grids this batch makes at once.
  std::size_t gridsAtOnce() const;

  // Interpolates, makes the grids, replays; then the batch is empty.
  void run();
  // Drops what is held without showing it.
  void discard();

 private:
  struct Field {
    std::shared_ptr<const InterpolationPlan> plan;
    std::vector<InterpolationPoint> points;
    std::optional<Raster> surface;
    std::optional<GridDiagnostics> diagnostics;
    std::string failure;  // the interpolation's own failure
  };
  struct Finish {
    std::function<void()> work;
    std::string failure;
  };
  void interpolate();
  void finish();

  std::function<void(const std::string&)> report_;
  Clock clock_;
  std::vector<std::function<void()>> events_;
  std::vector<Field> fields_;
  std::vector<Finish> finishes_;
};

}  // namespace fallowmere
