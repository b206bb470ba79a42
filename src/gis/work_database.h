#pragma once
// Work databases: SQLite files holding one table of nullable REAL columns,
// written in bulk from column arrays (rows in array order). Every value goes
// in as a bound parameter and every name as a quoted identifier.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fallowmere {

// Deletes the file when it exists (a file that cannot be deleted is an
// error, nothing is forced), then creates the database with the empty table.
// Throws IoError naming the file.
void createRealTable(const std::string& dbPath, const std::string& table, std::span<const std::string_view> columns);

// Appends rows to the table in one transaction: row k takes data[c][k] for
// column c; NaN, and a null column pointer, are stored as NULL. On failure
// nothing is appended and IoError names the file.
void appendRealRows(const std::string& dbPath, const std::string& table, std::span<const std::string_view> columns,
                    std::span<const double* const> data, std::size_t rows);

// A whole table read back: its column names in table order and one array
// per column, rows in rowid order; NULL reads as NaN.
struct RealTable {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> values;
  std::size_t rows() const { return values.empty() ? 0 : values.front().size(); }
};
RealTable readRealTable(const std::string& dbPath, const std::string& table);

}  // namespace fallowmere
