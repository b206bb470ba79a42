// fallowmere interpolate: station values to a grid, kriging first and inverse
// distance weighting when kriging yields nothing, as the stations runs do it.

#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "common/error.h"
#include "common/json.h"
#include "common/memory.h"
#include "gis/interpolation.h"
#include "gis/interpolation_input.h"
#include "gis/raster_io.h"

namespace fallowmere::cli {

namespace {

namespace fs = std::filesystem;

// Six significant digits for people; --json gives every digit.
std::string shown(double v) {
  std::ostringstream s;
  s.precision(6);
  s << v;
  return s.str();
}

struct InterpolateOptions {
  std::string points;
  std::string field;
  std::string out;
  double cellSize = 0;
  std::string extent;
  std::string where;
  std::string method = "kriging";
  bool json = false;
};

int runInterpolate(const InterpolateOptions& o) {
  // Everything the user typed is checked before a point is read.
  Filter where = Filter::parse(o.where);
  fs::path out(o.out);
  if (out.extension() == ".tif") out.replace_extension();
  if (out.filename().empty()) throw InputError("The output grid needs a name: " + o.out);
  std::string folder = out.has_parent_path() ? out.parent_path().string() : ".";
  std::string name = out.filename().string();

  FeatureClass features = FeatureClass::openPath(o.points);
  PointSelection sel = selectInterpolationPoints(features, o.field, where);
  // A value left out is work not done as asked: said, and the exit is not 0.
  for (const auto& warning : sel.warnings) std::cerr << "warning: " << warning << "\n";
  const int status = sel.warnings.empty() ? 0 : 1;
  if (sel.points.empty())
    throw InputError("No point of " + features.path() + " has a value in " + o.field +
                     (where.empty() ? std::string() : " under the where clause \"" + o.where + "\""));
  std::optional<Extent> extent;
  if (!o.extent.empty()) extent = datasetExtent(o.extent);
  GridSpec grid = interpolationGrid(sel.points, o.cellSize, extent, features.crsWkt());
  // The grid, a copy when it is saved, and the neighbour sets along its rows.
  requireMemory(grid.cellCountTotal() * 3 * sizeof(float),
                "interpolation onto " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) + " cells");

  InterpolationResult result = interpolatePoints(
      sel.points, grid, o.method == "idw" ? InterpolationRequest::IdwOnly : InterpolationRequest::KrigingOrIdw);

  fs::create_directories(folder);
  std::string path = saveGrid(result.raster, folder, name);

  const auto& model = result.variogram.model;
  if (o.json) {
    json::ObjectWriter w;
    w.str("grid", path);
    w.str("method", interpolationMethodName(result.method));
    result.krigingFailure.empty() ? w.null("kriging_failure") : w.str("kriging_failure", result.krigingFailure);
    w.raw("points", std::to_string(sel.points.size()));
    w.raw("skipped", std::to_string(sel.skipped));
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
      lags += (lags.size() > 1 ? ", " : "") + l.finish();
    }
    w.raw("lags", lags + "]");
    std::cout << w.finish() << std::endl;
    return status;
  }
  std::cout << "Points: " << sel.points.size() << " of " << features.name();
  if (sel.skipped > 0) std::cout << " (" << sel.skipped << " selected without a location or a value left out)";
  std::cout << "\nGrid: " << grid.cols << " columns x " << grid.rows << " rows, cell size " << shown(grid.cellSize)
            << "\n";
  if (result.method == InterpolationMethod::Kriging) {
    std::cout << "Method: kriging, " << kNearestPoints << " nearest points\n";
  } else {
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
  auto* cmd = app.add_subcommand(
      "interpolate",
      "Interpolate a point feature class's field to a GRID: kriging, or IDW when kriging yields nothing");
  cmd->add_option("POINTS", o->points, "Point shapefile (path with or without .shp)")->required();
  cmd->add_option("FIELD", o->field, "Value field")->required();
  cmd->add_option("-o,--out", o->out, "Output GRID dataset: folder/name (saved as folder/name.tif)")->required();
  cmd->add_option("--cellsize", o->cellSize, "Cell size, in the points' map units")
      ->required()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--extent", o->extent,
                  "Dataset (raster or shapefile) whose extent the grid covers (default: the points' extent)");
  cmd->add_option("--where", o->where, "Where clause selecting the points, e.g. \"FIELD > 0 AND FIELD < 500\"");
  cmd->add_option("--method", o->method, "kriging (IDW when kriging yields nothing) or idw")
      ->check(CLI::IsMember({"kriging", "idw"}))
      ->capture_default_str();
  cmd->add_flag("--json", o->json, "Print one JSON object");
  cmd->callback([&runner, o] { runner = [o] { return runInterpolate(*o); }; });
}

}  // namespace fallowmere::cli
