/*
 * Cuts the polygons of two feature classes against each other into a new shapefile, and groups the
 * rows of a table into a dBASE file of statistics. The overlay loads both inputs into memory,
 * finds nearby pairs through a grid of envelopes, computes the cuts in parallel and then writes
 * them from one thread, so the output order does not depend on scheduling. The dissolve collects
 * row numbers per key in a sorted map and computes each summary from columns read beforehand. Both
 * shorten field names through the same helper and remove their unfinished output when writing
 * fails.
 */
#include "gis/overlay.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/error.h"
#include "common/parallel.h"
#include "gis/ogr_support.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Cleanup and the final rename both go through this list, so a part left out of it would stay
// behind under the temporary name.
const char* const kShapefileParts[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};

// The error code is ignored, so absent parts do not throw. That matters in the catch block of the
// overlay, where a second exception would replace the one being rethrown.
void removeShapefileParts(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  for (const char* ext : kShapefileParts) fs::remove(folder / (stem + ext), ec);
}

// Cuts the name to 10 characters and, on a clash, cuts further so that the suffix still fits. With
// "Minimum_De" taken, "Minimum_Descriptio" keeps 8 characters and becomes "Minimum__1"; from "_10"
// on, 7 are kept. The caller must add the result to taken itself.
std::string uniqueName(const std::string& wanted, const std::vector<std::string>& taken) {
  auto isTaken = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return equalsIgnoreCase(t, n); });
  };
  std::string base = wanted.substr(0, 10);
  if (!isTaken(base)) return base;
  for (int k = 1;; ++k) {
    std::string suffix = "_" + std::to_string(k);
    std::string candidate = wanted.substr(0, 10 - suffix.size()) + suffix;
    if (!isTaken(candidate)) return candidate;
  }
}

struct Polygons {
  std::vector<std::unique_ptr<OGRFeature>> features;  // geometry kept inside
  std::vector<OGREnvelope> envelopes;
};

// Reads the layer from its start into memory, in layer order. features[i] and envelopes[i] belong
// together, and these positions are what the index and the pieces refer to later.
Polygons loadPolygons(const FeatureClass& fc) {
  if (fc.geometryKind() != GeometryKind::Polygon)
    throw InputError("Cannot intersect " + fc.path() + ": it is not a polygon feature class");
  Polygons p;
  auto impl = fc.impl();
  impl->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl->layer->GetNextFeature()}) {
    OGREnvelope e;
    // A feature without geometry still gets an entry, which keeps the two vectors aligned; the
    // intersection loop skips it.
    if (auto* g = f->GetGeometryRef()) g->getEnvelope(&e);
    p.envelopes.push_back(e);
    p.features.push_back(std::move(f));
  }
  return p;
}

// The polygonal part of an intersection (lines and points where polygons
// only touch are dropped).
std::unique_ptr<OGRGeometry> polygonalPart(std::unique_ptr<OGRGeometry> g) {
  if (!g || g->IsEmpty()) return nullptr;
  switch (wkbFlatten(g->getGeometryType())) {
    case wkbPolygon:
    case wkbMultiPolygon: return g;
    // Two polygons can overlap in one place and merely touch in another, which gives a collection
    // of areas, lines and points. The areas are gathered into one multipolygon, so a pair still
    // yields a single feature. addGeometry stores a copy, as the collection keeps its parts.
    case wkbGeometryCollection: {
      auto multi = std::make_unique<OGRMultiPolygon>();
      for (auto* part : *g->toGeometryCollection()) {
        auto type = wkbFlatten(part->getGeometryType());
        if (type == wkbPolygon) multi->addGeometry(part);
        if (type == wkbMultiPolygon)
          for (auto* poly : *part->toMultiPolygon()) multi->addGeometry(poly);
      }
      if (multi->IsEmpty()) return nullptr;
      return multi;
    }
    default: return nullptr;
  }
}

