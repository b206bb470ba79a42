/*
 * Finds, removes or renames the files sharing a stem; both changes work on a list completed
 * beforehand, not on a folder still being read.
 */
#include "common/dataset_files.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::vector<fs::path> datasetFiles(const fs::path& folder, const std::string& stem) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 && name[stem.size()] == '.')
      out.push_back(entry.path());
  }
  return out;
}

void removeDatasetFiles(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  for (const auto& p : datasetFiles(folder, stem)) fs::remove(p, ec);
}

void renameDatasetFiles(const fs::path& folder, const std::string& stem, const std::string& newStem) {
  // A rename that throws leaves the earlier files under the new stem.
  for (const auto& p : datasetFiles(folder, stem))
    fs::rename(p, folder / (newStem + p.filename().string().substr(stem.size())));
}

}  // namespace fallowmere
