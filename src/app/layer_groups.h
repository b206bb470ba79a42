#pragma once
// The layer group a command's results go into in the host's map, named
// after the command and the period of the run, e.g.
// "Reference ET, Jan–Dec 2004, method 2". A later run of the same command
// and period finds its group by this name.

#include <string>
#include <string_view>

namespace fallowmere {

struct RunSettings;

// Empty for commands that add no result layers (the settings dialog).
std::string resultGroupName(std::string_view progId, const RunSettings& settings);

}  // namespace fallowmere
