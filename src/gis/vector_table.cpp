/*
 * Reads, edits, scans and extends the attribute rows of a shapefile or dBASE table through GDAL's
 * OGR layer. openVectorFile builds an Impl that holds the open dataset, its first layer and a
 * cached field list, and copies of a VectorTable work on that same Impl. A read fetches a feature
 * and converts one field to a FieldValue; a write changes a feature in memory and then hands the
 * whole feature to the layer through store. Column scans and searches share the layer's single
 * read position, so one must finish before another starts. Field numbers count the pseudo-fields
 * first, so they are translated before they reach OGR.
 */
#include "gis/vector_table.h"

#include <cstdio>
#include <filesystem>

#include "common/error.h"
#include "gis/ogr_support.h"

namespace fallowmere {

namespace {

// Types not listed, such as strings and lists, fall to Text. OGR has a single real type, so only
// the Float32 subtype tells Single from Double.
FieldDef describe(OGRFieldDefn& d) {
  FieldDef f;
  f.name = d.GetNameRef();
  f.width = d.GetWidth();
  f.precision = d.GetPrecision();
  switch (d.GetType()) {
    case OFTInteger:
    case OFTInteger64: f.type = FieldType::Integer; break;
    case OFTReal: f.type = d.GetSubType() == OFSTFloat32 ? FieldType::Single : FieldType::Double; break;
    case OFTDate:
    case OFTDateTime:
    case OFTTime: f.type = FieldType::Date; break;
    case OFTBinary: f.type = FieldType::Blob; break;
    default: f.type = FieldType::Text; break;
  }
  return f;
}

}  // namespace

// Builds the definition that addField passes to the driver. Sizes left at 0 get defaults; types
// with no case here, such as Blob or the pseudo-field types, throw.
std::unique_ptr<OGRFieldDefn> ogrFieldDefinition(const FieldDef& def) {
  auto realPrecision = [&](int width, int defaultWidth, int defaultPrecision, int& w, int& p) {
    w = width > 0 ? width : defaultWidth;
    // An explicit precision wins. Otherwise a width of 10 gives 5 decimals, a width of 30 gives 11
    // (the cap), and no width at all takes the defaults, so a Double becomes 19 wide with 11
    // decimals.
    p = def.precision > 0 ? def.precision : (width > 0 ? std::min(11, w / 2) : defaultPrecision);
  };
  auto out = std::make_unique<OGRFieldDefn>(def.name.c_str(), OFTString);
  OGRFieldDefn& d = *out;
  int w = 0, p = 0;
  switch (def.type) {
    case FieldType::Integer:
      w = def.width > 0 ? def.width : 9;
      // Nine digits fit a 32-bit integer, but ten may not (9999999999 exceeds 2147483647), so
      // wider fields become 64-bit.
      d.SetType(w >= 10 ? OFTInteger64 : OFTInteger);
      d.SetWidth(w);
      break;
    case FieldType::Double:
      // A double declared without decimals keeps room for them (half its
      // width, at most 11), so fractional values are not cut to integers.
      realPrecision(def.width, 19, 11, w, p);
      d.SetType(OFTReal);
      d.SetWidth(w);
      d.SetPrecision(p);
      break;
    case FieldType::Single:
      realPrecision(def.width, 13, 6, w, p);
      d.SetType(OFTReal);
      d.SetSubType(OFSTFloat32);
      d.SetWidth(w);
      d.SetPrecision(p);
      break;
    case FieldType::Text:
      d.SetType(OFTString);
      d.SetWidth(def.width > 0 ? def.width : 50);
      break;
    case FieldType::Date: d.SetType(OFTDate); break;
    default: throw InputError("The field '" + def.name + "' has a type a dBASE table cannot hold");
  }
  return out;
}

// Rebuilds the cached list from the layer, with the pseudo-fields in front, so the first attribute
// of a feature class has index 2. It must run again after a change to the layer's fields, and it
// invalidates references to elements obtained earlier from fields().
void VectorTable::Impl::loadFields() {
  fields.clear();
  if (pseudoFields == 2) {
    fields.push_back({"FID", FieldType::ObjectId, 0, 0});
    fields.push_back({"Shape", FieldType::Geometry, 0, 0});
  }
  OGRFeatureDefn* defn = layer->GetLayerDefn();
  for (int i = 0; i < defn->GetFieldCount(); ++i) fields.push_back(describe(*defn->GetFieldDefn(i)));
}

// Guards the later indexing of fields, which is unchecked. The range includes the pseudo-fields,
// so read and write deal with those separately.
void VectorTable::Impl::checkField(int field) const {
  if (field < 0 || field >= static_cast<int>(fields.size()))
    throw InputError("No field number " + std::to_string(field) + " in " + name);
}

void VectorTable::Impl::requireWritable() const {
  if (!writable) throw IoError("Cannot write to " + path + ": the dataset is open read-only");
}

// Converts one field of an already fetched feature without touching the layer, so a scan may call
// it while it is running. FID comes back as an integer and Shape as null, as does an attribute
// that is unset or null.
FieldValue VectorTable::Impl::read(OGRFeature& f, int field) const {
  checkField(field);
  if (field < pseudoFields) {
    if (field == 0) return static_cast<long long>(f.GetFID());
    return std::monostate{};
  }
  int i = ogrField(field);
  if (!f.IsFieldSetAndNotNull(i)) return std::monostate{};
  switch (f.GetFieldDefnRef(i)->GetType()) {
    case OFTInteger:
    case OFTInteger64: return static_cast<long long>(f.GetFieldAsInteger64(i));
    case OFTReal: return f.GetFieldAsDouble(i);
    case OFTDate:
    case OFTDateTime: {
      int y, m, d, hh, mm, tz;
      float ss;
      if (!f.GetFieldAsDateTime(i, &y, &m, &d, &hh, &mm, &ss, &tz)) return std::monostate{};
      char buf[40];
      // Dates become sortable text, for example "2021-03-05 00:00:00" for a date without a time.
      // Fractions of a second are dropped, so 59.9 is written as 59.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, mm, static_cast<int>(ss));
      return std::string(buf);
    }
    default: return std::string(f.GetFieldAsString(i));
  }
}

// Changes the feature in memory only; nothing reaches the file until store is called.
// Pseudo-fields are refused because they have no attribute behind them.
void VectorTable::Impl::write(OGRFeature& f, int field, const FieldValue& v) const {
  checkField(field);
  if (field < pseudoFields)
    throw InputError("The field '" + fields[field].name + "' of " + name + " cannot be written");
  int i = ogrField(field);
  if (isNull(v)) {
    f.SetFieldNull(i);
  } else if (auto* n = std::get_if<long long>(&v)) {
    // The cast selects OGR's 64-bit overload explicitly.
    f.SetField(i, static_cast<GIntBig>(*n));
  } else if (auto* d = std::get_if<double>(&v)) {
    f.SetField(i, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    f.SetField(i, s->c_str());
  } else {
    throw InputError("The field '" + fields[field].name + "' of " + name + " cannot hold bytes");
  }
}

// GetFeature hands over ownership of the feature, which the unique_ptr takes. A row the layer does
// not return becomes an InputError, so callers can dereference the result unchecked.
std::unique_ptr<OGRFeature> VectorTable::Impl::feature(long long row) const {
  std::unique_ptr<OGRFeature> f(layer->GetFeature(row));
  if (!f) throw InputError("No row " + std::to_string(row) + " in " + name);
  return f;
}

void VectorTable::Impl::store(OGRFeature& f) {
  requireWritable();
  QuietGdalErrors quiet;
  // A feature without an identifier is a new row, while one that has an identifier replaces the
  // row it came from. CreateFeature sets the identifier on f, which is how appendRow learns the
  // new row's number.
  OGRErr err = f.GetFID() == OGRNullFID ? layer->CreateFeature(&f) : layer->SetFeature(&f);
  // Where the shapefile driver cannot widen a field it writes the value cut
  // short and only warns; for us that is a failed write.
  if (err != OGRERR_NONE || CPLGetLastErrorType() >= CE_Warning)
    throw IoError("Cannot store row " + std::to_string(f.GetFID()) + " of " + name + ": " + gdalMessage());
}

// Tries update access first and falls back to read-only, so a write-protected file can still be
// read; the writes then fail in requireWritable. Only the shapefile driver is allowed, which also
// handles standalone .dbf files.
std::shared_ptr<VectorTable::Impl> openVectorFile(const std::string& path, int pseudoFields) {
  ensureGdal();
  QuietGdalErrors quiet;
  auto impl = std::make_shared<VectorTable::Impl>();
  const char* const drivers[] = {"ESRI Shapefile", nullptr};
  impl->dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, drivers, nullptr, nullptr));
  // Must be set before the read-only attempt below, which would make dataset non-null as well.
  impl->writable = impl->dataset != nullptr;
  if (!impl->dataset) impl->dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR, drivers, nullptr, nullptr));
  if (!impl->dataset || impl->dataset->GetLayerCount() < 1) throw IoError("Cannot open " + path + ": " + gdalMessage());
  // The layer belongs to the dataset, so this pointer is valid only while the dataset stays open.
  impl->layer = impl->dataset->GetLayer(0);
  impl->path = path;
  impl->name = std::filesystem::path(path).stem().string();
  impl->pseudoFields = pseudoFields;
  impl->loadFields();
  return impl;
}

