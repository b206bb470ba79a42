// fallowmere import-mdb: copies every table of an Access database into a
// SQLite file the table store opens.

#include <iostream>
#include <memory>

#include "app/import_mdb.h"
#include "cli/commands.h"

namespace fallowmere::cli {

namespace {

// Imports an Access database through runImportMdb and prints one line per table, then the totals.
// The command's callback only stores a closure, so the import runs when the caller invokes the
// runner, and a failed output stream makes the exit status 1.
int runImportCommand(const ImportMdbRequest& request) {
  ImportMdbResult result = runImportMdb(request);
  for (const auto& t : result.tables)
    std::cout << "Imported table " << t.name << ": " << t.columns << " columns, " << t.rows << " rows\n";
  std::cout << "Imported " << result.tables.size() << " tables (" << result.rows << " rows) from " << request.mdb
            << " into " << request.out << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addImportMdbCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  // The shared pointer keeps the option targets alive after this function returns, through the
  // parse and the run.
  auto o = std::make_shared<ImportMdbRequest>();
  auto* cmd = app.add_subcommand("import-mdb", "Import every table of an Access .mdb database into a SQLite file");
  cmd->add_option("FILE", o->mdb, "Access database (.mdb)")->required();
  cmd->add_option("OUT", o->out, "SQLite file to write")->required();
  cmd->add_flag("--force", o->replace, "Replace OUT when it exists (only once the import is whole)");
  cmd->callback([&runner, o] { runner = [o] { return runImportCommand(*o); }; });
}

}  // namespace fallowmere::cli