// Buckets of the overlay polygons by envelope, so each input polygon meets
// only the overlay polygons near it.
class EnvelopeIndex {
 public:
  // Lays a square grid over the merged extent with about as many cells as there are envelopes: 100
  // envelopes give 10 by 10. An envelope is entered in each cell it touches, so large polygons
  // appear in several buckets.
  explicit EnvelopeIndex(const std::vector<OGREnvelope>& envelopes) : envelopes_(envelopes) {
    for (const auto& e : envelopes) all_.Merge(e);
    n_ = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(envelopes.size()))));
    buckets_.resize(static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_));
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      auto [c0, r0, c1, r1] = cells(envelopes[i]);
      for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) buckets_[static_cast<std::size_t>(r * n_ + c)].push_back(i);
    }
  }

  // Returns the positions of the overlay envelopes that intersect e, ascending and without
  // duplicates. It changes no state, so the parallel workers can share one index.
  std::vector<std::size_t> candidates(const OGREnvelope& e) const {
    std::vector<std::size_t> out;
    if (!all_.Intersects(e)) return out;
    auto [c0, r0, c1, r1] = cells(e);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        for (std::size_t i : buckets_[static_cast<std::size_t>(r * n_ + c)])
          if (envelopes_[i].Intersects(e)) out.push_back(i);
    // A polygon spanning several cells is found once per cell. Sorting makes the repeats adjacent
    // for unique and also gives the overlay order in which the pieces are written.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  // A reference, not a copy: the vector must outlive the index and keep its order.
  const std::vector<OGREnvelope>& envelopes_;
  OGREnvelope all_;
  int n_ = 1;
  std::vector<std::vector<std::size_t>> buckets_;

  int cell(double v, double lo, double hi) const {
    // An extent without width or height would divide by zero, so everything goes into cell 0.
    if (!(hi > lo)) return 0;
    // With an extent of 0 to 50 and n_ = 10, 12 gives 2.4 and so cell 2, while the upper edge 50
    // gives 10 and is clamped to 9. Clamping also brings in queries that reach beyond the extent.
    int c = static_cast<int>((v - lo) / (hi - lo) * n_);
    return std::clamp(c, 0, n_ - 1);
  }
  std::array<int, 4> cells(const OGREnvelope& e) const {
    return {cell(e.MinX, all_.MinX, all_.MaxX), cell(e.MinY, all_.MinY, all_.MaxY), cell(e.MaxX, all_.MinX, all_.MaxX),
            cell(e.MaxY, all_.MinY, all_.MaxY)};
  }
};

struct Piece {
  // Position in the loaded overlay polygons, not the FID.
  std::size_t overlay;
  std::unique_ptr<OGRGeometry> shape;
};

// Copies by position, so the fields of out from firstField on must follow the order of in. Unset
// and null fields both become null. The const_cast is there because GetRawFieldRef is not a const
// method.
void copyAttributes(OGRFeature& out, int firstField, const OGRFeature& in) {
  for (int k = 0; k < in.GetFieldCount(); ++k) {
    if (in.IsFieldSetAndNotNull(k))
      out.SetField(firstField + k, const_cast<OGRFeature&>(in).GetRawFieldRef(k));
    else
      out.SetFieldNull(firstField + k);
  }
}

}  // namespace

