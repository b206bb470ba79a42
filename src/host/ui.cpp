/*
 * Answers chooseFiles as a cancelled dialog for hosts without dialogs.
 */
#include "host/ui.h"

namespace fallowmere {

std::vector<std::string> Ui::chooseFiles(const FileDialogRequest&) {
  return {};
}

}  // namespace fallowmere
