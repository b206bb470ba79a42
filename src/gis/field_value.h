#pragma once
// Field descriptions and cell values shared by shapefiles, dBASE tables,
// joined views and the table store.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fallowmere {

// ObjectId and Geometry are the two leading pseudo-fields of a feature class
// ("FID" and "Shape"); the others are stored attribute types.
enum class FieldType { ObjectId, Geometry, Integer, Single, Double, Text, Date, Blob };

const char* fieldTypeName(FieldType type);

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Double;
  int width = 0;      // characters of a text field, digits of a number (0: the store's default)
  int precision = 0;  // decimals of a number field
};

struct Blob {
  std::vector<unsigned char> bytes;
  bool operator==(const Blob&) const = default;
};

// Null, whole number, real number, text (UTF-8; dates as "YYYY-MM-DD HH:MM:SS"), bytes.
using FieldValue = std::variant<std::monostate, long long, double, std::string, Blob>;

inline bool isNull(const FieldValue& v) {
  return std::holds_alternative<std::monostate>(v);
}

// The value as a number: whole and real numbers as they are, text when all of
// it reads as a number (surrounding blanks allowed); nothing otherwise.
std::optional<double> valueNumber(const FieldValue& v);

// The value as text, the form in which keys are compared: text as it is
// (trailing blanks removed), numbers in the shortest form that reads back as
// the same double (so 1001, 1001.0 and "1001" all give "1001"), null as "".
std::string valueText(const FieldValue& v);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Index of the field of that name, compared without regard to (ASCII) case; -1 when missing.
int findFieldIndex(const std::vector<FieldDef>& fields, std::string_view name);

}  // namespace fallowmere
