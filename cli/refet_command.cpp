// fallowmere refet: the reference ET run ("Calculate Reference ET") from the
// settings file, with the progress monitor's lines on stderr. Ctrl-C asks the
// run to stop after its current step.

#include <chrono>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "cli/interrupts.h"
#include "common/numbers.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "refet/reference_et_run.h"
#include "report/run_record.h"

namespace fallowmere::cli {

namespace {

struct RefETCommandOptions {
  bool timings = false;
  bool progress = false;
};

// Runs the stage, writes its run record, prints what there is to show and only then turns the
// result into an exit code. The summary and the timings therefore appear for a cancelled or failed
// run too.
int runRefET(const GlobalOptions& global, const RefETCommandOptions& o) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  InterruptsCancel interrupts;
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  // The token comes from a local object, which has to live until the run is over; the same holds
  // for the ui, monitor and map whose addresses the host carries.
  host.cancel = interrupts.token();
  if (o.progress)
    host.progress = [](double fraction, const std::string& text) {
      // Goes to stderr to keep stdout for the summary and timings. A fraction of 0.5 prints as
      // "progress 50%".
      std::cerr << "progress " << formatFixed(100.0 * fraction, 0) << "% " << text << "\n";
    };
  RefETTimings t;
  RunRecordEntry record;
  record.stage = "refet";
  record.started = utcNow();
  record.settingsPath = global.resolvedSettingsPath();
  // A steady clock, so a change of the system time during the run cannot distort the duration; the
  // start time in the record comes from utcNow.
  const auto start = std::chrono::steady_clock::now();
  StageResult result = runReferenceETCommand(global.resolvedSettingsPath(), host, &t);
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The record only points at the result, so the result must outlive the call below.
  record.result = &result;
  // A record that could not be written counts as an error of the run: the exit code becomes 1 even
  // if each step of the stage succeeded.
  if (!recordStageRun(record, ui)) result.hadErrors = true;
  for (const auto& note : result.notes) std::cerr << "note: " << note << "\n";
  // What the map received: the layers, and the style written beside each grid.
  std::cout << map.summary();
  if (o.timings) {
    auto s = [](double v) { return formatFixed(v, 3); };
    std::cout << "terrain_s " << s(t.terrain) << "\ninterpolation_s " << s(t.interpolation)
              << "\npoint_interpolation_s " << s(t.pointInterpolation) << "\ngrid_saving_s " << s(t.gridSaving)
              << "\nread_in_s " << s(t.readIn) << "\ncalculation_s " << s(t.calculation) << "\nwrite_out_s "
              << s(t.writeOut) << "\nwork_database_s " << s(t.workDatabase) << "\n";
  }
  // The order of these three tests picks the message. Cancelled comes first, so a run that was
  // stopped on request is not reported as one that broke off; errors come last, as they speak of a
  // run that reached its end.
  if (result.cancelled) {
    std::cerr << "fallowmere refet: " << kRunCancelled << std::endl;
    return 1;
  }
  if (!result.completed) {
    std::cerr << "fallowmere refet: the run stopped before its end (see the messages above)" << std::endl;
    return 1;
  }
  if (result.hadErrors) {
    std::cerr << "fallowmere refet: the run went to its end, but some of its steps failed (see the messages above)"
              << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

void addRefETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<RefETCommandOptions>();
  auto* cmd = app.add_subcommand(
      "refet", "Reference ET grids RefET_<month>_<method> for the months of the settings (Calculate Reference ET)");
  cmd->add_flag("--timings", o->timings, "Print the wall time of each part of the run on stdout");
  cmd->add_flag("--progress", o->progress, "Print the fraction done and the current step on stderr");
  cmd->callback([&runner, &global, o] { runner = [&global, o] { return runRefET(global, *o); }; });
}

}  // namespace fallowmere::cli
