/*
 * Runs one stage from the command line and turns its outcome into messages and an exit status. The
 * stage itself is the caller's function: it gets the loaded settings and a host that leads to the
 * console objects and the cancel token. Its result then decides which messages are printed and
 * whether the follow-up runs.
 */
#include "cli/stage_command.h"

#include <iostream>
#include <string>

#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "cli/interrupts.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

int runStageCommand(const GlobalOptions& global, std::string_view command, const StageCall& call,
                    const AfterStage& afterSuccess) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  // The host holds plain pointers to the locals above, so it is good only until this function
  // returns.
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  StageResult result;
  {
    InterruptsCancel interrupts;  // Ctrl-C stops the stage after its current step
    host.cancel = interrupts.token();
    result = call(settings, host);
  }
  for (const auto& note : result.notes) std::cerr << "note: " << note << "\n";
  std::cout << map.summary();
  const std::string name = "fallowmere " + std::string(command);
  if (!result.skipped.empty()) {
    std::cerr << name << ": went on without";
    for (std::size_t i = 0; i < result.skipped.size(); ++i) std::cerr << (i ? ", " : " ") << result.skipped[i];
    std::cerr << "\n";
  }
  // At most one of these lines is printed, and a cancelled run is named as such even when it is
  // also incomplete.
  if (result.cancelled) {
    std::cerr << name << ": the run was cancelled" << std::endl;
  } else if (!result.completed) {
    std::cerr << name << ": the run stopped before its end (see the messages above)" << std::endl;
  } else if (result.hadErrors) {
    std::cerr << name << ": the run went to its end, but some of its steps failed (see the messages above)"
              << std::endl;
  }
  // An empty afterSuccess counts as false here and is skipped.
  if (result.exitCode() == 0 && afterSuccess && !afterSuccess(settings, result)) return 1;
  return result.exitCode();
}

}  // namespace fallowmere::cli
