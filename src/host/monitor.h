#pragma once
// The progress monitor of the reference ET run: three text lines and a close
// button. The desktop shows a modeless window; the command line prints the
// lines as progress on stderr; tests record them. Writing to a monitor whose
// window the user has closed does nothing and never fails.

#include <string>
#include <string_view>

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

}  // namespace fallowmere
