#pragma once
// The work database of the reference ET run: the SQLite file "GridOP.sqlite"
// in the output folder with the cell table "GGG" (eleven nullable double
// columns in table order, rows in cell order).

#include <memory>
#include <string>

#include "refet/cell_table.h"

namespace fallowmere {

inline constexpr const char* kWorkDatabaseExtension = ".sqlite";

// dbFile is the path without extension (output folder & "/GridOP"). An
// existing file is deleted first (a failed deletion is an IoError; nothing
// is forced), then the database is created with the empty table, under a
// name of its own ("GridOP.sqlite.partial") until saveCellTable is done.
void SetupWorkDatabase(const std::string& dbFile, const std::string& table);

// Appends every row of the cell table in cell order, in one transaction, on
// one writer (the file's bytes do not depend on the number of threads), then
// gives the file its name. `complete` says whether the run did all its
// work: it is kept as the database's user_version (1 complete, 0 not), so a
// failed run's rows are never taken for a whole run's.
void saveCellTable(const std::string& dbFile, const std::string& table, const CellTable& cells, bool complete = true);

// The same a strip at a time: each append adds the rows of a cell table that
// holds the next rows in cell order; finish gives the file its name. Every
// append and the completeness mark go into one transaction, so the file has
// the bytes saveCellTable gives the whole table, however many appends made it.
class WorkDatabaseWriter {
 public:
  WorkDatabaseWriter(std::string dbFile, std::string table);
  ~WorkDatabaseWriter();  // not finished: the file keeps its partial name, never taken for a work database
  WorkDatabaseWriter(const WorkDatabaseWriter&) = delete;
  WorkDatabaseWriter& operator=(const WorkDatabaseWriter&) = delete;

  void append(const CellTable& cells);
  std::size_t rowsAppended() const { return rows_; }
  void finish(bool complete);

  struct State;

 private:
  std::string dbFile_, table_;
  std::unique_ptr<State> state_;
  std::size_t rows_ = 0;
};

}  // namespace fallowmere
