#pragma once
// The progress monitor of the reference ET run: three text lines and a close
// button. The desktop shows a modeless window; the command line prints the
// lines as progress on stderr; tests record them. Writing to a monitor whose
// window the user has closed does nothing and never fails.

#include <string>

namespace fallowmere {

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
};

}  // namespace fallowmere
