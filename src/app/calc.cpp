#include "app/calc.h"

#include <algorithm>
#include <cctype>

#include "app/counting_ui.h"
#include "common/error.h"
#include "common/memory.h"
#include "display/layer_display.h"
#include "gis/map_algebra.h"
#include "gis/raster_io.h"
#include "stage/stage_strips.h"

namespace fallowmere {

namespace {

// Names match without regard to case, as in the expressions.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

CalcResult runCalc(const CalcRequest& request, Map& map, Ui& ui) {
  MapExpression expression = MapExpression::parse(request.expression);

  std::vector<RasterBinding> inputs;
  for (const auto& b : request.bindings) {
    std::string dataset = findRasterDataset(b.dataset);
    if (dataset.empty()) throw IoError("Cannot open the raster dataset " + b.dataset + " bound to [" + b.name + "]");
    inputs.push_back({b.name, dataset});
  }

  MapAlgebra algebra;
  AnalysisEnvironment& env = algebra.environment();
  if (request.cellSize) env.setCellSize(*request.cellSize);
  switch (request.extent.kind) {
    case ExtentChoice::Kind::Default: break;
    case ExtentChoice::Kind::Values: env.setExtent(request.extent.values); break;
    case ExtentChoice::Kind::Dataset:
      if (findRasterDataset(request.extent.dataset).empty())
        throw IoError("Cannot open the raster dataset " + request.extent.dataset + " whose extent the result covers");
      env.setExtentFromDataset(request.extent.dataset);
      break;
  }
  requireOutputFolder(request.output);

  // A binding the expression does not use is a mistake worth saying; so is a name left unbound.
  for (const auto& in : inputs)
    if (std::none_of(expression.names().begin(), expression.names().end(),
                     [&](const std::string& n) { return sameName(n, in.name); }))
      throw InputError("[" + in.name + "] is bound but the expression \"" + request.expression + "\" does not use it");
  for (const auto& n : expression.names())
    if (std::none_of(inputs.begin(), inputs.end(), [&](const RasterBinding& in) { return sameName(n, in.name); }))
      throw InputError("The map algebra expression \"" + request.expression + "\" uses [" + n +
                       "], which is not bound to a raster: add " + n + "=RASTER");

  for (const auto& in : inputs) algebra.bindDataset(in.name, in.dataset);
  // Column strips as wide as the memory budget holds, each evaluated from
  // the windows of the inputs it needs and written as it is made: the bytes
  // of the whole grid at once, whatever the grid's size. A budget below one
  // tile column is refused with the sizes before anything is written.
  std::vector<std::string> datasets;
  for (const auto& in : inputs) datasets.push_back(in.dataset);
  const GridSpec grid = algebra.outputGrid(expression);  // says what is wrong with the inputs' grids
  const StageStrips plan = planStripsOverDatasets([&] { return grid; }, datasets, (datasets.size() + 1) * sizeof(float),
                                                  /*zonesBurnt=*/false);

  CalcResult out;
  out.gridPath =
      writeStageGrid(plan, request.output.folder, request.output.name,
                     [&](const GridWindow& window, Raster& strip) { algebra.evaluate(expression, window, strip); });
  out.grid = grid;
  CountingUi counted(ui);
  out.note = showResultGrid(map, counted, out.gridPath, request.output.name, request.ramp);
  map.refresh();
  out.messagesShown = counted.messages();
  return out;
}

}  // namespace fallowmere
