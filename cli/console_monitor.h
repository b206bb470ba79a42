#pragma once
// The command-line tool's Monitor.

#include <string>

#include "host/monitor.h"

namespace fallowmere {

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

}  // namespace fallowmere
