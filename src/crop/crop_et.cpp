#include "crop/crop_et.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "common/memory.h"
#include "common/run_lock.h"
#include "crop/kc_maps.h"
#include "display/layer_display.h"
#include "gis/map_algebra.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "host/map.h"
#include "host/ui.h"
#include "stage/split_run.h"
#include "stage/stat_tables.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::string cropETGridName(long month, std::string_view methodCode) {
  return "ET_" + MonthName(month) + "_" + std::string(methodCode);
}

std::string refETGridName(long month, std::string_view methodCode) {
  return "RefET_" + MonthName(month) + "_" + std::string(methodCode);
}

StageResult runCropET(const RunSettings& settings, StageHost& host) {
  StepRunner runner(host, settings.ShowMonitor);
  Ui& ui = runner.ui();
  const std::string outFolder = settings.OutWorkspace;
  const long first = MonthNumber(settings.MonB);
  const long last = MonthNumber(settings.MonE);
  const std::string& code = settings.RefETMethod;
  const StatTableSettings tableSettings = statTableSettings(settings);
  const std::string table(kCropETTable);

  FileLock lock;
  runner.run("", [&] {
    if (outFolder.empty()) throw InputError("No output folder is set in the run settings");
    if (!fs::is_directory(outFolder)) throw IoError("The output folder " + outFolder + " does not exist");
    lock = lockOutputFolder(outFolder, "Estimate Crop ET");
    // Up front, before StatCET is replaced: the largest month's two inputs,
    // its product on the finer grid and the zones burnt onto it. Months whose
    // grids are missing are reported in their turn.
    std::uint64_t need = 0;
    for (long m = first; m >= 1 && m <= last; ++m) {
      const std::string kcPath = findRasterDataset((fs::path(outFolder) / kcGridName(m, code)).string());
      const std::string refPath = findRasterDataset((fs::path(outFolder) / refETGridName(m, code)).string());
      if (kcPath.empty() || refPath.empty()) continue;
      const std::uint64_t a = readGridSpec(kcPath).cellCountTotal(), b = readGridSpec(refPath).cellCountTotal();
      need = std::max<std::uint64_t>(need, (a + b + 2 * std::max(a, b)) * sizeof(float));
    }
    if (need > 0) requireMemory(need, "crop ET of the months " + settings.MonB + " to " + settings.MonE);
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

  const MapExpression expression = MapExpression::parse(kCropETExpression);
  // One product buffer for every month: the months' grids have the same
  // cells, so each evaluation writes into the last one's memory.
  Raster product;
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
      auto kc = std::make_shared<const Raster>(readRaster(kcPath));
      auto etr = std::make_shared<const Raster>(readRaster(refPath));

      AnalysisEnvironment environment;
      environment.setCellSizeMinimumOfInputs();
      environment.setExtentIntersectionOfInputs();
      MapAlgebra algebra(environment);
      algebra.bind("Kc", kc);
      algebra.bind("ETR", etr);
      algebra.evaluate(expression, product);
      kc.reset();
      etr.reset();

      const std::string out = cropETGridName(m, code);
      const std::string path = saveGrid(product, outFolder, out);
      runner.wrote(path);
      if (runner.map() != nullptr) showResultGrid(*runner.map(), ui, path, out, ramps::kCropET);
      // GotoStatTable has shown its own failure; the run goes on as before it.
      if (!ZonalStatsToTable(product, table, m, statTableSettingsFor(tableSettings, host, product.grid), ui))
        runner.result().hadErrors = true;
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
