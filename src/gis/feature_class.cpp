/*
 * Opens, creates, reads and extends shapefiles through GDAL's vector layer. Opening and creating
 * both end in a shared Impl that holds the dataset and its layer, and the other methods work on
 * that layer. Two leading fields come before the attributes in the field list, so attribute
 * positions are shifted by two when a feature is written. Geometry is reduced to simple values for
 * callers: a kind, an extent, one point or an area.
 */
#include "gis/feature_class.h"

#include <filesystem>

#include "common/error.h"
#include "gis/ogr_support.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

OGRwkbGeometryType wkbType(GeometryKind kind) {
  switch (kind) {
    case GeometryKind::Point: return wkbPoint;
    case GeometryKind::Line: return wkbLineString;
    case GeometryKind::Polygon: return wkbPolygon;
    case GeometryKind::None: break;
  }
  return wkbNone;
}

bool hasExtension(const std::string& name, const char* ext) {
  fs::path p(name);
  return equalsIgnoreCase(p.extension().string(), ext);
}

}  // namespace

FeatureClass FeatureClass::open(const std::string& folder, const std::string& name) {
  // Both "wells" and "wells.shp" are accepted; "wells.v2" becomes "wells.v2.shp".
  std::string file = hasExtension(name, ".shp") ? name : name + ".shp";
  std::string path = (fs::path(folder) / file).string();
  if (!fs::exists(path)) throw IoError("The shapefile " + path + " does not exist");
  return FeatureClass(openVectorFile(path, 2));
}

FeatureClass FeatureClass::openPath(const std::string& pathWithoutExtension) {
  fs::path p(pathWithoutExtension);
  return open(p.parent_path().string(), p.filename().string());
}

FeatureClass FeatureClass::create(const std::string& folder, const std::string& name, GeometryKind kind,
                                  const std::string& crsWkt, const std::vector<FieldDef>& attributeFields) {
  ensureGdal();
  std::string path = (fs::path(folder) / (name + ".shp")).string();
  // A .dbf alone also blocks creation, because the new shapefile would need that name for its
  // attribute table.
  if (fs::exists(path) || fs::exists((fs::path(folder) / (name + ".dbf")).string()))
    throw IoError("Cannot create the shapefile " + path + ": a dataset of that name exists");
  QuietGdalErrors quiet;
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  auto impl = std::make_shared<Impl>();
  impl->dataset.reset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!impl->dataset) throw IoError("Cannot create the shapefile " + path + ": " + gdalMessage());
  OGRSpatialReference srs;
  OGRSpatialReference* srsPtr = nullptr;
  if (!crsWkt.empty()) {
    if (srs.importFromWkt(crsWkt.c_str()) != OGRERR_NONE)
      throw InputError("Cannot create the shapefile " + path + ": its coordinate system cannot be read");
    // Stays null for an empty text, so the layer is then created without a coordinate system.
    srsPtr = &srs;
  }
  const char* options[] = {"ENCODING=UTF-8", nullptr};
  impl->layer = impl->dataset->CreateLayer(name.c_str(), srsPtr, wkbType(kind), const_cast<char**>(options));
  if (!impl->layer) throw IoError("Cannot create the shapefile " + path + ": " + gdalMessage());
  impl->path = path;
  impl->name = name;
  impl->writable = true;
  // The two leading entries of the field list that are not attributes; appendFeature relies on
  // this number. It is set before loadFields builds the list.
  impl->pseudoFields = 2;
  for (const auto& f : attributeFields) {
    auto d = ogrFieldDefinition(f);
    if (impl->layer->CreateField(d.get()) != OGRERR_NONE)
      throw IoError("Cannot add the field '" + f.name + "' to " + path + ": " + gdalMessage());
  }
  impl->loadFields();
  return FeatureClass(std::move(impl));
}

std::string FeatureClass::folder() const {
  return fs::path(path()).parent_path().string();
}

GeometryKind FeatureClass::geometryKind() const {
  // Flattening drops the Z and M variants, so a 3D polygon layer counts as Polygon too.
  switch (wkbFlatten(impl_->layer->GetGeomType())) {
    case wkbPoint:
    case wkbMultiPoint: return GeometryKind::Point;
    case wkbLineString:
    case wkbMultiLineString: return GeometryKind::Line;
    case wkbPolygon:
    case wkbMultiPolygon: return GeometryKind::Polygon;
    default: return GeometryKind::None;
  }
}

