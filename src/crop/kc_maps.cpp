#include "crop/kc_maps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "common/run_lock.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/grid_blocks.h"
#include "gis/month_names.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "host/map.h"
#include "host/ui.h"
#include "stage/stage_strips.h"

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

// Months that burn the same polygons share one burn of each strip, held
// from the first of them in the strip to the last.
struct KcStrips {
  std::vector<GridWindow> strips;
  std::size_t selectionCount = 0;
  std::vector<std::size_t> selectionOf;  // per month
  std::vector<bool> lastUse;             // per month: the last month of its selection
};

// Per cell of a strip: the index windows held at once and the month's
// result. Besides the strip: the burner's bands, the month's writer and
// GDAL's block cache as far as one grid fills it (the writers hand their
// tiles to the file past it); over several strips each other month's writer
// is open too, between its writes. All of it planned before any grid is
// made, so a budget below one tile column is refused with nothing written.
KcStrips planKcStrips(const GridSpec& grid, const std::vector<std::vector<bool>>& selections) {
  KcStrips plan;
  if (selections.empty()) return plan;  // no month to make
  std::map<std::vector<bool>, std::size_t> idOf;
  for (const std::vector<bool>& selection : selections) {
    const auto [it, added] = idOf.emplace(selection, idOf.size());
    plan.selectionOf.push_back(it->second);
  }
  plan.selectionCount = idOf.size();
  std::vector<std::size_t> first(plan.selectionCount, selections.size()), last(plan.selectionCount, 0);
  for (std::size_t i = 0; i < selections.size(); ++i) {
    const std::size_t id = plan.selectionOf[i];
    first[id] = std::min(first[id], i);
    last[id] = i;
  }
  plan.lastUse.resize(selections.size());
  std::size_t held = 0;
  for (std::size_t i = 0; i < selections.size(); ++i) {
    plan.lastUse[i] = last[plan.selectionOf[i]] == i;
    std::size_t alive = 0;
    for (std::size_t id = 0; id < plan.selectionCount; ++id)
      if (first[id] <= i && last[id] >= i) ++alive;
    held = std::max(held, alive);
  }
  const std::uint64_t months = selections.size();
  const std::uint64_t bytesPerCell = sizeof(int32_t) * held + sizeof(float);
  const std::uint64_t oneWriter = saturatingSum(
      saturatingSum(FeatureBurner::memoryFor(grid), GridWriter::memoryFor(grid)), gdalCacheBytesFor(grid, 1));
  plan.strips = planStageStrips(grid, bytesPerCell, oneWriter);
  if (plan.strips.size() > 1 && months > 1)
    plan.strips = planStageStrips(
        grid, bytesPerCell, saturatingSum(oneWriter, saturatingProduct(months - 1, GridWriter::heldMemoryFor(grid))));
  return plan;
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
    const KcStrips plan = planKcStrips(grid, selections);

    // Strip by strip from the west, each strip's months in order: a polygon
    // burn is made once per strip and selection, and every month's grid has
    // its writer open from the first strip to the last. A grid that fits is
    // one strip, each month's grid finished as it is made; over several, the
    // months are finished in the last strip, so a cancel before it leaves no
    // new grid, only whole old ones.
    FeatureBurner burner(landCover);
    std::vector<std::unique_ptr<GridWriter>> writers(months.size());
    Raster out;
    const std::size_t steps = plan.strips.size() * months.size();
    for (std::size_t s = 0; s < plan.strips.size(); ++s) {
      const GridWindow& window = plan.strips[s];
      const bool lastStrip = s + 1 == plan.strips.size();
      std::vector<std::vector<int32_t>> burnt(plan.selectionCount);
      for (std::size_t i = 0; i < months.size(); ++i) {
        if (runner.cancelled()) return;  // the grids finished so far stay
        const std::string name = kcGridName(months[i], settings.RefETMethod);
        runner.progress(static_cast<double>(s * months.size() + i) / static_cast<double>(steps), name);
        const std::size_t sel = plan.selectionOf[i];
        if (burnt[sel].empty()) burnt[sel] = burner.burnIndices(grid, window, selections[i]);
        const std::vector<int32_t>& index = burnt[sel];
        const std::vector<float>& value = coefficients[i];
        out.grid = windowGrid(grid, window);
        out.noData = kNoData;
        out.cells.resize(index.size());
        parallelFor(0, index.size(), [&](std::size_t b, std::size_t e) {
          for (std::size_t c = b; c < e; ++c)
            out.cells[c] = index[c] >= 0 ? value[static_cast<std::size_t>(index[c])] : kNoData;
        });
        if (plan.lastUse[i]) std::vector<int32_t>().swap(burnt[sel]);
        if (!writers[i]) writers[i] = std::make_unique<GridWriter>(grid, outFolder, name);
        writers[i]->write(window, out.cells, out.noData);
        if (lastStrip) {
          // A month's grid replaces one of its name only once whole.
          runner.wrote(writers[i]->finish());
          writers[i].reset();
        }
      }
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
