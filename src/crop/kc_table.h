#pragma once
// The Kc table: one dBASE file of monthly crop coefficients, one row per crop
// type. The key is the first field, whatever it is called; the twelve months
// follow it in calendar order ("Kc_Jan" ... "Kc_Dec"). The Kc editor and the
// command line read, create, match and edit it through these calls.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gis/field_value.h"

namespace fallowmere {

// The Kc table file dialog's filter. (The texts of the missing land cover
// and Kc table are the map maker's, crop/kc_maps.h: the dialog shows the same.)
inline constexpr std::string_view kKcTableFilter = "dBase Files (*.DBF)|*.DBF";

// The table a new Kc table is created as, in the output folder.
inline constexpr std::string_view kNewKcName = "NewKc";
inline constexpr std::string_view kNewKcExtension = ".DBF";
inline constexpr std::string_view kCropTypeField = "CropType";
inline constexpr int kCropTypeWidth = 75;

// The default coefficient matching gives a month: none in the winter months.
inline constexpr double kDefaultGrowingKc = 0.75;

// "Kc_" & MonthName(m) for m = 1 to 12.
std::string kcFieldName(int month);
// The thirteen fields of a new Kc table: "CropType" (text, 75), then the months (double).
std::vector<FieldDef> kcTableFields();

// The coefficients a crop type that matching adds gets, by field position
// (1-based, n fields): positions 2, 3, n - 1 and n get 0, positions 4 to
// n - 2 get 0.75; the key (position 1) is left out.
std::vector<double> defaultKcValues(int fieldCount);

struct KcRow {
  std::string key;                             // the first field's value as text
  std::vector<FieldValue> values;              // every field's value, in field order
  std::array<std::optional<double>, 12> kc{};  // fields 2 to 13 as numbers; nothing where null or absent
};

struct KcTable {
  std::string path;
  std::vector<FieldDef> fields;  // attribute fields in file order; the first is the key
  std::vector<KcRow> rows;       // in file order

  const std::string& keyField() const { return fields.front().name; }
};

// Reads the whole table. IoError when it cannot be opened; InputError when it
// has no field.
KcTable readKcTable(const std::string& path);

// Creates "NewKc.DBF" in the folder as an empty table with the thirteen
// fields and returns its path (folder/NewKc.DBF). An existing NewKc is
// replaced without a question, but only once the new table is whole: the
// table is written under a scratch name first and then renamed over it.
std::string createNewKcTable(const std::string& folder);

// The attribute fields of the land cover (a shapefile path without extension), in field order.
std::vector<std::string> landCoverFieldNames(const std::string& landCoverPath);

// The distinct values of one field of the land cover, in the order they first
// occur; null and blank values are left out (they name no crop).
std::vector<std::string> listCropTypes(const std::string& landCoverPath, const std::string& field);

// Appends a row with the default coefficients for every crop type that has no
// row yet (keys compared as text, the crop type only ever a value, never part
// of a statement). Returns the crop types added, in list order. Rows stored
// before a failure stay.
std::vector<std::string> matchKcTable(const std::string& kcPath, const std::vector<std::string>& cropTypes);

// Writes one row's values (texts as typed in the editor, one per field) and
// stores the row. A text that is not a number for a number field is an
// InputError naming the field; nothing of the row is written then. Numbers are
// read without regard to the locale; a decimal comma is taken as a point.
void saveKcRow(const std::string& kcPath, long long row, const std::vector<std::string>& texts);

// The editor's text of a value: numbers in their shortest exact form, with a point.
std::string kcValueText(const FieldValue& value);

// The rows whose key equals the text (the plot source of one crop).
std::vector<KcRow> kcRowsWithKey(const KcTable& table, std::string_view key);

}  // namespace fallowmere
