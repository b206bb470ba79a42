/*
 * Reads, creates, extends and edits the Kc table by field position, with the key in field 0 and
 * the months after it. Reading turns the table's columns into rows that carry both the raw values
 * and the monthly numbers. Crop types listed from the land cover feed the matching, which appends
 * a default row for each one still lacking. The functions share no state: those that work on an
 * existing table open it anew by its path, and the writing ones flush before they return.
 */
#include "crop/kc_table.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/month_names.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

bool isNumberField(FieldType type) {
  return type == FieldType::Integer || type == FieldType::Single || type == FieldType::Double;
}

std::string trimmed(std::string_view s) {
  auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t");
  return std::string(s.substr(begin, end - begin + 1));
}

// The key as it is stored in the key field's own type.
FieldValue keyValue(const FieldDef& keyField, const std::string& key) {
  // Matching compares keys as text, but a row must be stored in the field's own type. A crop type
  // such as "Corn" therefore cannot enter a table with a numeric key and throws instead.
  if (isNumberField(keyField.type)) {
    if (auto n = parseDouble(key)) {
      if (keyField.type == FieldType::Integer) return static_cast<long long>(*n);
      return *n;
    }
    throw InputError("The crop type '" + key + "' is not a number, as the Kc table's key field " + keyField.name +
                     " needs");
  }
  return key;
}

// The files a dBASE table of that base name consists of here.
std::vector<fs::path> tableFiles(const fs::path& folder, const std::string& base) {
  // The paths are collected before any is used, so callers can delete or rename them without
  // disturbing a running directory iteration. A folder that cannot be opened gives an empty list.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    std::string ext = p.extension().string();
    if (p.stem().string() == base && (equalsIgnoreCase(ext, ".dbf") || equalsIgnoreCase(ext, ".cpg")))
      files.push_back(p);
  }
  return files;
}

}  // namespace

std::string kcFieldName(int month) {
  return "Kc_" + MonthName(month);
}

std::vector<FieldDef> kcTableFields() {
  std::vector<FieldDef> fields{{std::string(kCropTypeField), FieldType::Text, kCropTypeWidth, 0}};
  for (int m = 1; m <= 12; ++m) fields.push_back({kcFieldName(m), FieldType::Double, 0, 0});
  return fields;
}

std::vector<double> defaultKcValues(int fieldCount) {
  std::vector<double> values;
  // Counted from the end of the table as well as from its start. With 13 fields, positions 2, 3,
  // 12 and 13 (Jan, Feb, Nov, Dec) get 0 and 4 to 11 (Mar to Oct) get 0.75. A table with only the
  // key field gets an empty list.
  for (int position = 2; position <= fieldCount; ++position) {
    bool winter = position == 2 || position == 3 || position == fieldCount - 1 || position == fieldCount;
    values.push_back(winter ? 0.0 : kDefaultGrowingKc);
  }
  return values;
}

std::string kcValueText(const FieldValue& value) {
  if (const double* d = std::get_if<double>(&value)) return formatShortest(*d);
  return valueText(value);
}

KcTable readKcTable(const std::string& path) {
  DbaseTable table = DbaseTable::open(path);
  KcTable kc;
  kc.path = table.path();
  kc.fields = table.fields();
  if (kc.fields.empty()) throw InputError("The Kc table " + kc.path + " has no fields");
  int fieldCount = static_cast<int>(kc.fields.size());
  std::vector<std::vector<FieldValue>> columns;
  for (int f = 0; f < fieldCount; ++f) columns.push_back(table.column(f));
  long long rows = table.rowCount();
  for (long long r = 0; r < rows; ++r) {
    KcRow row;
    for (int f = 0; f < fieldCount; ++f) row.values.push_back(columns[f][static_cast<std::size_t>(r)]);
    row.key = valueText(row.values.front());
    // Field 0 is the key, so field m belongs to month m and goes to slot m - 1. A table of five
    // fields fills January to April and leaves the other eight months without a value; fields past
    // the thirteenth stay in the raw values only.
    for (int m = 1; m <= 12 && m < fieldCount; ++m)
      row.kc[static_cast<std::size_t>(m - 1)] = valueNumber(row.values[m]);
    kc.rows.push_back(std::move(row));
  }
  return kc;
}

