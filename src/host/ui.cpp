#include "host/ui.h"

#include <iostream>

namespace fallowmere {

void ConsoleUi::message(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (!title.empty()) std::cerr << title << ": ";
  std::cerr << text << std::endl;
}

bool ConsoleUi::askYesNo(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (!title.empty()) std::cerr << title << ": ";
  std::cerr << text << " [answered " << (defaultAnswer_ ? "Yes" : "No") << "]" << std::endl;
  return defaultAnswer_;
}

void RecordingUi::message(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  entries_.push_back({Entry::Kind::Message, text, title});
}

bool RecordingUi::askYesNo(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  entries_.push_back({Entry::Kind::Question, text, title});
  if (answers_.empty()) return false;
  bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::vector<std::string> RecordingUi::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.kind == Entry::Kind::Message) out.push_back(e.text);
  return out;
}

}  // namespace fallowmere
