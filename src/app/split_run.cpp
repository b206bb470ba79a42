#include "app/split_run.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "common/dataset_files.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "common/run_lock.h"
#include "crop/crop_et.h"
#include "display/layer_display.h"
#include "gis/feature_class.h"
#include "gis/grid_blocks.h"
#include "gis/grid_parts.h"
#include "gis/raster_io.h"
#include "gis/table_store.h"
#include "irrigation/efficiency.h"
#include "irrigation/net_requirement.h"
#include "irrigation/water_requirement.h"
#include "refet/cell_table.h"
#include "refet/work_database.h"
#include "report/json_value.h"
#include "report/run_record.h"
#include "settings/run_settings.h"
#include "stage/fitted_line.h"
#include "stage/stage.h"
#include "stage/stat_parts.h"
#include "stage/stat_tables.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Digits only, no sign, no blanks, within a long.
std::optional<long> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || text.front() == '+')
    return std::nullopt;
  return value;
}

std::optional<std::pair<long, long>> numberPair(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto a = wholeNumber(text.substr(0, at)), b = wholeNumber(text.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// "rows_A_B" as a band's rows; nothing for another name.
std::optional<std::pair<long, long>> folderRows(const std::string& name) {
  if (name.rfind("rows_", 0) != 0) return std::nullopt;
  auto rows = numberPair(std::string_view(name).substr(5), '_');
  if (!rows || rows->first >= rows->second) return std::nullopt;
  return rows;
}

struct Part {
  long first = 0, end = 0;
  std::string folder, name;
};

std::string rowsText(long first, long end) {
  return std::to_string(first) + ":" + std::to_string(end);
}

// The grids a part folder holds: its .tif files, not the temporary files of
// a save in progress.
std::set<std::string> partGrids(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || p.extension() != ".tif" || p.filename().string().front() == '.') continue;
    names.insert(p.stem().string());
  }
  return names;
}

