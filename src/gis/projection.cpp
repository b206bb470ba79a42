/*
 * Projects points from a dataset's own coordinate system to NAD 1983 longitude and latitude, in
 * place and in parallel blocks. The constructor prepares both reference systems and tries out a
 * transformation once, so an unusable system is reported before any point is touched. Both project
 * overloads end in projectLeading, which reports how many points from the start succeeded; project
 * turns a shortfall into an exception.
 */
#include "gis/projection.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "common/json.h"
#include "common/parallel.h"
#include "gis/ogr_support.h"

namespace fallowmere {

struct Nad83Projector::Impl {
  OGRSpatialReference source;
  OGRSpatialReference target;
  std::string datasetName;

  // Builds a new transformation per call, because one object must not be used by several threads
  // at once; each worker asks for its own.
  std::unique_ptr<OGRCoordinateTransformation> transformation() const {
    QuietGdalErrors quiet;
    std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&source, &target));
    if (!t) throw Error("Cannot project the points of " + datasetName + " to NAD 1983: " + gdalMessage());
    return t;
  }
};

Nad83Projector::Nad83Projector(const std::string& sourceCrsWkt, const std::string& datasetName)
    : impl_(std::make_unique<Impl>()) {
  ensureGdal();
  impl_->datasetName = datasetName;
  if (sourceCrsWkt.empty())
    throw InputError("The dataset " + datasetName +
                     " has no coordinate system (no .prj file): its points cannot be projected to NAD 1983");
  QuietGdalErrors quiet;
  if (impl_->source.importFromWkt(sourceCrsWkt.c_str()) != OGRERR_NONE)
    throw InputError("The coordinate system of " + datasetName + " cannot be read: " + gdalMessage());
  if (impl_->target.importFromEPSG(4269) != OGRERR_NONE)
    throw Error("The NAD 1983 geographic coordinate system (EPSG:4269) is not available: " + gdalMessage());
  // Puts x as longitude and y as latitude; EPSG:4269 itself defines latitude first. It must
  // precede the creation of a transformation, which takes over the setting.
  impl_->source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  impl_->target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  impl_->transformation();  // fails here, not on the first point, when no transformation exists
}

Nad83Projector::~Nad83Projector() = default;
Nad83Projector::Nad83Projector(Nad83Projector&&) noexcept = default;
Nad83Projector& Nad83Projector::operator=(Nad83Projector&&) noexcept = default;

MapPoint Nad83Projector::project(MapPoint p) const {
  std::vector<MapPoint> one{p};
  project(one);
  return one[0];
}

// On an exception the vector may already be partly overwritten.
void Nad83Projector::project(std::vector<MapPoint>& points) const {
  std::string failure;
  if (projectLeading(points, failure) < points.size()) throw Error(failure);
}

std::size_t Nad83Projector::projectLeading(std::vector<MapPoint>& points, std::string& failure) const {
  constexpr std::size_t kBlock = 1 << 16;
  const std::size_t blocks = (points.size() + kBlock - 1) / kBlock;
  // Per block: the index of its first point that failed (or none).
  std::vector<std::size_t> firstFailed(blocks, points.size());
  parallelFor(0, blocks, [&](std::size_t b0, std::size_t b1) {
    auto t = impl_->transformation();
    std::vector<double> x, y;
    std::vector<int> ok;
    for (std::size_t b = b0; b < b1; ++b) {
      std::size_t first = b * kBlock, last = std::min(points.size(), first + kBlock);
      std::size_t n = last - first;
      x.resize(n);
      y.resize(n);
      // Points count as failed until Transform marks them, so its return value is not needed.
      ok.assign(n, FALSE);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = points[first + i].x;
        y[i] = points[first + i].y;
      }
      QuietGdalErrors quiet;
      t->Transform(static_cast<int>(n), x.data(), y.data(), nullptr, ok.data());
      for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
          // The failed point is not overwritten, so the message below can quote its source
          // coordinates.
          firstFailed[b] = first + i;
          break;
        }
        points[first + i] = {x[i], y[i]};
      }
    }
  });
  // Blocks are in point order, so the first hit is the lowest index: with failures at 70000 and
  // 140000, 70000 is returned.
  for (std::size_t at : firstFailed)
    if (at < points.size()) {
      // Points after it may be projected or not: only the leading ones count.
      failure = "Cannot project the point (" + json::number(points[at].x) + ", " + json::number(points[at].y) +
                ") of " + impl_->datasetName + " to NAD 1983";
      return at;
    }
  return points.size();
}

}  // namespace fallowmere
