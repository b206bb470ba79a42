// fallowmere nir: the net irrigation requirement grids NIR_<month> and the
// table StatNIR.dbf from the crop ET and precipitation grids of the output
// folder.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/stage_command.h"
#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/stat_table.h"
#include "irrigation/net_requirement.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

namespace {

struct NirOptions {
  bool table = false;
};

// The table's rows as CSV on stdout, under its own field names.
void printStatRows(const std::string& folder) {
  DbaseTable t = DbaseTable::open(folder, std::string(kNirTable));
  for (std::size_t i = 0; i < t.fields().size(); ++i) std::cout << (i ? "," : "") << t.fields()[i].name;
  std::cout << "\n";
  for (const StatRow& r : readStatRows(t))
    std::cout << r.zoneUnit << "," << formatShortest(r.areaTotal) << "," << formatShortest(r.areaCells) << ","
              << r.month << "," << formatGeneral(r.depth, 9) << "," << formatGeneral(r.volume, 9) << "\n";
}

}  // namespace

void addNirCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<NirOptions>();
  auto* cmd = app.add_subcommand("nir",
                                 "Net irrigation requirement grids NIR_<month> (crop ET - 0.8 x precipitation, not "
                                 "below 0) and the zone table StatNIR.dbf (Net Irrigation Requirement)");
  cmd->add_flag("--table", o->table, "Print the rows of StatNIR.dbf on stdout as CSV after the run");
  cmd->callback([&runner, &global, o] {
    runner = [&global, o] {
      std::string folder;
      int status = runStageCommand(global, "nir", [&folder](const RunSettings& s, StageHost& host) {
        folder = s.OutWorkspace;
        return runNetRequirement(s, host);
      });
      if (o->table && !folder.empty()) printStatRows(folder);
      return status;
    };
  });
}

}  // namespace fallowmere::cli
