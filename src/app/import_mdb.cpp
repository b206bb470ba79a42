#include "app/import_mdb.h"

#include <filesystem>

#include "common/error.h"

namespace fallowmere {

namespace fs = std::filesystem;

ImportMdbResult runImportMdb(const ImportMdbRequest& request) {
  std::error_code ec;
  const bool exists = fs::exists(request.out, ec);
  if (exists && !request.replace) throw IoError(request.out + " exists: give --force to replace it");

  // The importer writes beside the file and renames at the end: a failed
  // import leaves the old file as it was.
  ImportMdbResult out;
  out.tables = importMdb(request.mdb, request.out, exists);
  for (const auto& t : out.tables) out.rows += t.rows;
  return out;
}

}  // namespace fallowmere