// Each interpolated grid's method in the part's run records of the reference
// ET and precipitation stages.
std::map<std::string, std::string> interpolationMethods(const std::string& folder) {
  std::map<std::string, std::string> methods;
  for (const char* stage : {"refet", "ppt"}) {
    const fs::path record = fs::path(folder) / kRunRecordFolder / (std::string(stage) + ".json");
    if (!fs::exists(record)) continue;
    std::ifstream in(record, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const JsonValue run = parseJson(text);
    for (const JsonValue& d : run["diagnostics"].items)
      if (!d["grid"].str().empty()) methods[d["grid"].str()] = d["method"].str();
  }
  return methods;
}

// The ramp a stage shows its monthly result grid with, by the grid's name;
// null for the grids no stage shows.
const ColorRamp* resultRamp(const std::string& grid) {
  static const std::pair<std::string_view, const ColorRamp*> kRamps[] = {
      {"RefET_", &ramps::kRefET},       {"Kc_", &ramps::kKc},   {"ET_", &ramps::kCropET},
      {"PPT_", &ramps::kPrecipitation}, {"NIR_", &ramps::kNIR}, {"IRR_", &ramps::kIRR}};
  for (const auto& [prefix, ramp] : kRamps)
    if (grid.rfind(prefix, 0) == 0) return ramp;
  return nullptr;
}

// The parts' work databases, checked: each holds its band's cells (every
// column of the grid, the band's rows), or none of them has one.
struct WorkDatabases {
  std::vector<std::string> paths;  // by part, empty when the parts have none
  bool complete = true;
};

WorkDatabases checkWorkDatabases(const std::vector<Part>& parts, const GridSpec& modelling) {
  WorkDatabases out;
  std::size_t present = 0;
  for (const Part& p : parts) present += fs::exists(fs::path(p.folder) / "GridOP.sqlite") ? 1 : 0;
  if (present == 0) return out;
  for (const Part& p : parts) {
    const std::string path = (fs::path(p.folder) / "GridOP.sqlite").string();
    if (!fs::exists(path)) throw InputError("The part " + p.name + " has no work database GridOP.sqlite");
    const TableStore db = TableStore::open(path);
    const auto cells = valueNumber(db.query("SELECT count(*) FROM GGG").rows.at(0).at(0));
    const long long expected = static_cast<long long>(modelling.cols) * (p.end - p.first);
    if (!cells || static_cast<long long>(*cells) != expected)
      throw InputError("The work database of the part " + p.name + " holds " +
                       (cells ? std::to_string(static_cast<long long>(*cells)) : std::string("no")) +
                       " cells, not its band's " + std::to_string(expected));
    const auto version = valueNumber(db.query("PRAGMA user_version").rows.at(0).at(0));
    out.complete = out.complete && version && *version == 1;
    out.paths.push_back(path);
  }
  return out;
}

// The work database of the whole grid in cell order (column by column from
// the west, north to south): per strip of columns, each part's rows of those
// columns in band order, through the run's own writer, so the file is the
// single run's. Written under a name of its own, then renamed over the old.
std::string mergeWorkDatabases(const std::vector<Part>& parts, const WorkDatabases& dbs, const GridSpec& modelling,
                               const std::string& outFolder) {
  const auto H = static_cast<std::size_t>(modelling.rows), W = static_cast<std::size_t>(modelling.cols);
  // The strip's table and one part's rows of it as read: 11 doubles each.
  const std::uint64_t budget = memoryBudget();
  const std::uint64_t cells =
      std::max<std::uint64_t>(H, std::min<std::uint64_t>(budget / (4 * kCellColumnCount * sizeof(double)), 1 << 22));
  const std::size_t stripCols = std::max<std::size_t>(1, static_cast<std::size_t>(cells) / H);
  const std::vector<std::string> columns(kCellColumnNames.begin(), kCellColumnNames.end());

  const std::string dbFile = (fs::path(outFolder) / ".GridOP.merge").string();
  SetupWorkDatabase(dbFile, "GGG");
  WorkDatabaseWriter writer(dbFile, "GGG");
  std::vector<TableStore> stores;
  for (const std::string& path : dbs.paths) stores.push_back(TableStore::open(path));
  std::vector<long long> after(parts.size(), 0);
  for (std::size_t c0 = 0; c0 < W; c0 += stripCols) {
    const std::size_t c1 = std::min(W, c0 + stripCols);
    CellTable strip;
    strip.appendRows((c1 - c0) * H);
    std::vector<double*> out;
    for (std::size_t k = 0; k < kCellColumnCount; ++k) out.push_back(strip.mutableData(static_cast<CellColumn>(k)));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto first = static_cast<std::size_t>(parts[i].first);
      const auto h = static_cast<std::size_t>(parts[i].end) - first;
      const auto read = stores[i].readColumns("GGG", columns, after[i], (c1 - c0) * h);
      if (read.front().size() != (c1 - c0) * h)
        throw IoError("The work database " + dbs.paths[i] + " ended before its band's cells");
      for (std::size_t k = 0; k < kCellColumnCount; ++k)
        for (std::size_t r = 0; r < read[k].size(); ++r) out[k][(r / h) * H + first + r % h] = read[k][r];
    }
    writer.append(strip);
  }
  writer.finish(dbs.complete);
  const std::string path = (fs::path(outFolder) / "GridOP.sqlite").string();
  std::error_code ec;
  fs::rename(dbFile + kWorkDatabaseExtension, path, ec);
  if (ec) {
    fs::remove(dbFile + kWorkDatabaseExtension, ec);
    throw IoError("Cannot rename the merged work database into " + path + ": " + ec.message());
  }
  return path;
}

// Whether the two files hold the same bytes, read a block at a time.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

// The land use intersected with the zones is made from the whole land cover
// and zones, so every part holds the same one: the first part's files, once
// the others are checked to be the same; none when no part has one.
std::vector<fs::path> checkIntersections(const std::vector<Part>& parts) {
  const std::string stem(kIntersectionName);
  std::vector<fs::path> first;
  for (const Part& p : parts) {
    std::vector<fs::path> files = datasetFiles(p.folder, stem);
    std::sort(files.begin(), files.end());
    if (&p == &parts.front()) {
      first = std::move(files);
      continue;
    }
    bool same = files.size() == first.size();
    for (std::size_t i = 0; same && i < files.size(); ++i)
      same = files[i].filename() == first[i].filename() && sameBytes(files[i], first[i]);
    if (!same)
      throw InputError("The parts " + parts.front().name + " and " + p.name + " hold different " + stem +
                       " shapefiles: make the efficiency map of the parts again");
  }
  return first;
}

