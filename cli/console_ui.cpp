/*
 * Writes messages and answered questions to stderr, holding one lock per call so that title and
 * text from different threads do not mix.
 */
#include "cli/console_ui.h"

#include <iostream>

namespace fallowmere {

void ConsoleUi::message(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (!title.empty()) std::cerr << title << ": ";
  std::cerr << text << std::endl;
}

// Leaves count_ alone, which counts messages only.
bool ConsoleUi::askYesNo(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (!title.empty()) std::cerr << title << ": ";
  std::cerr << text << " [answered " << (defaultAnswer_ ? "Yes" : "No") << "]" << std::endl;
  return defaultAnswer_;
}

}  // namespace fallowmere
