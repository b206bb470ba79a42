// fallowmere nir: the net irrigation requirement grids NIR_<month> and the
// table StatNIR.dbf from the crop ET and precipitation grids of the output
// folder (`fallowmere results StatNIR` shows the table).

#include "cli/commands.h"
#include "cli/stage_command.h"
#include "irrigation/net_requirement.h"

namespace fallowmere::cli {

void addNirCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* cmd = app.add_subcommand("nir",
                                 "Net irrigation requirement grids NIR_<month> (crop ET - 0.8 x precipitation, not "
                                 "below 0) and the zone table StatNIR.dbf (Estimate Crop Water Requirement)");
  cmd->callback([&runner, &global] {
    runner = [&global] { return runStageCommand(global, "nir", runNetRequirement); };
  });
}

}  // namespace fallowmere::cli
