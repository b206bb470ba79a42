// fallowmere table: the rows of a dBASE table (the statistics tables StatCET,
// StatNIR, StatIRR and any other) in file order, numbers as read back.

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/csv.h"
#include "common/json.h"
#include "gis/dbase_table.h"

namespace fallowmere::cli {

namespace {

struct TableOptions {
  std::string path;
  bool json = false;
  // Takes no part in the output: runTable looks at json alone, and this flag lets --csv be given
  // and exclude --json.
  bool csv = false;
};

bool isNumberField(FieldType t) {
  return t == FieldType::Integer || t == FieldType::Single || t == FieldType::Double;
}

// Loads every column into memory first, then prints by row, since the table is read by column.
int runTable(const TableOptions& o) {
  DbaseTable table = DbaseTable::open(o.path);
  const auto& fields = table.fields();
  std::vector<std::vector<FieldValue>> columns;
  for (std::size_t f = 0; f < fields.size(); ++f) columns.push_back(table.column(static_cast<int>(f)));
  // The first column gives the row count for all. A table without fields has no rows: JSON prints
  // [] and CSV an empty header line.
  const std::size_t rows = columns.empty() ? 0 : columns[0].size();
  if (o.json) {
    std::cout << "[";
    for (std::size_t r = 0; r < rows; ++r) {
      json::ObjectWriter w;
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const FieldValue& v = columns[f][r];
        // Null is tested first; a number field whose value gives no number falls through to text.
        if (isNull(v))
          w.null(fields[f].name);
        else if (isNumberField(fields[f].type) && valueNumber(v))
          w.num(fields[f].name, *valueNumber(v));
        else
          w.str(fields[f].name, valueText(v));
      }
      // The separator goes before each row but the first, so no comma trails the last one.
      std::cout << (r ? ",\n " : "") << w.finish();
    }
    std::cout << "]\n";
  } else {
    for (std::size_t f = 0; f < fields.size(); ++f) std::cout << (f ? "," : "") << csvField(fields[f].name);
    std::cout << "\n";
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const FieldValue& v = columns[f][r];
        std::string text;
        // Only text passes through csvField for quoting; a null leaves the field empty between its
        // commas.
        if (isNumberField(fields[f].type) && valueNumber(v))
          text = json::number(*valueNumber(v));
        else if (!isNull(v))
          text = csvField(valueText(v));
        std::cout << (f ? "," : "") << text;
      }
      std::cout << "\n";
    }
  }
  // Flushed before the test, so that a failed write, as on a full disk, shows in the stream state
  // and makes the exit 1.
  std::cout.flush();
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addTableCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  // Shared, because the parser writes into the options after this function has returned; the
  // callback and the runner each keep them alive.
  auto o = std::make_shared<TableOptions>();
  auto* cmd = app.add_subcommand(
      "table", "Rows of a dBASE table such as StatCET.dbf, in file order: CSV with a header line (default) or JSON");
  cmd->add_option("FILE", o->path, "The table (.dbf)")->required();
  auto* json = cmd->add_flag("--json", o->json, "One JSON object per row, numbers as numbers, empty values as null");
  auto* csv = cmd->add_flag("--csv", o->csv, "CSV with a header line (the default)");
  json->excludes(csv);
  // Parsing only stores the work in runner; the table is opened when the caller runs it.
  cmd->callback([&runner, o] { runner = [o] { return runTable(*o); }; });
}

}  // namespace fallowmere::cli
