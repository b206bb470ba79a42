// fallowmere irr: the irrigation water requirement ("Irrigation Water
// Requirement") from the settings file: the IRR_ grids with their styles and
// StatIRR.dbf, whose rows are printed at the end in place of the viewer.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "irrigation/water_requirement.h"
#include "results/zonal_results.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

namespace {

int runIrr(const GlobalOptions& global) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  StageResult result = runIrrigationRequirement(settings, host);
  std::cout << map.summary();
  if (!result.completed) {
    std::cerr << "fallowmere irr: the run stopped before its end (see the messages above)" << std::endl;
    return 1;
  }
  if (auto table = loadResultsTable(settings.OutWorkspace, kStatIrr, ui)) {
    std::cout << "\n" << table->note() << "\n";
    writeResultsText(*table, std::cout);
  } else {
    return 1;
  }
  return result.exitCode();
}

}  // namespace

void addIrrCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand("irr",
                                 "Irrigation water requirement grids IRR_<month> = max(ET - 0.8 PPT, 0) / faef_500 and "
                                 "the table StatIRR, printed at the end (Irrigation Water Requirement)");
  cmd->callback([&runner, &global] { runner = [&global] { return runIrr(global); }; });
}

}  // namespace fallowmere::cli
