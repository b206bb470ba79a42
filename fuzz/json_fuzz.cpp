// The JSON writer on any bytes: always one valid JSON string, in UTF-8; any
// double is a number that reads back as itself, or null.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629), 0 if none.
std::size_t utf8At(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence and give 0.
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // Checked before any further byte is read, so a sequence cut off by the end is refused.
  if (n == 0 || i + n > s.size()) return 0;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF. E2 82 AC has the plain range 80
  // to BF and returns 3.
  const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

bool validJsonString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20) return false;
    if (c == '\\') {
      // An escape must end before the closing quote: in the three characters "\" the index is 1,
      // and 1 + 2 reaches the size, so the string is refused.
      if (i + 2 >= s.size()) return false;
      const char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 >= s.size()) return false;
        for (std::size_t k = 2; k < 6; ++k)
          if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        // strchr also finds the terminating zero of its list, hence the separate test of e.
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    const std::size_t n = utf8At(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!validJsonString(fallowmere::json::string(text))) __builtin_trap();
  if (size >= sizeof(double)) {
    double v;
    // Copied, since the input bytes need not be aligned for a double.
    std::memcpy(&v, data, sizeof v);
    const std::string n = fallowmere::json::number(v);
    if (!std::isfinite(v)) {
      if (n != "null") __builtin_trap();
    } else {
      double back = 0;
      auto r = std::from_chars(n.data(), n.data() + n.size(), back);
      // The whole text must be consumed, not just a leading number.
      if (r.ec != std::errc() || r.ptr != n.data() + n.size() || back != v) __builtin_trap();
    }
  }
  return 0;
}
