#pragma once
// The options of the fallowmere tool, each declared once with its help and
// its checks (type, range, choices), so a command only names the options it
// takes. Numbers are read the same under every locale (common/numbers.h) and
// checked while the command line is parsed, before any file is opened; a bad
// value ends the command with a message that names the option.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/extent_choice.h"
#include "app/output_grid.h"
#include "host/map.h"

namespace fallowmere::cli {

// Inclusive bounds of a number option; none: unbounded on that side.
struct NumberRange {
  std::optional<double> min, max;
};

// A number ("1.5", "-3", "2e3"; no "nan" or "inf"). "--lat" and so on.
CLI::Option* addNumber(CLI::App& cmd, const std::string& name, double& target, const std::string& help,
                       NumberRange range = {});
CLI::Option* addNumber(CLI::App& cmd, const std::string& name, std::optional<double>& target, const std::string& help,
                       NumberRange range = {});
// A whole number within the range.
CLI::Option* addWhole(CLI::App& cmd, const std::string& name, long& target, const std::string& help,
                      NumberRange range = {});
CLI::Option* addWhole(CLI::App& cmd, const std::string& name, std::optional<long>& target, const std::string& help,
                      NumberRange range = {});
// One of the choices, as written.
CLI::Option* addChoice(CLI::App& cmd, const std::string& name, std::string& target, const std::string& help,
                       const std::vector<std::string>& choices);
// R,G,B with whole numbers 0 to 255.
CLI::Option* addColor(CLI::App& cmd, const std::string& name, RgbColor& target, const std::string& help);

// -o/--output: the output grid FOLDER/NAME, always required. FOLDER must
// exist; NAME.tif and NAME are the same grid (app/output_grid.h).
CLI::Option* addOutputGrid(CLI::App& cmd, OutputGrid& target);
// --cellsize: a positive number, in map units. With `finestInput`, 'min' (the
// default) keeps the finest cell size of the inputs and leaves target empty.
CLI::Option* addCellSize(CLI::App& cmd, std::optional<double>& target, bool finestInput);
// --extent: xmin,ymin,xmax,ymax or a dataset; with `sharedByInputs`, 'min'
// (the default) for the extent all inputs share. `datasets` names the
// datasets the command takes ("a raster dataset").
CLI::Option* addExtent(CLI::App& cmd, ExtentChoice& target, const std::string& datasets, bool sharedByInputs,
                       const std::string& defaultHelp);
// --json: one JSON document instead of text.
CLI::Option* addJson(CLI::App& cmd, bool& target, const std::string& help = "Print one JSON object");

}  // namespace fallowmere::cli
