#include "gis/gdal_util.h"

#include <mutex>

namespace fallowmere::gdal {

void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

std::string lastError(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  if (msg == nullptr || *msg == '\0') return fallback;
  return msg;
}

Dataset openQuietly(const std::string& path, unsigned flags) {
  ensureRegistered();
  QuietErrors quiet;
  return Dataset(GDALOpenEx(path.c_str(), flags | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

}  // namespace fallowmere::gdal
