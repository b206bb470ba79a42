#include "gis/dbase_table.h"

#include <cmath>
#include <filesystem>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/ogr_support.h"

namespace fs = std::filesystem;

namespace fallowmere {

DbaseTable DbaseTable::open(const std::string& path) {
  std::string file = equalsIgnoreCase(fs::path(path).extension().string(), ".dbf") ? path : path + ".dbf";
  if (!fs::exists(file)) throw IoError("The dBASE table " + file + " does not exist");
  return DbaseTable(openVectorFile(file, 0));
}

DbaseTable DbaseTable::open(const std::string& folder, const std::string& name) {
  return open((fs::path(folder) / name).string());
}

DbaseTable DbaseTable::create(const std::string& path, const std::vector<FieldDef>& fields) {
  ensureGdal();
  std::string file = equalsIgnoreCase(fs::path(path).extension().string(), ".dbf") ? path : path + ".dbf";
  if (fs::exists(file)) throw IoError("Cannot create the dBASE table " + file + ": the file exists");
  for (const auto& f : fields)
    if (f.name.empty() || f.name.size() > 10)
      throw InputError("Cannot create the dBASE table " + file + ": the field name '" + f.name +
                       "' does not have 1 to 10 characters");
  QuietGdalErrors quiet;
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  auto impl = std::make_shared<Impl>();
  impl->dataset.reset(driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!impl->dataset) throw IoError("Cannot create the dBASE table " + file + ": " + gdalMessage());
  std::string name = fs::path(file).stem().string();
  const char* options[] = {"ENCODING=UTF-8", nullptr};
  impl->layer = impl->dataset->CreateLayer(name.c_str(), nullptr, wkbNone, const_cast<char**>(options));
  if (!impl->layer) throw IoError("Cannot create the dBASE table " + file + ": " + gdalMessage());
  impl->path = file;
  impl->name = name;
  impl->writable = true;
  for (const auto& f : fields) {
    auto d = ogrFieldDefinition(f);
    if (impl->layer->CreateField(d.get()) != OGRERR_NONE)
      throw IoError("Cannot add the field '" + f.name + "' to " + file + ": " + gdalMessage());
  }
  impl->loadFields();
  return DbaseTable(std::move(impl));
}

double dbaseStoredNumber(double value, const FieldDef& field) {
  if (!std::isfinite(value)) return value;
  auto back = parseDouble(formatFixed(value, field.precision));
  return back ? *back : value;
}

}  // namespace fallowmere
