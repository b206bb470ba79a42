#pragma once
// The weather grids of a few months at a time. Several fields at the same
// stations cost much less together than one by one, so the parameter step
// goes through a batch's months in its order of steps (fits, departures,
// station selections), holding back what it shows; the batch then settles
// how each field is interpolated, makes the grids column strip by column
// strip (every field's strip interpolated at once, each grid's strip written
// as it is made, so no surface or grid is ever whole in memory), and replays
// in the same order the messages, the reports and the failures. What the user
// sees, and every grid, is what one field at a time over the whole grid gives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gis/grid.h"
#include "gis/interpolation.h"
#include "gis/map_algebra.h"
#include "stage/diagnostics.h"

namespace fallowmere {

// Bytes a grid in the making takes per cell of a strip besides its field's
// surface: its cells as made and one input read for them (the DEM's window).
inline constexpr std::uint64_t kGridStripBytesPerCell = 2 * sizeof(float);
// The strips of a batch take at most this many bytes and what the memory
// budget leaves beside the writers: wider strips would gain little.
inline constexpr std::uint64_t kWeatherStripBytes = std::uint64_t{1} << 30;

// What making `grids` weather grids from `fields` surfaces on a grid by
// column strips holds: per cell of a strip (each field's surface, and for
// each of the `evaluatedAtOnce` grids evaluated from a surface at once its
// cells and the DEM's), and besides the strips (the grids' writers, GDAL's
// block cache and heldBytes: the plan and the fields' kriging systems). The
// batch plans its strips from it; a run can check a month of weather grids
// against its budget with it up front (6 fields and grids, the evaluated
// ones weatherGridsAtOnce(6) at once).
struct WeatherStripMemory {
  std::uint64_t bytesPerCell = 0;
  std::uint64_t fixedBytes = 0;
};
WeatherStripMemory weatherStripMemory(const GridSpec& grid, std::size_t fields, std::size_t grids,
                                      std::size_t evaluatedAtOnce, std::uint64_t heldBytes = 0);
// The grids of a strip made at once, each on every thread: a few, so that
// the parts of making a grid that run on one thread overlap; never more
// than the threads.
std::size_t weatherGridsAtOnce(std::size_t grids);

// A grid made from a field's surface.
struct WeatherGridMaking {
  std::string folder, name;  // the grid written: folder/name
  std::string noSurface;     // the failure when the field has no surface
  // Empty: the surface as it is. Else the grid is this expression, evaluated
  // by windows in the algebra made by `algebra` (its environment and its
  // other inputs), with the surface bound to [surfaceName].
  std::string expression;
  std::string surfaceName;
  std::function<MapAlgebra()> algebra;
};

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
  // How the field's surface was made, once the batch has run; nothing when
  // its interpolation failed.
  std::optional<GridDiagnostics> diagnostics(std::optional<std::size_t> id) const;

  // A grid to make from the field's surface; its failure (the field's
  // missing surface included) is reported where it was added in the order
  // of steps, and leaves no grid of the name half written.
  void makeGridLater(std::optional<std::size_t> id, WeatherGridMaking making);

  // The bytes the batch holds while it makes its grids at their narrowest
  // strips (one tile column): the grids' writers, the fields' strips.
  std::uint64_t pendingBytes() const;
  bool empty() const { return fields_.empty() && events_.empty(); }

  // Strips no wider than this many columns (a multiple of kGridTileSize);
  // 0: as wide as the memory budget allows. For tests.
  void setStripColumns(long columns) { stripColumns_ = columns; }

  // Interpolates, makes the grids, replays; then the batch is empty.
  void run();
  // Drops what is held without showing it.
  void discard();

 private:
  struct Field {
    std::shared_ptr<const InterpolationPlan> plan;
    std::vector<InterpolationPoint> points;
    std::shared_ptr<const FieldInterpolation> interpolation;  // shared by the fields of its plan
    std::size_t index = 0;                                    // the field in it
    std::optional<GridDiagnostics> diagnostics;
    std::string failure;  // the interpolation's own failure
  };
  struct Making {
    std::optional<std::size_t> id;
    WeatherGridMaking making;
    std::string failure;
  };
  void interpolate();
  void makeGrids();

  std::function<void(const std::string&)> report_;
  Clock clock_;
  long stripColumns_ = 0;
  std::vector<std::function<void()>> events_;
  std::vector<Field> fields_;
  std::vector<Making> makings_;
};

}  // namespace fallowmere
