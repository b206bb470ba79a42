#include "irrigation/water_requirement.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/grid_blocks.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "host/map.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/split_run.h"
#include "stage/stage_strips.h"
#include "stage/stat_tables.h"

namespace fallowmere {

namespace {

Raster openOutputGrid(const std::string& folder, const std::string& name) {
  return readRaster(requireGridDataset(folder, name));
}

// A month's inputs and the strips its result is made in.
struct MonthStrips : StageStrips {
  std::string ppt, et;  // the datasets
};

// Per cell of a strip: the PPT and ET cells read for "AllCell", the
// efficiency cells, and the "AllCell", "PosiOne" and result strips.
constexpr std::uint64_t kStripBytesPerCell = 6 * sizeof(float);

// The month's strips when its PPT, ET and efficiency grids all lie on one
// grid, which is then the result's, planned from the memory budget; a budget
// too small for one tile column throws here. Nothing when they are on
// different grids or cannot be read: the whole-grid step then resamples them
// or says what is wrong.
std::optional<MonthStrips> planMonthStrips(const std::string& folder, const std::string& ppt, const std::string& et,
                                           const std::string& efficiency) {
  const std::string pptPath = findRasterDataset((std::filesystem::path(folder) / ppt).string());
  const std::string etPath = findRasterDataset((std::filesystem::path(folder) / et).string());
  if (pptPath.empty() || etPath.empty()) return std::nullopt;
  std::optional<StageStrips> plan =
      planStripsOnOneGrid([&] { return readGridSpec(pptPath); }, {pptPath, etPath, efficiency}, kStripBytesPerCell);
  if (!plan) return std::nullopt;
  return MonthStrips{std::move(*plan), pptPath, etPath};
}

}  // namespace

StageResult runIrrigationRequirement(const RunSettings& settings, StageHost& host) {
  StepRunner run(host, settings.ShowMonitor);
  const std::string folder = settings.OutWorkspace;
  FileLock lock;
  long first = 0, last = 0;
  std::string efficiencyPath;
  std::shared_ptr<const Raster> efficiency;  // read whole only for months on different grids
  run.run("", [&] {
    if (folder.empty()) throw InputError("The output workspace folder of the settings is empty");
    if (!std::filesystem::is_directory(folder)) throw IoError("The output folder " + folder + " does not exist");
    lock = lockOutputFolder(folder, "Irrigation Water Requirement");
    first = MonthNumber(settings.MonB);
    last = MonthNumber(settings.MonE);
    if (first < 1 || last < 1)
      throw InputError("The months '" + settings.MonB + "' to '" + settings.MonE + "' are not month names");
    if (first > last)
      throw InputError("The first month " + settings.MonB + " comes after the last month " + settings.MonE);
    efficiencyPath = requireGridDataset(folder, std::string(kEfficiencyGridName));
  });
  if (!run.ok()) return run.result();

  const std::string suffix = "_" + settings.RefETMethod;
  // Every month is planned before the table is made: a budget too small for
  // a month's grid is refused before any file is written.
  std::vector<std::optional<MonthStrips>> plans;
  run.run("", [&] {
    for (long m = first; m <= last; ++m)
      plans.push_back(planMonthStrips(folder, "PPT_" + MonthName(m), "ET_" + MonthName(m) + suffix, efficiencyPath));
  });
  if (!run.ok()) return run.result();
  const StatTableSettings zones = statTableSettings(settings);
  CreateStatTable(folder, std::string(kStatIrr), run.ui());
  // The three results of a month are written into the previous month's
  // buffers: at most as much memory as one month held, without a fresh
  // whole-grid allocation per evaluation. Each is bound to a month's algebra
  // only after it is written.
  auto allCell = std::make_shared<Raster>(), posiOne = std::make_shared<Raster>();
  Raster irr;
  // The month's result strip by strip: "AllCell" of the strip from windows
  // of the PPT and ET grids, then "PosiOne" and the result over the strip
  // and its window of the efficiency grid. Each strip goes to the grid's
  // writer and to the zones' sums; the grid and the table rows are those of
  // the whole grid at once, byte for byte.
  auto runStrips = [&](const MonthStrips& plan, const std::string& name, long m) {
    const MapExpression netExpr = MapExpression::parse(kNetExpression);
    const MapExpression positiveExpr = MapExpression::parse(kPositiveExpression);
    const MapExpression grossExpr = MapExpression::parse(kGrossExpression);
    MapAlgebra inputs;
    inputs.bindDataset("PPT", plan.ppt);
    inputs.bindDataset("ET", plan.et);
    ZonalStrips zonal(statTableSettingsFor(zones, host, plan.grid), plan.grid);
    auto stripAllCell = std::make_shared<Raster>(), stripPosiOne = std::make_shared<Raster>();
    const std::string path = writeStageGrid(plan, folder, name, zonal, [&](const GridWindow& window, Raster& strip) {
      inputs.evaluate(netExpr, window, *stripAllCell);
      MapAlgebra algebra;  // on the strip's own grid
      algebra.bind("AllCell", std::shared_ptr<const Raster>(stripAllCell));
      algebra.evaluate(positiveExpr, *stripPosiOne);
      algebra.bind("PosiOne", std::shared_ptr<const Raster>(stripPosiOne));
      algebra.bind("EF", readRasterWindow(efficiencyPath, window));
      algebra.evaluate(grossExpr, strip);
    });
    run.wrote(path);
    if (run.map() != nullptr) showResultGrid(*run.map(), run.ui(), path, name, ramps::kIRR);
    zonal.toTable(std::string(kStatIrr), m, run.ui());
  };
  for (long m = first; m <= last && run.ok(); ++m) {
    const std::string mon = MonthName(m), name = "IRR_" + mon;
    run.progress(static_cast<double>(m - first) / static_cast<double>(last - first + 1), name);
    const std::optional<MonthStrips>& plan = plans[static_cast<std::size_t>(m - first)];
    run.run("", [&] {
      if (plan) {
        runStrips(*plan, name, m);
        return;
      }
      // Inputs on different grids: the whole grids, resampled.
      if (!efficiency) efficiency = std::make_shared<const Raster>(readRaster(efficiencyPath));
      AnalysisEnvironment env;  // the finest cell size and the extent the inputs share
      env.setCellSizeMinimumOfInputs();
      env.setExtentIntersectionOfInputs();
      MapAlgebra algebra(env);
      algebra.bind("PPT", openOutputGrid(folder, "PPT_" + mon));
      algebra.bind("ET", openOutputGrid(folder, "ET_" + mon + suffix));
      algebra.bind("EF", efficiency);
      algebra.evaluate(MapExpression::parse(kNetExpression), *allCell);
      algebra.bind("AllCell", std::shared_ptr<const Raster>(allCell));
      algebra.evaluate(MapExpression::parse(kPositiveExpression), *posiOne);
      algebra.bind("PosiOne", std::shared_ptr<const Raster>(posiOne));
      algebra.evaluate(MapExpression::parse(kGrossExpression), irr);
      const std::string path = saveGrid(irr, folder, name);
      run.wrote(path);
      if (run.map() != nullptr) showResultGrid(*run.map(), run.ui(), path, name, ramps::kIRR);
      ZonalStatsToTable(irr, std::string(kStatIrr), m, statTableSettingsFor(zones, host, irr.grid), run.ui());
    });
    run.cancelled();
  }
  if (!run.ok()) return run.result();
  if (auto table = OpenDbfTable(folder, std::string(kStatIrr), run.ui())) {
    run.wrote(table->path());
    AddTableToMap(run.map(), table, run.ui());
  }
  run.progress(1.0, "StatIRR");
  run.result().completed = true;
  return run.result();
}

}  // namespace fallowmere