FeatureClass intersectFeatureClasses(const FeatureClass& input, const FeatureClass& overlay, const std::string& folder,
                                     const std::string& name) {
  ensureGdal();
  fs::path dir(folder);
  // Tested before the costly work. The .dbf counts too, since a plain table of that name would
  // otherwise be replaced by the rename.
  if (fs::exists(dir / (name + ".shp")) || fs::exists(dir / (name + ".dbf")))
    throw IoError("Cannot write the intersection " + (dir / (name + ".shp")).string() +
                  ": a dataset of that name exists");
  Polygons a = loadPolygons(input);
  Polygons b = loadPolygons(overlay);
  EnvelopeIndex index(b.envelopes);

  // One slot per input polygon: each worker fills just the slots of its own block, so no lock is
  // needed, and reading the slots in turn restores the input order.
  std::vector<std::vector<Piece>> pieces(a.features.size());
  constexpr std::size_t kBlock = 32;
  // Rounded up: 70 polygons make 3 blocks, the last covering 64 to 69.
  std::size_t blocks = (a.features.size() + kBlock - 1) / kBlock;
  parallelFor(0, blocks, [&](std::size_t b0, std::size_t b1) {
    // GDAL keeps its error handlers and last error per thread, so each worker needs its own
    // capture.
    QuietGdalErrors quiet;
    for (std::size_t i = b0 * kBlock; i < std::min(a.features.size(), b1 * kBlock); ++i) {
      const OGRGeometry* ga = a.features[i]->GetGeometryRef();
      if (!ga || ga->IsEmpty()) continue;
      for (std::size_t j : index.candidates(a.envelopes[i])) {
        const OGRGeometry* gb = b.features[j]->GetGeometryRef();
        if (!gb || gb->IsEmpty() || !ga->Intersects(gb)) continue;
        std::unique_ptr<OGRGeometry> cut(ga->Intersection(gb));
        // Null means that the operation failed; polygons that merely touch give a geometry without
        // area, which is dropped below.
        if (!cut)
          throw Error("Cannot intersect feature " + std::to_string(i) + " of " + input.name() + " with feature " +
                      std::to_string(j) + " of " + overlay.name() + ": " + gdalMessage());
        auto shape = polygonalPart(std::move(cut));
        if (!shape) continue;
        double area = wkbFlatten(shape->getGeometryType()) == wkbPolygon ? shape->toPolygon()->get_Area()
                                                                         : shape->toMultiPolygon()->get_Area();
        if (area > 0) pieces[i].push_back({j, std::move(shape)});
      }
    }
  });

  // The process id keeps two processes writing the same name apart. Parts under this temporary
  // name can remain from an earlier process with the same id, hence the removal first.
  std::string tmpName = name + "_part" + std::to_string(::getpid());
  removeShapefileParts(dir, tmpName);
  try {
    {
      // This inner scope ends the life of the dataset before the files are renamed, and on an
      // exception before the catch block deletes them.
      QuietGdalErrors quiet;
      std::string tmpPath = (dir / (tmpName + ".shp")).string();
      GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
      GDALDatasetUniquePtr ds(driver->Create(tmpPath.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
      if (!ds) throw IoError("Cannot create the shapefile " + tmpPath + ": " + gdalMessage());
      // The encoding option also makes the driver write the .cpg part.
      const char* options[] = {"ENCODING=UTF-8", nullptr};
      OGRLayer* layer = ds->CreateLayer(tmpName.c_str(), input.impl()->layer->GetSpatialRef(), wkbPolygon,
                                        const_cast<char**>(options));
      if (!layer) throw IoError("Cannot create the shapefile " + tmpPath + ": " + gdalMessage());
      std::vector<std::string> taken;
      // Names enter taken in the order the fields are created, so its size is the index of the
      // next field. If both inputs are called "soils", the second "FID_soils" becomes
      // "FID_soil_1".
      auto addField = [&](OGRFieldDefn& d, const std::string& wanted) {
        std::string n = uniqueName(wanted, taken);
        d.SetName(n.c_str());
        if (layer->CreateField(&d) != OGRERR_NONE)
          throw IoError("Cannot add the field '" + n + "' to " + tmpPath + ": " + gdalMessage());
        taken.push_back(n);
      };
      auto addFields = [&](const FeatureClass& fc) {
        OGRFieldDefn fid(("FID_" + fc.name()).c_str(), OFTInteger);
        fid.SetWidth(9);
        addField(fid, "FID_" + fc.name());
        OGRFeatureDefn* defn = fc.impl()->layer->GetLayerDefn();
        for (int k = 0; k < defn->GetFieldCount(); ++k) {
          OGRFieldDefn d(defn->GetFieldDefn(k));
          addField(d, defn->GetFieldDefn(k)->GetNameRef());
        }
      };
      addFields(input);
      // With 3 input attributes, field 0 is the input's FID, 1 to 3 are its attributes,
      // overlayFirst is 4 and the overlay's attributes start at 5.
      int overlayFirst = static_cast<int>(taken.size());
      addFields(overlay);

      for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (auto& piece : pieces[i]) {
          OGRFeature out(layer->GetLayerDefn());
          out.SetField(0, static_cast<GIntBig>(a.features[i]->GetFID()));
          copyAttributes(out, 1, *a.features[i]);
          out.SetField(overlayFirst, static_cast<GIntBig>(b.features[piece.overlay]->GetFID()));
          copyAttributes(out, overlayFirst + 1, *b.features[piece.overlay]);
          // The feature takes ownership of the geometry, hence release; the piece is empty
          // afterwards.
          out.SetGeometryDirectly(piece.shape.release());
          // The last error stays set until it is reset, so an old warning would be blamed on this
          // feature. Warnings count as failures here because the driver reports a number too wide
          // for its field that way and still returns success.
          CPLErrorReset();
          if (layer->CreateFeature(&out) != OGRERR_NONE || CPLGetLastErrorType() >= CE_Warning)
            throw IoError("Cannot write the intersection " + tmpPath + ": " + gdalMessage());
        }
      }
      // Closing returns no status through reset, so errors from the final writes have to be picked
      // up from the last error.
      CPLErrorReset();
      ds.reset();  // closing writes the headers and the index
      if (CPLGetLastErrorType() >= CE_Failure)
        throw IoError("Cannot write the intersection " + tmpPath + ": " + gdalMessage());
    }
    for (const char* ext : kShapefileParts) {
      fs::path from = dir / (tmpName + ext);
      if (fs::exists(from)) fs::rename(from, dir / (name + ext));
    }
  } catch (...) {
    removeShapefileParts(dir, tmpName);
    throw;
  }
  return FeatureClass::open(folder, name);
}

// Splits at commas, then each item at its first dot, so a field name may itself contain dots.
// Items are not trimmed.
std::vector<SummaryField> parseSummaryFields(const std::string& text) {
  static const std::pair<const char*, Statistic> names[] = {
      {"Minimum", Statistic::Minimum}, {"Maximum", Statistic::Maximum}, {"Sum", Statistic::Sum},
      {"Mean", Statistic::Mean},       {"Count", Statistic::Count},     {"First", Statistic::First},
      {"Last", Statistic::Last}};
  std::vector<SummaryField> out;
  std::size_t start = 0;
  // The comparison includes the end of the text, so an empty text or a trailing comma yields an
  // empty item and is refused. For "Sum.AREA" the one item ends at 8, start becomes 9 and the loop
  // stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    std::size_t dot = item.find('.');
    bool found = false;
    if (dot != std::string::npos && dot + 1 < item.size()) {
      for (const auto& [n, s] : names)
        if (equalsIgnoreCase(item.substr(0, dot), n)) {
          out.push_back({s, item.substr(dot + 1)});
          found = true;
        }
    }
    if (!found)
      throw InputError("Cannot read the summary field '" + item + "' of '" + text +
                       "': use Statistic.Field with Minimum, Maximum, Sum, Mean, Count, First or Last");
    start = end + 1;
  }
  return out;
}

