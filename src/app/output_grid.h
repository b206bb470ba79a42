#pragma once
// Where a command saves its result grid. One reading of the text a user gives
// (the command line's -o, the plugin's output fields): FOLDER/NAME is the grid
// dataset NAME in FOLDER, saved as FOLDER/NAME.tif.

#include <string>

namespace fallowmere {

struct OutputGrid {
  std::string folder;        // "." for the current folder
  std::string name;          // without extension
  std::string path() const;  // folder/name.tif, the file saveGrid writes
};

// A trailing ".tif" in any letter case is dropped (NAME and NAME.tif name the
// same grid); a path without a folder is in the current folder. Throws
// InputError when no name is left.
OutputGrid parseOutputGrid(const std::string& text);

// The folder must exist: it is not created, so a mistyped folder fails before
// anything is computed instead of leaving a stray folder tree. Throws IoError
// naming the folder.
void requireOutputFolder(const OutputGrid& output);

}  // namespace fallowmere
