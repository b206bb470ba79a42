#include "gis/field_value.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "common/numbers.h"

namespace fallowmere {

const char* fieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::ObjectId: return "ObjectId";
    case FieldType::Geometry: return "Geometry";
    case FieldType::Integer: return "Integer";
    case FieldType::Single: return "Single";
    case FieldType::Double: return "Double";
    case FieldType::Text: return "Text";
    case FieldType::Date: return "Date";
    case FieldType::Blob: return "Blob";
  }
  return "?";
}

std::optional<double> valueNumber(const FieldValue& v) {
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Text read the same whatever the host's locale is (QGIS sets the user's).
  if (auto* s = std::get_if<std::string>(&v)) return parseDouble(*s);
  return std::nullopt;
}

std::string valueText(const FieldValue& v) {
  if (auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15)
      return std::to_string(static_cast<long long>(*d));
    return json::number(*d);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string t = *s;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  return {};
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int findFieldIndex(const std::vector<FieldDef>& fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (equalsIgnoreCase(fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace fallowmere
