#pragma once
// A small picture of a grid for a person to look at: the grid's values from
// its smallest to its largest drawn with a two-colour ramp (GDAL's colour
// relief), NoData transparent, at most a given number of pixels on its
// longer side, written as PNG.

#include <string>

namespace fallowmere {

struct QuickLookColor {
  int red = 0, green = 0, blue = 0;
};

struct QuickLook {
  std::string png;  // the file written
  int width = 0, height = 0;
  double minimum = 0, maximum = 0;  // the values the ramp's ends stand for
  bool empty = false;               // every cell NoData: the picture is transparent
};

// Reads the grid (a path with or without its extension) and writes the PNG
// whole or not at all. Throws IoError naming the grid or the file.
QuickLook writeQuickLook(const std::string& grid, const std::string& png, QuickLookColor low, QuickLookColor high,
                         int maxPixels = 200);

}  // namespace fallowmere
