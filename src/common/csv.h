#pragma once
// One CSV field as the commands write their tables: as it is, or quoted
// (quotes doubled) when it holds a comma, a quote or a line break.

#include <string>
#include <string_view>

namespace fallowmere {

inline std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace fallowmere
