// fallowmere report: the run report, report/index.html in the output folder,
// from the grids, the statistics tables and the run record there.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/error.h"
#include "report/report.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

// An empty folder means the output folder of the settings, which is how the run command calls this
// after a chain. The folder is taken by value because it is filled in here.
int writeRunReport(const GlobalOptions& global, std::string folder) {
  if (folder.empty()) {
    const std::string path = global.resolvedSettingsPath();
    // Checked before loading, so that a missing file gives the hint to make the settings first.
    if (!settingsFileExists(path)) {
      std::cerr << kRunSettingsFirst << std::endl;
      return 1;
    }
    RunSettings settings;
    loadRunSettings(path, settings);
    folder = settings.OutWorkspace;
  }
  const ReportResult result = writeReport(folder);
  std::cout << result.index << "\n";
  for (const auto& p : result.problems) std::cerr << "fallowmere report: left out: " << p << "\n";
  // The report has been written by now and its path printed; exit code 1 tells scripts that parts
  // were left out of it.
  if (!result.problems.empty()) {
    std::cerr << "fallowmere report: the report was written without the parts above" << std::endl;
    return 1;
  }
  return 0;
}

void addReportCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto folder = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "report", "The run report report/index.html in the output folder: maps, charts, tables, diagnostics");
  cmd->add_option("--output", *folder, "Output folder of the run; default: the settings' output folder");
  cmd->callback([&runner, &global, folder] { runner = [&global, folder] { return writeRunReport(global, *folder); }; });
}

}  // namespace fallowmere::cli
