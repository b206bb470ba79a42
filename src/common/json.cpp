#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace fallowmere::json {

std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view encodedValue) {
  if (!first_) text_ += ", ";
  first_ = false;
  text_ += string(key);
  text_ += ": ";
  text_ += encodedValue;
  return *this;
}

}  // namespace fallowmere::json
