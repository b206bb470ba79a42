/*
 * Tries the installed German locale first and falls back to one compiled with localedef into a
 * temporary folder.
 */
#include "support/german_locale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace fallowmere::test {

bool useGermanLocale(std::string& why) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  // Compiled once per test process, kept until it ends.
  static TempDir* compiled = nullptr;
  if (compiled == nullptr) {
    compiled = new TempDir();
    const std::string target = compiled->file("de_DE.UTF-8");
    // Only stdout is captured, so stderr is redirected into it to get localedef's complaints into
    // the reason. Success is judged by the output existing, not by the exit status.
    auto r = runCommand("localedef -i de_DE -f UTF-8 " + target + " 2>&1");
    if (!std::filesystem::exists(target)) {
      why = "no de_DE.UTF-8 locale on this machine, and localedef cannot make one: " + r.out;
      return false;
    }
  }
  ::setenv("LOCPATH", compiled->path().c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    why = "the de_DE.UTF-8 locale made by localedef cannot be set";
    return false;
  }
  return true;
}

void useClassicLocale() {
  std::setlocale(LC_ALL, "C");
}

}  // namespace fallowmere::test
