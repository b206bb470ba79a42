// fallowmere calc: map algebra for users. Binds rasters to names, evaluates
// one expression on the analysis grid and saves the result as a "GRID"
// dataset with its QGIS style beside it (app/calc.h).

#include <iostream>
#include <memory>
#include <vector>

#include "app/calc.h"
#include "cli/commands.h"
#include "cli/console_map.h"
#include "cli/console_ui.h"
#include "cli/options.h"
#include "common/error.h"
#include "common/numbers.h"

namespace fallowmere::cli {

namespace {

struct CalcOptions {
  CalcRequest request;
  std::vector<std::string> bindings;  // NAME=RASTER
};

RasterBinding parseBinding(const std::string& b) {
  auto eq = b.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == b.size())
    throw InputError("A binding must be NAME=RASTER, not '" + b + "'");
  std::string name = b.substr(0, eq);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return {name, b.substr(eq + 1)};
}

int runCalcCommand(CalcOptions& o) {
  for (const auto& b : o.bindings) o.request.bindings.push_back(parseBinding(b));
  ConsoleUi ui;
  ConsoleMap map;
  CalcResult result = runCalc(o.request, map, ui);
  if (!result.note.empty()) std::cerr << "note: " << result.note << "\n";
  std::cout << "grid " << o.request.output.name << ": " << result.gridPath << " (" << result.grid.cols << " x "
            << result.grid.rows << " cells of " << formatGeneral(result.grid.cellSize, 6) << ")\n"
            << map.summary();
  // The grid is saved, but a style that could not be written is work not done.
  return result.messagesShown > 0 ? 1 : 0;
}

}  // namespace

void addCalcCommand(CLI::App& app, const GlobalOptions& /*global*/, Runner& runner) {
  auto o = std::make_shared<CalcOptions>();
  CalcRequest& r = o->request;
  auto* cmd = app.add_subcommand(
      "calc", "Map algebra: evaluate an expression over rasters bound to [names] and save the result as a grid");
  cmd->add_option("expression", r.expression,
                  "Expression of [names], numbers, + - * /, parentheses and >=, e.g. \"[ET] - 0.8 * [PPT]\"")
      ->required();
  cmd->add_option("bindings", o->bindings,
                  "NAME=RASTER for every [NAME] of the expression (a raster path, with or "
                  "without its extension)");
  addOutputGrid(*cmd, r.output);
  addCellSize(*cmd, r.cellSize, true);
  addExtent(*cmd, r.extent, "a raster dataset", true, "default: the extent all inputs share");
  addColor(*cmd, "--low", r.ramp.low, "Colour of the low end of the ramp, R,G,B");
  addColor(*cmd, "--high", r.ramp.high, "Colour of the high end of the ramp, R,G,B");
  cmd->callback([&runner, o] { runner = [o] { return runCalcCommand(*o); }; });
}

}  // namespace fallowmere::cli
