#include "irrigation/net_requirement.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "common/memory.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "host/map.h"
#include "host/ui.h"
#include "settings/run_settings.h"
#include "stage/split_run.h"
#include "stage/stat_tables.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

std::shared_ptr<const Raster> openGrid(const std::string& folder, const std::string& name) {
  return std::make_shared<const Raster>(readRaster(requireGridDataset(folder, name)));
}

// The inputs, the result and what the evaluator reads onto the result's grid.
void requireMonthMemory(const std::string& folder, const std::string& ppt, const std::string& et) {
  const std::string pptPath = findRasterDataset((fs::path(folder) / ppt).string());
  const std::string etPath = findRasterDataset((fs::path(folder) / et).string());
  if (pptPath.empty() || etPath.empty()) return;  // the month's step says which is missing
  const GridSpec a = readGridSpec(pptPath), b = readGridSpec(etPath);
  const double cell = std::min(a.cellSize, b.cellSize);
  const Extent shared = intersect(a.extent(), b.extent());
  const std::uint64_t out = static_cast<std::uint64_t>(std::max(0.0, std::ceil(shared.width() / cell))) *
                            static_cast<std::uint64_t>(std::max(0.0, std::ceil(shared.height() / cell)));
  requireMemory((a.cellCountTotal() + b.cellCountTotal() + 5 * out) * sizeof(float),
                "net irrigation requirement of " + ppt + " and " + et);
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
  if (CreateStatTable(out, table, ui))
    runner.wrote((fs::path(out) / (table + ".dbf")).string());
  else
    runner.result().hadErrors = true;  // shown by CreateStatTable; the months then fail on the table
  const StatTableSettings statSettings = statTableSettings(s);

  const long months = std::max(0L, last - first + 1);
  // A month's "AllCell" is written into the previous month's result buffer,
  // which is no longer needed once that grid is saved and summarised: the
  // same memory as a fresh grid, without allocating and clearing one.
  auto allCell = std::make_shared<Raster>();
  for (long m = first; m <= last; ++m) {
    const std::string mon = MonthName(m), name = "NIR_" + mon;
    runner.progress(static_cast<double>(m - first) / static_cast<double>(months), name);
    const bool ran = runner.run("", [&] {
      const std::string pptName = "PPT_" + mon, etName = "ET_" + mon + suffix;
      requireMonthMemory(out, pptName, etName);
      MapAlgebra algebra;  // finest cell size and shared extent of the inputs
      algebra.bind("PPT", openGrid(out, pptName));
      algebra.bind("ET", openGrid(out, etName));
      algebra.evaluate(MapExpression::parse(kNirExpression), *allCell);
      algebra.bind("AllCell", std::shared_ptr<const Raster>(allCell));
      algebra.bind("PPT", Raster{});
      algebra.bind("ET", Raster{});
      algebra.bind("PosiOne", algebra.evaluate(kNirPositiveExpression));
      Raster nir = algebra.evaluate(kNirResultExpression);
      algebra = MapAlgebra{};
      // The save replaces a grid of that name only once the new one is whole.
      const std::string path = saveGrid(nir, out, name);
      runner.wrote(path);
      if (Map* map = runner.map()) {
        showResultGrid(*map, ui, path, name, ramps::kNIR);
        map->refresh();
      }
      if (!ZonalStatsToTable(nir, table, m, statTableSettingsFor(statSettings, host, nir.grid), ui))
        runner.result().hadErrors = true;
      *allCell = std::move(nir);
    });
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
