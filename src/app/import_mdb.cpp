#include "app/import_mdb.h"

#include <unistd.h>

#include <filesystem>

#include "common/error.h"

namespace fallowmere {

namespace fs = std::filesystem;

ImportMdbResult runImportMdb(const ImportMdbRequest& request) {
  std::error_code ec;
  const bool exists = fs::exists(request.out, ec);
  if (exists && !request.replace) throw IoError(request.out + " exists: give --force to replace it");

  ImportMdbResult out;
  if (!exists) {
    out.tables = importMdb(request.mdb, request.out);
  } else {
    const std::string staged = request.out + ".import" + std::to_string(::getpid());
    fs::remove(staged, ec);
    try {
      out.tables = importMdb(request.mdb, staged);
      fs::rename(staged, request.out);
    } catch (const fs::filesystem_error& e) {
      fs::remove(staged, ec);
      throw IoError("Cannot replace " + request.out + ": " + e.code().message());
    } catch (...) {
      fs::remove(staged, ec);
      throw;
    }
  }
  for (const auto& t : out.tables) out.rows += t.rows;
  return out;
}

}  // namespace fallowmere
