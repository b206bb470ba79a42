// fallowmere refet: the reference ET run ("Calculate Reference ET") from the
// settings file, with the progress monitor's lines on stderr.

#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "refet/reference_et_run.h"

namespace fallowmere::cli {

namespace {

struct RefETOptions {
  bool timings = false;
};

int runRefET(const GlobalOptions& global, const RefETOptions& o) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RefETRunHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  ReferenceETRun run(global.resolvedSettingsPath(), host);
  run.OnClick();
  for (const auto& note : run.notes()) std::cerr << "note: " << note << "\n";
  // What the map received: the layers, and the style written beside each grid.
  std::cout << map.summary();
  if (o.timings) {
    const RefETTimings& t = run.timings();
    std::printf(
        "terrain_s %.3f\ninterpolation_s %.3f\npoint_interpolation_s %.3f\ngrid_saving_s %.3f\nread_in_s %.3f\n"
        "calculation_s %.3f\nwrite_out_s %.3f\nwork_database_s %.3f\n",
        t.terrain, t.interpolation, t.pointInterpolation, t.gridSaving, t.readIn, t.calculation, t.writeOut,
        t.workDatabase);
  }
  if (!run.completed()) {
    std::cerr << "fallowmere refet: the run stopped before its end (see the messages above)" << std::endl;
    return 1;
  }
  if (run.hadErrors()) {
    std::cerr << "fallowmere refet: the run went to its end, but some of its steps failed (see the messages above)"
              << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

void addRefETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<RefETOptions>();
  auto* cmd = app.add_subcommand(
      "refet", "Reference ET grids RefET_<month>_<method> for the months of the settings (Calculate Reference ET)");
  cmd->add_flag("--timings", o->timings, "Print the wall time of each part of the run on stdout");
  cmd->callback([&runner, &global, o] { runner = [&global, o] { return runRefET(global, *o); }; });
}

}  // namespace fallowmere::cli
