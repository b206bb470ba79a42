// fallowmere calc: map algebra for users. Binds rasters to names, evaluates
// one expression on the analysis grid and saves the result as a "GRID"
// dataset with its QGIS style beside it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "cli/commands.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "gis/layer_display.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "host/console_map.h"
#include "host/ui.h"

namespace fallowmere::cli {

namespace {

struct CalcOptions {
  std::string expression;
  std::vector<std::string> bindings;  // NAME=RASTER
  std::string output;
  std::string cellSize = "min";
  std::string extent = "min";
  std::string low = "100,50,50";
  std::string high = "0,255,0";
};

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  std::string part;
  while (std::getline(s, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

// A number as the options take it; one past a double's range is refused as
// such rather than called malformed.
bool parseNumber(const std::string& text, double& value) {
  const ParsedNumber parsed = parseNumberText(text);
  if (parsed.status == ParsedNumber::Status::OutOfRange)
    throw InputError("The number '" + text + "' is out of range (beyond what a double holds)");
  if (!parsed.ok()) return false;
  value = parsed.value;
  return true;
}

// Names match without regard to case, as in the expressions.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

RgbColor parseColor(const std::string& text, const char* option) {
  auto parts = splitCommas(text);
  double c[3];
  bool ok = parts.size() == 3;
  for (std::size_t i = 0; ok && i < 3; ++i)
    ok = parseNumber(parts[i], c[i]) && c[i] >= 0 && c[i] <= 255 && c[i] == std::floor(c[i]);
  if (!ok) throw InputError(std::string(option) + " must be R,G,B with whole numbers 0 to 255, not '" + text + "'");
  return {static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2])};
}

int runCalc(const CalcOptions& o) {
  // Everything is checked before any cell is read.
  MapExpression expression = MapExpression::parse(o.expression);

  struct Input {
    std::string name, dataset;
  };
  std::vector<Input> inputs;
  for (const auto& b : o.bindings) {
    auto eq = b.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == b.size())
      throw InputError("A binding must be NAME=RASTER, not '" + b + "'");
    std::string name = b.substr(0, eq);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::string dataset = findRasterDataset(b.substr(eq + 1));
    if (dataset.empty())
      throw IoError("Cannot open the raster dataset " + b.substr(eq + 1) + " bound to [" + name + "]");
    inputs.push_back({name, dataset});
  }

  MapAlgebra algebra;
  AnalysisEnvironment& env = algebra.environment();
  if (o.cellSize != "min") {
    double v = 0;
    if (!parseNumber(o.cellSize, v)) throw InputError("--cellsize must be a number or 'min', not '" + o.cellSize + "'");
    env.setCellSize(v);
  }
  if (o.extent != "min") {
    auto parts = splitCommas(o.extent);
    double v[4];
    bool numbers = parts.size() == 4;
    for (std::size_t i = 0; numbers && i < 4; ++i) numbers = parseNumber(parts[i], v[i]);
    if (numbers)
      env.setExtent({v[0], v[1], v[2], v[3]});
    else if (!findRasterDataset(o.extent).empty())
      env.setExtentFromDataset(o.extent);
    else
      throw InputError("--extent must be xmin,ymin,xmax,ymax, a raster dataset or 'min', not '" + o.extent + "'");
  }
  RgbColor low = parseColor(o.low, "--low"), high = parseColor(o.high, "--high");

  std::filesystem::path out(o.output);
  std::string folder = out.parent_path().string();
  std::string name = out.filename().string();
  if (name.size() > 4 &&
      (name.compare(name.size() - 4, 4, ".tif") == 0 || name.compare(name.size() - 4, 4, ".TIF") == 0))
    name.resize(name.size() - 4);
  if (name.empty() || name == "." || name == "..")
    throw InputError("-o must name the output grid, not '" + o.output + "'");
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw IoError("The output folder " + folder + " does not exist");

  // A binding the expression does not use is a mistake worth saying; so is a name left unbound.
  for (const auto& in : inputs)
    if (std::none_of(expression.names().begin(), expression.names().end(),
                     [&](const std::string& n) { return sameName(n, in.name); }))
      throw InputError("[" + in.name + "] is bound but the expression \"" + o.expression + "\" does not use it");
  for (const auto& n : expression.names())
    if (std::none_of(inputs.begin(), inputs.end(), [&](const Input& in) { return sameName(n, in.name); }))
      throw InputError("The map algebra expression \"" + o.expression + "\" uses [" + n +
                       "], which is not bound to a raster: add " + n + "=RASTER");

  for (const auto& in : inputs) algebra.bindDataset(in.name, in.dataset);
  {
    // Every input as read and as brought onto the result's grid, the result
    // and a copy when it is saved.
    const GridSpec target = algebra.outputGrid(expression);
    // Sizes from the headers: no cell is read before the check.
    std::uint64_t bytes = saturatingProduct(saturatingProduct(inputs.size() + 2, target.cellCountTotal()), sizeof(float));
    for (const auto& in : inputs)
      bytes = saturatingSum(bytes, saturatingProduct(readGridSpec(in.dataset).cellCountTotal(), sizeof(float)));
    requireMemory(bytes,
                  "map algebra onto " + std::to_string(target.cols) + " x " + std::to_string(target.rows) + " cells");
  }
  Raster result = algebra.evaluate(expression);

  std::string written = saveGrid(result, folder, name);

  ConsoleUi ui;
  ConsoleMap map;
  const std::string note = showResultGrid(map, ui, written, name, ColorRamp{low, high, 256});
  if (!note.empty()) std::cerr << "note: " << note << "\n";
  map.refresh();
  std::cout << "grid " << name << ": " << written << " (" << result.grid.cols << " x " << result.grid.rows
            << " cells of " << formatGeneral(result.grid.cellSize, 15) << ")\n"
            << map.summary();
  // The grid is saved, but a style that could not be written is work not done.
  return ui.messageCount() > 0 ? 1 : 0;
}

}  // namespace

void addCalcCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<CalcOptions>();
  auto* cmd = app.add_subcommand(
      "calc", "Map algebra: evaluate an expression over rasters bound to [names] and save the result as a grid");
  cmd->add_option("expression", o->expression,
                  "Expression of [names], numbers, + - * /, parentheses and >=, e.g. \"[ET] - 0.8 * [PPT]\"")
      ->required();
  cmd->add_option("bindings", o->bindings,
                  "NAME=RASTER for every [NAME] of the expression (a raster path, with or "
                  "without its extension)");
  cmd->add_option("-o,--output", o->output, "Output grid FOLDER/NAME (saved as FOLDER/NAME.tif, style FOLDER/NAME.qml)")
      ->required();
  cmd->add_option("--cellsize", o->cellSize, "Cell size of the result: a number, or 'min' for the finest input")
      ->capture_default_str();
  cmd->add_option("--extent", o->extent,
                  "Extent of the result: xmin,ymin,xmax,ymax, a raster dataset, or 'min' for the extent all inputs "
                  "share")
      ->capture_default_str();
  cmd->add_option("--low", o->low, "Colour of the low end of the ramp, R,G,B")->capture_default_str();
  cmd->add_option("--high", o->high, "Colour of the high end of the ramp, R,G,B")->capture_default_str();
  cmd->callback([&runner, o] { runner = [o] { return runCalc(*o); }; });
}

}  // namespace fallowmere::cli