const std::string& VectorTable::path() const {
  return impl_->path;
}
const std::string& VectorTable::name() const {
  return impl_->name;
}
const std::vector<FieldDef>& VectorTable::fields() const {
  return impl_->fields;
}
int VectorTable::findField(std::string_view name) const {
  return findFieldIndex(impl_->fields, name);
}

int VectorTable::requireField(std::string_view fieldName) const {
  int i = findField(fieldName);
  if (i < 0) throw InputError("There is no field '" + std::string(fieldName) + "' in " + impl_->name);
  return i;
}

long long VectorTable::rowCount() const {
  return impl_->layer->GetFeatureCount();
}

// Checks the field before fetching, so a bad index fails without a read. Each call fetches a whole
// feature; use column for many rows.
FieldValue VectorTable::value(long long row, int field) const {
  impl_->checkField(field);
  return impl_->read(*impl_->feature(row), field);
}

std::vector<FieldValue> VectorTable::column(int field) const {
  impl_->checkField(field);
  // GetFeatureCount can report a negative number when the count is unknown, hence the floor at 0.
  std::vector<FieldValue> out(static_cast<std::size_t>(std::max(0LL, rowCount())));
  impl_->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl_->layer->GetNextFeature()}) {
    auto fid = f->GetFID();
    if (fid < 0) continue;
    // Values are placed by feature identifier, not by arrival order, so out[row] matches
    // value(row, field). With a count of 3 and identifiers 0, 1 and 4, the vector grows to 5 and
    // entries 2 and 3 stay null.
    if (static_cast<std::size_t>(fid) >= out.size()) out.resize(static_cast<std::size_t>(fid) + 1);
    out[static_cast<std::size_t>(fid)] = impl_->read(*f, field);
  }
  return out;
}

