/*
 * Keeps a table's cell counts and sums per zone in one JSON part file per folder, and adds the
 * parts of several folders up into the finished table. appendStatTablePart reads the part so far,
 * adds a month and replaces the file; readPartFile and partText are the two directions of that
 * format. A merge first goes through readMatchingParts, which holds each part against the first,
 * because the totals are then added purely by position. The table is built in a staging folder and
 * moved into the output folder as the last step.
 */
#include "stage/stat_parts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"
#include "gis/field_value.h"
#include "host/ui.h"
#include "report/json_value.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// What a part file holds, in the table's row order: months in the order the
// stage summarised them, zones in feature order within each.
struct PartMonth {
  long month = 0;
  double cellSize = 0;
  // cells and sums run parallel to PartFile::zones: index z is the same zone in all of them.
  // readPartFile refuses a month where the lengths differ.
  std::vector<long long> cells;
  std::vector<ExactSum> sums;
};
struct PartFile {
  std::vector<std::string> zones;
  std::vector<double> areas;  // square map units
  std::vector<PartMonth> months;
};

std::string partPath(const std::string& folder, const std::string& tableName) {
  return (fs::path(folder) / statPartsFileName(tableName)).string();
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Cannot read " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Tells a read error from the end of the file; without it a text cut short would go on to the
  // parser.
  if (in.bad()) throw IoError("Cannot read " + path);
  return text;
}

PartFile readPartFile(const std::string& path) {
  JsonValue doc;
  try {
    doc = parseJson(readWholeFile(path));
  } catch (const InputError& e) {
    throw InputError("The part file " + path + " is not valid: " + e.what());
  }
  auto bad = [&](const std::string& what) { return InputError("The part file " + path + " is not valid: " + what); };
  // Anything but a JSON number becomes NaN, which fails every ordered comparison, so the range
  // checks below refuse missing and mistyped values as well. Only a zone's area may stay NaN.
  auto number = [](const JsonValue& v) {
    return v.kind == JsonValue::Kind::Number ? v.number : std::numeric_limits<double>::quiet_NaN();
  };
  PartFile part;
  const JsonValue& zones = doc["zones"];
  if (doc.kind != JsonValue::Kind::Object || zones.kind != JsonValue::Kind::Array) throw bad("no list of zones");
  for (const JsonValue& z : zones.items) {
    if (z["zone"].kind != JsonValue::Kind::String) throw bad("a zone without its value");
    part.zones.push_back(z["zone"].text);
    part.areas.push_back(number(z["area"]));  // null: a polygon without an area
  }
  const JsonValue& months = doc["months"];
  if (months.kind != JsonValue::Kind::Array) throw bad("no list of months");
  for (const JsonValue& m : months.items) {
    PartMonth month;
    const double monthNumber = number(m["month"]);
    // A whole number from 1 to 12: 3 passes, 3.5 and 13 do not. The cast to long waits for this
    // test, since converting NaN or a value out of range is undefined.
    const bool monthOk = monthNumber >= 1 && monthNumber <= 12 && monthNumber == std::floor(monthNumber);
    month.month = monthOk ? static_cast<long>(monthNumber) : 0;
    month.cellSize = number(m["cellSize"]);
    const JsonValue& cells = m["cells"];
    const JsonValue& sums = m["sums"];
    // The lengths are settled before the loop below indexes both lists by zone. Written as !(x >
    // 0), the cell size test also refuses NaN, which x <= 0 would let through.
    if (!monthOk || !(month.cellSize > 0) || cells.kind != JsonValue::Kind::Array ||
        sums.kind != JsonValue::Kind::Array || cells.items.size() != part.zones.size() ||
        sums.items.size() != part.zones.size())
      throw bad("a month without its cell size or one count and sum per zone");
    for (std::size_t z = 0; z < part.zones.size(); ++z) {
      const double count = number(cells.items[z]);
      // A sum travels as a JSON string, not as a number, so it is not rounded to a double on the
      // way. Text that does not parse gives an empty result, refused with the count.
      auto sum = ExactSum::parse(sums.items[z].str());
      // Counts past 2^53 would not have come through the JSON number exactly.
      if (!(count >= 0 && count <= 9007199254740992.0) || count != std::floor(count) || !sum)
        throw bad("the month " + std::to_string(month.month) + " has a bad count or sum for the zone '" +
                  part.zones[z] + "'");
      month.cells.push_back(static_cast<long long>(count));
      month.sums.push_back(*sum);
    }
    part.months.push_back(std::move(month));
  }
  return part;
}

