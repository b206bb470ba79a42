// fallowmere cropet: crop ET grids ET_<month>_<method> = Kc x reference ET and
// the zonal table StatCET ("Estimate Crop ET").

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "crop/crop_et.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere::cli {

namespace {

int runCropETCommand(const GlobalOptions& global) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  StageResult result = runCropET(settings, host);
  // The layers with their styles, and the table.
  std::cout << map.summary();
  if (!result.completed) {
    std::cerr << "fallowmere cropet: the run stopped before its end (see the messages above)" << std::endl;
    return 1;
  }
  if (result.hadErrors) {
    std::cerr << "fallowmere cropet: the run went to its end, but some of its steps failed (see the messages above)"
              << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

void addCropETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand(
      "cropet", "Crop ET grids ET_<month>_<method> (Kc x reference ET) and the zonal table StatCET (Estimate Crop ET)");
  cmd->callback([&runner, &global] { runner = [&global] { return runCropETCommand(global); }; });
}

}  // namespace fallowmere::cli
