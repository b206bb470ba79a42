// fallowmere kc maps: the Kc grids Kc_<month>_<method> from the land cover and
// the Kc table ("Make Kc Maps" of the Kc-Map Maker), each with its style.

#include <chrono>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "crop/kc_maps.h"
#include "cli/console_map.h"
#include "cli/console_monitor.h"
#include "cli/console_ui.h"
#include "report/run_record.h"
#include "settings/run_settings.h"
#include "stage/stage.h"

namespace fallowmere::cli {

namespace {

// Makes the Kc grids for the months of the settings and reports what was made. runKcMaps loads the
// settings, lets the options override the table and land cover paths, runs makeKcMaps with console
// versions of the host's services, records the run, and then adds the layers whose summary it
// prints. The record is written for an incomplete run too, while the layers are added only after a
// complete one.
struct KcMapsOptions {
  std::string kcTable, landCover, field;
  // Kept as text and passed on unparsed, because the reading and limiting of the number belong to
  // the stage.
  std::string cellSize = "100";
};

int runKcMaps(const GlobalOptions& global, const KcMapsOptions& o) {
  ConsoleUi ui;
  ConsoleMonitor monitor;
  ConsoleMap map;
  RunSettings settings;
  if (!loadStageSettings(global.resolvedSettingsPath(), ui, settings)) return 1;
  KcMapRequest request{settings, o.kcTable.empty() ? settings.KcTable : o.kcTable,
                       o.landCover.empty() ? settings.LandCover : o.landCover, o.field, o.cellSize};
  StageHost host;
  // The host holds plain pointers to these locals, so they must outlive the makeKcMaps call.
  host.ui = &ui;
  host.monitor = &monitor;
  host.map = &map;
  const std::string started = utcNow();
  // The steady clock measures the duration, so a change of the system time during the run cannot
  // distort it; the UTC text serves only as the recorded start.
  const auto start = std::chrono::steady_clock::now();
  StageResult result = makeKcMaps(request, host);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The chain records the Kc maps as "kc"; so does the command.
  if (!recordStageRun({"kc", "Make Kc Maps", &settings, global.resolvedSettingsPath(), &result, seconds, started}, ui))
    result.hadErrors = true;
  // The && keeps addKcMapLayers from being called for an incomplete set of grids.
  bool shown = result.completed && addKcMapLayers(settings, map, ui);
  std::cout << map.summary();
  if (!result.completed) {
    std::cerr << "fallowmere kc maps: no complete set of Kc grids was made (see the messages above)" << std::endl;
    return 1;
  }
  // Success needs both the layers and a clean stage result, which is asked for only now so that a
  // failed record can still count.
  return shown && result.exitCode() == 0 ? 0 : 1;
}

}  // namespace

void addKcMapsCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<KcMapsOptions>();
  auto* cmd = kcCommandGroup(app)->add_subcommand(
      "maps", "Kc grids Kc_<month>_<method> for the months of the settings from the land cover and the Kc table");
  cmd->add_option("--kc", o->kcTable, "Kc table (dBASE); default: KcTable of the settings");
  cmd->add_option("--landcover", o->landCover, "Land cover shapefile; default: LandCover of the settings");
  cmd->add_option("--field", o->field, "Crop type field of the land cover; default: its last field");
  cmd->add_option("--cellsize", o->cellSize,
                  "Cell size text, read as the dialog's box: its leading number, limited to 100 ... 500")
      ->capture_default_str();
  cmd->callback([&runner, &global, o] { runner = [&global, o] { return runKcMaps(global, *o); }; });
}

}  // namespace fallowmere::cli
