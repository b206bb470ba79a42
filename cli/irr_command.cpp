// fallowmere irr: the irrigation water requirement ("Irrigation Water
// Requirement") from the settings file: the IRR_ grids with their styles and
// StatIRR.dbf, whose rows are printed at the end in place of the viewer.

#include <iostream>

#include "cli/commands.h"
#include "cli/console_ui.h"
#include "cli/stage_command.h"
#include "irrigation/water_requirement.h"
#include "results/zonal_results.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

namespace {

bool printStatIrr(const RunSettings& settings, const StageResult&) {
  ConsoleUi ui;
  auto table = loadResultsTable(settings.OutWorkspace, kStatIrr, ui);
  if (!table) return false;
  std::cout << "\n" << table->note() << "\n";
  writeResultsText(*table, std::cout);
  return std::cout.good();
}

}  // namespace

void addIrrCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand("irr",
                                 "Irrigation water requirement grids IRR_<month> = max(ET - 0.8 PPT, 0) / faef_500 and "
                                 "the table StatIRR, printed at the end (Irrigation Water Requirement)");
  cmd->callback([&runner, &global] {
    runner = [&global] { return runStageCommand(global, "irr", runIrrigationRequirement, printStatIrr); };
  });
}

}  // namespace fallowmere::cli
