#pragma once
// The user-facing side of a stage: modal messages, yes/no questions, file,
// folder and dataset choices, and the busy pointer. Core code reports through
// this interface only; the desktop host, the command-line tool and the tests
// each provide their own implementation.

#include <string>
#include <vector>

namespace fallowmere {

// One file, folder or dataset dialog. The filter uses the "description|pattern"
// pairs the system's texts are written in, e.g. "dBase Files (*.DBF)|*.DBF";
// patterns match without regard to case.
struct FileDialogRequest {
  enum class Kind { OpenFile, SaveFile, Folder, FeatureDatasets, RasterDatasets } kind = Kind::OpenFile;
  std::string title;
  std::string filter;
  std::string startLocation;  // empty: the host's choice
  // The value of the box the dialog fills, when it has one: the host starts
  // at it (its folder) rather than at startLocation.
  std::string currentValue = {};
  std::string acceptText;     // caption of the accept button; empty: the host's own
  bool multiSelect = false;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // A modal message with one OK button; an empty title means the default one.
  virtual void message(const std::string& text, const std::string& title = {}) = 0;
  // A notice of a run's progress that the system shows as a modal message
  // ("Interpolation of <Soalr radiation> is done!"): a host may show it
  // without waiting for OK (the desktop's message bar, by the user's choice).
  virtual void notice(const std::string& text) { message(text); }
  // A question with Yes and No buttons; true for Yes.
  virtual bool askYesNo(const std::string& text, const std::string& title = {}) = 0;
  // The chosen paths in the order the user selected them; empty on cancel.
  // Hosts without dialogs cancel.
  virtual std::vector<std::string> chooseFiles(const FileDialogRequest& request);
  // Where dataset browsing starts: the host's last browse location, empty when
  // it keeps none.
  virtual std::string lastBrowseLocation() { return {}; }
  // The busy pointer while a long step runs; calls nest.
  virtual void setBusy(bool busy) { (void)busy; }
};

// Shows the busy pointer for the lifetime of the guard.
class BusyPointer {
 public:
  explicit BusyPointer(Ui& ui) : ui_(ui) { ui_.setBusy(true); }
  ~BusyPointer() { ui_.setBusy(false); }
  BusyPointer(const BusyPointer&) = delete;
  BusyPointer& operator=(const BusyPointer&) = delete;

 private:
  Ui& ui_;
};

}  // namespace fallowmere
