/*
 * Keeps tables of REAL columns in SQLite files: one function creates a fresh file with an empty
 * table, one appends rows from column arrays, and one reads a table back column by column. Each
 * call opens its own connection and closes it on return, so the file is the only state they share.
 * The table must exist before rows are appended or read. NaN in memory and NULL in the file stand
 * for each other in both directions.
 */
#include "gis/work_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/error.h"

namespace fallowmere {

namespace {

// sqlite3_close refuses a connection that still has open statements, so a Stmt must be destroyed
// before its Db. Declaring the Db first ensures this.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Doubles embedded quotes, so a"b becomes "a""b" and the name cannot end the identifier early.
std::string identifier(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Copies SQLite's message into the exception while the connection is still open; the unwinding
// that follows may close it.
[[noreturn]] void fail(sqlite3* db, const std::string& path, const std::string& what) {
  throw IoError("Work database " + path + ": " + what + (db != nullptr ? std::string(": ") + sqlite3_errmsg(db) : ""));
}

Db open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually returns a handle even
  // when opening fails, and that handle must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK) fail(db.get(), path, "cannot open");
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

void exec(sqlite3* db, const std::string& path, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before being freed.
    std::string message = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw IoError("Work database " + path + ": " + message);
  }
}

Stmt prepare(sqlite3* db, const std::string& path, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail(db, path, "cannot prepare a statement");
  return Stmt(raw);
}

}  // namespace

// Deletes whatever file is at dbPath, including any other tables in it, and starts again with this
// single table.
void createRealTable(const std::string& dbPath, const std::string& table, std::span<const std::string_view> columns) {
  std::error_code ec;
  if (std::filesystem::exists(dbPath, ec)) {
    if (!std::filesystem::remove(dbPath, ec) || ec)
      throw IoError("Cannot delete the old work database " + dbPath + (ec ? ": " + ec.message() : ""));
  }
  Db db = open(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::string sql = "CREATE TABLE " + identifier(table) + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) sql += (c ? ", " : "") + identifier(columns[c]) + " REAL";
  exec(db.get(), dbPath, sql + ")");
}

// data[c] points to the values of columns[c], at least rows of them, or is null for an all-NULL
// column. The rows go in as one transaction: all of them or none.
void appendRealRows(const std::string& dbPath, const std::string& table, std::span<const std::string_view> columns,
                    std::span<const double* const> data, std::size_t rows) {
  if (data.size() != columns.size()) throw IoError("Work database " + dbPath + ": column count mismatch");
  Db db = open(dbPath, SQLITE_OPEN_READWRITE);
  // A scratch file rebuilt by every run: no need to survive a power cut mid-write.
  exec(db.get(), dbPath, "PRAGMA synchronous=OFF");
  exec(db.get(), dbPath, "PRAGMA journal_mode=MEMORY");

  // Several rows per statement: fewer steps, the same bound-parameter insert.
  const std::size_t ncols = columns.size();
  // With 10 columns this is 32766 / 10 = 3276, then / 8 = 409 rows per statement. Very wide tables
  // would come out at 0 (4096 columns: 7 / 8), and the loop below would never advance, so the
  // floor is 1.
  const std::size_t perStatement = std::max<std::size_t>(1, 32766 / std::max<std::size_t>(ncols, 1) / 8);
  // For two columns and two rows the values part is (?,?),(?,?).
  auto insertSql = [&](std::size_t nrows) {
    std::string names, one = "(";
    for (std::size_t c = 0; c < ncols; ++c) {
      names += (c ? ", " : "") + identifier(columns[c]);
      one += c ? ",?" : "?";
    }
    one += ")";
    std::string sql = "INSERT INTO " + identifier(table) + " (" + names + ") VALUES ";
    for (std::size_t r = 0; r < nrows; ++r) sql += (r ? "," : "") + one;
    return sql;
  };

  exec(db.get(), dbPath, "BEGIN");
  try {
    Stmt batch = prepare(db.get(), dbPath, insertSql(perStatement));
    Stmt single;
    for (std::size_t r0 = 0; r0 < rows;) {
      std::size_t n = std::min(perStatement, rows - r0);
      // Rows left after the full batches go in one at a time. With 409 per statement, 1000 rows
      // take two batches (818 rows) and then 182 single inserts.
      if (n < perStatement && !single) single = prepare(db.get(), dbPath, insertSql(1));
      sqlite3_stmt* st = n == perStatement ? batch.get() : single.get();
      std::size_t count = n == perStatement ? n : 1;
      // Parameters count from 1 and run row by row, while the source arrays are stored by column.
      int p = 1;
      for (std::size_t r = r0; r < r0 + count; ++r)
        for (std::size_t c = 0; c < ncols; ++c, ++p) {
          const double* col = data[c];
          if (col == nullptr || std::isnan(col[r]))
            sqlite3_bind_null(st, p);
          else
            sqlite3_bind_double(st, p, col[r]);
        }
      if (sqlite3_step(st) != SQLITE_DONE) fail(db.get(), dbPath, "cannot insert rows");
      // A statement must be reset before it can be bound and stepped again. Old bindings survive
      // the reset, but the loop overwrites each of them.
      sqlite3_reset(st);
      r0 += count;
    }
    exec(db.get(), dbPath, "COMMIT");
  } catch (...) {
    // Called directly with its result ignored, so a failing rollback cannot replace the original
    // exception. Both statements are already finalized here, as they belong to the try block.
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Returns the columns in table order and the rows in rowid order. An empty table gives the column
// names with empty value lists.
RealTable readRealTable(const std::string& dbPath, const std::string& table) {
  Db db = open(dbPath, SQLITE_OPEN_READONLY);
  Stmt st = prepare(db.get(), dbPath, "SELECT * FROM " + identifier(table) + " ORDER BY rowid");
  RealTable out;
  int n = sqlite3_column_count(st.get());
  for (int c = 0; c < n; ++c) out.columns.emplace_back(sqlite3_column_name(st.get(), c));
  out.values.resize(static_cast<std::size_t>(n));
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    for (int c = 0; c < n; ++c)
      out.values[static_cast<std::size_t>(c)].push_back(sqlite3_column_type(st.get(), c) == SQLITE_NULL
                                                            ? std::nan("")
                                                            : sqlite3_column_double(st.get(), c));
  // The loop also ends on an error, so this check keeps a partly read table from being returned as
  // complete.
  if (rc != SQLITE_DONE) fail(db.get(), dbPath, "cannot read table " + table);
  return out;
}

}  // namespace fallowmere
