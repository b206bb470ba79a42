/*
 * Joins a table to a feature class by a key field and shows both as one list of fields, with one
 * row per feature whether or not it finds a match. The constructor does the matching once: it
 * reads the table's columns into memory, blanks malformed numbers, indexes the table's keys and
 * stores a table row or -1 for each feature. Lookups, value reads and searches then go through
 * that stored match, while feature attributes are still read from the feature class. Writes reach
 * feature fields only.
 */
#include "gis/join.h"

#include <filesystem>
#include <unordered_map>

#include "common/error.h"

namespace fallowmere {

JoinView::JoinView(FeatureClass features, const std::string& featureKey, const VectorTable& table,
                   const std::string& tableKey)
    : features_(std::move(features)) {
  // The parameter has been moved from by now, so everything below must use features_. Both keys
  // are looked up first, so a missing one ends the construction before any column is read.
  int fKey = features_.requireField(featureKey);
  int tKey = table.requireField(tableKey);
  for (auto f : features_.fields()) {
    f.name = features_.name() + "." + f.name;
    fields_.push_back(std::move(f));
  }
  // The boundary between the two halves of fields_: with 5 feature fields, joined field 7 is table
  // column 2. The order of the two loops must stay as it is for this subtraction to hold.
  featureFieldCount_ = static_cast<int>(fields_.size());
  for (auto f : table.fields()) {
    f.name = table.name() + "." + f.name;
    fields_.push_back(std::move(f));
  }
  for (int i = 0; i < static_cast<int>(table.fields().size()); ++i) tableColumns_.push_back(table.column(i));
  // Taken only after the columns are all pushed, since a growing vector would leave the reference
  // dangling. It also sees the cells blanked below.
  const auto& keys = tableColumns_[static_cast<std::size_t>(tKey)];
  auto keyOf = [&](long long row) {
    const FieldValue& k = keys[static_cast<std::size_t>(row)];
    return isNull(k) ? std::string("(none)") : valueText(k);
  };

  if (features_.crsWkt().empty())
    warnings_.push_back("The feature class " + features_.path() +
                        " has no coordinate system (no .prj file): its locations are taken to be in the coordinate "
                        "system of the other data");

  // Text in a numeric field is no value; the reader would have taken it as 0.
  if (equalsIgnoreCase(std::filesystem::path(table.path()).extension().string(), ".dbf")) {
    for (const MalformedNumber& bad : malformedNumbers(table.path())) {
      const int field = table.findField(bad.field);
      if (field < 0 || bad.row < 0 || bad.row >= static_cast<long long>(keys.size())) continue;
      // Blanked before the key index is built, so a row whose key is malformed is never matched;
      // its warning then shows the key as (none).
      tableColumns_[static_cast<std::size_t>(field)][static_cast<std::size_t>(bad.row)] = std::monostate{};
      warnings_.push_back("The value '" + bad.text + "' of the field " + bad.field + " for " + tableKey + " " +
                          keyOf(bad.row) + " in " + table.path() + " is not a number in range: it is left out");
    }
  }

  // The same for the feature class's own attributes (a station's elevation).
  for (const MalformedNumber& bad :
       malformedNumbers(std::filesystem::path(features_.path()).replace_extension(".dbf").string())) {
    const int field = features_.findField(bad.field);
    if (field < 0) continue;
    // Feature values are not held in memory, so the bad cells are remembered by row and field, and
    // value() and search() turn them into nulls when they read.
    badFeatureCells_.insert({bad.row, field});
    warnings_.push_back("The value '" + bad.text + "' of the field " + bad.field + " for feature " +
                        std::to_string(bad.row) + " of " + features_.path() + " is not a number in range: it is left out");
  }

  std::unordered_map<std::string, long long> rowOfKey;
  std::unordered_map<std::string, long long> repeats;
  std::vector<std::string> repeatedKeys;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (isNull(keys[r])) continue;
    const std::string key = valueText(keys[r]);
    // emplace keeps the first row of a key. For a key found three times the second and third
    // attempts fail, repeats ends at 2 and the warning reports 2 + 1 = 3; the key is listed only
    // on its first repeat, which gives one warning per key in table order.
    if (!rowOfKey.emplace(key, static_cast<long long>(r)).second && repeats[key]++ == 0) repeatedKeys.push_back(key);
  }
  for (const std::string& key : repeatedKeys)
    warnings_.push_back("The key " + key + " appears " + std::to_string(repeats[key] + 1) + " times in the field " +
                        tableKey + " of " + table.path() + ": only its first row (row " +
                        std::to_string(rowOfKey[key] + 1) + ") is used");

