#include "host/ui.h"

#include <iostream>

namespace fallowmere {

std::vector<std::string> Ui::chooseFiles(const FileDialogRequest&) {
  return {};
}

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

std::vector<std::string> RecordingUi::chooseFiles(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  entries_.push_back({Entry::Kind::FileDialog, request.title, {}, request});
  if (choices_.empty()) return {};
  auto choice = std::move(choices_.front());
  choices_.pop_front();
  return choice;
}

std::vector<FileDialogRequest> RecordingUi::dialogs() const {
  std::vector<FileDialogRequest> out;
  for (const auto& e : entries_)
    if (e.kind == Entry::Kind::FileDialog) out.push_back(e.request);
  return out;
}

std::vector<std::string> RecordingUi::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.kind == Entry::Kind::Message) out.push_back(e.text);
  return out;
}

}  // namespace fallowmere
