/*
 * Splits the user's text into folder and name, joins them again as the .tif path, and checks that
 * the folder exists.
 */
#include "app/output_grid.h"

#include <filesystem>

#include "common/error.h"

namespace fallowmere {

namespace fs = std::filesystem;

std::string OutputGrid::path() const {
  return (fs::path(folder) / (name + ".tif")).string();
}

OutputGrid parseOutputGrid(const std::string& text) {
  fs::path p(text);
  std::string name = p.filename().string();
  if (name.size() >= 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lowered copy only decides, so the name keeps its case: Dem.TIF becomes Dem, and a bare
    // ".tif" becomes empty and is refused below.
    if (ext == ".tif") name.resize(name.size() - 4);
  }
  if (name.empty() || name == "." || name == "..")
    throw InputError("The output grid needs a name (FOLDER/NAME), not '" + text + "'");
  std::string folder = p.parent_path().string();
  return {folder.empty() ? std::string(".") : folder, name};
}

void requireOutputFolder(const OutputGrid& output) {
  std::error_code ec;
  if (!fs::is_directory(output.folder, ec)) throw IoError("The output folder " + output.folder + " does not exist");
}

}  // namespace fallowmere
