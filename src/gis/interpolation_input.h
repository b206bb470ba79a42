#pragma once
// The point input of an interpolation, as the stations runs describe it: a
// feature class (or the joined view of stations and weather table), a where
// clause and a value field; and the extent of the analysis environment taken
// from a dataset.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis/feature_class.h"
#include "gis/filter.h"
#include "gis/grid.h"
#include "gis/interpolation.h"
#include "gis/join.h"

namespace fallowmere {

struct PointSelection {
  std::vector<InterpolationPoint> points;  // the selected features with a shape and a number, in feature order
  long long selected = 0;                  // features satisfying the where clause
  long long skipped = 0;                   // of those, without a shape or with a null or non-numeric value
  // Selected features left out because the value field holds text that is
  // no number ("abc"), each naming the feature, field and text; a caller
  // passes them on (the file's reader would have taken the text as 0).
  std::vector<std::string> warnings;
};

// The features satisfying the filter, each as its point (x, y) and the value
// field as a number. Throws InputError naming the field when it is missing.
PointSelection selectInterpolationPoints(const FeatureClass& features, std::string_view valueField,
                                         const Filter& where = {});
PointSelection selectInterpolationPoints(const JoinView& view, std::string_view valueField, const Filter& where = {});
// The same with the values given per feature row (values the caller has in
// memory rather than in a field): an empty value is skipped as a null is.
PointSelection selectInterpolationPoints(const JoinView& view, std::span<const std::optional<double>> values,
                                         const Filter& where = {});

// The extent of a dataset used as the analysis extent: a raster of any format
// the raster workspace reads, or a feature class (path with or without .shp).
// Throws IoError when the path names neither.
Extent datasetExtent(const std::string& path);

}  // namespace fallowmere
