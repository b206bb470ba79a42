#include "irrigation/water_requirement.h"

#include <filesystem>

#include "common/error.h"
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

namespace fallowmere {

namespace {

Raster openOutputGrid(const std::string& folder, const std::string& name) {
  return readRaster(requireGridDataset(folder, name));
}

}  // namespace

StageResult runIrrigationRequirement(const RunSettings& settings, StageHost& host) {
  StepRunner run(host, settings.ShowMonitor);
  const std::string folder = settings.OutWorkspace;
  FileLock lock;
  long first = 0, last = 0;
  std::shared_ptr<const Raster> efficiency;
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
    efficiency = std::make_shared<const Raster>(openOutputGrid(folder, std::string(kEfficiencyGridName)));
  });
  if (!run.ok()) return run.result();

  const std::string suffix = "_" + settings.RefETMethod;
  const StatTableSettings zones = statTableSettings(settings);
  CreateStatTable(folder, std::string(kStatIrr), run.ui());
  // The three results of a month are written into the previous month's
  // buffers: at most as much memory as one month held, without a fresh
  // whole-grid allocation per evaluation. Each is bound to a month's algebra
  // only after it is written.
  auto allCell = std::make_shared<Raster>(), posiOne = std::make_shared<Raster>();
  Raster irr;
  for (long m = first; m <= last && run.ok(); ++m) {
    const std::string mon = MonthName(m), name = "IRR_" + mon;
    run.progress(static_cast<double>(m - first) / static_cast<double>(last - first + 1), name);
    run.run("", [&] {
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