std::string createNewKcTable(const std::string& folder) {
  if (folder.empty()) throw InputError("No output folder is set in the run settings for the new Kc table");
  fs::path dir(folder);
  if (!fs::is_directory(dir)) throw IoError("The output folder " + folder + " does not exist");
  const std::string base(kNewKcName);
  fs::path target = dir / (base + std::string(kNewKcExtension));
  // A scratch name of our own, so a failed creation leaves the old table whole.
  std::string scratch = base + "~new";
  // Leftovers of an interrupted creation have to go first, or the rename loop below would pick
  // them up together with the new files.
  for (const auto& stale : tableFiles(dir, scratch)) fs::remove(stale);
  try {
    // The table object is a temporary that ends with this statement, so it no longer exists when
    // the files are renamed.
    DbaseTable::create((dir / (scratch + std::string(kNewKcExtension))).string(), kcTableFields()).flush();
  } catch (...) {
    for (const auto& p : tableFiles(dir, scratch)) fs::remove(p);
    throw;
  }
  // Any spelling of NewKc.dbf is the old table: one table stays.
  for (const auto& old : tableFiles(dir, base))
    if (old.filename() != target.filename()) fs::remove(old);
  // The .dbf takes the fixed target name, while a .cpg keeps the extension it was made with. This
  // runs only after the new table has been flushed, so a failure up to that point leaves the old
  // one in place.
  for (const auto& made : tableFiles(dir, scratch)) {
    std::string ext = made.extension().string();
    fs::path to = equalsIgnoreCase(ext, ".dbf") ? target : dir / (base + ext);
    fs::rename(made, to);
  }
  return (dir / target.filename()).string();
}

std::vector<std::string> landCoverFieldNames(const std::string& landCoverPath) {
  FeatureClass fc = FeatureClass::openPath(landCoverPath);
  std::vector<std::string> names;
  for (const auto& f : fc.fields())
    if (f.type != FieldType::ObjectId && f.type != FieldType::Geometry) names.push_back(f.name);
  return names;
}

std::vector<std::string> listCropTypes(const std::string& landCoverPath, const std::string& field) {
  FeatureClass fc = FeatureClass::openPath(landCoverPath);
  int index = fc.requireField(field);
  std::vector<std::string> types;
  std::set<std::string> seen;
  for (const FieldValue& v : fc.column(index)) {
    if (isNull(v)) continue;
    std::string text = valueText(v);
    // Trimming serves only the blank test. The text is kept as it stands, so " Corn" and "Corn"
    // count as two crop types.
    if (trimmed(text).empty()) continue;
    if (seen.insert(text).second) types.push_back(text);
  }
  return types;
}

std::vector<std::string> matchKcTable(const std::string& kcPath, const std::vector<std::string>& cropTypes) {
  DbaseTable table = DbaseTable::open(kcPath);
  const auto& fields = table.fields();
  if (fields.empty()) throw InputError("The Kc table " + table.path() + " has no fields");
  std::set<std::string> keys;
  for (const FieldValue& v : table.column(0)) keys.insert(valueText(v));
  std::vector<double> defaults = defaultKcValues(static_cast<int>(fields.size()));
  std::vector<std::string> added;
  for (const std::string& type : cropTypes) {
    // Keys are compared as text in memory: the crop type never becomes part of a statement.
    if (keys.count(type) != 0) continue;
    // The key plus the n - 1 defaults gives exactly one value per field, in field order.
    std::vector<FieldValue> row{keyValue(fields.front(), type)};
    for (double d : defaults) row.emplace_back(d);
    table.appendRow(row);
    table.flush();  // each row stored as it is added
    // Recording the new key keeps a crop type that occurs twice in the list from being appended
    // twice.
    keys.insert(type);
    added.push_back(type);
  }
  return added;
}

void saveKcRow(const std::string& kcPath, long long row, const std::vector<std::string>& texts) {
  DbaseTable table = DbaseTable::open(kcPath);
  const auto& fields = table.fields();
  if (row < 0 || row >= table.rowCount())
    throw InputError("The Kc table " + table.path() + " has no row " + std::to_string(row + 1));
  // Every text is converted before the first value is set, so a bad number in a late field throws
  // while the row is still untouched. The row index is 0-based, but the message above counts from
  // 1. Fields beyond the texts given keep their stored values.
  std::vector<FieldValue> values;
  for (std::size_t f = 0; f < fields.size() && f < texts.size(); ++f) {
    std::string text = trimmed(texts[f]);
    if (!isNumberField(fields[f].type)) {
      values.emplace_back(texts[f]);
      continue;
    }
    if (text.empty()) {
      // A blank text in a number field stores null rather than 0, and reading the table back then
      // yields no coefficient for that month.
      values.emplace_back(std::monostate{});
      continue;
    }
    // A comma-decimal desktop types "0,8": with no point in it, the comma is the decimal sign.
    if (text.find('.') == std::string::npos && std::count(text.begin(), text.end(), ',') == 1)
      std::replace(text.begin(), text.end(), ',', '.');
    auto n = parseDouble(text);
    if (!n) throw InputError("'" + texts[f] + "' is not a number for the field " + fields[f].name);
    if (fields[f].type == FieldType::Integer) {
      values.emplace_back(static_cast<long long>(*n));
    } else {
      values.emplace_back(*n);
    }
  }
  for (std::size_t f = 0; f < values.size(); ++f) table.setValue(row, static_cast<int>(f), values[f]);
  table.flush();
}

std::vector<KcRow> kcRowsWithKey(const KcTable& table, std::string_view key) {
  std::vector<KcRow> rows;
  for (const auto& r : table.rows)
    if (r.key == key) rows.push_back(r);
  return rows;
}

}  // namespace fallowmere