// Copies the intersection into the output folder under a name of its own,
// then over the old one; returns its .shp.
std::string copyIntersection(const std::vector<fs::path>& files, const std::string& outFolder) {
  const std::string stem(kIntersectionName), scratch = stem + "_merge" + std::to_string(::getpid());
  removeDatasetFiles(outFolder, scratch);
  try {
    for (const fs::path& f : files)
      fs::copy_file(f, fs::path(outFolder) / (scratch + f.filename().string().substr(stem.size())),
                    fs::copy_options::overwrite_existing);
    DeleteShapefileIfExists(outFolder, stem);
    renameDatasetFiles(outFolder, scratch, stem);
  } catch (const fs::filesystem_error& e) {
    removeDatasetFiles(outFolder, scratch);
    throw IoError("Cannot copy " + stem + " into " + outFolder + ": " + e.what());
  }
  return (fs::path(outFolder) / (stem + ".shp")).string();
}

}  // namespace

PartSelection parseTile(std::string_view text) {
  auto pair = numberPair(text, '/');
  if (!pair || pair->first < 1 || pair->first > pair->second)
    throw InputError("The tile '" + std::string(text) + "' is not I/N with 1 <= I <= N (for example 2/4)");
  PartSelection p;
  p.kind = PartSelection::Kind::Tile;
  p.index = pair->first;
  p.count = pair->second;
  return p;
}

PartSelection parseRows(std::string_view text) {
  auto pair = numberPair(text, ':');
  if (!pair || pair->first >= pair->second)
    throw InputError("The rows '" + std::string(text) +
                     "' are not A:B with 0 <= A < B (rows of the modelling grid, A inclusive, B exclusive)");
  PartSelection p;
  p.kind = PartSelection::Kind::Rows;
  p.first = pair->first;
  p.end = pair->second;
  return p;
}

RowBand partBand(const PartSelection& part, const GridSpec& modelling) {
  if (part.kind == PartSelection::Kind::Rows) {
    if (part.end > modelling.rows)
      throw InputError("The rows " + rowsText(part.first, part.end) + " reach past the modelling grid's " +
                       std::to_string(modelling.rows) + " rows");
    return rowBand(modelling, part.first, part.end);
  }
  const long rows = modelling.rows;
  // Both products fit: rows and the tile count are below 2^31.
  const long first = (part.index - 1) * rows / part.count, end = part.index * rows / part.count;
  if (first >= end)
    throw InputError("The tile " + std::to_string(part.index) + "/" + std::to_string(part.count) +
                     " holds no row: the modelling grid has " + std::to_string(rows) + " rows");
  return rowBand(modelling, first, end);
}

GridSpec settingsModellingGrid(const RunSettings& settings) {
  if (settings.ExtProvider.empty())
    throw InputError("A run in parts needs the extent provider of the settings: its grid's rows are split");
  if (!(settings.CellSize > 0) || !std::isfinite(settings.CellSize))
    throw InputError("The cell size " + plainDecimal(settings.CellSize) + " is not a positive number");
  const FeatureClass provider = FeatureClass::openPath(settings.ExtProvider);
  GridSpec grid = GridSpec::fromExtent(provider.extent(), settings.CellSize, provider.crsWkt());
  if (grid.cols <= 0 || grid.rows <= 0)
    throw InputError("The extent of " + provider.path() + " holds no cell of size " + plainDecimal(settings.CellSize));
  return grid;
}

std::string partFolderName(const RowBand& band) {
  return "rows_" + std::to_string(band.first) + "_" + std::to_string(band.end);
}

std::string partFolder(const std::string& outWorkspace, const RowBand& band) {
  return (fs::path(outWorkspace) / kPartsFolder / partFolderName(band)).string();
}

