#pragma once
// The progress monitor of the reference ET run: three text lines and a close
// button. The desktop shows a modeless window; the command line prints the
// lines as progress on stderr; tests record them. Writing to a monitor whose
// window the user has closed does nothing and never fails.

#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

class CancelToken;

// How a run ended, as the monitor shows it.
enum class RunOutcome { Completed, Failed, Cancelled };

// The status line after a run that did not reach its end.
inline constexpr std::string_view kMonitorRunFailed = "The run stopped on an error ...";
inline constexpr std::string_view kMonitorRunCancelled = "The run was cancelled ...";

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void show() = 0;  // opens the window, or keeps the open one as it is
  virtual void setMessage(const std::string& text) = 0;
  virtual void setStatus(const std::string& text) = 0;
  virtual void setWarning(const std::string& text) = 0;
  virtual void enableClose() = 0;
  // Lets the host repaint between steps.
  virtual void processEvents() {}
  // Around every run of a command, whether or not the run shows the window:
  // a window left open by an earlier run starts again from its opening state,
  // and the host may offer to cancel through the token (null: no cancel).
  virtual void runStarting(CancelToken* cancel) { (void)cancel; }
  // The run has returned: the window can be closed whatever the outcome.
  virtual void runFinished(RunOutcome outcome) { (void)outcome; }
};

// The command-line monitor: every line the run writes is a progress line on
// stderr ("progress: ...", "status: ..."), with the seconds since the window
// was shown; empty lines are not printed.
class ConsoleMonitor : public Monitor {
 public:
  void show() override;
  void setMessage(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setWarning(const std::string& text) override;
  void enableClose() override {}

 private:
  void print(const char* kind, const std::string& text);
  double shownAt_ = -1;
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
