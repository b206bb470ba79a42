#pragma once
// The table store: work databases, the irrigation database and scratch
// databases are SQLite files. Every value that comes from a user or a user
// file (zone values, crop names) enters a statement as a bound parameter and
// every table or column name as a quoted identifier; statement texts are the
// system's own. Rows come back in insertion order. A store (and what it
// hands out) is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gis/field_value.h"

struct sqlite3;

namespace fallowmere {

// "name" with embedded double quotes doubled: a safe SQL identifier.
std::string quoteIdentifier(std::string_view name);

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<FieldValue>> rows;
};

class Recordset;

class TableStore {
 public:
  // A new, empty database file; an existing file is an IoError (the caller
  // deletes it first, as a run that starts anew does).
  static TableStore create(const std::string& path);
  // An existing database file; a missing one is an IoError.
  static TableStore open(const std::string& path);

  TableStore(TableStore&&) noexcept;
  TableStore& operator=(TableStore&&) noexcept;
  ~TableStore();

  const std::string& path() const;

  // CREATE TABLE with the columns in order (Integer, Single/Double, Text with
  // its width, Date, Blob), all nullable.
  void defineTable(const std::string& table, const std::vector<FieldDef>& columns);
  void dropTable(const std::string& table);       // no error when it does not exist
  std::vector<std::string> tableNames() const;    // in creation order
  bool hasTable(const std::string& table) const;  // the exact name
  std::vector<FieldDef> columns(const std::string& table) const;

  // One statement of ours with '?' placeholders for the parameters. Text
  // after the first statement is an InputError, so nothing can be stacked.
  void execute(const std::string& sql, const std::vector<FieldValue>& parameters = {});
  QueryResult query(const std::string& sql, const std::vector<FieldValue>& parameters = {}) const;

  void begin();
  void commit();
  void rollback();

  // An updatable recordset over the rows of a table (in insertion order)
  // whose columns equal the given values (compared as SQL =; none: every row).
  Recordset openTable(const std::string& table, const std::vector<std::pair<std::string, FieldValue>>& equals = {});

  // Whole-column work for the cell table: one prepared statement, one
  // transaction. Nulls read as NaN; NaN is written as null.
  std::vector<double> readColumn(const std::string& table, const std::string& column) const;
  // The next rows of the named columns, column-wise, in insertion order: up to
  // rowCount rows after the row whose rowid is afterRowid (0: from the first),
  // which becomes the last row read's rowid. Nulls read as NaN. For reading a
  // large table a window at a time.
  std::vector<std::vector<double>> readColumns(const std::string& table, const std::vector<std::string>& columns,
                                               long long& afterRowid, std::size_t rowCount) const;
  // values[i] goes to the i-th row in insertion order; fewer values than rows
  // leave the remaining rows as they are; more is an InputError (nothing written).
  void writeColumn(const std::string& table, const std::string& column, const std::vector<double>& values);
  // Appends rows given column-wise (every column the same length).
  void appendColumns(const std::string& table, const std::vector<std::string>& columnNames,
                     const std::vector<std::vector<double>>& columns);
  // The same for columns held elsewhere, without copying them: columns[c]
  // points at rowCount values (a null pointer: the column is all null). One
  // INSERT ... SELECT reading the arrays in place, one transaction: the
  // speed of SQLite's one writer, nothing bound value by value.
  void appendColumns(const std::string& table, const std::vector<std::string>& columnNames,
                     std::span<const double* const> columns, std::size_t rowCount);
  // Appends rows of values for the named columns.
  void appendRows(const std::string& table, const std::vector<std::string>& columnNames,
                  const std::vector<std::vector<FieldValue>>& rows);

  struct Connection;

 private:
  explicit TableStore(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> db_;
};

// A static cursor over a table's rows with write-back, in the manner of the
// recordsets the stages walk: move, read and write fields by name (without
// regard to case) or position, update, append, delete the current row.
class Recordset {
 public:
  const std::vector<std::string>& fieldNames() const { return columns_; }
  int fieldCount() const { return static_cast<int>(columns_.size()); }
  int findField(std::string_view name) const;  // -1 when missing

  long long rowCount() const { return static_cast<long long>(rows_.size()); }
  bool eof() const { return current_ >= rows_.size() && !adding_; }
  void moveFirst();
  void moveNext();

  FieldValue value(int field) const;
  FieldValue value(std::string_view field) const { return value(require(field)); }
  // Changes the current row in memory; update() writes it.
  void setValue(int field, const FieldValue& v);
  void setValue(std::string_view field, const FieldValue& v) { setValue(require(field), v); }

  // Starts a new row (all null) as the current row; update() appends it.
  void addNew();
  // Writes the changed values of the current row (or appends the new row).
  void update();
  // Deletes the current row; the next row becomes current.
  void deleteCurrent();

 private:
  friend class TableStore;
  std::shared_ptr<TableStore::Connection> db_;
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<long long> rowids_;
  std::vector<std::vector<FieldValue>> rows_;
  std::vector<FieldValue> newRow_;
  std::vector<bool> changed_;
  std::size_t current_ = 0;
  bool adding_ = false;

  int require(std::string_view field) const;
  std::vector<FieldValue>& currentRow();
  const std::vector<FieldValue>& currentRow() const;
};

}  // namespace fallowmere
