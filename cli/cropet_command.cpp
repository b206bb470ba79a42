// fallowmere cropet: crop ET grids ET_<month>_<method> = Kc x reference ET and
// the zonal table StatCET ("Estimate Crop ET").

#include "cli/commands.h"
#include "cli/stage_command.h"
#include "crop/crop_et.h"

namespace fallowmere::cli {

void addCropETCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand(
      "cropet", "Crop ET grids ET_<month>_<method> (Kc x reference ET) and the zonal table StatCET (Estimate Crop ET)");
  cmd->callback([&runner, &global] { runner = [&global] { return runStageCommand(global, "cropet", runCropET); }; });
}

}  // namespace fallowmere::cli
