#pragma once
// A German (comma-decimal) C library locale for the length of a test, as
// QGIS sets it from a German desktop. The machine may lack it: it is then
// compiled from the system's locale sources into a folder of its own
// (localedef, LOCPATH); when that cannot be done either, ok() is false and
// why() says so, for the test's skip message.

#include <string>

namespace fallowmere::test {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();  // back to the "C" locale
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool ok_ = false;
  std::string why_;
};

}  // namespace fallowmere::test
