#pragma once
// Points projected to NAD 1983 geographic coordinates (EPSG:4269) from a
// dataset's own coordinate system. Longitude is x and latitude y, in decimal
// degrees, east and north positive, whatever axis order the CRS declares.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gis/feature_class.h"

namespace fallowmere {

class Nad83Projector {
 public:
  // sourceCrsWkt empty (a dataset without .prj) is an InputError naming the
  // dataset: a coordinate system is never guessed.
  Nad83Projector(const std::string& sourceCrsWkt, const std::string& datasetName);
  explicit Nad83Projector(const FeatureClass& dataset) : Nad83Projector(dataset.crsWkt(), dataset.path()) {}
  ~Nad83Projector();
  Nad83Projector(Nad83Projector&&) noexcept;
  Nad83Projector& operator=(Nad83Projector&&) noexcept;

  MapPoint project(MapPoint p) const;
  // Projects the points in place (in parallel for long arrays). A point that
  // cannot be projected is an Error naming it.
  void project(std::vector<MapPoint>& points) const;
  // The same, for callers that keep what was done before a failure: the
  // number of leading points projected (all of them, or up to the first
  // that cannot be), with that point's Error text in failure.
  std::size_t projectLeading(std::vector<MapPoint>& points, std::string& failure) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fallowmere
