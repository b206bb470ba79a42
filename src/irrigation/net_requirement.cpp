#include "irrigation/net_requirement.h"

#include <algorithm>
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

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// A month's inputs and the strips its result is made in.
struct MonthStrips : StageStrips {
  std::string ppt, et;  // the datasets
};

// Per cell of a strip: the PPT and ET cells read for "AllCell", and the
// "AllCell", "PosiOne" and result strips.
constexpr std::uint64_t kStripBytesPerCell = 5 * sizeof(float);

// The month's strips over its PPT and ET grids, each strip reading the
// windows of the two it needs, resampled onto the result's grid
// (the finest cell size and the shared extent of the two), planned from the
// memory budget. Throws what is wrong with the grids, and a ResourceError
// when not even one tile column fits.
MonthStrips planMonthStrips(const std::string& folder, const std::string& ppt, const std::string& et) {
  const std::string pptPath = requireGridDataset(folder, ppt);
  const std::string etPath = requireGridDataset(folder, et);
  StageStrips plan = planStripsOverDatasets(
      [&] {
        MapAlgebra algebra;
        algebra.bindDataset("PPT", pptPath);
        algebra.bindDataset("ET", etPath);
        return algebra.outputGrid(MapExpression::parse(kNirExpression));
      },
      {pptPath, etPath}, kStripBytesPerCell);
  return MonthStrips{std::move(plan), pptPath, etPath};
}

}  // namespace

StageResult runNetRequirement(const RunSettings& s, StageHost& host) {
  StepRunner runner(host, s.ShowMonitor);
  Ui& ui = runner.ui();
  const std::string out = s.OutWorkspace;
  const std::string table(kNirTable);
  FileLock outLock;
  long first = 0, last = 0;
  runner.run("", [&] {
    if (out.empty()) throw InputError("The output workspace folder of the settings is empty");
    if (!fs::is_directory(out))
      throw IoError("The output folder " + out + " does not exist: the precipitation and crop ET grids are read there");
    outLock = lockOutputFolder(out, kNetRequirementStage);
    first = MonthNumber(s.MonB);
    last = MonthNumber(s.MonE);
    if (first == 0) throw InputError("The begin month '" + s.MonB + "' is not a month name (Jan ... Dec)");
    if (last == 0) throw InputError("The end month '" + s.MonE + "' is not a month name (Jan ... Dec)");
  });
  if (!runner.ok()) return runner.result();

  const std::string suffix = "_" + s.RefETMethod;
  // Every month is planned before the table is made: a budget too small for
  // a month's grid is refused before any file is written.
  std::vector<std::optional<MonthStrips>> plans;
  runner.run("", [&] {
    for (long m = first; m <= last; ++m)
      plans.push_back(planUpFront<MonthStrips>(
          [&] { return planMonthStrips(out, "PPT_" + MonthName(m), "ET_" + MonthName(m) + suffix); }));
  });
  if (!runner.ok()) return runner.result();
  if (CreateStatTable(out, table, ui))
    runner.wrote((fs::path(out) / (table + ".dbf")).string());
  else
    runner.result().hadErrors = true;  // shown by CreateStatTable; the months then fail on the table
  const StatTableSettings statSettings = statTableSettings(s);

  const long months = std::max(0L, last - first + 1);
  // The month's result strip by strip: "AllCell" of the strip from windows
  // of the PPT and ET grids, then "PosiOne" and the result over the strip
  // alone. Each strip goes to the grid's writer and to the zones' sums; the
  // grid and the table rows are those of the whole grid at once, byte for byte.
  auto runStrips = [&](const MonthStrips& plan, const std::string& name, long m) {
    const MapExpression allCellExpr = MapExpression::parse(kNirExpression);
    const MapExpression posiOneExpr = MapExpression::parse(kNirPositiveExpression);
    const MapExpression resultExpr = MapExpression::parse(kNirResultExpression);
    MapAlgebra inputs;
    inputs.bindDataset("PPT", plan.ppt);
    inputs.bindDataset("ET", plan.et);
    ZonalStrips zonal(statTableSettingsFor(statSettings, host, plan.grid), plan.grid);
    auto stripAllCell = std::make_shared<Raster>(), stripPosiOne = std::make_shared<Raster>();
    const std::string path = writeStageGrid(
        plan, out, name, zonal,
        [&](const GridWindow& window, Raster& strip) {
          inputs.evaluate(allCellExpr, window, *stripAllCell);
          MapAlgebra algebra;  // on the strip's own grid
          algebra.bind("AllCell", std::shared_ptr<const Raster>(stripAllCell));
          algebra.evaluate(posiOneExpr, *stripPosiOne);
          algebra.bind("PosiOne", std::shared_ptr<const Raster>(stripPosiOne));
          algebra.evaluate(resultExpr, strip);
        },
        stripProgress(runner, m - first, months, plan.strips.size(), name));
    runner.wrote(path);
    if (Map* map = runner.map()) {
      showResultGrid(*map, ui, path, name, ramps::kNIR);
      map->refresh();
    }
    if (!zonal.toTable(table, m, ui)) runner.result().hadErrors = true;
  };
  for (long m = first; m <= last; ++m) {
    const std::string mon = MonthName(m), name = "NIR_" + mon;
    runner.progress(static_cast<double>(m - first) / static_cast<double>(months), name);
    const std::optional<MonthStrips>& plan = plans[static_cast<std::size_t>(m - first)];
    // A month not planned up front is planned in its turn, which says what
    // is wrong with its grids.
    const bool ran = runner.run(
        "", [&] { runStrips(plan ? *plan : planMonthStrips(out, "PPT_" + mon, "ET_" + mon + suffix), name, m); });
    if (!ran) return runner.result();
  }

  std::optional<DbaseTable> stat = OpenDbfTable(out, table, ui);
  if (!stat || !AddTableToMap(runner.map(), stat, ui)) runner.result().hadErrors = true;
  runner.progress(1.0, table);
  StageResult result = runner.result();
  result.completed = runner.ok() && !result.cancelled;
  return result;
}

}  // namespace fallowmere
