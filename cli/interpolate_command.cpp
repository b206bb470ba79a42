// fallowmere interpolate: station values to a grid, kriging first and inverse
// distance weighting when kriging yields nothing, as the stations runs do it.

#include <iostream>
#include <memory>
#include <optional>

#include "app/interpolate.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "common/json.h"
#include "common/numbers.h"

namespace fallowmere::cli {

namespace {

// Six significant digits for people; --json gives every digit.
std::string shown(double v) {
  return formatGeneral(v, 6);
}

// The method stays text, and the cell size stays optional, until runInterpolateCommand moves both
// into the request; the other options are parsed straight into the request.
struct InterpolateOptions {
  InterpolateRequest request;
  std::optional<double> cellSize;
  std::string method = "kriging";
  bool json = false;
};

// Completes the request, runs it and prints the outcome either as one JSON object or as lines for
// reading. The options are taken by non-const reference because the request inside them is
// changed.
int runInterpolateCommand(InterpolateOptions& o) {
  o.request.cellSize = *o.cellSize;  // required
  // Only "idw" rules kriging out; any other text, the default included, selects kriging with the
  // fallback.
  o.request.method = o.method == "idw" ? InterpolationRequest::IdwOnly : InterpolationRequest::KrigingOrIdw;
  InterpolateResult run = runInterpolate(o.request);
  // A value left out is work not done as asked: said, and the exit is not 0.
  for (const auto& warning : run.warnings) std::cerr << "warning: " << warning << "\n";
  // The status is settled before printing, so the JSON and the text form return the same one.
  const int status = run.warnings.empty() ? 0 : 1;
  const InterpolationResult& result = run.interpolation;
  const GridSpec& grid = run.grid;
  const std::string& path = run.gridPath;

  // The model may be absent, so each use below tests it first. That test is separate from the
  // method, so a fitted variogram is shown even if the grid came from IDW.
  const auto& model = result.variogram.model;
  if (o.json) {
    json::ObjectWriter w;
    w.str("grid", path);
    w.str("method", interpolationMethodName(result.method));
    // An empty text means that no kriging failure was recorded, which JSON shows as null and not
    // as an empty string.
    result.krigingFailure.empty() ? w.null("kriging_failure") : w.str("kriging_failure", result.krigingFailure);
    w.raw("points", std::to_string(run.points));
    w.raw("skipped", std::to_string(run.skipped));
    w.raw("columns", std::to_string(grid.cols));
    w.raw("rows", std::to_string(grid.rows));
    w.num("cell_size", grid.cellSize);
    if (model) {
      json::ObjectWriter v;
      v.str("model", "spherical").num("nugget", model->nugget).num("partial_sill", model->partialSill);
      v.num("range", model->range);
      w.raw("variogram", v.finish());
    } else {
      w.null("variogram");
    }
    std::string lags = "[";
    for (const auto& lag : result.variogram.lags) {
      json::ObjectWriter l;
      l.num("distance", lag.distance).num("semivariance", lag.semivariance).raw("pairs", std::to_string(lag.pairs));
      // The text starts as "[" with length 1, so a longer one already holds an element and needs a
      // comma. Two lags give "[{...}, {...}]" and none gives "[]".
      lags += (lags.size() > 1 ? ", " : "") + l.finish();
    }
    w.raw("lags", lags + "]");
    std::cout << w.finish() << std::endl;
    return status;
  }
  std::cout << "Points: " << run.points << " of " << run.pointsName;
  if (run.skipped > 0) std::cout << " (" << run.skipped << " selected without a location or a value left out)";
  std::cout << "\nGrid: " << grid.cols << " columns x " << grid.rows << " rows, cell size " << shown(grid.cellSize)
            << "\n";
  if (result.method == InterpolationMethod::Kriging) {
    std::cout << "Method: kriging, " << kNearestPoints << " nearest points\n";
  } else {
    // IDW may have been asked for or may be the fallback; the reason in brackets appears only when
    // a kriging failure was recorded.
    std::cout << "Method: idw, power " << shown(kIdwPower) << ", " << kNearestPoints << " nearest points";
    if (!result.krigingFailure.empty()) std::cout << " (kriging yielded nothing: " << result.krigingFailure << ")";
    std::cout << "\n";
  }
  if (model)
    std::cout << "Variogram: spherical, nugget " << shown(model->nugget) << ", partial sill "
              << shown(model->partialSill) << ", range " << shown(model->range) << "\n";
  if (!result.variogram.lags.empty()) {
    std::cout << "Lag classes (distance, semivariance, pairs):";
    for (const auto& lag : result.variogram.lags)
      std::cout << " (" << shown(lag.distance) << ", " << shown(lag.semivariance) << ", " << lag.pairs << ")";
    std::cout << "\n";
  }
  std::cout << "Saved: " << path << std::endl;
  return status;
}

}  // namespace

void addInterpolateCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<InterpolateOptions>();
  // The options bind to fields of the object that o owns, not to this local reference, so they
  // stay valid after the function returns.
  InterpolateRequest& r = o->request;
  auto* cmd = app.add_subcommand(
      "interpolate",
      "Interpolate a point feature class's field to a GRID: kriging, or IDW when kriging yields nothing");
  cmd->add_option("POINTS", r.points, "Point shapefile (path with or without .shp)")->required();
  cmd->add_option("FIELD", r.field, "Value field")->required();
  addOutputGrid(*cmd, r.output);
  // Making the option required is what allows runInterpolateCommand to dereference the cell size
  // without a test.
  addCellSize(*cmd, o->cellSize, false)->required();
  addExtent(*cmd, r.extent, "a raster or a shapefile", false, "default: the points' extent");
  cmd->add_option("--where", r.where, "Where clause selecting the points, e.g. \"FIELD > 0 AND FIELD < 500\"");
  addChoice(*cmd, "--method", o->method, "kriging (IDW when kriging yields nothing) or idw", {"kriging", "idw"});
  addJson(*cmd, o->json);
  // The copied shared pointer gives the run write access to the options although the lambda itself
  // is not mutable.
  cmd->callback([&runner, o] { runner = [o] { return runInterpolateCommand(*o); }; });
}

}  // namespace fallowmere::cli
