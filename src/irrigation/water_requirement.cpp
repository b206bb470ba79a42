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

// A month's inputs and the strips its result is made in.
struct MonthStrips : StageStrips {
  std::string ppt, et;  // the datasets
  GridSpec net;         // the grid of "AllCell" and "PosiOne"
};

// Per cell of a strip: the PPT and ET cells read for "AllCell", the
// efficiency cells, and the "AllCell", "PosiOne" and result strips.
constexpr std::uint64_t kStripBytesPerCell = 6 * sizeof(float);

// The grids of the results: the finest cell size and the extent the inputs
// of each expression share.
AnalysisEnvironment sharedGridEnvironment() {
  AnalysisEnvironment env;
  env.setCellSizeMinimumOfInputs();
  env.setExtentIntersectionOfInputs();
  return env;
}

// The month's strips, planned from the memory budget over its PPT, ET and
// efficiency grids, wherever they lie: "AllCell" and "PosiOne" take the grid
// PPT and ET share, the result the grid those two share with the efficiency
// grid. Throws what is wrong with the grids, and a ResourceError when not
// even one tile column fits.
MonthStrips planMonthStrips(const std::string& folder, const std::string& ppt, const std::string& et,
                            const std::string& efficiency) {
  const std::string pptPath = requireGridDataset(folder, ppt);
  const std::string etPath = requireGridDataset(folder, et);
  GridSpec net;
  StageStrips plan = planStripsOverDatasets(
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
  return MonthStrips{std::move(plan), pptPath, etPath, net};
}

}  // namespace

StageResult runIrrigationRequirement(const RunSettings& settings, StageHost& host) {
  StepRunner run(host, settings.ShowMonitor);
  const std::string folder = settings.OutWorkspace;
  FileLock lock;
  long first = 0, last = 0;
  std::string efficiencyPath;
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
      plans.push_back(planUpFront<MonthStrips>([&] {
        return planMonthStrips(folder, "PPT_" + MonthName(m), "ET_" + MonthName(m) + suffix, efficiencyPath);
      }));
  });
  if (!run.ok()) return run.result();
  const StatTableSettings zones = statTableSettings(settings);
  // A table that cannot be made or written is shown by its step, and the run
  // goes on with its grids, but does not count as having done all its work.
  if (!CreateStatTable(folder, std::string(kStatIrr), run.ui())) run.result().hadErrors = true;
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
    // the grid of "AllCell", so its cells are those of that whole grid.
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
    // A month not planned up front is planned in its turn, which says what
    // is wrong with its grids.
    run.run("", [&] {
      runStrips(plan ? *plan : planMonthStrips(folder, "PPT_" + mon, "ET_" + mon + suffix, efficiencyPath), name, m);
    });
    run.cancelled();
  }
  if (!run.ok()) return run.result();
  // A table that cannot be opened or shown is said, and the run did not do
  // all its work.
  const std::optional<DbaseTable> table = OpenDbfTable(folder, std::string(kStatIrr), run.ui());
  if (table) run.wrote(table->path());
  if (!table || !AddTableToMap(run.map(), table, run.ui())) run.result().hadErrors = true;
  run.progress(1.0, "StatIRR");
  run.result().completed = true;
  return run.result();
}

}  // namespace fallowmere
