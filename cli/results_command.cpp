// fallowmere results: the zonal results viewer's table (StatIRR, StatNIR or
// StatCET of the output folder of the settings) with the date it was written.

#include <iostream>
#include <memory>
#include <sstream>

#include "cli/commands.h"
#include "cli/console_ui.h"
#include "results/zonal_results.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere::cli {

namespace {

struct ResultsOptions {
  std::string table = "StatIRR";
  std::vector<std::string> fields;
  bool csv = false, json = false;
};

int runResults(const GlobalOptions& global, const ResultsOptions& o) {
  ConsoleUi ui;
  // The option's check ignores case, so the text may be spelled differently from the table's name.
  // From here on the name in the choice is used, not the text.
  const StatTableChoice* choice = findStatTableChoice(o.table);
  if (choice == nullptr) {
    std::cerr << "fallowmere results: unknown table '" << o.table << "' (StatIRR, StatNIR or StatCET)" << std::endl;
    return 1;
  }
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  auto table = loadResultsTable(settings.OutWorkspace, choice->name, ui);
  if (!table) return 1;
  // The loaded table stays whole; the three output forms below work on the selection.
  const ResultsTable shown = selectFields(*table, o.fields);
  if (o.json) {
    writeResultsJson(shown, std::cout);
  } else if (o.csv) {
    // The date line goes to stderr so that stdout holds nothing but CSV and can be sent straight
    // to a file.
    std::cerr << shown.note() << std::endl;
    writeResultsCsv(shown, std::cout);
  } else {
    std::cout << choice->caption << "\n" << shown.note() << "\n\n";
    writeResultsText(shown, std::cout);
  }
  // A write to stdout that has failed by now, as on a full disk, gives exit code 1 instead of
  // passing for a complete table.
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addResultsCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<ResultsOptions>();
  auto* cmd = app.add_subcommand(
      "results",
      "The zonal results table of the output folder (StatIRR, StatNIR or StatCET) with the date it was written");
  // A name without dashes makes this a positional argument. It is not required, so StatIRR stays
  // when it is left out.
  cmd->add_option("TABLE", o->table, "StatIRR (default), StatNIR or StatCET")
      ->check(CLI::IsMember({"StatIRR", "StatNIR", "StatCET"}, CLI::ignore_case));
  // The delimiter splits one argument, so "A,B" arrives as two fields.
  cmd->add_option("--fields", o->fields, "Fields to show, comma-separated; shown in the table's field order")
      ->delimiter(',');
  auto* csv = cmd->add_flag("--csv", o->csv, "CSV on stdout (the date line goes to stderr)");
  // The exclusion matters because runResults tests json first and would silently ignore csv.
  cmd->add_flag("--json", o->json, "One JSON object with the table's date, fields and rows")->excludes(csv);
  cmd->callback([&runner, &global, o] { runner = [&global, o] { return runResults(global, *o); }; });
}

}  // namespace fallowmere::cli
