#pragma once
// A Ui that passes everything on to another and counts the messages shown:
// a model or a ramp that reports its own failure through the Ui and goes on
// has still not done its work, and the caller must know.

#include <atomic>
#include <cstddef>

#include "host/ui.h"

namespace fallowmere {

class CountingUi : public Ui {
 public:
  explicit CountingUi(Ui& inner) : inner_(inner) {}
  void message(const std::string& text, const std::string& title = {}) override {
    ++messages_;
    inner_.message(text, title);
  }
  bool askYesNo(const std::string& text, const std::string& title = {}) override {
    return inner_.askYesNo(text, title);
  }
  std::vector<std::string> chooseFiles(const FileDialogRequest& request) override {
    return inner_.chooseFiles(request);
  }
  std::string lastBrowseLocation() override { return inner_.lastBrowseLocation(); }
  void setBusy(bool busy) override { inner_.setBusy(busy); }
  std::size_t messages() const { return messages_; }

 private:
  Ui& inner_;
  std::atomic<std::size_t> messages_{0};
};

}  // namespace fallowmere
