#include "support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace fallowmere::test {

namespace {

constexpr const char* kLocale = "de_DE.UTF-8";

bool useIt() {
  if (std::setlocale(LC_ALL, kLocale) == nullptr) return false;
  // Some systems name a locale they only half have: check the separator itself.
  return std::localeconv()->decimal_point[0] == ',';
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  if (useIt()) {
    ok_ = true;
    return;
  }
  // Compiled once per machine into the temporary folder, then reused.
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "fallowmere-test-locales";
  std::error_code ec;
  if (!std::filesystem::exists(folder / kLocale / "LC_NUMERIC", ec)) {
    std::filesystem::create_directories(folder, ec);
    auto r = runCommand("localedef -i de_DE -f UTF-8 '" + (folder / kLocale).string() + "' 2>&1");
    if (!std::filesystem::exists(folder / kLocale / "LC_NUMERIC", ec)) {
      why_ = "no de_DE.UTF-8 locale on this machine and localedef could not make one: " + r.out;
      return;
    }
  }
  ::setenv("LOCPATH", folder.c_str(), 1);
  if (useIt()) {
    ok_ = true;
    return;
  }
  why_ = "the de_DE.UTF-8 locale compiled into " + folder.string() + " cannot be used";
  ::unsetenv("LOCPATH");
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_ALL, "C");
}

}  // namespace fallowmere::test
