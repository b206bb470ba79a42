#include "crop/crop_et.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/run_lock.h"
#include "crop/kc_maps.h"
#include "display/layer_display.h"
#include "gis/grid_blocks.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "host/map.h"
#include "host/ui.h"
#include "stage/split_run.h"
#include "stage/stage_strips.h"
#include "stage/stat_tables.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::string cropETGridName(long month, std::string_view methodCode) {
  return "ET_" + MonthName(month) + "_" + std::string(methodCode);
}

std::string refETGridName(long month, std::string_view methodCode) {
  return "RefET_" + MonthName(month) + "_" + std::string(methodCode);
}

namespace {

// The analysis environment of the product: the finer cell size and the
// extent both grids cover.
AnalysisEnvironment productEnvironment() {
  AnalysisEnvironment environment;
  environment.setCellSizeMinimumOfInputs();
  environment.setExtentIntersectionOfInputs();
  return environment;
}

// A month's Kc and RefET grids, and the column strips its product is made in.
struct MonthStrips : StageStrips {
  std::string kc, ref;  // the datasets
};

// Per cell of a strip: the Kc and RefET cells read, and the product.
constexpr std::uint64_t kStripBytesPerCell = 3 * sizeof(float);

// The month's strips from the memory budget, each strip reading the windows
// of the two grids it needs, resampled onto the product's grid. Throws what
// is wrong with the grids, and a ResourceError when not even one tile column
// fits.
MonthStrips planMonthStrips(const std::string& kcPath, const std::string& refPath, const MapExpression& expression) {
  StageStrips plan = planStripsOverDatasets(
      [&] {
        MapAlgebra algebra(productEnvironment());
        algebra.bindDataset("Kc", kcPath);
        algebra.bindDataset("ETR", refPath);
        return algebra.outputGrid(expression);
      },
      {kcPath, refPath}, kStripBytesPerCell);
  return MonthStrips{std::move(plan), kcPath, refPath};
}

}  // namespace

StageResult runCropET(const RunSettings& settings, StageHost& host) {
  StepRunner runner(host, settings.ShowMonitor);
  Ui& ui = runner.ui();
  const std::string outFolder = settings.OutWorkspace;
  const long first = MonthNumber(settings.MonB);
  const long last = MonthNumber(settings.MonE);
  const std::string& code = settings.RefETMethod;
  const StatTableSettings tableSettings = statTableSettings(settings);
  const std::string table(kCropETTable);

  const MapExpression expression = MapExpression::parse(kCropETExpression);
  std::vector<std::optional<MonthStrips>> plans;
  FileLock lock;
  runner.run("", [&] {
    if (outFolder.empty()) throw InputError("No output folder is set in the run settings");
    if (!fs::is_directory(outFolder)) throw IoError("The output folder " + outFolder + " does not exist");
    lock = lockOutputFolder(outFolder, "Estimate Crop ET");
    // Up front, before StatCET is replaced: every month's column strips from
    // the memory budget. A grid that does not read stops the run here;
    // months whose grids are missing are reported in their turn.
    for (long m = first; m >= 1 && m <= last; ++m) {
      const std::string kcPath = findRasterDataset((fs::path(outFolder) / kcGridName(m, code)).string());
      const std::string refPath = findRasterDataset((fs::path(outFolder) / refETGridName(m, code)).string());
      plans.emplace_back();
      if (kcPath.empty() || refPath.empty()) continue;
      readGridSpec(kcPath);
      readGridSpec(refPath);
      plans.back() = planUpFront<MonthStrips>([&] { return planMonthStrips(kcPath, refPath, expression); });
    }
  });
  if (!runner.ok()) return runner.result();

  ui.message(std::string(kReadyToCreateTable));
  // Without its table the run would make grids that nothing summarises.
  if (!CreateStatTable(outFolder, table, ui)) {
    runner.stop();
    runner.result().hadErrors = true;
    return runner.result();
  }
  runner.wrote((fs::path(outFolder) / (table + ".dbf")).string());

  const long months = last >= first && first >= 1 ? last - first + 1 : 0;
  for (long m = first; m >= 1 && m <= last && runner.ok(); ++m) {
    if (runner.cancelled()) break;
    runner.progress(static_cast<double>(m - first) / static_cast<double>(months), cropETGridName(m, code));
    runner.run("", [&] {
      const std::string kcPath = (fs::path(outFolder) / kcGridName(m, code)).string();
      const std::string refName = refETGridName(m, code);
      readGridSpec(kcPath);  // a missing Kc grid stops the month before its message
      ui.message(refName);
      const std::string refPath = (fs::path(outFolder) / refName).string();
      const std::string out = cropETGridName(m, code);
      // A month not planned up front is planned in its turn, which says what
      // is wrong with its grids.
      const std::optional<MonthStrips>& planned = plans[static_cast<std::size_t>(m - first)];
      const MonthStrips plan = planned ? *planned : planMonthStrips(kcPath, refPath, expression);
      // Strip by strip into one grid and the zones' sums: the grid and the
      // table rows of the whole product at once, byte for byte.
      MapAlgebra algebra(productEnvironment());
      algebra.bindDataset("Kc", plan.kc);
      algebra.bindDataset("ETR", plan.ref);
      ZonalStrips zonal(statTableSettingsFor(tableSettings, host, plan.grid), plan.grid);
      const std::string path = writeStageGrid(
          plan, outFolder, out, zonal,
          [&](const GridWindow& window, Raster& strip) { algebra.evaluate(expression, window, strip); },
          stripProgress(runner, m - first, months, plan.strips.size(), out));
      runner.wrote(path);
      if (runner.map() != nullptr) showResultGrid(*runner.map(), ui, path, out, ramps::kCropET);
      // GotoStatTable has shown its own failure; the run goes on as before it.
      if (!zonal.toTable(table, m, ui)) runner.result().hadErrors = true;
    });
  }
  if (!runner.ok()) return runner.result();

  std::optional<DbaseTable> stats = OpenDbfTable(outFolder, table, ui);
  if (!stats) runner.result().hadErrors = true;
  if (!AddTableToMap(runner.map(), stats, ui)) runner.result().hadErrors = true;
  ui.message(std::string(kCropETDone));
  runner.result().completed = true;
  return runner.result();
}

}  // namespace fallowmere