// Fetches the full feature first because store rewrites the whole row; the other attributes and
// the shape are carried along unchanged.
void VectorTable::setValue(long long row, int field, const FieldValue& v) {
  impl_->requireWritable();
  auto f = impl_->feature(row);
  impl_->write(*f, field, v);
  impl_->store(*f);
}

long long VectorTable::appendRow(const std::vector<FieldValue>& values) {
  impl_->requireWritable();
  std::size_t attributes = impl_->fields.size() - static_cast<std::size_t>(impl_->pseudoFields);
  if (values.size() > attributes)
    throw InputError("Too many values for a row of " + impl_->name + ": " + std::to_string(values.size()) + " for " +
                     std::to_string(attributes) + " fields");
  OGRFeature f(impl_->layer->GetLayerDefn());
  // Skips the pseudo-fields: in a feature class values[0] goes to field 2, in a dBASE table to
  // field 0.
  for (std::size_t i = 0; i < values.size(); ++i) impl_->write(f, static_cast<int>(i) + impl_->pseudoFields, values[i]);
  impl_->store(f);
  return f.GetFID();
}

// The checks run before the layer is touched, so a rejected name leaves the table as it was. The
// name limit counts bytes, so a non-ASCII character may use up more than one.
void VectorTable::addField(const FieldDef& field) {
  impl_->requireWritable();
  if (field.name.empty() || field.name.size() > 10)
    throw InputError("Cannot add the field '" + field.name + "' to " + impl_->name +
                     ": a dBASE field name has 1 to 10 characters");
  if (findField(field.name) >= 0) throw InputError("The field '" + field.name + "' already exists in " + impl_->name);
  auto d = ogrFieldDefinition(field);
  QuietGdalErrors quiet;
  if (impl_->layer->CreateField(d.get()) != OGRERR_NONE)
    throw IoError("Cannot add the field '" + field.name + "' to " + impl_->name + ": " + gdalMessage());
  // Brings the cached list in line with the layer; without it the new field could not be found or
  // written.
  impl_->loadFields();
}

std::vector<long long> VectorTable::search(const Filter& filter) const {
  // Names are resolved to indices once, before the scan, so the per-row test does no name lookups.
  std::vector<int> resolved = filter.resolve([this](std::string_view n) { return findField(n); });
  std::vector<long long> out;
  impl_->layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{impl_->layer->GetNextFeature()}) {
    if (filter.matches(resolved, [&](int field) { return valueNumber(impl_->read(*f, field)); }))
      out.push_back(f->GetFID());
  }
  return out;
}

// An empty filter takes the layer's own count and avoids a scan; any other filter runs the full
// search and counts its result.
long long VectorTable::count(const Filter& filter) const {
  if (filter.empty()) return rowCount();
  return static_cast<long long>(search(filter).size());
}

void VectorTable::flush() {
  // A read-only dataset has nothing to write, so the call does nothing there.
  if (impl_->writable) {
    impl_->layer->SyncToDisk();
    impl_->dataset->FlushCache();
  }
}

}  // namespace fallowmere
