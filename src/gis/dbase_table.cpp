/*
 * Opens and creates standalone dBASE tables through GDAL's shapefile driver, and checks stored
 * numbers in two ways apart from it. One function predicts what a value becomes after it is stored
 * with a field's decimals. Another reads the raw bytes of a .dbf to find numeric cells whose text
 * does not parse, counting rows without the deleted records so that its row numbers match the
 * table's.
 */
#include "gis/dbase_table.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/ogr_support.h"

namespace fs = std::filesystem;

namespace fallowmere {

DbaseTable DbaseTable::open(const std::string& path) {
  // Any other extension is kept as part of the name: "kc.v2" opens "kc.v2.dbf".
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
  // The names are checked before the driver creates anything, so a bad one leaves no file behind.
  // The length is counted in bytes.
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
  // With wkbNone the shapefile driver writes a .dbf alone, without .shp or .shx.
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
  // Runs after the fields are added, so that the table's field list includes them.
  impl->loadFields();
  return DbaseTable(std::move(impl));
}

// With 1 decimal, 2.34 becomes the text "2.3" and comes back as 2.3. Infinities and NaN are
// returned unchanged.
double dbaseStoredNumber(double value, const FieldDef& field) {
  if (!std::isfinite(value)) return value;
  auto back = parseDouble(formatFixed(value, field.precision));
  return back ? *back : value;
}

std::vector<MalformedNumber> malformedNumbers(const std::string& dbfPath) {
  std::vector<MalformedNumber> out;
  std::ifstream in(dbfPath, std::ios::binary);
  if (!in) return out;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() < 32) return out;
  // Header numbers are stored low byte first: 2C 01 00 00 is 300 records. The top byte is widened
  // to unsigned before the shift, since shifting it as an int could reach the sign bit.
  const std::uint32_t records = u8(4) | (u8(5) << 8) | (u8(6) << 16) | (static_cast<std::uint32_t>(u8(7)) << 24);
  const std::size_t headerSize = u8(8) | (u8(9) << 8);
  const std::size_t recordSize = u8(10) | (u8(11) << 8);
  struct Field {
    std::string name;
    std::size_t offset, width;
    bool numeric;
  };
  std::vector<Field> fields;
  std::size_t offset = 1;  // the deletion flag
  // Field descriptors are 32 bytes each and follow the 32-byte file header until the 0x0D end
  // mark; the size checks stop a short file from being read past its end.
  for (std::size_t at = 32; at + 32 <= headerSize && at + 32 <= bytes.size() && u8(at) != 0x0D; at += 32) {
    std::string name(bytes.data() + at, 11);
    // The name occupies 11 bytes and ends at the first zero byte, if there is one.
    name.resize(name.find('\0') == std::string::npos ? 11 : name.find('\0'));
    const char type = bytes[at + 11];
    const std::size_t width = u8(at + 16);
    fields.push_back({name, offset, width, type == 'N' || type == 'F'});
    // Fields lie side by side: widths 10 and 8 put them at offsets 1 and 11, and the next would
    // start at 19.
    offset += width;
  }
  // If the fields add up to more than a record, the offsets cannot be relied on. This check also
  // keeps the cell views below inside their record.
  if (recordSize == 0 || offset > recordSize) return out;
  long long row = 0;
  for (std::uint32_t r = 0; r < records; ++r) {
    const std::size_t start = headerSize + static_cast<std::size_t>(r) * recordSize;
    // A file shorter than its record count suggests is read up to its last whole record.
    if (start + recordSize > bytes.size()) break;
    if (bytes[start] == '*') continue;  // deleted: the table does not read it
    for (const Field& f : fields) {
      if (!f.numeric) continue;
      std::string_view text(bytes.data() + start + f.offset, f.width);
      while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
      // Blank and '*'-filled cells are nulls.
      if (text.empty() || text.find_first_not_of('*') == std::string_view::npos) continue;
      if (!parseNumberText(text).ok()) out.push_back({row, f.name, std::string(text)});
    }
    // Not reached for deleted records, so with the first record deleted the second one is row 0.
    ++row;
  }
  return out;
}

}  // namespace fallowmere
