#pragma once
// A run split across machines: each machine runs the chain over one band of
// rows of the modelling grid (`fallowmere run --tile I/N` or `--rows A:B`)
// into <OutWorkspace>/parts/rows_A_B/, and `fallowmere merge` joins the
// parts into the final grids and statistics tables in OutWorkspace, equal to
// a single run's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gis/grid.h"

namespace fallowmere {

class Map;
class Ui;
struct RunSettings;

// The part a run computes, as given on the command line.
struct PartSelection {
  enum class Kind { Tile, Rows };
  Kind kind = Kind::Rows;
  long index = 0, count = 0;  // tile index of count, from 1
  long first = 0, end = 0;    // rows [first, end)
};
// "I/N", 1 <= I <= N; InputError naming the text otherwise.
PartSelection parseTile(std::string_view text);
// "A:B", 0 <= A < B; InputError naming the text otherwise.
PartSelection parseRows(std::string_view text);

// The band of the modelling grid the part stands for: tile I of N is the rows
// [(I-1)*rows/N, I*rows/N); InputError when the rows are not within the grid
// or a tile would hold none.
RowBand partBand(const PartSelection& part, const GridSpec& modelling);

// The modelling grid of the settings: the extent provider's extent at the
// cell size, as the reference ET run makes it.
GridSpec settingsModellingGrid(const RunSettings& settings);

inline constexpr std::string_view kPartsFolder = "parts";
// The marker a part writes once its chain did all its work.
inline constexpr std::string_view kPartDoneFile = "part.done";
// "rows_A_B"
std::string partFolderName(const RowBand& band);
// <OutWorkspace>/parts/rows_A_B
std::string partFolder(const std::string& outWorkspace, const RowBand& band);

struct MergeRequest {
  std::string settingsPath;
  std::string partsFolder;  // empty: <OutWorkspace>/parts
  // The monthly result grids merged are shown on it with their stages'
  // ramps, as the stages show them (the command line's writes their styles).
  Map* map = nullptr;
};

struct MergeResult {
  std::vector<std::string> outputs;  // grids, tables and the intersection written, in order
  std::vector<std::string> records;  // the stages' merged run records
  std::vector<std::string> notes;    // stages whose records could not be merged, and why
};

// Checks that the part folders cover the modelling grid's rows exactly once,
// each finished, and that every grid has a part in each folder that lies
// where the folder's rows put it; only then writes each grid (a VRT over its
// parts, read and saved with the system's writer) and each statistics table
// (exact sums of the parts) into OutWorkspace, each replacing the old file
// only once it is whole, then the land use intersected with the zones (the
// same in every part) and the stages' run records merged, so the folder
// reads as a single run's. Throws Error naming what is missing or overlaps.
MergeResult mergeParts(const MergeRequest& request, Ui& ui);

}  // namespace fallowmere
