/*
 * Writes and reads the monthly statistics tables and gathers the zone figures that go into them.
 * Zonal statistics of a raster are paired with polygon areas by zoneAreaMeans, statRowFor turns
 * one zone's square metres and inches into acres, feet and acre-feet, and appendStatRows stores
 * such rows in a table made by createStatTableFile. Writing finds fields by name, whereas
 * readStatRows goes by position, so the order in statTableFields must stay as it is. Zones are
 * matched by index throughout, never by their value.
 */
#include "gis/stat_table.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/numbers.h"
#include "gis/zonal.h"

namespace fs = std::filesystem;

namespace fallowmere {

std::string statTablePrefix(std::string_view name) {
  // "StatCET" has 7 characters, so the text from position 4 on is taken: "CET". Its value fields
  // then become CET_D_ft and CET_V_acft.
  return std::string(name.size() > 3 ? name.substr(name.size() - 3) : name);
}

std::vector<FieldDef> statTableFields(std::string_view name) {
  const std::string prefix = statTablePrefix(name);
  return {
      {"ZoneUnit", FieldType::Text, 25, 0},
      {"Area_T_ac", FieldType::Double, 20, 3},
      {"Area_C_ac", FieldType::Double, 24, 3},
      {"Month", FieldType::Integer, 10, 0},
      // Depths of a month stay below a few feet: 11 decimals keep 9 digits
      // down to a hundredth of a foot. Volumes reach millions of acre-feet.
      {prefix + "_D_ft", FieldType::Double, 20, 11},
      {prefix + "_V_acft", FieldType::Double, 20, 9},
  };
}

DbaseTable createStatTableFile(const std::string& folder, const std::string& name) {
  const std::string file = (fs::path(folder) / (name + ".dbf")).string();
  std::error_code ec;
  // The overloads with an error code do not throw, so a file that cannot be removed is reported as
  // an IoError with its path.
  if (fs::exists(file, ec) && !fs::remove(file, ec))
    throw IoError("Cannot remove the old table " + file + ": " + ec.message());
  return DbaseTable::create(file, statTableFields(name));
}

double roundToThousandths(double value) {
  // Infinities and NaN have no decimal digits to round and are returned as they are.
  if (!std::isfinite(value)) return value;
  // On the decimal text, so 1.0005 rounds up as it reads, not down as its
  // binary neighbour below it would.
  std::string text = formatFixed(std::fabs(value), 12);
  const std::size_t point = text.find('.');
  const bool up = point != std::string::npos && point + 4 < text.size() && text[point + 4] >= '5';
  // Drops the point so that a carry can run straight through. 2.34567 gives the digits 2345, its
  // fourth decimal 6 rounds up to 2346, and the result is 2.346.
  std::string digits = text.substr(0, point) + text.substr(point + 1, 3);
  // Each 9 turns to 0 and passes the carry left, and a carry out of the first digit adds a leading
  // 1: 9.9996 goes from 9999 to 10000, read back as 10.000.
  if (up) {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
      if (i == 0) digits.insert(digits.begin(), '1');
    }
  }
  // Counted from the end, since a carry may have made the whole part one digit longer.
  digits.insert(digits.size() - 3, ".");
  double rounded = parseDouble(digits).value_or(std::fabs(value));
  return value < 0 ? -rounded : rounded;
}

StatRow statRowFor(const std::string& zoneUnit, double areaTotalM2, double cellAreaM2, double meanInches, long month) {
  StatRow row;
  row.zoneUnit = zoneUnit;
  row.areaTotal = roundToThousandths(areaTotalM2 / kSquareMetresPerAcre);
  row.areaCells = roundToThousandths(cellAreaM2 / kSquareMetresPerAcre);
  row.month = month;
  // Without cells, or with a NaN mean, depth and volume keep their initial 0, so no NaN reaches
  // the table from here.
  if (cellAreaM2 > 0 && std::isfinite(meanInches)) {
    row.depth = meanInches / 12.0;
    // With 8094 square metres of cells and a mean of 6 inches the depth is 0.5 feet and the volume
    // 0.5 x 8094 / 4047 = 1 acre-foot.
    row.volume = row.depth * cellAreaM2 / kSquareMetresPerAcre;
  }
  return row;
}