namespace {

const char* statisticName(Statistic s) {
  switch (s) {
    case Statistic::Minimum: return "Minimum";
    case Statistic::Maximum: return "Maximum";
    case Statistic::Sum: return "Sum";
    case Statistic::Mean: return "Mean";
    case Statistic::Count: return "Count";
    case Statistic::First: return "First";
    case Statistic::Last: return "Last";
  }
  return "?";
}

// Nulls first, then numbers by value, then text by its bytes.
struct GroupKey {
  // 0 for null, 1 for a number, 2 for text. Kinds are compared first, so the number 5 and the text
  // "5" form separate groups, and all nulls fall into one.
  int kind = 0;
  double number = 0;
  std::string text;
  bool operator<(const GroupKey& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (kind == 1) return number < o.number;
    return text < o.text;
  }
};

GroupKey groupKey(const FieldValue& v) {
  if (isNull(v)) return {0, 0, {}};
  if (std::holds_alternative<std::string>(v)) return {2, 0, valueText(v)};
  return {1, *valueNumber(v), {}};
}

// Gives Minimum and Maximum the same ordering as the groups.
bool lessValue(const FieldValue& a, const FieldValue& b) {
  return groupKey(a) < groupKey(b);
}

// Turns a source field into one the output can hold: object ids become plain integers, and text
// without a usable width gets 254, the dBASE maximum.
FieldDef outputDef(const FieldDef& source) {
  FieldDef d = source;
  if (d.type == FieldType::ObjectId) d = {source.name, FieldType::Integer, 10, 0};
  if (d.type == FieldType::Geometry || d.type == FieldType::Blob)
    throw InputError("Cannot summarise the field '" + source.name + "': it holds no values a dBASE table can take");
  if (d.type == FieldType::Text && d.width <= 0) d.width = 254;
  return d;
}

}  // namespace

