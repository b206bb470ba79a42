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
  GridSpec net;         // the grid of "AllCell" and "PosiOne"
};

// Per cell of a strip: the PPT and ET cells read for "AllCell", the
// efficiency cells, and the "AllCell", "PosiOne" and result strips.
constexpr std::uint64_t kStripBytesPerCell = 6 * sizeof(float);

// The grids of the whole-grid step: the finest cell size and the extent the
// inputs of each expression share.
AnalysisEnvironment sharedGridEnvironment() {
  AnalysisEnvironment env;
  env.setCellSizeMinimumOfInputs();
  env.setExtentIntersectionOfInputs();
  return env;
}

// The month's strips, planned from the memory budget over its PPT, ET and
// efficiency grids, wherever they lie: "AllCell" and "PosiOne" take the grid
// PPT and ET share, the result the grid those two share with the efficiency
// grid, as in the whole-grid step. A budget too small for one tile column
// throws here. Nothing when a grid cannot be read: the whole-grid step then
// says what is wrong.
std::optional<MonthStrips> planMonthStrips(const std::string& folder, const std::string& ppt, const std::string& et,
                                           const std::string& efficiency) {
  const std::string pptPath = findRasterDataset((std::filesystem::path(folder) / ppt).string());
  const std::string etPath = findRasterDataset((std::filesystem::path(folder) / et).string());
  if (pptPath.empty() || etPath.empty()) return std::nullopt;
  GridSpec net;
  std::optional<StageStrips> plan = planStripsOverDatasets(
      [&] {
        MapAlgebra inputs(sharedGridEnvironment());
        inputs.bindDataset("PPT", pptPath);
        inputs.bindDataset("ET", etPath);
        net = inputs.outputGrid(MapExpression::parse(kNetExpression));
        MapAlgebra gross(sharedGridEnvironment());
        const auto none = [](const GridWindow&) -> std::shared_ptr<const Raster> { return nullptr; };
        gross.bindSurface("AllCell", net, none);
        gross.bindSurface("PosiOne", net, none);
        gross.bindDataset("EF", efficiency);
        return gross.outputGrid(MapExpression::parse(kGrossExpression));
      },
      {pptPath, etPath, efficiency}, kStripBytesPerCell);
  if (!plan) return std::nullopt;
  return MonthStrips{std::move(*plan), pptPath, etPath, net};
}

}  // namespace

StageResult runIrrigationRequirement(const RunSettings& settings, StageHost& host) {
  StepRunner run(host, settings.ShowMonitor);
  const std::string folder = settings.OutWorkspace;
  FileLock lock;
  long first = 0, last = 0;
  std::string efficiencyPath;
  std::shared_ptr<const Raster> efficiency;  // read whole only by the whole-grid step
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
  // A table that cannot be made or written is shown by its step, and the run
  // goes on with its grids, but does not count as having done all its work.
  if (!CreateStatTable(folder, std::string(kStatIrr), run.ui())) run.result().hadErrors = true;
  // The three results of a month are written into the previous month's
  // buffers: at most as much memory as one month held, without a fresh
  // whole-grid allocation per evaluation. Each is bound to a month's algebra
  // only after it is written.
  auto allCell = std::make_shared<Raster>(), posiOne = std::make_shared<Raster>();
  Raster irr;
  // The month's result strip by strip: each strip's "AllCell" and "PosiOne"
  // are made over the window of their grid it needs, from windows of the PPT
  // and ET grids, and the result from them and the strip's window of the
  // efficiency grid. Each strip goes to the grid's writer and to the zones'
  // sums; the grid and the table rows are those of the whole grid at once,
  // byte for byte.
  auto runStrips = [&](const MonthStrips& plan, const std::string& name, long m) {
    const MapExpression netExpr = MapExpression::parse(kNetExpression);
    const MapExpression positiveExpr = MapExpression::parse(kPositiveExpression);
    const MapExpression grossExpr = MapExpression::parse(kGrossExpression);
    MapAlgebra inputs(sharedGridEnvironment());
    inputs.bindDataset("PPT", plan.ppt);
    inputs.bindDataset("ET", plan.et);
    // The last window made of "AllCell" and "PosiOne", which the result
    // asks for by the same window. "PosiOne" is evaluated over windows of
    // the grid of "AllCell", as the whole-grid step evaluates it over the
    // whole of that grid.
    struct NetWindow {
      GridWindow window;
      std::shared_ptr<Raster> allCell, posiOne;
    } made;
    auto allCellOf = [&](const GridWindow& window) -> std::shared_ptr<const Raster> {
      if (!made.allCell || !(made.window == window)) {
        made = {window, std::make_shared<Raster>(), nullptr};
        inputs.evaluate(netExpr, window, *made.allCell);
      }
      return made.allCell;
    };
    MapAlgebra positive(sharedGridEnvironment());
    positive.bindSurface("AllCell", plan.net, allCellOf);
    if (!positive.outputGrid(positiveExpr).sameGeometry(plan.net))
      throw Error("The grid of [PosiOne] is not that of [AllCell]");
    auto posiOneOf = [&](const GridWindow& window) -> std::shared_ptr<const Raster> {
      allCellOf(window);
      if (!made.posiOne) {
        auto cells = std::make_shared<Raster>();
        positive.evaluate(positiveExpr, window, *cells);
        made.posiOne = std::move(cells);
      }
      return made.posiOne;
    };
    MapAlgebra gross(sharedGridEnvironment());
    gross.bindSurface("AllCell", plan.net, allCellOf);
    gross.bindSurface("PosiOne", plan.net, posiOneOf);
    gross.bindDataset("EF", efficiencyPath);
    ZonalStrips zonal(statTableSettingsFor(zones, host, plan.grid), plan.grid);
    const std::string path = writeStageGrid(
        plan, folder, name, zonal,
        [&](const GridWindow& window, Raster& strip) { gross.evaluate(grossExpr, window, strip); },
        stripProgress(run, m - first, last - first + 1, plan.strips.size(), name));
    run.wrote(path);
    if (run.map() != nullptr) showResultGrid(*run.map(), run.ui(), path, name, ramps::kIRR);
    if (!zonal.toTable(std::string(kStatIrr), m, run.ui())) run.result().hadErrors = true;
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
      // A grid that cannot be planned over: the whole grids, which say what is wrong.
      if (!efficiency) efficiency = std::make_shared<const Raster>(readRaster(efficiencyPath));
      MapAlgebra algebra(sharedGridEnvironment());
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
      if (!ZonalStatsToTable(irr, std::string(kStatIrr), m, statTableSettingsFor(zones, host, irr.grid), run.ui()))
        run.result().hadErrors = true;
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