  std::vector<FieldValue> featureKeys = features_.column(fKey);
  // Features start unmatched at -1 and stay so when their key is null or absent from the table.
  // Keys are compared as text, and several features may share one table row.
  match_.assign(featureKeys.size(), -1);
  for (std::size_t r = 0; r < featureKeys.size(); ++r) {
    if (isNull(featureKeys[r])) continue;
    auto it = rowOfKey.find(valueText(featureKeys[r]));
    if (it != rowOfKey.end()) match_[r] = it->second;
  }
}

// Tries the full name first, such as stations.id. A name without a dot is then compared with the
// part after the first dot of each field, and counts only if exactly one field fits: id present in
// both halves gives -1, just like a missing field, so requireField() throws for either.
int JoinView::findField(std::string_view name) const {
  int exact = findFieldIndex(fields_, name);
  if (exact >= 0 || name.find('.') != std::string_view::npos) return exact;
  int found = -1;
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    std::string_view full = fields_[static_cast<std::size_t>(i)].name;
    std::string_view bare = full.substr(full.find('.') + 1);
    if (equalsIgnoreCase(bare, name)) {
      if (found >= 0) return -1;  // ambiguous
      found = i;
    }
  }
  return found;
}

int JoinView::requireField(std::string_view name) const {
  int i = findField(name);
  if (i < 0)
    throw InputError("There is no field '" + std::string(name) + "' in the joined view of " + features_.name());
  return i;
}

// Turns the stored -1 into an empty optional, so that callers cannot use it as an index; a row
// outside the view throws instead.
std::optional<long long> JoinView::matchedRow(long long featureRow) const {
  if (featureRow < 0 || featureRow >= rowCount())
    throw InputError("No row " + std::to_string(featureRow) + " in " + features_.name());
  long long m = match_[static_cast<std::size_t>(featureRow)];
  return m < 0 ? std::nullopt : std::optional<long long>(m);
}

// A table field of an unmatched feature reads as null, the same as an empty cell, so the caller
// cannot tell the two apart here; matchedRow() can.
FieldValue JoinView::value(long long row, int field) const {
  if (field < 0 || field >= static_cast<int>(fields_.size()))
    throw InputError("No field number " + std::to_string(field) + " in the joined view of " + features_.name());
  if (isFeatureField(field))
    return badFeatureCells_.count({row, field}) ? FieldValue{std::monostate{}} : features_.value(row, field);
  auto m = matchedRow(row);
  if (!m) return std::monostate{};
  return tableColumns_[static_cast<std::size_t>(field - featureFieldCount_)][static_cast<std::size_t>(*m)];
}

std::vector<long long> JoinView::search(const Filter& filter) const {
  std::vector<int> resolved = filter.resolve([this](std::string_view n) { return findField(n); });
  // Feature fields the filter reads, each read once in one pass.
  std::unordered_map<int, std::vector<FieldValue>> featureColumns;
  for (int f : resolved)
    if (isFeatureField(f) && !featureColumns.count(f)) {
      std::vector<FieldValue> column = features_.column(f);
      // The column comes straight from the feature class, so the bad cells are blanked again here;
      // otherwise a filter would test a number that value() reports as null.
      for (const auto& [row, field] : badFeatureCells_)
        if (field == f && row >= 0 && row < static_cast<long long>(column.size()))
          column[static_cast<std::size_t>(row)] = std::monostate{};
      featureColumns.emplace(f, std::move(column));
    }
  std::vector<long long> out;
  for (long long row = 0; row < rowCount(); ++row) {
    // Gives the filter a field's number for the current row. An unmatched feature has no number
    // for any table field, and the row is still offered to the filter. Rows are visited in
    // ascending order, so the result is sorted.
    auto number = [&](int field) -> std::optional<double> {
      if (isFeatureField(field)) return valueNumber(featureColumns.at(field)[static_cast<std::size_t>(row)]);
      long long m = match_[static_cast<std::size_t>(row)];
      if (m < 0) return std::nullopt;
      return valueNumber(
          tableColumns_[static_cast<std::size_t>(field - featureFieldCount_)][static_cast<std::size_t>(m)]);
    };
    if (filter.matches(resolved, number)) out.push_back(row);
  }
  return out;
}

// A table row can be shared by several features, and the view holds only a copy of its columns, so
// only feature fields are passed on. The range test in the message keeps a field number outside
// the list from being used as an index.
void JoinView::setValue(long long row, int field, const FieldValue& value) {
  if (!isFeatureField(field))
    throw InputError("The joined field '" +
                     (field >= 0 && field < static_cast<int>(fields_.size())
                          ? fields_[static_cast<std::size_t>(field)].name
                          : std::string("?")) +
                     "' belongs to the joined table and cannot be written through the view");
  features_.setValue(row, field, value);
}

}  // namespace fallowmere
