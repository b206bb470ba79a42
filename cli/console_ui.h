#pragma once
// The command-line tool's Ui.

#include <cstddef>
#include <mutex>
#include <string>

#include "host/ui.h"

namespace fallowmere {

// The command-line host: every message is one line on stderr (stdout is kept
// for results). Questions cannot be asked, so they take the answer chosen on
// the command line, which is stated beside the question.
class ConsoleUi : public Ui {
 public:
  explicit ConsoleUi(bool defaultAnswer = false) : defaultAnswer_(defaultAnswer) {}
  void message(const std::string& text, const std::string& title = {}) override;
  bool askYesNo(const std::string& text, const std::string& title = {}) override;
  std::size_t messageCount() const { return count_; }

 private:
  bool defaultAnswer_;
  std::size_t count_ = 0;
  std::mutex mutex_;
};

}  // namespace fallowmere
