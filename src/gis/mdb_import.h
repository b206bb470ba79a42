#pragma once
// Import of an Access (.mdb) database that a user brings into a table-store
// (SQLite) file: every user table with its columns and rows, read through
// mdbtools. Writing .mdb files is not offered.

#include <cstdint>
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
// Dates outside Access's range (100-01-01 to 9999-12-31) are refused.
// The output is written to a temporary file beside sqlitePath and renamed at
// the end, so a failed import leaves nothing new under that name and, with
// replace, the old file as it was. An existing sqlitePath is an IoError
// unless replace is set.
//
// The file is read in a child process under a memory limit
// (mdbImportMemoryLimit) and a time limit: a damaged or hostile file that
// makes the reading library crash, run away with memory or loop ends only
// the child, and the import fails with an IoError saying so.
std::vector<ImportedTable> importMdb(const std::string& mdbPath, const std::string& sqlitePath, bool replace = false);

// An Access date (days since 1899-12-30, the fraction the time of day) as
// "YYYY-MM-DD HH:MM:SS". IoError, naming `where` when given, for a value
// outside Access's dates.
std::string accessDateText(double value, const std::string& where = {});

// Memory the reader of a file of that size may take: 64 times the file,
// at least 512 MB, at most what is available.
std::uint64_t mdbImportMemoryLimit(std::uintmax_t fileSize);

}  // namespace fallowmere
