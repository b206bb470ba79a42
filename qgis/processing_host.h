#pragma once
// The host a Processing algorithm gives a core call: no window and no modal
// box. Messages and monitor lines go to the algorithm's feedback, questions
// take the command line's answers, the stage's progress becomes the
// feedback's, and the feedback's cancel request becomes the stage's
// CancelToken. The map is the command line's: a .qml style beside every grid
// (QGIS applies it when Processing loads the grid), and a record of what was
// added, which the algorithm hands to Processing as its outputs.

#include <QMetaObject>
#include <cstddef>
#include <mutex>
#include <string>

#include "cli/console_map.h"
#include "host/monitor.h"
#include "host/ui.h"
#include "stage/stage.h"

class QgsProcessingFeedback;

namespace fallowmere {

class FeedbackUi : public Ui {
 public:
  // defaultAnswer: what every question is answered (the command line's is No).
  explicit FeedbackUi(QgsProcessingFeedback* feedback, bool defaultAnswer = false)
      : feedback_(feedback), defaultAnswer_(defaultAnswer) {}
  void message(const std::string& text, const std::string& title = {}) override;
  bool askYesNo(const std::string& text, const std::string& title = {}) override;
  std::size_t messageCount() const { return count_; }
  // The last message shown: what a failed call ends the algorithm with.
  std::string lastMessage() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  QgsProcessingFeedback* feedback_;
  bool defaultAnswer_;
  std::size_t count_ = 0;
  std::string last_;
  mutable std::mutex mutex_;
};

class FeedbackMonitor : public Monitor {
 public:
  explicit FeedbackMonitor(QgsProcessingFeedback* feedback) : feedback_(feedback) {}
  void show() override {}
  void setMessage(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setWarning(const std::string& text) override;
  void enableClose() override {}

 private:
  QgsProcessingFeedback* feedback_;
};

// One run's host. Lives on the worker thread for the length of the call.
class ProcessingHost {
 public:
  explicit ProcessingHost(QgsProcessingFeedback* feedback);
  ~ProcessingHost();
  ProcessingHost(const ProcessingHost&) = delete;
  ProcessingHost& operator=(const ProcessingHost&) = delete;

  StageHost& stage() { return host_; }
  FeedbackUi& ui() { return ui_; }
  ConsoleMap& map() { return map_; }
  // The user asked to stop (also before the core call started).
  bool cancelled() const { return cancel_.requested(); }

 private:
  QgsProcessingFeedback* feedback_;
  FeedbackUi ui_;
  FeedbackMonitor monitor_;
  ConsoleMap map_;
  CancelToken cancel_;
  StageHost host_;
  QMetaObject::Connection connection_;
  std::string lastText_;
};

}  // namespace fallowmere
