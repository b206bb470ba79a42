#pragma once
// Standalone dBASE tables (.dbf with no .shp): weather data, Kc tables,
// statistics tables, crop summaries. Rows come back in insertion order.

#include <string>
#include <vector>

#include "gis/vector_table.h"

namespace fallowmere {

class DbaseTable : public VectorTable {
 public:
  // A path with or without the ".dbf" extension.
  static DbaseTable open(const std::string& path);
  static DbaseTable open(const std::string& folder, const std::string& name);
  // A new, empty table with the fields (text width; double width and
  // decimals; integer width), text stored as UTF-8. An existing file of that
  // name is an IoError: the caller removes it first.
  static DbaseTable create(const std::string& path, const std::vector<FieldDef>& fields);

  explicit DbaseTable(std::shared_ptr<Impl> impl) : VectorTable(std::move(impl)) {}
};

// A number as a dBASE number field of this definition gives it back: written
// in fixed notation with the field's decimals, read back from that text.
// (A value too wide for the field is not shortened here.)
double dbaseStoredNumber(double value, const FieldDef& field);

// A cell of a numeric (N or F) field of a .dbf whose text is not a number in
// range ("abc", "1e999"). The reader below the tables takes such text as 0
// (or infinity), so callers that care look here and leave the value out.
struct MalformedNumber {
  long long row = 0;  // among the records that are not deleted, as the table reads them
  std::string field;
  std::string text;  // as stored, blanks trimmed
};
// Reads the file once. An unreadable or damaged file gives none (opening it
// as a table reports that).
std::vector<MalformedNumber> malformedNumbers(const std::string& dbfPath);

}  // namespace fallowmere
