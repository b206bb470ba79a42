#pragma once
// The desktop host's Ui: modal message boxes with one OK button and the
// title "Fallowmere" by default, Yes/No questions, the file, folder and
// dataset dialogs, and the busy pointer.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "host/ui.h"

namespace fallowmere {

inline constexpr const char* kDefaultTitle = "Fallowmere";

class QtUi : public Ui {
 public:
  // Dialogs are owned by the active modal window, else by the given window.
  explicit QtUi(QWidget* mainWindow = nullptr) : mainWindow_(mainWindow) {}
  ~QtUi() override;

  void message(const std::string& text, const std::string& title = {}) override;
  // A run's notice goes to the handler when one is set and takes it (true);
  // otherwise it is a modal message, as the system shows it.
  void notice(const std::string& text) override;
  void setNoticeHandler(std::function<bool(const std::string&)> handler) { noticeHandler_ = std::move(handler); }
  bool askYesNo(const std::string& text, const std::string& title = {}) override;
  std::vector<std::string> chooseFiles(const FileDialogRequest& request) override;
  // The folder of the last dataset browse, kept in the plugin's own setting.
  std::string lastBrowseLocation() override;
  void setBusy(bool busy) override;

  // A filter of "description|patterns" pairs as Qt's ";;"-separated filters.
  static QString qtFilter(const std::string& filter);

 private:
  QWidget* owner() const;

  QPointer<QWidget> mainWindow_;
  std::function<bool(const std::string&)> noticeHandler_;
  int busyDepth_ = 0;
};

}  // namespace fallowmere
