#include "crop/kc_maps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "common/run_lock.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "display/layer_display.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "host/map.h"
#include "host/ui.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

std::atomic<bool> gKcMapsMade{false};

std::string withoutShpExtension(const std::string& path) {
  if (path.size() > 4 && equalsIgnoreCase(std::string_view(path).substr(path.size() - 4), ".shp"))
    return path.substr(0, path.size() - 4);
  return path;
}

// The length of the number a text starts with, after leading blanks: digits
// with one decimal point, then an exponent only when digits follow it.
std::string_view leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return {};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  return text.substr(start, i - start);
}

// The months of the run, MonB to MonE, in calendar order (none when MonB
// comes after MonE).
std::vector<long> runMonths(const RunSettings& settings) {
  std::vector<long> months;
  for (long m = MonthNumber(settings.MonB); m >= 1 && m <= MonthNumber(settings.MonE); ++m) months.push_back(m);
  return months;
}

}  // namespace

double kcCellSize(std::string_view boxText) {
  double c = parseDouble(leadingNumber(boxText)).value_or(0.0);
  if (c > 500) return 500;
  if (c < 100) return 100;  // NaN cannot come out of a leading number
  return c;
}

std::string kcGridName(long month, std::string_view methodCode) {
  return "Kc_" + MonthName(month) + "_" + std::string(methodCode);
}

bool kcMapsMade() {
  return gKcMapsMade.load();
}
void setKcMapsMade(bool made) {
  gKcMapsMade.store(made);
}
void resetKcMapsMade() {
  gKcMapsMade.store(false);
}

