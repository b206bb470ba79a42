#pragma once
// An Access database the user brings, copied table by table into a SQLite
// file the table store opens.

#include <string>
#include <vector>

#include "gis/mdb_import.h"

namespace fallowmere {

struct ImportMdbRequest {
  std::string mdb;       // the Access database (.mdb)
  std::string out;       // the SQLite file to write
  bool replace = false;  // replace `out` when it exists
};

struct ImportMdbResult {
  std::vector<ImportedTable> tables;
  long long rows = 0;
};

// An existing `out` without `replace` is an IoError. With it, the import is
// written beside `out` and takes its place only when whole: a failed import
// leaves the earlier file as it was.
ImportMdbResult runImportMdb(const ImportMdbRequest& request);

}  // namespace fallowmere