// The inverse of readPartFile, so a change to a key or a list here needs the same change there.
// Zones are written once and each month refers to them by position: counts of 12 and 0 for two
// zones become the cells [12,0].
std::string partText(const PartFile& part) {
  std::string zones = "[";
  for (std::size_t z = 0; z < part.zones.size(); ++z) {
    if (z > 0) zones += ",";
    zones += json::ObjectWriter().str("zone", part.zones[z]).num("area", part.areas[z]).finish();
  }
  zones += "]";
  std::string months = "[";
  for (std::size_t m = 0; m < part.months.size(); ++m) {
    const PartMonth& month = part.months[m];
    std::string cells = "[", sums = "[";
    for (std::size_t z = 0; z < month.cells.size(); ++z) {
      if (z > 0) {
        cells += ",";
        sums += ",";
      }
      cells += std::to_string(month.cells[z]);
      sums += json::string(month.sums[z].text());
    }
    if (m > 0) months += ",\n";
    months += json::ObjectWriter()
                  .num("month", static_cast<double>(month.month))
                  .num("cellSize", month.cellSize)
                  .raw("cells", cells + "]")
                  .raw("sums", sums + "]")
                  .finish();
  }
  months += "]";
  return json::ObjectWriter().raw("zones", zones).raw("months", months).finish() + "\n";
}

// Writes beside the target and renames over it: a reader never sees half a file.
void replaceFileWith(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the stream is tested, so that an error in writing the buffered text shows in
    // its state; left to the destructor it would go unnoticed.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temporary, ec);
      throw IoError("Cannot write " + temporary);
    }
  }
  std::error_code ec;
  // The stream was closed at the end of its block above. The error code form is used so that the
  // temporary file can be removed before the exception is thrown.
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw IoError("Cannot replace " + path + ": " + ec.message());
  }
}

std::string sameNumber(double a) {
  return std::isnan(a) ? std::string("none") : formatShortest(a);
}

