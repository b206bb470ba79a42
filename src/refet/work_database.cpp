#include "refet/work_database.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "gis/table_store.h"

namespace fallowmere {

namespace {

std::vector<std::string> columnNames() {
  return {kCellColumnNames.begin(), kCellColumnNames.end()};
}

}  // namespace

void SetupWorkDatabase(const std::string& dbFile, const std::string& table) {
  const std::string path = dbFile + kWorkDatabaseExtension;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && (!std::filesystem::remove(path, ec) || ec))
    throw IoError("Cannot delete the work database " + path + (ec ? ": " + ec.message() : ""));
  TableStore store = TableStore::create(path);
  // Large pages: the table is written once, in bulk, and read back whole.
  store.execute("PRAGMA page_size = 65536");
  std::vector<FieldDef> fields;
  for (const auto& name : kCellColumnNames) fields.push_back({std::string(name), FieldType::Double, 0, 0});
  store.defineTable(table, fields);
}

void saveCellTable(const std::string& dbFile, const std::string& table, const CellTable& cells) {
  TableStore store = TableStore::open(dbFile + kWorkDatabaseExtension);
  // The file is made anew by every run and holds nothing else: no journal
  // and no waiting for the disk are needed to keep it whole. A failed write
  // is reported, and the next run starts from a new file.
  store.execute("PRAGMA synchronous = OFF");
  store.query("PRAGMA journal_mode = OFF");
  store.execute("PRAGMA cache_size = -65536");
  std::vector<const double*> data;
  for (std::size_t c = 0; c < kCellColumnCount; ++c) data.push_back(cells.data(static_cast<CellColumn>(c)));
  // One writer in cell order, reading the columns in place: the same file
  // whatever the number of threads, and no parts to join.
  store.appendColumns(table, columnNames(), data, cells.rowCount());
}

}  // namespace fallowmere
