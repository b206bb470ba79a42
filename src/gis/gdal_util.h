#pragma once
// Internal to src/gis: GDAL start-up and error capture shared by the raster
// and vector halves of the boundary. Nothing outside src/gis includes this.

#include <cpl_error.h>
#include <gdal.h>

#include <string>

namespace fallowmere::gdal {

// GDAL's block cache unless GDAL_CACHEMAX is set.
inline constexpr GIntBig kBlockCacheBytes = GIntBig{128} << 20;

// Registers every GDAL/OGR driver once per process, and GDAL's process-wide
// error handler: nothing is printed, failures on GDAL's own threads reach
// lastError(), and a host's handler still receives every message.
void ensureRegistered();
// Clears the failure kept from GDAL's worker threads (QuietErrors does).
void forgetFailures();

// While alive, GDAL messages on this thread are not printed; failures are
// reported through our exceptions instead, with lastError() as the detail.
class QuietErrors {
 public:
  QuietErrors() {
    ensureRegistered();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
    forgetFailures();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

// GDAL's last failure message on this thread, else the last one of its
// worker threads, or a fallback when there is none.
std::string lastError(const std::string& fallback = "unknown GDAL error");

// Owns a GDAL dataset handle.
class Dataset {
 public:
  Dataset() = default;
  explicit Dataset(GDALDatasetH h) : h_(h) {}
  ~Dataset() { close(); }
  Dataset(Dataset&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Dataset& operator=(Dataset&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  GDALDatasetH get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close() {
    if (h_) GDALClose(h_);
    h_ = nullptr;
  }

 private:
  GDALDatasetH h_ = nullptr;
};

// Opens a raster (GDAL_OF_RASTER) or vector (GDAL_OF_VECTOR) dataset
// read-only without printing anything; empty when it does not open.
Dataset openQuietly(const std::string& path, unsigned flags);

}  // namespace fallowmere::gdal
