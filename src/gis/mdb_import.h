#pragma once
// Import of an Access (.mdb) database that a user brings into a table-store
// (SQLite) file: every user table with its columns and rows, read through
// mdbtools. Writing .mdb files is not offered.

#include <string>
#include <vector>

namespace fallowmere {

struct ImportedTable {
  std::string name;
  std::size_t columns = 0;
  long long rows = 0;
};

// Column types: yes/no, byte, integer, long integer -> INTEGER; currency,
// single, double, decimal -> DOUBLE; text, memo, replication id -> TEXT; date
// -> DATETIME as "YYYY-MM-DD HH:MM:SS"; OLE object and binary -> BLOB.
// The output is written to a temporary file beside sqlitePath and renamed at
// the end, so a failed import leaves nothing under that name. An existing
// sqlitePath is an IoError.
std::vector<ImportedTable> importMdb(const std::string& mdbPath, const std::string& sqlitePath);

}  // namespace fallowmere
