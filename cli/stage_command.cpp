#include "cli/stage_command.h"

#include <csignal>
#include <iostream>
#include <string>

#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

namespace {

// Ctrl-C asks the stage to stop after its current step, so the grids and
// station values it has made are kept whole; a second Ctrl-C ends the tool.
CancelToken interrupt;

extern "C" void onInterrupt(int) {
  interrupt.request();
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace

int runStageCommand(const GlobalOptions& global, std::string_view command, const StageCall& call) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  host.cancel = &interrupt;
  interrupt.reset();
  std::signal(SIGINT, onInterrupt);
  StageResult result = call(settings, host);
  std::signal(SIGINT, SIG_DFL);
  for (const auto& note : result.notes) std::cerr << "note: " << note << "\n";
  std::cout << map.summary();
  const std::string name = "fallowmere " + std::string(command);
  if (!result.skipped.empty()) {
    std::cerr << name << ": went on without";
    for (std::size_t i = 0; i < result.skipped.size(); ++i) std::cerr << (i ? ", " : " ") << result.skipped[i];
    std::cerr << "\n";
  }
  if (result.cancelled) {
    std::cerr << name << ": the run was cancelled" << std::endl;
  } else if (!result.completed) {
    std::cerr << name << ": the run stopped before its end (see the messages above)" << std::endl;
  } else if (result.hadErrors) {
    std::cerr << name << ": the run went to its end, but some of its steps failed (see the messages above)"
              << std::endl;
  }
  return result.exitCode();
}

}  // namespace fallowmere::cli
