#pragma once
// The work database of the reference ET run: the SQLite file "GridOP.sqlite"
// in the output folder with the cell table "GGG" (eleven nullable double
// columns in table order, rows in cell order).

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

}  // namespace fallowmere
