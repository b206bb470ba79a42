#pragma once
// Shapefile feature classes, opened as the stages name them: a folder and a
// dataset name without extension (the form the dataset browsers return).

#include <optional>
#include <string>
#include <vector>

#include "gis/grid.h"
#include "gis/vector_table.h"

namespace fallowmere {

enum class GeometryKind { None, Point, Line, Polygon };

struct MapPoint {
  double x = 0, y = 0;
};

class FeatureClass : public VectorTable {
 public:
  // folder/name.shp (a name that already ends in ".shp" is taken as is).
  static FeatureClass open(const std::string& folder, const std::string& name);
  // A path without extension, split into its parent folder and file name.
  static FeatureClass openPath(const std::string& pathWithoutExtension);
  // A new, empty shapefile folder/name.shp with the attribute fields; the CRS
  // (WKT) is written to its .prj when given. An existing shapefile of that
  // name is an IoError: the caller removes it first.
  static FeatureClass create(const std::string& folder, const std::string& name, GeometryKind kind,
                             const std::string& crsWkt, const std::vector<FieldDef>& attributeFields);

  std::string folder() const;
  GeometryKind geometryKind() const;
  Extent extent() const;
  std::string crsWkt() const;  // empty when the shapefile has no .prj

  // X and Y of a point feature (of a line or polygon: its first vertex);
  // nothing for a feature without a shape.
  std::optional<MapPoint> point(long long row) const;
  // Area of a polygon feature in square map units (0 for other shapes).
  double area(long long row) const;
  // The areas of all features in feature order.
  std::vector<double> areas() const;

  // Appends a feature from its WKT shape and its attribute values (FID and
  // Shape not given). Returns its feature identifier.
  long long appendFeature(const std::string& wkt, const std::vector<FieldValue>& attributeValues);

  explicit FeatureClass(std::shared_ptr<Impl> impl) : VectorTable(std::move(impl)) {}
};

}  // namespace fallowmere
