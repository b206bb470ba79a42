#include "gis/gdal_util.h"

#include <cpl_conv.h>

#include <mutex>

namespace fallowmere::gdal {

namespace {

// GDAL reports failures of its own worker threads (tile decoding, warping)
// on those threads, where neither our QuietErrors nor the caller's last
// error sees them: they would be printed raw and the caller would have no
// detail. The process-wide handler keeps the last failure for lastError()
// and passes every message on to a handler the host installed (QGIS logs
// them); GDAL's own printing handler is the one it replaces.
std::mutex failureMutex;
std::string lastFailure;
CPLErrorHandler previousHandler = nullptr;

void CPL_STDCALL recordingHandler(CPLErr level, CPLErrorNum number, const char* message) {
  if (level >= CE_Failure) {
    std::lock_guard<std::mutex> lock(failureMutex);
    lastFailure = message ? message : "";
  }
  if (previousHandler != nullptr && previousHandler != CPLDefaultErrorHandler) previousHandler(level, number, message);
}

}  // namespace

void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    previousHandler = CPLSetErrorHandler(recordingHandler);
    // GDAL's default block cache is 5% of the machine's memory, outside any
    // budget a stage plans from; a fixed share is plenty for reading and
    // writing by tiles, and the stages count it. GDAL_CACHEMAX still rules.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) GDALSetCacheMax64(kBlockCacheBytes);
  });
}

void forgetFailures() {
  std::lock_guard<std::mutex> lock(failureMutex);
  lastFailure.clear();
}

std::string lastError(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  if (msg != nullptr && *msg != '\0') return msg;
  std::lock_guard<std::mutex> lock(failureMutex);
  return lastFailure.empty() ? fallback : lastFailure;
}

Dataset openQuietly(const std::string& path, unsigned flags) {
  ensureRegistered();
  QuietErrors quiet;
  return Dataset(GDALOpenEx(path.c_str(), flags | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

}  // namespace fallowmere::gdal
