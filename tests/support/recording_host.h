#pragma once
// Test doubles of the host interfaces: a Ui and a Monitor that record what a
// stage shows, and answer from a script.

#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "host/monitor.h"
#include "host/ui.h"

namespace fallowmere {

// For tests: captures every text in order and answers questions and dialogs
// from a script.
class RecordingUi : public Ui {
 public:
  struct Entry {
    enum class Kind { Message, Question, FileDialog } kind;
    std::string text;  // the message or question; a dialog's title
    std::string title;
    FileDialogRequest request{};  // file dialogs only
  };

  void message(const std::string& text, const std::string& title = {}) override;
  // Answers the next scripted reply; an unscripted question is answered No.
  bool askYesNo(const std::string& text, const std::string& title = {}) override;
  // Answers the next scripted choice; an unscripted dialog is cancelled.
  std::vector<std::string> chooseFiles(const FileDialogRequest& request) override;
  std::string lastBrowseLocation() override { return browseLocation; }
  void setBusy(bool busy) override { busyDepth += busy ? 1 : -1; }

  void scriptAnswers(std::initializer_list<bool> answers) { answers_.insert(answers_.end(), answers); }
  // One dialog's answer: the selected paths, none for a cancel.
  void scriptChoice(std::vector<std::string> selection) { choices_.push_back(std::move(selection)); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> messages() const;       // texts of the messages only, in order
  std::vector<FileDialogRequest> dialogs() const;  // the file dialogs only, in order
  void clear() { entries_.clear(); }

  std::string browseLocation;
  int busyDepth = 0;

 private:
  std::vector<Entry> entries_;
  std::deque<bool> answers_;
  std::deque<std::vector<std::string>> choices_;
  std::mutex mutex_;
};

// For tests: every call in order, as "show", "message: ...", "status: ...",
// "warning: ...", "close enabled".
class RecordingMonitor : public Monitor {
 public:
  void show() override { calls.push_back("show"); }
  void setMessage(const std::string& text) override { calls.push_back("message: " + text); }
  void setStatus(const std::string& text) override { calls.push_back("status: " + text); }
  void setWarning(const std::string& text) override { calls.push_back("warning: " + text); }
  void enableClose() override { calls.push_back("close enabled"); }
  void runStarting(CancelToken* cancel) override {
    calls.push_back("run starting");
    token = cancel;
  }
  void runFinished(RunOutcome outcome) override {
    calls.push_back(outcome == RunOutcome::Completed ? "run finished"
                    : outcome == RunOutcome::Failed  ? "run failed"
                                                     : "run cancelled");
  }

  CancelToken* token = nullptr;
  std::vector<std::string> calls;
};

}  // namespace fallowmere
