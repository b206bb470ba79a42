// The fallowmere command-line tool: runs the stages from a settings file
// without a window. Exit status 0 only when a command did all its work.

#include <cstdlib>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/commands.h"
#include "common/error.h"
#include "settings/run_settings.h"

namespace fallowmere::cli {

std::string GlobalOptions::resolvedSettingsPath() const {
  return settingsPath.empty() ? settingsFilePath() : settingsPath;
}

CLI::App* kcCommandGroup(CLI::App& app) {
  auto found = app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "kc"; });
  if (!found.empty()) return found.front();
  CLI::App* kc = app.add_subcommand("kc", "Kc tables and Kc maps");
  kc->require_subcommand(1);
  return kc;
}

}  // namespace fallowmere::cli

int main(int argc, char** argv) {
  using namespace fallowmere;
#if defined(__GLIBC__)
  // A run allocates and frees hundreds of whole-grid buffers of the same few
  // sizes. By default glibc maps each one afresh from the system and unmaps
  // it when freed, so every page is faulted in and zeroed again: on a
  // 4000 x 4000 region that was 16 GB of page faults and 5% of the run.
  // Served from the heap and kept there, the buffers are reused instead.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Kept buffers stay in the arena that freed them, and glibc gives each new
  // thread an arena of its own (up to eight per CPU): the grids kept then
  // grew with the threads, 600 MB more on 15 than on 2 at 4000 x 4000. A
  // fixed number of arenas keeps that memory the same on any number of
  // threads; four keep the allocations of the worker threads from waiting
  // on each other (two made the whole chain a tenth slower on 15 cores).
  // MALLOC_ARENA_MAX, when set, is the user's choice and stands.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
#endif
  CLI::App app{"Fallowmere: monthly irrigation water use on raster grids"};
  app.require_subcommand(1);
  cli::GlobalOptions global;
  app.add_option("--settings", global.settingsPath,
                 "Settings file to use instead of VUV.inf beside the Fallowmere library");

  cli::Runner runner;
  cli::addSettingsCommands(app, global, runner);
  cli::addPointCommand(app, global, runner);
  cli::addInterpolateCommand(app, global, runner);
  cli::addRefETCommand(app, global, runner);
  cli::addCalcCommand(app, global, runner);
  cli::addZonalCommand(app, global, runner);
  cli::addImportMdbCommand(app, global, runner);
  cli::addKcCommand(app, global, runner);
  cli::addKcMapsCommand(app, global, runner);
  cli::addCropETCommand(app, global, runner);
  cli::addTableCommand(app, global, runner);
  cli::addPptCommand(app, global, runner);
  cli::addNirCommand(app, global, runner);
  cli::addIrrCommand(app, global, runner);
  cli::addRunCommand(app, global, runner);
  cli::addMergeCommand(app, global, runner);
  cli::addResultsCommand(app, global, runner);
  cli::addEfficiencyCommands(app, global, runner);
  cli::addReportCommand(app, global, runner);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    return runner ? runner() : 0;
  } catch (const Error& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Unexpected error: " << e.what() << std::endl;
    return 1;
  }
}