// NaN is unequal to itself, so without the second test two parts that both lack an area for a zone
// would never match.
bool sameValue(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// The first difference between two parts that the merge cannot add up, or
// nothing when they have the same zones and months.
std::string differenceOf(const PartFile& a, const std::string& folderA, const PartFile& b, const std::string& folderB) {
  const std::string both = " in " + folderA + " but ";
  // Sizes come first because the loop below indexes b by a's count. Three zones in p1 against four
  // in p2 read "3 zones in p1 but 4 in p2".
  if (a.zones.size() != b.zones.size())
    return std::to_string(a.zones.size()) + " zones" + both + std::to_string(b.zones.size()) + " in " + folderB;
  for (std::size_t z = 0; z < a.zones.size(); ++z) {
    if (a.zones[z] != b.zones[z])
      return "the zone of row " + std::to_string(z + 1) + " is '" + a.zones[z] + "'" + both + "'" + b.zones[z] +
             "' in " + folderB;
    if (!sameValue(a.areas[z], b.areas[z]))
      return "the zone '" + a.zones[z] + "' has the area " + sameNumber(a.areas[z]) + both + sameNumber(b.areas[z]) +
             " in " + folderB;
  }
  auto monthList = [](const PartFile& p) {
    std::string text;
    for (const PartMonth& m : p.months) text += (text.empty() ? "" : ", ") + std::to_string(m.month);
    return text.empty() ? std::string("none") : text;
  };
  bool sameMonths = a.months.size() == b.months.size();
  // Months are compared by position, as the merge adds entry m of each part to entry m of the
  // others. Parts with "1, 2" and "2, 1" are therefore refused, though they hold the same months.
  for (std::size_t m = 0; sameMonths && m < a.months.size(); ++m) sameMonths = a.months[m].month == b.months[m].month;
  if (!sameMonths) return "the months are " + monthList(a) + both + monthList(b) + " in " + folderB;
  // The merge takes the cell size from the first part alone, so the sizes must be exactly equal,
  // with no tolerance.
  for (std::size_t m = 0; m < a.months.size(); ++m)
    if (a.months[m].cellSize != b.months[m].cellSize)
      return "the month " + std::to_string(a.months[m].month) + " has cells of " +
             formatShortest(a.months[m].cellSize) + both + formatShortest(b.months[m].cellSize) + " in " + folderB;
  return {};
}

// The part files of the table in the folders, refused unless each folder
// is given once, holds one and they all add up.
std::vector<PartFile> readMatchingParts(const std::vector<std::string>& partFolders, const std::string& tableName) {
  if (partFolders.empty()) throw InputError("No part folders to merge " + tableName + " from");
  std::set<fs::path> seen;
  std::vector<PartFile> parts;
  for (const std::string& folder : partFolders) {
    std::error_code ec;
    // Resolves spellings such as "out/a" and "out/./a" to one path, since a folder read twice
    // would count its cells twice. If that fails, the path is compared as it was given.
    fs::path canonical = fs::weakly_canonical(folder, ec);
    if (!seen.insert(ec ? fs::path(folder) : canonical).second)
      throw InputError("The part folder " + folder + " is given twice for " + tableName);
    if (!hasStatTableParts(folder, tableName))
      throw InputError("The part folder " + folder + " has no " + statPartsFileName(tableName));
    parts.push_back(readPartFile(partPath(folder, tableName)));
    // Comparing with the first part is enough: parts that each equal it also equal one another.
    // The first is compared with itself and passes.
    const std::string difference = differenceOf(parts.front(), partFolders.front(), parts.back(), folder);
    if (!difference.empty()) throw InputError("The parts of " + tableName + " do not match: " + difference);
  }
  return parts;
}

// Removes a staging folder on every way out.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    // Errors are dropped, because this destructor may run while another exception is on its way,
    // and a second one would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string statPartsFileName(const std::string& tableName) {
  return tableName + std::string(kStatPartsSuffix);
}

bool hasStatTableParts(const std::string& folder, const std::string& tableName) {
  std::error_code ec;
  // With the error code, a missing folder gives false instead of an exception.
  return fs::is_regular_file(partPath(folder, tableName), ec);
}

void appendStatTablePart(const std::string& folder, const std::string& tableName, long month, double cellSize,
                         const std::vector<ZoneAreaMean>& zonal) {
  const std::string path = partPath(folder, tableName);
  PartFile part;
  std::vector<std::string> zones;
  std::vector<double> areas;
  for (const ZoneAreaMean& z : zonal) {
    zones.push_back(valueText(z.zone));
    areas.push_back(z.polygonArea);
  }
  if (hasStatTableParts(folder, tableName)) {
    part = readPartFile(path);
    // A part's first month fixes its zones. Later months hold only positions, so the new
    // statistics must have the same zones and areas in the same order, or counts would be credited
    // to the wrong zone.
    bool same = part.zones == zones && part.areas.size() == areas.size();
    for (std::size_t z = 0; same && z < areas.size(); ++z) same = sameValue(part.areas[z], areas[z]);
    if (!same) throw InputError("The zones changed since the part file " + path + " was begun");
  } else {
    part.zones = std::move(zones);
    part.areas = std::move(areas);
  }
  PartMonth m;
  m.month = month;
  m.cellSize = cellSize;
  for (const ZoneAreaMean& z : zonal) {
    m.cells.push_back(z.cells);
    m.sums.push_back(z.sum);
  }
  part.months.push_back(std::move(m));
  replaceFileWith(path, partText(part));
}