MergeResult mergeParts(const MergeRequest& request, Ui& ui) {
  MergeResult result;
  RunSettings settings;
  if (!loadStageSettings(request.settingsPath, ui, settings)) throw InputError("The settings could not be loaded");
  if (settings.OutWorkspace.empty()) throw InputError("The output workspace folder of the settings is empty");
  const GridSpec modelling = settingsModellingGrid(settings);
  const std::string partsDir =
      request.partsFolder.empty() ? (fs::path(settings.OutWorkspace) / kPartsFolder).string() : request.partsFolder;
  if (!fs::is_directory(partsDir)) throw IoError("The parts folder " + partsDir + " does not exist");

  std::vector<Part> parts;
  for (const auto& entry : fs::directory_iterator(partsDir)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    if (auto rows = folderRows(name)) parts.push_back({rows->first, rows->second, entry.path().string(), name});
  }
  if (parts.empty()) throw InputError("There is no part (a folder rows_A_B) in " + partsDir);
  std::sort(parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.first != b.first ? a.first < b.first : a.end < b.end; });

  // No part may be running meanwhile: each holds its folder's lock while it runs.
  std::vector<FileLock> partLocks;
  for (const Part& p : parts) partLocks.push_back(lockOutputFolder(p.folder, "fallowmere merge"));

  // The rows of the modelling grid, each in exactly one finished part.
  long covered = 0;
  const Part* previous = nullptr;
  for (const Part& p : parts) {
    if (p.first > covered)
      throw InputError("No part holds the rows " + rowsText(covered, p.first) + " of the modelling grid: rows_" +
                       std::to_string(covered) + "_" + std::to_string(p.first) + " is missing in " + partsDir);
    if (p.first < covered)
      throw InputError("The parts " + previous->name + " and " + p.name + " overlap (rows " +
                       rowsText(p.first, std::min(covered, p.end)) + ")");
    if (!fs::exists(fs::path(p.folder) / kPartDoneFile))
      throw InputError("The part " + p.name + " has not finished (it has no " + std::string(kPartDoneFile) +
                       "): run it again");
    covered = p.end;
    previous = &p;
  }
  if (covered < modelling.rows)
    throw InputError("No part holds the rows " + rowsText(covered, modelling.rows) + " of the modelling grid's " +
                     std::to_string(modelling.rows) + " rows: rows_" + std::to_string(covered) + "_" +
                     std::to_string(modelling.rows) + " is missing in " + partsDir);
  if (covered > modelling.rows)
    throw InputError("The part " + parts.back().name + " reaches past the modelling grid's " +
                     std::to_string(modelling.rows) + " rows");

  // Every grid in every part, its bands joining from its first row on.
  std::set<std::string> names;
  for (const Part& p : parts) names.merge(partGrids(p.folder));
  std::map<std::string, std::vector<GridPartRows>> gridParts;
  std::map<std::string, GridSpec> wholeGrids;
  for (const std::string& name : names) {
    std::vector<GridPartRows>& rows = gridParts[name];
    GridSpec whole;
    long next = 0;
    for (const Part& p : parts) {
      const std::string path = gridPath(p.folder, name);
      if (!fs::exists(path)) throw InputError("The part " + p.name + " has no grid " + name);
      const GridSpec held = readGridSpec(path);
      if (!held.band || held.band->first != p.first || held.band->end != p.end)
        throw InputError("The grid " + path + " is not the part of rows " + rowsText(p.first, p.end) +
                         " of a split run");
      if (rows.empty()) whole = held.whole();
      // Of its rows, the part gives those whose centres lie in its band.
      const GridSpec own = bandOf(held, *held.band);
      if (own.row0 != next || held.xmin != whole.xmin || held.ymax != whole.ymax || held.cellSize != whole.cellSize ||
          held.cols != whole.cols || held.wholeRows != whole.rows || own.row0 < held.row0 ||
          own.row0 + own.rows > held.row0 + held.rows)
        throw InputError("The parts of the grid " + name + " do not join: in " + p.name + " it holds the rows " +
                         rowsText(held.row0, held.row0 + held.rows) + " of a grid of " +
                         std::to_string(held.wholeRows) + " rows, where the parts before it end at row " +
                         std::to_string(next) + " of a grid of " + std::to_string(whole.rows) + " rows");
      next = own.row0 + own.rows;
      if (own.rows > 0) rows.push_back({path, own.row0 - held.row0, own.row0, own.rows});
    }
    if (next != whole.rows)
      throw InputError("The parts of the grid " + name + " end at row " + std::to_string(next) + " of its " +
                       std::to_string(whole.rows));
    wholeGrids[name] = whole;
  }
  // Kriging yields nothing for a whole grid when any of its cells' systems is
  // singular: a part that settled another method than the others for a grid
  // computed its cells differently from the single run.
  std::map<std::string, std::pair<std::string, std::string>> firstMethod;  // grid: method, part
  for (const Part& p : parts)
    for (const auto& [grid, method] : interpolationMethods(p.folder)) {
      auto [it, added] = firstMethod.try_emplace(grid, method, p.name);
      if (!added && it->second.first != method)
        throw InputError("The grid " + grid + " was interpolated by " + it->second.first + " in " + it->second.second +
                         " but by " + method + " in " + p.name +
                         ": its parts are not the grid a single run makes; run the stage that makes it whole");
    }

  std::vector<std::string> tables;
  for (std::string_view table : {kCropETTable, kNirTable, kStatIrr})
    for (const Part& p : parts)
      if (hasStatTableParts(p.folder, std::string(table))) {
        tables.emplace_back(table);
        break;
      }
  std::vector<std::string> folders;
  for (const Part& p : parts) folders.push_back(p.folder);
  for (const std::string& table : tables) checkStatTableParts(folders, table);
  const WorkDatabases workDatabases = checkWorkDatabases(parts, modelling);
  const std::vector<fs::path> intersection = checkIntersections(parts);

  // Each grid is copied strip by strip from the VRT over its parts: the
  // widest strips the memory budget holds, planned (and refused, with the
  // sizes, when not one tile column fits) before anything is written.
  std::map<std::string, long> stripCols;
  for (const auto& [name, whole] : wholeGrids)
    stripCols[name] =
        stripColumnsFor(whole, sizeof(float), GridWriter::memoryFor(whole) + gdalCacheBytes(), memoryBudget());
  fs::create_directories(settings.OutWorkspace);
  FileLock lock = lockOutputFolder(settings.OutWorkspace, "fallowmere merge");
  for (const auto& [name, paths] : gridParts) {
    const std::string vrt = (fs::path(partsDir) / (name + ".vrt")).string();
    writePartsVrt(wholeGrids[name], paths, vrt);
    const GridSpec grid = readGridSpec(vrt);
    GridWriter writer(grid, settings.OutWorkspace, name);
    for (const GridWindow& strip : columnStrips(grid, stripCols[name])) {
      const Raster cells = readRasterWindow(vrt, strip);
      writer.write(strip, cells.cells, cells.noData);
    }
    const std::string path = writer.finish();
    result.outputs.push_back(path);
    if (const ColorRamp* ramp = resultRamp(name); ramp != nullptr && request.map != nullptr)
      showResultGrid(*request.map, ui, path, name, *ramp);
  }
  if (request.map != nullptr) request.map->refresh();
  if (!workDatabases.paths.empty())
    result.outputs.push_back(mergeWorkDatabases(parts, workDatabases, modelling, settings.OutWorkspace));
  for (const std::string& table : tables) {
    mergeStatTableParts(folders, settings.OutWorkspace, table, ui);
    result.outputs.push_back((fs::path(settings.OutWorkspace) / (table + ".dbf")).string());
  }
  if (!intersection.empty()) result.outputs.push_back(copyIntersection(intersection, settings.OutWorkspace));
  // Last, the stages' records of the merged folder, for the report.
  std::vector<RecordPart> recordParts;
  for (const Part& p : parts) recordParts.push_back({p.name, p.folder});
  MergedRunRecords records = mergeRunRecords(recordParts, settings, request.settingsPath, result.outputs);
  result.records = std::move(records.written);
  result.notes = std::move(records.notes);
  return result;
}

}  // namespace fallowmere