Extent FeatureClass::extent() const {
  OGREnvelope env;
  QuietGdalErrors quiet;
  // TRUE lets GDAL scan the features when the extent is not known in advance.
  if (impl_->layer->GetExtent(&env, TRUE) != OGRERR_NONE)
    throw IoError("Cannot read the extent of " + path() + ": " + gdalMessage());
  return {env.MinX, env.MinY, env.MaxX, env.MaxY};
}

std::string FeatureClass::crsWkt() const {
  const OGRSpatialReference* srs = impl_->layer->GetSpatialRef();
  if (!srs) return {};
  char* wkt = nullptr;
  srs->exportToWkt(&wkt);
  std::string out = wkt ? wkt : "";
  // exportToWkt allocates the text for the caller, so it is copied first and then freed with
  // GDAL's own function.
  CPLFree(wkt);
  return out;
}

// One point to stand for the feature: the point itself, or the first vertex of the first part,
// which for a polygon lies on its outer ring and not at its centre. A row with a missing or empty
// shape gives nullopt.
std::optional<MapPoint> FeatureClass::point(long long row) const {
  auto f = impl_->feature(row);
  const OGRGeometry* g = f->GetGeometryRef();
  if (!g || g->IsEmpty()) return std::nullopt;
  OGRPoint p;
  switch (wkbFlatten(g->getGeometryType())) {
    case wkbPoint: {
      auto* pt = g->toPoint();
      return MapPoint{pt->getX(), pt->getY()};
    }
    case wkbMultiPoint: {
      auto* pt = g->toMultiPoint()->getGeometryRef(0);
      return MapPoint{pt->getX(), pt->getY()};
    }
    case wkbLineString: g->toLineString()->getPoint(0, &p); break;
    case wkbPolygon: g->toPolygon()->getExteriorRing()->getPoint(0, &p); break;
    case wkbMultiPolygon: g->toMultiPolygon()->getGeometryRef(0)->getExteriorRing()->getPoint(0, &p); break;
    case wkbMultiLineString: g->toMultiLineString()->getGeometryRef(0)->getPoint(0, &p); break;
    default: return std::nullopt;
  }
  return MapPoint{p.getX(), p.getY()};
}

namespace {
// Areas are in squared units of the layer's coordinates, with holes subtracted. A missing shape, a
// point or a line gives 0.
double polygonArea(const OGRGeometry* g) {
  if (!g) return 0;
  switch (wkbFlatten(g->getGeometryType())) {
    case wkbPolygon: return g->toPolygon()->get_Area();
    case wkbMultiPolygon: return g->toMultiPolygon()->get_Area();
    default: return 0;
  }
}
}  // namespace

double FeatureClass::area(long long row) const {
  return polygonArea(impl_->feature(row)->GetGeometryRef());
}

// Reads the layer once from start to end and files each area under its feature id, so the index is
// the row number and ids that do not turn up keep 0. This moves the layer's read cursor.
std::vector<double> FeatureClass::areas() const {
  std::vector<double> out(static_cast<std::size_t>(std::max(0LL, rowCount())), 0.0);
  impl_->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl_->layer->GetNextFeature()}) {
    auto fid = f->GetFID();
    if (fid < 0) continue;
    // Ids can run past the row count when there are gaps: id 7 with 5 slots grows the list to 8.
    if (static_cast<std::size_t>(fid) >= out.size()) out.resize(static_cast<std::size_t>(fid) + 1, 0.0);
    out[static_cast<std::size_t>(fid)] = polygonArea(f->GetGeometryRef());
  }
  return out;
}

long long FeatureClass::appendFeature(const std::string& wkt, const std::vector<FieldValue>& attributeValues) {
  impl_->requireWritable();
  OGRGeometry* g = nullptr;
  if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &g) != OGRERR_NONE || !g)
    throw InputError("Cannot read the shape '" + wkt.substr(0, 60) + "'");
  // Owned from here on, so the shape is freed if a check below throws.
  std::unique_ptr<OGRGeometry> geometry(g);
  // The field list counts the two leading entries, so 5 fields leave room for 3 values. Fewer
  // values are accepted, and the remaining attributes are not written.
  std::size_t attributes = impl_->fields.size() - 2;
  if (attributeValues.size() > attributes) throw InputError("Too many values for a feature of " + name());
  OGRFeature f(impl_->layer->GetLayerDefn());
  for (std::size_t i = 0; i < attributeValues.size(); ++i) impl_->write(f, static_cast<int>(i) + 2, attributeValues[i]);
  // SetGeometryDirectly takes ownership, hence the release; freeing the shape here as well would
  // delete it twice.
  f.SetGeometryDirectly(geometry.release());
  impl_->store(f);
  // Read after storing, because a newly built OGRFeature has no id of its own yet.
  return f.GetFID();
}

}  // namespace fallowmere
