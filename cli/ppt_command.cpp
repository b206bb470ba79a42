// fallowmere ppt: the precipitation grids PPT_<month> ("Precipitation
// Estimation") by the method of the settings.

#include <memory>

#include "cli/commands.h"
#include "cli/stage_command.h"
#include "precip/precipitation_run.h"

namespace fallowmere::cli {

void addPptCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand(
      "ppt",
      "Precipitation grids PPT_<month> for the months of the settings, by their method: EDK (elevation-detrended) or "
      "PRISM_REF (scaled by the monthly reference grids) (Precipitation Estimation)");
  cmd->callback(
      [&runner, &global] { runner = [&global] { return runStageCommand(global, "ppt", runPrecipitation); }; });
}

}  // namespace fallowmere::cli
