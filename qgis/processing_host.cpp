/*
 * Connects one core call to a QgsProcessingFeedback. ProcessingHost's constructor fills a
 * StageHost with pointers to its own members, so the host must outlive the call. Text, warnings
 * and progress flow out to the feedback, while cancellation flows in to the token. With a null
 * feedback nothing is forwarded.
 */
#include "processing_host.h"

#include <qgsprocessingfeedback.h>

#include <algorithm>

namespace fallowmere {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// Count and text are recorded even without a feedback, so lastMessage() still has an answer then.
void FeedbackUi::message(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  ++count_;
  last_ = text;
  if (feedback_ != nullptr) feedback_->pushInfo(title.empty() ? q(text) : q(title + ": " + text));
}

bool FeedbackUi::askYesNo(const std::string& text, const std::string& title) {
  std::lock_guard lock(mutex_);
  // As on the command line: the question is stated with the answer it took.
  if (feedback_ != nullptr)
    feedback_->pushInfo(q((title.empty() ? std::string() : title + ": ") + text + " [answered " +
                          (defaultAnswer_ ? "Yes" : "No") + "]"));
  return defaultAnswer_;
}

void FeedbackMonitor::setMessage(const std::string& text) {
  if (feedback_ != nullptr && !text.empty()) feedback_->pushInfo(q(text));
}

void FeedbackMonitor::setStatus(const std::string& text) {
  if (feedback_ != nullptr && !text.empty()) feedback_->pushInfo(q(text));
}

void FeedbackMonitor::setWarning(const std::string& text) {
  if (feedback_ != nullptr && !text.empty()) feedback_->pushWarning(q(text));
}

ProcessingHost::ProcessingHost(QgsProcessingFeedback* feedback)
    : feedback_(feedback), ui_(feedback), monitor_(feedback) {
  host_.ui = &ui_;
  host_.monitor = &monitor_;
  host_.map = &map_;
  host_.cancel = &cancel_;
  if (feedback_ != nullptr) {
    // The feedback is cancelled from the main thread; the token is atomic.
    connection_ = QObject::connect(feedback_, &QgsFeedback::canceled, [this] { cancel_.request(); });
    // Checked after connecting: a cancel made earlier emits no further signal, and in the reverse
    // order one arriving between the two steps would be lost.
    if (feedback_->isCanceled()) cancel_.request();
    host_.progress = [this](double fraction, const std::string& text) {
      // A fraction of 0.25 is reported as 25, and 1.2 as 100.
      feedback_->setProgress(100.0 * std::clamp(fraction, 0.0, 1.0));
      // Text is sent only when it changes, so frequent progress calls do not flood the feedback.
      if (!text.empty() && text != lastText_) {
        lastText_ = text;
        feedback_->setProgressText(q(text));
      }
    };
  }
}

ProcessingHost::~ProcessingHost() {
  // The connected lambda captures this, and the feedback may outlive the host.
  QObject::disconnect(connection_);
}

}  // namespace fallowmere
