#pragma once
// The files of one dataset in a folder by its stem: a shapefile's .shp,
// .shx, .dbf, .prj and .cpg, a table's .dbf and .cpg, and whatever else
// shares the stem and a dot.

#include <filesystem>
#include <string>
#include <vector>

namespace fallowmere {

// Every file folder/stem.* (not stem itself, not stemmore.*).
std::vector<std::filesystem::path> datasetFiles(const std::filesystem::path& folder, const std::string& stem);

// Removes every file folder/stem.*. Never throws.
void removeDatasetFiles(const std::filesystem::path& folder, const std::string& stem);

// stem.* -> newStem.* in the same folder. Throws std::filesystem_error.
void renameDatasetFiles(const std::filesystem::path& folder, const std::string& stem, const std::string& newStem);

}  // namespace fallowmere
