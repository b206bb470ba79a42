#pragma once
// Each subcommand of the fallowmere tool registers its options here and runs
// from a plain struct; main() owns error reporting and exit codes.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace fallowmere::cli {

// Options every subcommand may use.
struct GlobalOptions {
  std::string settingsPath;  // empty: the settings file beside the core library

  std::string resolvedSettingsPath() const;
};

// A subcommand's run; returns the process exit code.
using Runner = std::function<int()>;

void addSettingsCommands(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addPointCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addInterpolateCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addRefETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addCalcCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addZonalCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addImportMdbCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addKcCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addKcMapsCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addCropETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addTableCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addPptCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addNirCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);

// The "kc" group of the Kc table and Kc map commands: made by whichever
// command registers first, found by the others.
CLI::App* kcCommandGroup(CLI::App& app);
void addIrrCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addRunCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addMergeCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addResultsCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addEfficiencyCommands(CLI::App& app, const GlobalOptions& global, Runner& runner);
void addReportCommand(CLI::App& app, const GlobalOptions& global, Runner& runner);
// The run report of an output folder (the settings' one when empty); the exit status.
int writeRunReport(const GlobalOptions& global, std::string folder);

}  // namespace fallowmere::cli
