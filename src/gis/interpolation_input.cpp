/*
 * Turns a feature class, or its join with a table, into the x, y, value points an interpolation
 * takes, and finds the extent of a raster or shapefile. Two overloads share one template that
 * searches for the rows and then reads each row's point and value; the third takes its values from
 * the caller instead. A selected row ends either in points or in the skipped count, so the two add
 * up to selected.
 */
#include "gis/interpolation_input.h"

#include <filesystem>
#include <map>
#include <type_traits>

#include "common/error.h"
#include "gis/dbase_table.h"
#include "gis/raster_io.h"

namespace fallowmere {

namespace {

template <class Source>
PointSelection select(const Source& source, const FeatureClass& features, std::string_view valueField,
                      const Filter& where) {
  int field = source.requireField(valueField);
  PointSelection out;
  std::vector<long long> rows = source.search(where);
  out.selected = static_cast<long long>(rows.size());
  out.points.reserve(rows.size());
  // Text in the value field that is no number: a joined view has left it
  // out (and says so itself); a feature class is checked here.
  std::map<long long, std::string> malformed;
  // For a view this block is compiled out and the map stays empty, so the lookup in the loop below
  // finds nothing.
  if constexpr (std::is_same_v<Source, FeatureClass>) {
    const std::string& name = features.fields()[static_cast<std::size_t>(field)].name;
    for (const MalformedNumber& bad :
         malformedNumbers(std::filesystem::path(features.path()).replace_extension(".dbf").string()))
      if (equalsIgnoreCase(bad.field, name)) malformed.emplace(bad.row, bad.text);
  }
  for (long long row : rows) {
    auto at = features.point(row);
    auto value = valueNumber(source.value(row, field));
    // Here field may index features.fields() only because the map has entries for a feature class
    // alone; in a view the same number can lie past the feature class's own fields.
    if (auto bad = malformed.find(row); bad != malformed.end()) {
      out.warnings.push_back("The value '" + bad->second + "' of the field " +
                             features.fields()[static_cast<std::size_t>(field)].name + " for feature " +
                             std::to_string(row) + " of " + features.path() + " is not a number in range: it is left out");
      value.reset();
    }
    // With 10 rows selected, two without a shape and one other with a null value, 7 points remain
    // and skipped is 3.
    if (!at || !value) {
      ++out.skipped;
      continue;
    }
    out.points.push_back({at->x, at->y, *value});
  }
  return out;
}

}  // namespace

PointSelection selectInterpolationPoints(const FeatureClass& features, std::string_view valueField,
                                         const Filter& where) {
  return select(features, features, valueField, where);
}

PointSelection selectInterpolationPoints(const JoinView& view, std::string_view valueField, const Filter& where) {
  return select(view, view.features(), valueField, where);
}

PointSelection selectInterpolationPoints(const JoinView& view, std::span<const std::optional<double>> values,
                                         const Filter& where) {
  if (static_cast<long long>(values.size()) != view.rowCount())
    throw Error("The values for the interpolation do not match the stations: " + std::to_string(values.size()) +
                " values for " + std::to_string(view.rowCount()) + " stations");
  PointSelection out;
  std::vector<long long> rows = view.search(where);
  out.selected = static_cast<long long>(rows.size());
  out.points.reserve(rows.size());
  for (long long row : rows) {
    auto at = view.features().point(row);
    // Values are indexed by feature row, not by place in the selection: if the search returns rows
    // 2 and 5, entries 2 and 5 are read. The size check above keeps this index in range.
    const auto& value = values[static_cast<std::size_t>(row)];
    if (!at || !value) {
      ++out.skipped;
      continue;
    }
    out.points.push_back({at->x, at->y, *value});
  }
  return out;
}

Extent datasetExtent(const std::string& path) {
  std::string raster = findRasterDataset(path);
  // The raster is tried first, so it wins where a path could name both a raster and a shapefile.
  if (!raster.empty()) return readGridSpec(raster).extent();
  std::filesystem::path p(path);
  std::string shp = p.extension() == ".shp" || p.extension() == ".SHP" ? path : path + ".shp";
  if (std::filesystem::exists(shp)) return FeatureClass::openPath(path).extent();
  throw IoError("The extent dataset " + path + " is neither a raster nor a shapefile");
}

}  // namespace fallowmere