// Checks fields and types first, then groups, then defines the output fields, so bad requests are
// refused before a file exists. The vectors summaryFields and columns run parallel to summaries.
DbaseTable dissolveTable(const VectorTable& source, const std::string& dissolveField,
                         const std::vector<SummaryField>& summaries, const std::string& outputPath) {
  int keyField = source.requireField(dissolveField);
  std::vector<int> summaryFields;
  for (const auto& s : summaries) {
    int f = source.requireField(s.field);
    FieldType t = source.fields()[static_cast<std::size_t>(f)].type;
    if ((s.statistic == Statistic::Sum || s.statistic == Statistic::Mean) && t != FieldType::Integer &&
        t != FieldType::Double && t != FieldType::Single && t != FieldType::ObjectId)
      throw InputError(std::string("Cannot form the ") + statisticName(s.statistic) + " of the field '" + s.field +
                       "' of " + source.name() + ": it is not a number field");
    summaryFields.push_back(f);
  }

  std::vector<FieldValue> keys = source.column(keyField);
  std::vector<std::vector<FieldValue>> columns;
  for (int f : summaryFields) columns.push_back(source.column(f));

  std::map<GroupKey, std::vector<std::size_t>> groups;  // rows of each group, in row order
  // A group comes into being with its first row, so no row list is empty and front and back below
  // have a row to name.
  for (std::size_t r = 0; r < keys.size(); ++r) groups[groupKey(keys[r])].push_back(r);

  std::vector<FieldDef> defs;
  std::vector<std::string> taken;
  defs.push_back(outputDef(source.fields()[static_cast<std::size_t>(keyField)]));
  // Entered first, so that a summary name gives way to the dissolve field and not the reverse.
  taken.push_back(defs.back().name);
  for (std::size_t s = 0; s < summaries.size(); ++s) {
    FieldDef d;
    switch (summaries[s].statistic) {
      case Statistic::Sum:
      case Statistic::Mean: d = {"", FieldType::Double, 19, 11}; break;
      // Count does not depend on the source type and so bypasses outputDef, which refuses geometry
      // and blobs.
      case Statistic::Count: d = {"", FieldType::Integer, 10, 0}; break;
      default: d = outputDef(source.fields()[static_cast<std::size_t>(summaryFields[s])]);
    }
    d.name = uniqueName(std::string(statisticName(summaries[s].statistic)) + "_" + summaries[s].field, taken);
    taken.push_back(d.name);
    defs.push_back(d);
  }

  std::string file =
      equalsIgnoreCase(fs::path(outputPath).extension().string(), ".dbf") ? outputPath : outputPath + ".dbf";
  // Stays outside the try block: when the file already exists, creation fails, and the cleanup
  // below would delete that existing file.
  DbaseTable out = DbaseTable::create(file, defs);
  try {
    for (const auto& [key, rows] : groups) {
      // Takes the key from the source row, since GroupKey holds a converted form. The values must
      // follow the order of defs: key first, then the summaries.
      std::vector<FieldValue> values{keys[rows.front()]};
      for (std::size_t s = 0; s < summaries.size(); ++s) {
        const auto& col = columns[s];
        FieldValue v;
        switch (summaries[s].statistic) {
          // First and Last go by row order and do not skip nulls, unlike the other statistics.
          case Statistic::First: v = col[rows.front()]; break;
          case Statistic::Last: v = col[rows.back()]; break;
          case Statistic::Minimum:
          case Statistic::Maximum:
            for (std::size_t r : rows) {
              if (isNull(col[r])) continue;
              bool better = summaries[s].statistic == Statistic::Minimum ? lessValue(col[r], v) : lessValue(v, col[r]);
              // The first non-null value is taken unconditionally. After that the comparison is
              // strict, so of equal values the earliest stays.
              if (isNull(v) || better) v = col[r];
            }
            break;
          case Statistic::Count: {
            long long n = 0;
            for (std::size_t r : rows) n += isNull(col[r]) ? 0 : 1;
            v = n;
            break;
          }
          case Statistic::Sum:
          case Statistic::Mean: {
            double sum = 0;
            long long n = 0;
            for (std::size_t r : rows)
              if (auto x = valueNumber(col[r])) {
                sum += *x;
                ++n;
              }
            // For 4, null and 6 the sum is 10 and the mean 10 / 2 = 5. A group without numbers has
            // the sum 0, but its mean is left unset instead of dividing by zero.
            if (summaries[s].statistic == Statistic::Sum)
              v = sum;
            else if (n > 0)
              v = sum / static_cast<double>(n);
            break;
          }
        }
        values.push_back(v);
      }
      out.appendRow(values);
    }
    out.flush();
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(fs::path(file).replace_extension(".cpg"), ec);
    throw;
  }
  return out;
}

}  // namespace fallowmere
