/*
 * Loads a dBASE statistics table into memory, narrows it to chosen fields and writes it out as
 * CSV, JSON or aligned text. loadResultsTable turns the file's columns into rows, selectFields
 * copies a subset, and the writers accept either result because both are a ResultsTable. The code
 * relies on value f of a row belonging to field f. CSV and text output share resultsCellText,
 * while JSON goes through jsonValue so that nulls and numbers stay distinct from text.
 */
#include "results/zonal_results.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "common/csv.h"
#include "common/error.h"
#include "common/json.h"
#include "gis/dbase_table.h"
#include "host/ui.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

constexpr std::array<StatTableChoice, 3> kChoices = {{
    {"StatIRR", "StatIRR: Irrigation water requirement"},
    {"StatNIR", "StatNIR: Net Irrigation water requirement"},
    {"StatCET", "StatCET: Crop Evapotranspitation"},
}};

std::string modifiedText(const fs::path& path) {
  // last_write_time counts on the file clock, so it is moved to the system clock before it can
  // become a time_t. It throws on failure, which is why loadResultsTable calls this function
  // inside its try block.
  const auto system = fs::file_time_type::clock::to_sys(fs::last_write_time(path));
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::string jsonValue(const FieldValue& v) {
  if (isNull(v)) return "null";
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return json::number(*d);
  return json::string(valueText(v));
}

}  // namespace

std::span<const StatTableChoice> statTableChoices() {
  return kChoices;
}

const StatTableChoice* findStatTableChoice(std::string_view name) {
  for (const auto& c : kChoices)
    if (equalsIgnoreCase(c.name, name)) return &c;
  return nullptr;
}

std::optional<ResultsTable> loadResultsTable(const std::string& folder, std::string_view name, Ui& ui) {
  const fs::path path = fs::path(folder) / (std::string(name) + ".dbf");
  // This test stands outside the try block. With the error_code argument, a path that cannot be
  // examined counts as missing instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    ui.message(std::string(kSourceTableMissing));
    return std::nullopt;
  }
  try {
    ResultsTable table;
    table.path = path.string();
    table.modified = modifiedText(path);
    DbaseTable dbf = DbaseTable::open(table.path);
    table.fields = dbf.fields();
    std::vector<std::vector<FieldValue>> columns;
    columns.reserve(table.fields.size());
    for (std::size_t f = 0; f < table.fields.size(); ++f) columns.push_back(dbf.column(static_cast<int>(f)));
    const auto n = static_cast<std::size_t>(dbf.rowCount());
    // The file is read by column but kept by row, so the values are transposed here. Rows start
    // with default values, and a column shorter than the row count leaves those in place.
    table.rows.assign(n, std::vector<FieldValue>(table.fields.size()));
    for (std::size_t f = 0; f < columns.size(); ++f)
      for (std::size_t r = 0; r < n && r < columns[f].size(); ++r) table.rows[r][f] = std::move(columns[f][r]);
    return table;
  } catch (const std::exception& e) {
    ui.message(e.what());
    return std::nullopt;
  }
}

ResultsTable selectFields(const ResultsTable& table, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return table;
  // Marking positions instead of collecting names makes order and repeats harmless: from fields A,
  // B, C the choice "B", "A", "B" gives A, B.
  std::vector<bool> keep(table.fields.size(), false);
  for (const auto& name : chosen) {
    const int i = findFieldIndex(table.fields, name);
    if (i < 0) throw InputError("The table " + table.path + " has no field '" + name + "'");
    keep[static_cast<std::size_t>(i)] = true;
  }
  ResultsTable out;
  out.path = table.path;
  out.modified = table.modified;
  // Source positions of the kept fields; the loop over the rows uses them to pick values in the
  // same order as out.fields.
  std::vector<std::size_t> order;
  for (std::size_t f = 0; f < table.fields.size(); ++f)
    if (keep[f]) {
      order.push_back(f);
      out.fields.push_back(table.fields[f]);
    }
  out.rows.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    std::vector<FieldValue> r;
    r.reserve(order.size());
    for (std::size_t f : order) r.push_back(row[f]);
    out.rows.push_back(std::move(r));
  }
  return out;
}

std::string resultsCellText(const FieldValue& value) {
  // A double that json::number can only write as "null" becomes an empty cell, the same as a
  // missing value.
  if (const auto* d = std::get_if<double>(&value)) return json::number(*d) == "null" ? "" : json::number(*d);
  return valueText(value);
}

void writeResultsCsv(const ResultsTable& table, std::ostream& out) {
  for (std::size_t f = 0; f < table.fields.size(); ++f) out << (f ? "," : "") << csvField(table.fields[f].name);
  out << "\n";
  for (const auto& row : table.rows) {
    for (std::size_t f = 0; f < row.size(); ++f) out << (f ? "," : "") << csvField(resultsCellText(row[f]));
    out << "\n";
  }
}

void writeResultsJson(const ResultsTable& table, std::ostream& out) {
  std::string fields = "[";
  for (std::size_t f = 0; f < table.fields.size(); ++f) fields += (f ? "," : "") + json::string(table.fields[f].name);
  fields += "]";
  std::string rows = "[";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    json::ObjectWriter w;
    // jsonValue has already quoted or formatted the value, so it goes in raw; quoting it again
    // would turn numbers into strings.
    for (std::size_t f = 0; f < table.fields.size(); ++f) w.raw(table.fields[f].name, jsonValue(table.rows[r][f]));
    rows += (r ? ",\n  " : "\n  ") + w.finish();
  }
  // A table without rows closes as "[]" on one line.
  rows += table.rows.empty() ? "]" : "\n ]";
  json::ObjectWriter top;
  // The table name is the file name without folder and extension: "out/StatIRR.dbf" gives
  // "StatIRR".
  top.str("table", fs::path(table.path).stem().string()).str("path", table.path).str("modified", table.modified);
  top.raw("fields", fields).raw("rows", rows);
  out << top.finish() << "\n";
}

// Columns padded to their widest value, numbers to the right.
void writeResultsText(const ResultsTable& t, std::ostream& out) {
  // Widths must be known before the first line is printed, so a first pass formats and keeps all
  // cells. A field "ZONE" with the values "7" and "12345" gets width 5.
  std::vector<std::size_t> width(t.fields.size());
  std::vector<std::vector<std::string>> cells;
  for (std::size_t f = 0; f < t.fields.size(); ++f) width[f] = t.fields[f].name.size();
  for (const auto& row : t.rows) {
    std::vector<std::string> r;
    for (std::size_t f = 0; f < row.size(); ++f) {
      r.push_back(resultsCellText(row[f]));
      width[f] = std::max(width[f], r.back().size());
    }
    cells.push_back(std::move(r));
  }
  // Alignment follows the field's type, not the single value, so that a header lines up with its
  // column.
  auto numeric = [&](std::size_t f) {
    const FieldType type = t.fields[f].type;
    return type == FieldType::Integer || type == FieldType::Double || type == FieldType::Single;
  };
  auto cell = [&](const std::string& s, std::size_t f) {
    // The subtraction cannot wrap below zero, because width[f] is the maximum over the header and
    // the cells of column f.
    const std::string pad(width[f] - s.size(), ' ');
    out << (f ? "  " : "") << (numeric(f) ? pad + s : s + pad);
  };
  for (std::size_t f = 0; f < t.fields.size(); ++f) cell(t.fields[f].name, f);
  out << "\n";
  for (const auto& r : cells) {
    for (std::size_t f = 0; f < r.size(); ++f) cell(r[f], f);
    out << "\n";
  }
}

}  // namespace fallowmere
