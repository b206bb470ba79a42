#pragma once
// Numbers as text, the same under every locale: what the system parses or
// writes (settings, dialog boxes, map algebra expressions, messages, JSON,
// file names) never depends on the C library's locale, which QGIS sets from
// the user's environment (a German desktop writes "0,17" through printf).

#include <optional>
#include <string>
#include <string_view>

namespace fallowmere {

struct ParsedNumber {
  enum class Status { Ok, Malformed, OutOfRange } status = Status::Malformed;
  double value = 0.0;
  bool ok() const { return status == Status::Ok; }
};

// A decimal number in C syntax ("-0.0065", "1.5e2", "+3", ".5"), blanks
// around it allowed, nothing else. "1e999" and "1e-400" are out of range
// rather than malformed. "inf" and "nan" are malformed.
ParsedNumber parseNumberText(std::string_view text);
// The value when the text is a number in range.
std::optional<double> parseDouble(std::string_view text);

// printf's "%.*f": fixed notation with `decimals` digits after the point.
std::string formatFixed(double value, int decimals);
// printf's "%.*g": `significant` significant digits, trailing zeros dropped.
std::string formatGeneral(double value, int significant);
// The shortest text that reads back as the same double.
std::string formatShortest(double value);
// A whole number in decimal digits, a minus sign when negative, no grouping ("2004", "-3").
std::string formatInteger(long long value);

}  // namespace fallowmere