StageResult makeKcMaps(const KcMapRequest& request, StageHost& host) {
  StepRunner runner(host, request.settings.ShowMonitor);
  Ui& ui = runner.ui();
  if (request.landCoverPath.empty()) {
    runner.fail(std::string(kNoLandUseInfo));
    return runner.result();
  }
  if (request.kcTablePath.empty()) {
    runner.fail(std::string(kNoKcInfo));
    return runner.result();
  }
  if (request.cellSizeText.empty()) {
    runner.fail(std::string(kNoCellSize));
    return runner.result();
  }
  const double cellSize = kcCellSize(request.cellSizeText);
  const RunSettings& settings = request.settings;
  const std::string outFolder = settings.OutWorkspace;

  BusyPointer busy(ui);
  runner.run("", [&] {
    if (outFolder.empty()) throw InputError("No output folder is set in the run settings");
    fs::create_directories(outFolder);
    FileLock lock = lockOutputFolder(outFolder, "Make Kc Maps");

    FeatureClass landCover = FeatureClass::openPath(withoutShpExtension(request.landCoverPath));
    DbaseTable kc = DbaseTable::open(request.kcTablePath);
    if (kc.fields().empty()) throw InputError("The Kc table " + kc.path() + " has no fields");
    // The land cover's attributes follow its FID and Shape pseudo-fields.
    int cropField = -1;
    if (request.cropTypeField.empty()) {
      if (landCover.fields().size() <= 2) throw InputError("The land cover " + landCover.name() + " has no fields");
      cropField = static_cast<int>(landCover.fields().size()) - 1;
    } else {
      cropField = landCover.requireField(request.cropTypeField);
    }

    // The join: each polygon's Kc row, by its crop type as text; the first
    // row of a crop type that the table holds twice.
    std::unordered_map<std::string, std::size_t> kcRowOf;
    const std::vector<FieldValue> keys = kc.column(0);
    for (std::size_t r = 0; r < keys.size(); ++r) kcRowOf.emplace(valueText(keys[r]), r);
    const std::vector<FieldValue> crops = landCover.column(cropField);
    std::vector<long long> rowOfFeature(crops.size(), -1);
    for (std::size_t f = 0; f < crops.size(); ++f) {
      if (isNull(crops[f])) continue;
      auto it = kcRowOf.find(valueText(crops[f]));
      if (it != kcRowOf.end()) rowOfFeature[f] = static_cast<long long>(it->second);
    }

    const std::vector<long> months = runMonths(settings);
    // Per month: each polygon's coefficient, and which polygons are burnt
    // (those with a Kc row whose coefficient is not 0).
    std::vector<std::vector<float>> coefficients;
    std::vector<std::vector<bool>> selections;
    for (long m : months) {
      const std::vector<FieldValue> column = kc.column(kc.requireField("Kc_" + MonthName(m)));
      std::vector<float> value(crops.size(), kNoData);
      std::vector<bool> selected(crops.size(), false);
      for (std::size_t f = 0; f < crops.size(); ++f) {
        if (rowOfFeature[f] < 0) continue;
        std::optional<double> v = valueNumber(column[static_cast<std::size_t>(rowOfFeature[f])]);
        if (!v || *v == 0 || !std::isfinite(*v)) continue;
        value[f] = static_cast<float>(*v);
        selected[f] = true;
      }
      coefficients.push_back(std::move(value));
      selections.push_back(std::move(selected));
    }

    GridSpec grid = GridSpec::fromExtent(landCover.extent(), cellSize, landCover.crsWkt());
    if (grid.cols <= 0 || grid.rows <= 0)
      throw InputError("The land cover " + landCover.name() + " covers no cell of " + formatShortest(cellSize));
    if (host.band) grid = coveringBandOf(grid, *host.band, "The Kc grids");
    // Months that burn the same polygons share one burn; a burn is kept only
    // until the last month that needs it.
    std::map<std::vector<bool>, std::size_t> lastUse;
    for (std::size_t i = 0; i < months.size(); ++i) lastUse[selections[i]] = i;
    // The most burns held at once: those first used at or before a month and
    // last used at or after it.
    std::size_t held = 0;
    {
      std::map<std::vector<bool>, std::size_t> firstUse;
      for (std::size_t i = months.size(); i-- > 0;) firstUse[selections[i]] = i;
      for (std::size_t i = 0; i < months.size(); ++i) {
        std::size_t alive = 0;
        for (const auto& [selection, first] : firstUse)
          if (first <= i && lastUse[selection] >= i) ++alive;
        held = std::max(held, alive);
      }
    }
    requireMemory(grid.cellCountTotal() * (sizeof(float) + sizeof(int32_t) * held),
                  "Kc maps over " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) + " cells");

    FeatureBurner burner(landCover);
    std::map<std::vector<bool>, std::vector<int32_t>> burnt;
    for (std::size_t i = 0; i < months.size(); ++i) {
      if (runner.cancelled()) return;  // the grids made so far stay
      const std::string name = kcGridName(months[i], settings.RefETMethod);
      runner.progress(static_cast<double>(i) / static_cast<double>(months.size()), name);
      auto it = burnt.find(selections[i]);
      if (it == burnt.end()) it = burnt.emplace(selections[i], burner.burnIndices(grid, selections[i])).first;
      const std::vector<int32_t>& index = it->second;
      const std::vector<float>& value = coefficients[i];
      Raster out(grid, kNoData, kNoData);
      parallelFor(0, index.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c)
          if (index[c] >= 0) out.cells[c] = value[static_cast<std::size_t>(index[c])];
      });
      if (lastUse[selections[i]] == i) burnt.erase(it);
      // The save replaces a grid of the same name only once the new one is whole.
      runner.wrote(saveGrid(out, outFolder, name));
    }
  });
  if (!runner.ok()) return runner.result();
  ui.message(std::string(kKcMapsDone));
  setKcMapsMade(true);
  runner.result().completed = true;
  return runner.result();
}

bool addKcMapLayers(const RunSettings& settings, Map& map, Ui& ui) {
  try {
    for (long m : runMonths(settings)) {
      const std::string name = kcGridName(m, settings.RefETMethod);
      const std::string path = requireGridDataset(settings.OutWorkspace, name);
      showResultGrid(map, ui, path, name, ramps::kKc);
    }
    map.refresh();
    return true;
  } catch (const std::exception& e) {
    ui.message(e.what());
    return false;
  }
}

StageResult showKcMaps(const std::string& settingsPath, StageHost& host) {
  StageResult result;
  if (!kcMapsMade()) {
    host.ui->message(std::string(kKcMapsNotMade));
    return result;
  }
  RunSettings settings;
  if (!loadStageSettings(settingsPath, *host.ui, settings)) {
    result.hadErrors = true;
    return result;
  }
  if (host.map != nullptr && !addKcMapLayers(settings, *host.map, *host.ui)) {
    result.hadErrors = true;
    return result;
  }
  result.completed = true;
  return result;
}

}  // namespace fallowmere