// Called for its exceptions alone: the parts are read and compared as for a merge, then dropped,
// and nothing is written.
void checkStatTableParts(const std::vector<std::string>& partFolders, const std::string& tableName) {
  readMatchingParts(partFolders, tableName);
}

void mergeStatTableParts(const std::vector<std::string>& partFolders, const std::string& outFolder,
                         const std::string& tableName, Ui& ui) {
  BusyPointer busy(ui);
  const std::vector<PartFile> parts = readMatchingParts(partFolders, tableName);

  // Rows as ZonalStatsToTable writes them from the whole grid's statistics:
  // the same area and mean arithmetic on the same exact totals.
  const PartFile& first = parts.front();
  std::vector<std::vector<StatRow>> months;
  for (std::size_t m = 0; m < first.months.size(); ++m) {
    const PartMonth& month = first.months[m];
    // cellSize is the side of a square cell: 30 gives 900, so a zone with 8 cells over all parts
    // gets an area of 7200.
    const double cellArea = month.cellSize * month.cellSize;
    std::vector<StatRow> rows;
    for (std::size_t z = 0; z < first.zones.size(); ++z) {
      // Counts and sums are added over the parts before the one division. Two cells summing to 10
      // in one part and six summing to 6 in another give 16 / 8 = 2; averaging the parts' means of
      // 5 and 1 would give 3.
      long long count = 0;
      ExactSum sum;
      for (const PartFile& p : parts) {
        count += p.months[m].cells[z];
        sum += p.months[m].sums[z];
      }
      // A zone without cells in any part still gets its row, with NaN as the mean and a cell area
      // of 0.
      const double mean =
          count > 0 ? sum.value() / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
      rows.push_back(
          statRowFor(first.zones[z], first.areas[z], static_cast<double>(count) * cellArea, mean, month.month));
    }
    months.push_back(std::move(rows));
  }

  // Written whole in a staging folder of the output folder (same file
  // system), then moved over the old table.
  std::error_code ec;
  if (!fs::is_directory(outFolder, ec)) throw IoError("The output folder " + outFolder + " does not exist");
  StagingFolder staging{fs::path(outFolder) / ("." + tableName + ".merging")};
  // Clears what an interrupted merge may have left: create_directory returns false for a folder
  // that already exists, which the next test takes as a failure.
  fs::remove_all(staging.path, ec);
  if (!fs::create_directory(staging.path, ec))
    throw IoError("Cannot create the folder " + staging.path.string() + ": " + ec.message());
  {
    // The table lives only in this block, so it is destroyed before its files are listed and
    // moved.
    DbaseTable table = createStatTableFile(staging.path.string(), tableName);
    const std::string depthField = statTablePrefix(tableName) + "_D_Ft";
    for (const auto& rows : months) appendStatRows(table, depthField, rows);
  }
  std::vector<fs::path> files;
  // The names are collected before the first move, since changing a folder while iterating over it
  // leaves open which entries are seen.
  for (const auto& entry : fs::directory_iterator(staging.path)) files.push_back(entry.path());
  // The .dbf last: a table is never left with another table's sidecars.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const bool aDbf = equalsIgnoreCase(a.extension().string(), ".dbf"),
               bDbf = equalsIgnoreCase(b.extension().string(), ".dbf");
    // When just one of the two is the .dbf, a sorts first exactly if b is that one; otherwise the
    // paths decide, which keeps the order the same from run to run.
    return aDbf != bDbf ? bDbf : a < b;
  });
  for (const fs::path& file : files) {
    // Takes the place of a file of the same name. On a failure the files moved so far stay in the
    // output folder, and the staging folder is removed with the rest.
    fs::rename(file, fs::path(outFolder) / file.filename(), ec);
    if (ec) throw IoError("Cannot move " + file.string() + " into " + outFolder + ": " + ec.message());
  }
}

}  // namespace fallowmere
