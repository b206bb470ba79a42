// fallowmere run: every stage in the order of the chain on one settings
// file, without a window, stopping at the first stage that fails; a summary
// of each stage's time and outputs and the period's irrigation water
// requirement per zone at the end.

#include <iostream>
#include <memory>

#include "app/chain.h"
#include "cli/commands.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "cli/options.h"
#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"

namespace fallowmere::cli {

namespace {

// from and to hold stage ids as typed; runChainCommand turns them into the stages of the request.
struct RunOptions {
  ChainRequest request;
  std::string from = "refet", to = "irr";
  bool report = false;
};

// A part's text, refused as the option parser refuses any bad value.
PartSelection partOption(const std::string& option, const std::string& text, PartSelection (*parse)(std::string_view)) {
  try {
    return parse(text);
  } catch (const Error& e) {
    // This constructor puts the option's name and a colon before the message, so the parser's own
    // text need not name the option.
    throw CLI::ValidationError(option, e.what());
  }
}

// Taken from the chain itself, so the values allowed for --from and --to follow its list of
// stages.
std::vector<std::string> stageIds() {
  std::vector<std::string> ids;
  for (const auto& s : chainStages()) ids.emplace_back(s.id);
  return ids;
}

// Takes a copy of the options because it completes the request with the settings path and the
// stages.
int runChainCommand(const GlobalOptions& global, RunOptions o) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  StageHost host;
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  o.request.settingsPath = global.resolvedSettingsPath();
  // The pointer is used without a test. That relies on --from and --to having been checked against
  // the chain's ids, and on the defaults "refet" and "irr" being ids as well, since a default does
  // not pass through the check.
  o.request.from = findChainStage(o.from)->stage;
  o.request.to = findChainStage(o.to)->stage;
  ChainResult result = runChain(o.request, host);

  std::cout << map.summary() << "\nstage                           seconds  outputs\n";
  for (const auto& run : result.stages) {
    const ChainStageInfo& info = chainStageInfo(run.stage);
    std::string title(info.title);
    // Pads a short title with blanks and cuts a longer one at 30 characters, so the seconds start
    // in the same column.
    title.resize(30, ' ');
    std::string seconds = formatFixed(run.seconds, 1);
    // Right-aligns to 8 characters: "12.3" gets four blanks in front. The comparison comes first
    // because the subtraction is unsigned and would wrap to a huge count for a longer text, which
    // is left as it is.
    seconds.insert(0, seconds.size() < 8 ? 8 - seconds.size() : 0, ' ');
    // A skipped stage shows its reason where the others show their number of outputs.
    std::cout << title << seconds << "  "
              << (run.skipped ? "skipped: " + run.skipReason
                              : std::to_string(run.result.outputs.size()) +
                                    (run.result.exitCode() == 0 ? "" : "  (stopped here)"))
              << "\n";
  }
  if (!result.irrigationTotals.empty()) {
    std::cout << "\nirrigation water requirement for the period, acre-feet per zone\n";
    for (const auto& t : result.irrigationTotals) std::cout << t.zone << "," << json::number(t.acreFeet) << "\n";
  }
  // The last stage in the list is taken as the one that stopped the chain. If that is nir, the
  // message says "at nir" and suggests --from nir; if no stage was started, it repeats the --from
  // that was given.
  if (!result.completed) {
    std::string where = result.stages.empty() ? std::string("before its first stage")
                                              : "at " + std::string(chainStageInfo(result.stages.back().stage).id);
    std::cerr << "fallowmere run: the chain stopped " << where
              << " (see the messages above); after mending it, go on with --from "
              << (result.stages.empty() ? o.from : std::string(chainStageInfo(result.stages.back().stage).id))
              << std::endl;
    return 1;
  }
  if (o.request.part) return 0;  // a part's report would show only its rows
  // The empty folder makes the report look up the output folder in the settings. Its exit code
  // becomes that of the whole run, so a report with parts left out gives 1 after a complete chain.
  if (o.report) return writeRunReport(global, {});
  return 0;
}

}  // namespace

void addRunCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand("run",
                                 "Every stage from the settings to the results: refet, kc, cropet, ppt, nir, "
                                 "efficiency, irr; stops at the first stage that fails");
  cmd->add_option("--from", o->from, "First stage to run (default refet)")->check(CLI::IsMember(stageIds()));
  cmd->add_option("--to", o->to, "Last stage to run (default irr)")->check(CLI::IsMember(stageIds()));
  cmd->add_option("--kc", o->request.kcTable, "Kc table of the Kc maps; default: the settings' Kc table");
  cmd->add_option("--landcover", o->request.landCover, "Land cover of the Kc maps; default: the settings' land cover");
  cmd->add_option("--field", o->request.cropTypeField, "Crop type field of the land cover; default: its last field");
  cmd->add_option("--kc-cellsize", o->request.kcCellSize,
                  "Cell size text of the Kc maps, read as the Kc-Map Maker's box (default \"100\")");
  cmd->add_option("--irdb", o->request.irrigationDatabase,
                  "Irrigation database of the efficiency map; default: IrDB.sqlite (or IrDB.mdb) in the zones "
                  "folder; without one the efficiency map is skipped and faef_500 is used as it is");
  // The callback only tells "zone" from everything else; the check below runs before it, so
  // anything else can only be "crop". Without the option the request keeps its own default.
  cmd->add_option_function<std::string>(
         "--defaults", [o](const std::string& v) { o->request.zoneDefaults = v == "zone"; },
         "Default shares for a zone without efficiency rows: zone (zone-wide, the default) or crop (by crop group)")
      ->check(CLI::IsMember({"zone", "crop"}));
  addNumber(*cmd, "--cvef", o->request.cvef, "Conveyance efficiency of a zone prepared by the chain (default 1.0)",
            {0.0, 1.0});
  cmd->add_flag("--report", o->report, "Write the run report report/index.html in the output folder at the end");
  // Parsed while the command line is read, so a malformed tile is refused before any stage starts.
  // The callback holds the shared options and not a reference to a local.
  auto* tile = cmd->add_option_function<std::string>(
      "--tile", [o](const std::string& v) { o->request.part = partOption("--tile", v, parseTile); },
      "Compute only tile I of N (I/N, from 1): a band of about 1/N of the modelling grid's rows, into "
      "<OutWorkspace>/parts/rows_A_B; `fallowmere merge` joins the parts");
  auto* rows = cmd->add_option_function<std::string>(
      "--rows", [o](const std::string& v) { o->request.part = partOption("--rows", v, parseRows); },
      "Compute only the rows A:B of the modelling grid (A inclusive, B exclusive, from 0), into "
      "<OutWorkspace>/parts/rows_A_B");
  // Both options write the same part of the request, so given together the one handled later would
  // replace the other.
  tile->excludes(rows);
  cmd->callback([&runner, &global, o] { runner = [&global, o] { return runChainCommand(global, *o); }; });
}

void addMergeCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto request = std::make_shared<MergeRequest>();
  auto* cmd = app.add_subcommand(
      "merge",
      "Joins the parts of a run split with run --tile or --rows into the final grids and statistics tables in the "
      "output folder; refuses parts that miss or overlap rows, writing nothing then");
  cmd->add_option("--parts", request->partsFolder, "Folder of the parts (default <OutWorkspace>/parts)");
  cmd->callback([&runner, &global, request] {
    runner = [&global, request] {
      ConsoleUi ui;
      ConsoleMap map;
      // Works on a copy, because the map set below is a local that ends with this call; the shared
      // request never holds a pointer to it.
      MergeRequest r = *request;
      r.settingsPath = global.resolvedSettingsPath();
      r.map = &map;
      const MergeResult result = mergeParts(r, ui);
      std::cout << map.summary() << "\n";
      // Paths go to stdout and notes to stderr, so the list of outputs can be piped on.
      for (const auto& path : result.outputs) std::cout << path << "\n";
      for (const auto& note : result.notes) std::cerr << note << "\n";
      // Reached whenever mergeParts returns, so a refusal has to leave it as an exception to give
      // another exit code.
      return 0;
    };
  });
}

}  // namespace fallowmere::cli
