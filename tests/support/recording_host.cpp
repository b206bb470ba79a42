/*
 * Records each message, question and file dialog under a lock, and takes replies from the front of
 * the scripted queues, one per call.
 */
#include "support/recording_host.h"

namespace fallowmere {

void RecordingUi::message(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  entries_.push_back({Entry::Kind::Message, text, title});
}

bool RecordingUi::askYesNo(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  // Recorded before the script is consulted, so an unscripted question still shows up in
  // entries().
  entries_.push_back({Entry::Kind::Question, text, title});
  if (answers_.empty()) return false;
  bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::vector<std::string> RecordingUi::chooseFiles(const FileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  entries_.push_back({Entry::Kind::FileDialog, request.title, {}, request});
  // A scripted cancel and an exhausted script both give an empty selection, but only the scripted
  // one uses up a queue entry.
  if (choices_.empty()) return {};
  auto choice = std::move(choices_.front());
  choices_.pop_front();
  return choice;
}

std::vector<FileDialogRequest> RecordingUi::dialogs() const {
  std::vector<FileDialogRequest> out;
  // For a dialog, the filter hands back the whole request, not just the title kept in text.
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
