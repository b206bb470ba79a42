#pragma once
// A small JSON writer. Numbers are written in the shortest form that reads
// back as the same double; NaN and infinities are written as null.

#include <string>
#include <string_view>

namespace fallowmere::json {

std::string number(double value);
std::string string(std::string_view text);  // quoted and escaped, UTF-8 kept
inline std::string boolean(bool value) { return value ? "true" : "false"; }

// Builds one object: {"key": value, ...} with values given already encoded.
class ObjectWriter {
 public:
  ObjectWriter& raw(std::string_view key, std::string_view encodedValue);
  ObjectWriter& num(std::string_view key, double value) { return raw(key, number(value)); }
  ObjectWriter& str(std::string_view key, std::string_view value) { return raw(key, string(value)); }
  ObjectWriter& boolean(std::string_view key, bool value) { return raw(key, json::boolean(value)); }
  ObjectWriter& null(std::string_view key) { return raw(key, "null"); }
  std::string finish() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
  bool first_ = true;
};

}  // namespace fallowmere::json
