/*
 * Converts between numbers and text through std::to_chars and std::from_chars, which ignore the
 * locale. The floating-point formatters share one helper that picks notation and precision, and
 * parseDouble is a thin layer over parseNumberText for callers that need no reason for a failure.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace fallowmere {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string chars(double value, std::chars_format format, int precision, bool withPrecision) {
  char buffer[400];  // fixed notation of the largest double with a few decimals
  std::to_chars_result r = withPrecision ? std::to_chars(buffer, buffer + sizeof buffer, value, format, precision)
                                         : std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (r.ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  return std::string(buffer, r.ptr);
}

}  // namespace

// The result starts as Malformed, so each early return reports that. The sign is taken off by hand
// and must be followed directly by a digit or a point, which turns away "--5" and "- 5".
ParsedNumber parseNumberText(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  ParsedNumber out;
  if (text.empty()) return out;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes neither a sign nor "inf"/"nan" here: digits or a point first.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) return out;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Checked before the range, so "1e999x" is malformed while "1e999" is out of range. A number
  // that stops early fails here too: "1.5e" parses as 1.5 and leaves the "e".
  if (ptr != text.data() + text.size()) return out;  // trailing text: malformed
  if (ec == std::errc::result_out_of_range) {
    out.status = ParsedNumber::Status::OutOfRange;
    return out;
  }
  if (ec != std::errc()) return out;
  out.status = ParsedNumber::Status::Ok;
  // Negating afterwards keeps the sign of zero: "-0" gives -0.0.
  out.value = negative ? -v : v;
  return out;
}

std::optional<double> parseDouble(std::string_view text) {
  ParsedNumber p = parseNumberText(text);
  if (!p.ok()) return std::nullopt;
  return p.value;
}

std::string formatFixed(double value, int decimals) {
  return chars(value, std::chars_format::fixed, decimals < 0 ? 0 : decimals, true);
}

std::string formatGeneral(double value, int significant) {
  return chars(value, std::chars_format::general, significant < 1 ? 1 : significant, true);
}

std::string formatShortest(double value) {
  return chars(value, std::chars_format::general, 0, false);
}

std::string formatInteger(long long value) {
  // The longest long long takes 19 digits and a sign, so the conversion cannot run out of room and
  // needs no error check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace fallowmere
