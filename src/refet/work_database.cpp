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

std::string partialPath(const std::string& dbFile) {
  return dbFile + kWorkDatabaseExtension + ".partial";
}

void SetupWorkDatabase(const std::string& dbFile, const std::string& table) {
  const std::string path = dbFile + kWorkDatabaseExtension;
  std::error_code ec;
  for (const std::string& old : {path, partialPath(dbFile)})
    if (std::filesystem::exists(old, ec) && (!std::filesystem::remove(old, ec) || ec))
      throw IoError("Cannot delete the work database " + old + (ec ? ": " + ec.message() : ""));
  // The run's database lives under a name of its own until its rows are in:
  // a run killed before then leaves no GridOP.sqlite at all.
  TableStore store = TableStore::create(partialPath(dbFile));
  // Large pages: the table is written once, in bulk, and read back whole.
  store.execute("PRAGMA page_size = 65536");
  std::vector<FieldDef> fields;
  for (const auto& name : kCellColumnNames) fields.push_back({std::string(name), FieldType::Double, 0, 0});
  store.defineTable(table, fields);
}

struct WorkDatabaseWriter::State {
  TableStore store;
};

WorkDatabaseWriter::WorkDatabaseWriter(std::string dbFile, std::string table)
    : dbFile_(std::move(dbFile)), table_(std::move(table)) {
  TableStore store = TableStore::open(partialPath(dbFile_));
  // The file is made anew by every run and holds nothing else: no journal
  // and no waiting for the disk are needed to keep it whole. A failed write
  // is reported, and the next run starts from a new file.
  store.execute("PRAGMA synchronous = OFF");
  store.query("PRAGMA journal_mode = OFF");
  store.execute("PRAGMA cache_size = -65536");
  store.begin();
  state_ = std::make_unique<State>(State{std::move(store)});
}

WorkDatabaseWriter::~WorkDatabaseWriter() = default;

void WorkDatabaseWriter::append(const CellTable& cells) {
  if (!state_) throw IoError("The work database " + partialPath(dbFile_) + " was already finished");
  std::vector<const double*> data;
  for (std::size_t c = 0; c < kCellColumnCount; ++c) data.push_back(cells.data(static_cast<CellColumn>(c)));
  // One writer in cell order, reading the columns in place: the same file
  // whatever the number of threads, and no parts to join.
  state_->store.appendColumns(table_, columnNames(), data, cells.rowCount());
  rows_ += cells.rowCount();
}

void WorkDatabaseWriter::finish(bool complete) {
  if (!state_) throw IoError("The work database " + partialPath(dbFile_) + " was already finished");
  state_->store.execute(complete ? "PRAGMA user_version = 1" : "PRAGMA user_version = 0");
  state_->store.commit();
  state_.reset();
  const std::string path = dbFile_ + kWorkDatabaseExtension;
  std::error_code ec;
  std::filesystem::rename(partialPath(dbFile_), path, ec);
  if (ec) throw IoError("Cannot put the work database in place as " + path + ": " + ec.message());
}

void saveCellTable(const std::string& dbFile, const std::string& table, const CellTable& cells, bool complete) {
  WorkDatabaseWriter writer(dbFile, table);
  writer.append(cells);
  writer.finish(complete);
}

}  // namespace fallowmere