void appendStatRows(DbaseTable& table, const std::string& depthField, const std::vector<StatRow>& rows) {
  // The volume field is derived from the depth field: "CET_D_Ft" gives "CET" and so "CET_V_acft".
  const std::string prefix = depthField.substr(0, std::min<std::size_t>(3, depthField.size()));
  // The fields are looked up before the first row is written, so a missing one leaves the table
  // without new rows.
  const int zone = table.requireField("ZoneUnit");
  const int areaT = table.requireField("Area_T_ac");
  const int areaC = table.requireField("Area_C_ac");
  const int month = table.requireField("Month");
  const int depth = table.requireField(depthField);
  const int volume = table.requireField(prefix + "_V_acft");
  const std::size_t n = table.fields().size();
  for (const StatRow& r : rows) {
    std::vector<FieldValue> values(n);
    values[static_cast<std::size_t>(zone)] = r.zoneUnit;
    values[static_cast<std::size_t>(areaT)] = r.areaTotal;
    values[static_cast<std::size_t>(areaC)] = r.areaCells;
    values[static_cast<std::size_t>(month)] = static_cast<long long>(r.month);
    values[static_cast<std::size_t>(depth)] = r.depth;
    values[static_cast<std::size_t>(volume)] = r.volume;
    table.appendRow(values);
  }
  table.flush();
}

std::vector<StatRow> readStatRows(const DbaseTable& table) {
  // Further fields are allowed and ignored. The first six are taken by position because the names
  // of the last two change with the table.
  if (table.fields().size() < 6)
    throw InputError("The table " + table.name() + " does not have the six fields of a statistics table");
  std::vector<std::vector<FieldValue>> columns;
  for (int f = 0; f < 6; ++f) columns.push_back(table.column(f));
  std::vector<StatRow> rows(columns[0].size());
  // A missing area, depth or volume is read as NaN, which keeps it apart from a stored 0, while a
  // missing month becomes 0.
  auto num = [](const FieldValue& v) { return valueNumber(v).value_or(std::nan("")); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].zoneUnit = valueText(columns[0][i]);
    rows[i].areaTotal = num(columns[1][i]);
    rows[i].areaCells = num(columns[2][i]);
    rows[i].month = static_cast<long>(valueNumber(columns[3][i]).value_or(0));
    rows[i].depth = num(columns[4][i]);
    rows[i].volume = num(columns[5][i]);
  }
  return rows;
}

std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField) {
  return zonalAreaMean(values, zones, zoneField, values.grid, 0);
}

std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField,
                                        const GridSpec& whole, long row0) {
  // A band starts at column 0 and must span the full width. The window overload below takes
  // narrower rasters and therefore makes no such check.
  if (values.grid.cols != whole.cols)
    throw InputError("The band of " + std::to_string(values.grid.cols) + " columns does not fit the grid of " +
                     std::to_string(whole.cols) + " columns");
  return zonalAreaMean(values, zones, zoneField, whole, row0, 0);
}

std::vector<ZoneAreaMean> zonalAreaMean(const Raster& values, const FeatureClass& zones, const std::string& zoneField,
                                        const GridSpec& whole, long row0, long col0) {
  return zoneAreaMeans(zonalStatistics(values, zones, zoneField, whole, row0, col0), zones);
}

std::vector<ZoneAreaMean> zoneAreaMeans(std::vector<ZoneStatistics> stats, const FeatureClass& zones) {
  std::vector<double> areas = zones.areas();
  // Areas and statistics come from separate passes over the zones and are joined by index, so
  // unequal counts would give zones the wrong areas.
  if (areas.size() != stats.size()) throw InputError("The zones of " + zones.name() + " changed while they were read");
  std::vector<ZoneAreaMean> out(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) {
    out[i].zone = std::move(stats[i].zone);
    out[i].polygonArea = areas[i];
    out[i].cellArea = stats[i].area;
    out[i].mean = stats[i].mean;
    out[i].cells = stats[i].cells;
    out[i].sum = stats[i].sum;
  }
  return out;
}

}  // namespace fallowmere
