// fallowmere import-mdb: copies every table of an Access database into a
// SQLite file the table store opens.

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/error.h"
#include "gis/mdb_import.h"

namespace fallowmere::cli {

namespace {

struct ImportOptions {
  std::string mdb, out;
  bool force = false;
};

int runImport(const ImportOptions& o) {
  if (std::filesystem::exists(o.out) && !o.force) throw IoError(o.out + " exists: give --force to replace it");
  // The old file is replaced only by a whole import.
  auto tables = importMdb(o.mdb, o.out, o.force);
  long long rows = 0;
  for (const auto& t : tables) {
    std::cout << "Imported table " << t.name << ": " << t.columns << " columns, " << t.rows << " rows\n";
    rows += t.rows;
  }
  std::cout << "Imported " << tables.size() << " tables (" << rows << " rows) from " << o.mdb << " into " << o.out
            << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addImportMdbCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<ImportOptions>();
  auto* cmd = app.add_subcommand("import-mdb", "Import every table of an Access .mdb database into a SQLite file");
  cmd->add_option("FILE", o->mdb, "Access database (.mdb)")->required();
  cmd->add_option("OUT", o->out, "SQLite file to write")->required();
  cmd->add_flag("--force", o->force, "Replace OUT when it exists");
  cmd->callback([&runner, o] { runner = [o] { return runImport(*o); }; });
}

}  // namespace fallowmere::cli
