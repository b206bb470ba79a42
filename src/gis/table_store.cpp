/*
 * Keeps tables in an SQLite database file and offers them as whole columns, query results or a
 * Recordset with a current row. A TableStore and the recordsets it opens share one Connection,
 * which stays open until the last of them is gone. Statement wraps a single prepared statement,
 * and its failures surface as exceptions. Bulk writes run through inTransaction, so they take
 * effect whole or not at all, and nest inside a transaction the caller began. Numeric columns are
 * appended through a virtual table that reads the caller's arrays, with Connection::source as the
 * link between the two.
 */
#include "gis/table_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/error.h"
#include "common/parallel.h"

namespace fs = std::filesystem;

namespace fallowmere {

// Wraps a name in double quotes and doubles the quotes inside it, so that a"b becomes "a""b".
// Names with spaces or SQL keywords then work, and a name cannot end its own quoting.
std::string quoteIdentifier(std::string_view name) {
  if (name.empty()) throw InputError("A table or column name cannot be empty");
  std::string out = "\"";
  for (char c : name) {
    // SQLite stops reading a statement at the first NUL, so the rest of the text would be lost
    // without notice.
    if (c == '\0') throw InputError("A table or column name cannot hold a NUL character");
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

namespace {
// The columns a bulk append is reading, served to SQLite as the rows of a
// virtual table (see appendColumns).
struct ColumnSource {
  // Neither the pointer list nor the arrays behind it are owned; both belong to the caller of
  // appendColumns and must last until it returns.
  std::span<const double* const> columns;
  std::size_t rowCount = 0;
};
}  // namespace

struct TableStore::Connection {
  sqlite3* db = nullptr;
  std::string path;
  ColumnSource source;        // what the column module serves now
  bool columnModule = false;  // registered on this connection
  ~Connection() {
    // The v2 form puts off the closing until the last statement is finalised, where the plain form
    // would refuse and leave the handle open.
    if (db) sqlite3_close_v2(db);
  }
  // The text is that of the connection's latest SQLite call, so this must be called before any
  // other call on the connection.
  [[noreturn]] void fail(const std::string& what) const {
    throw IoError(what + " in " + path + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
  }
};

namespace {

using Conn = TableStore::Connection;

class Statement {
 public:
  Statement(const Conn& c, const std::string& sql) : c_(c) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail) != SQLITE_OK)
      c.fail("Cannot prepare the statement '" + sql + "'");
    // SQLite accepts text that is blank or just a comment and hands back no statement, without an
    // error.
    if (!stmt_) throw InputError("The statement '" + sql + "' is empty");
    // SQLite prepares the first statement and points tail at the rest. Spaces and semicolons may
    // follow, so "SELECT 1; " passes, but "SELECT 1; SELECT 2" is refused where the second part
    // would otherwise be skipped in silence.
    for (; tail && *tail; ++tail)
      if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
        // No destructor runs for a constructor that throws: the prepared
        // statement would keep the connection (and its file) open for good.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw InputError("Only one statement at a time can be executed: '" + sql + "'");
      }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by the type the value holds, with parameters counted from 1. A NaN is stored as null.
  // SQLITE_TRANSIENT makes SQLite copy text and bytes, so the value may go away before the
  // statement runs.
  void bind(int i, const FieldValue& v) {
    int rc = SQLITE_OK;
    if (isNull(v))
      rc = sqlite3_bind_null(stmt_, i);
    else if (auto* n = std::get_if<long long>(&v))
      rc = sqlite3_bind_int64(stmt_, i, *n);
    else if (auto* d = std::get_if<double>(&v))
      rc = std::isnan(*d) ? sqlite3_bind_null(stmt_, i) : sqlite3_bind_double(stmt_, i, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text(stmt_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob(stmt_, i, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) c_.fail("Cannot bind a parameter");
  }
  // NaN is bound as null.
  void bindNumber(int i, double v) {
    int rc = std::isnan(v) ? sqlite3_bind_null(stmt_, i) : sqlite3_bind_double(stmt_, i, v);
    if (rc != SQLITE_OK) c_.fail("Cannot bind a parameter");
  }
  void bindAll(const std::vector<FieldValue>& values) {
    // SQLite treats an unbound parameter as null, so without this check too few values would
    // quietly write or compare nulls.
    if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(stmt_))
      throw InputError("The statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt_)) + " parameters, " +
                       std::to_string(values.size()) + " given");
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
  }
  // true: a row is ready.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.fail("Cannot run the statement '" + std::string(sqlite3_sql(stmt_)) + "'");
  }
  void reset() {
    // A reset alone keeps the old bindings. Clearing them stops a value of one row from reaching
    // the next when a statement is reused.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int columnCount() const { return sqlite3_column_count(stmt_); }
  std::string columnName(int i) const { return sqlite3_column_name(stmt_, i); }
  FieldValue column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(stmt_, i));
      case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
      case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      case SQLITE_BLOB: {
        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
        return Blob{std::vector<unsigned char>(p, p + sqlite3_column_bytes(stmt_, i))};
      }
      default: return std::monostate{};
    }
  }
  double number(int i) const {
    // SQLite itself would return 0 for a null, which could not be told from a stored zero.
    return sqlite3_column_type(stmt_, i) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                                        : sqlite3_column_double(stmt_, i);
  }
  long long integer(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  const Conn& c_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::shared_ptr<Conn> connect(const std::string& path, int flags) {
  auto c = std::make_shared<Conn>();
  c->path = path;
  // A store is used by one thread at a time, so the connection needs no lock
  // of its own: that lock was a tenth of the time of a bulk append.
  if (sqlite3_open_v2(path.c_str(), &c->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    c->fail("Cannot open the database");
  // Waits up to 5000 milliseconds for a lock held by another connection before a statement fails
  // as busy.
  sqlite3_busy_timeout(c->db, 5000);
  sqlite3_extended_result_codes(c->db, 1);
  return c;
}

// Several field types share one SQL type, so reading a table back through describeColumn gives
// Integer for an ObjectId and Double for a Single. Geometry leaves the switch and reaches the
// throw.
std::string declaredType(const FieldDef& f) {
  switch (f.type) {
    case FieldType::Integer:
    case FieldType::ObjectId: return "INTEGER";
    case FieldType::Single:
    case FieldType::Double: return "DOUBLE";
    case FieldType::Text: return f.width > 0 ? "TEXT(" + std::to_string(f.width) + ")" : "TEXT";
    case FieldType::Date: return "DATETIME";
    case FieldType::Blob: return "BLOB";
    case FieldType::Geometry: break;
  }
  throw InputError("The column '" + f.name + "' has a type a database table cannot hold");
}

// Matches parts of the declared type, and the first match wins, much as SQLite derives a column's
// affinity. Tables made elsewhere work too: "VARCHAR(40)" gives Text of width 40, and
// "DECIMAL(10,2)" matches none of the tests and becomes Double.
FieldDef describeColumn(const std::string& name, std::string type) {
  for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  FieldDef f{name, FieldType::Text, 0, 0};
  auto has = [&](const char* s) { return type.find(s) != std::string::npos; };
  if (has("INT"))
    f.type = FieldType::Integer;
  else if (has("CHAR") || has("TEXT") || has("CLOB"))
    f.type = FieldType::Text;
  else if (has("BLOB") || type.empty())
    f.type = FieldType::Blob;
  else if (has("DATE") || has("TIME"))
    f.type = FieldType::Date;
  else
    f.type = FieldType::Double;
  auto open = type.find('(');
  // atoi stops at the first character that is no digit, so of "(10,2)" just the 10 is kept, as the
  // width.
  if (open != std::string::npos) f.width = std::atoi(type.c_str() + open + 1);
  return f;
}

}  // namespace

TableStore::TableStore(std::shared_ptr<Connection> c) : db_(std::move(c)) {}
TableStore::TableStore(TableStore&&) noexcept = default;
TableStore& TableStore::operator=(TableStore&&) noexcept = default;
TableStore::~TableStore() = default;

TableStore TableStore::create(const std::string& path) {
  // SQLite would open an existing file without complaint even with the create flag, so the refusal
  // to reuse one has to be made here.
  if (fs::exists(path)) throw IoError("Cannot create the database " + path + ": the file exists");
  return TableStore(connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

TableStore TableStore::open(const std::string& path) {
  // Gives a plain message for a missing file. The open flags below lack SQLITE_OPEN_CREATE, so
  // SQLite would not make one either.
  if (!fs::exists(path)) throw IoError("The database " + path + " does not exist");
  auto c = connect(path, SQLITE_OPEN_READWRITE);
  // A file that is not a database fails here rather than at the first query.
  Statement check(*c, "SELECT count(*) FROM sqlite_master");
  check.step();
  // The check statement still refers to the Connection while it is finalised after this line. That
  // holds because moving the shared pointer leaves the Connection itself in place.
  return TableStore(std::move(c));
}

const std::string& TableStore::path() const {
  return db_->path;
}

void TableStore::defineTable(const std::string& table, const std::vector<FieldDef>& columns) {
  if (columns.empty()) throw InputError("The table " + table + " needs at least one column");
  std::string sql = "CREATE TABLE " + quoteIdentifier(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quoteIdentifier(columns[i].name) + " " + declaredType(columns[i]);
  }
  execute(sql + ")");
}

void TableStore::dropTable(const std::string& table) {
  execute("DROP TABLE IF EXISTS " + quoteIdentifier(table));
}

std::vector<std::string> TableStore::tableNames() const {
  std::vector<std::string> out;
  // The escape makes the underscore literal, since LIKE would otherwise let it stand for any
  // character and also hide a table called "sqlites". Tables of the temporary schema are not
  // listed in sqlite_master.
  Statement s(
      *db_,
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
  while (s.step()) out.push_back(std::get<std::string>(s.column(0)));
  return out;
}

bool TableStore::hasTable(const std::string& table) const {
  for (const auto& n : tableNames())
    if (n == table) return true;
  return false;
}

std::vector<FieldDef> TableStore::columns(const std::string& table) const {
  std::vector<FieldDef> out;
  Statement s(*db_, "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
  s.bind(1, table);
  while (s.step()) out.push_back(describeColumn(std::get<std::string>(s.column(0)), valueText(s.column(1))));
  if (out.empty()) throw InputError("There is no table " + table + " in " + db_->path);
  return out;
}

void TableStore::execute(const std::string& sql, const std::vector<FieldValue>& parameters) {
  Statement s(*db_, sql);
  s.bindAll(parameters);
  // Rows are discarded, but stepping has to go on to the end for the statement to finish its work.
  while (s.step()) {
  }
}

QueryResult TableStore::query(const std::string& sql, const std::vector<FieldValue>& parameters) const {
  Statement s(*db_, sql);
  s.bindAll(parameters);
  QueryResult r;
  for (int i = 0; i < s.columnCount(); ++i) r.columns.push_back(s.columnName(i));
  while (s.step()) {
    std::vector<FieldValue> row;
    for (int i = 0; i < s.columnCount(); ++i) row.push_back(s.column(i));
    r.rows.push_back(std::move(row));
  }
  return r;
}

void TableStore::begin() {
  execute("BEGIN");
}
void TableStore::commit() {
  execute("COMMIT");
}
void TableStore::rollback() {
  execute("ROLLBACK");
}

Recordset TableStore::openTable(const std::string& table,
                                const std::vector<std::pair<std::string, FieldValue>>& equals) {
  Recordset r;
  // The recordset holds the connection too, so it can still update and delete after the TableStore
  // is gone.
  r.db_ = db_;
  r.table_ = table;
  for (const auto& c : columns(table)) r.columns_.push_back(c.name);
  // The rowid comes first and is kept beside each row, at the same index in rowids_, for update
  // and deleteCurrent to address the row by. The table's own columns therefore start at 1 in the
  // result.
  std::string sql = "SELECT rowid";
  for (const auto& c : r.columns_) sql += ", " + quoteIdentifier(c);
  sql += " FROM " + quoteIdentifier(table);
  std::vector<FieldValue> params;
  for (std::size_t i = 0; i < equals.size(); ++i) {
    // A null among the conditions matches no row, because in SQL a comparison with null is never
    // true.
    sql += (i ? " AND " : " WHERE ") + quoteIdentifier(equals[i].first) + " = ?";
    params.push_back(equals[i].second);
  }
  sql += " ORDER BY rowid";
  Statement s(*db_, sql);
  s.bindAll(params);
  while (s.step()) {
    r.rowids_.push_back(s.integer(0));
    std::vector<FieldValue> row;
    for (int i = 1; i < s.columnCount(); ++i) row.push_back(s.column(i));
    r.rows_.push_back(std::move(row));
  }
  r.changed_.assign(r.columns_.size(), false);
  return r;
}

std::vector<double> TableStore::readColumn(const std::string& table, const std::string& column) const {
  Statement s(*db_, "SELECT " + quoteIdentifier(column) + " FROM " + quoteIdentifier(table) + " ORDER BY rowid");
  std::vector<double> out;
  while (s.step()) out.push_back(s.number(0));
  return out;
}

// Reads the next rowCount rows after afterRowid and moves afterRowid to the last one read, so
// repeated calls walk the table. With rowids 1, 2, 5 and a count of 2, starting at 0, the first
// call returns rows 1 and 2, the second row 5, and the third empty columns with afterRowid still
// 5. Nulls come back as NaN.
std::vector<std::vector<double>> TableStore::readColumns(const std::string& table,
                                                         const std::vector<std::string>& columns, long long& afterRowid,
                                                         std::size_t rowCount) const {
  std::string names;
  for (const auto& c : columns) names += quoteIdentifier(c) + ", ";
  Statement s(*db_,
              "SELECT " + names + "rowid FROM " + quoteIdentifier(table) + " WHERE rowid > ? ORDER BY rowid LIMIT ?");
  s.bind(1, FieldValue(afterRowid));
  s.bind(2, FieldValue(static_cast<long long>(rowCount)));
  std::vector<std::vector<double>> out(columns.size());
  for (auto& column : out) column.reserve(rowCount);
  // The rowid was selected after the requested columns, so its index equals their number.
  const int last = static_cast<int>(columns.size());
  while (s.step()) {
    for (int i = 0; i < last; ++i) out[static_cast<std::size_t>(i)].push_back(s.number(i));
    afterRowid = s.integer(last);
  }
  return out;
}

namespace {

// Runs the work in one transaction: committed when it returns, rolled back
// when it throws. Inside a transaction the caller opened, a savepoint of it:
// the caller's one commit then writes everything at once.
template <class Work>
void inTransaction(TableStore& store, sqlite3* db, Work&& work) {
  // Autocommit is off exactly while a transaction is open. SQLite does not nest BEGIN, so the work
  // then gets a savepoint instead, and a failure undoes this part alone and leaves the caller's
  // earlier changes pending.
  if (sqlite3_get_autocommit(db) == 0) {
    store.execute("SAVEPOINT part");
    try {
      work();
      store.execute("RELEASE part");
    } catch (...) {
      store.execute("ROLLBACK TO part");
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be
      // released.
      store.execute("RELEASE part");
      throw;
    }
    return;
  }
  // Stands outside the try block: if BEGIN fails there is no transaction to roll back.
  store.begin();
  try {
    work();
    store.commit();
  } catch (...) {
    store.rollback();
    throw;
  }
}

}  // namespace

void TableStore::writeColumn(const std::string& table, const std::string& column, const std::vector<double>& values) {
  std::vector<long long> rowids;
  {
    // The rowids are collected first and this statement is finalised at the end of the block, so
    // the updates do not change a table that is still being read.
    Statement ids(*db_, "SELECT rowid FROM " + quoteIdentifier(table) + " ORDER BY rowid");
    while (ids.step()) rowids.push_back(ids.integer(0));
  }
  // Fewer values than rows are allowed: with rowids 1, 4, 9 and two values, rows 1 and 4 are
  // written and row 9 keeps what it has.
  if (values.size() > rowids.size())
    throw InputError("Cannot write " + std::to_string(values.size()) + " values into the column " + column + " of " +
                     table + ", which has " + std::to_string(rowids.size()) + " rows");
  inTransaction(*this, db_->db, [&] {
    Statement s(*db_, "UPDATE " + quoteIdentifier(table) + " SET " + quoteIdentifier(column) + " = ? WHERE rowid = ?");
    for (std::size_t i = 0; i < values.size(); ++i) {
      s.bind(1, values[i]);
      s.bind(2, rowids[i]);
      s.step();
      s.reset();
    }
  });
}

void TableStore::appendColumns(const std::string& table, const std::vector<std::string>& columnNames,
                               const std::vector<std::vector<double>>& columns) {
  if (columnNames.size() != columns.size()) throw InputError("Column names and columns do not pair up");
  std::size_t n = columns.empty() ? 0 : columns[0].size();
  // The virtual table reads each array up to one common row count, so a shorter column would be
  // read past its end.
  for (const auto& c : columns)
    if (c.size() != n) throw InputError("The columns appended to " + table + " differ in length");
  std::vector<const double*> pointers;
  for (const auto& c : columns) pointers.push_back(c.data());
  appendColumns(table, columnNames, pointers, n);
}

namespace {

// A read-only virtual table over the columns of a ColumnSource: column c of
// row r is columns[c][r], NaN (or a null column) read as NULL. An append
// runs as one INSERT ... SELECT over it, so SQLite builds each record
// straight from the arrays: no statement text per batch of rows and no
// parameter bound per value.
constexpr const char* kColumnModule = "fallowmere_columns";
constexpr const char* kColumnSourceTable = "temp.fallowmere_column_source";

struct SourceTable {
  // Must stay the first member: SQLite hands back a pointer to base, and the callbacks cast it to
  // the whole struct. The same holds for SourceCursor.
  sqlite3_vtab base{};
  const ColumnSource* source = nullptr;
};
struct SourceCursor {
  sqlite3_vtab_cursor base{};
  std::size_t row = 0;
  std::size_t rowCount = 0;
  const double* const* columns = nullptr;
};

// Declares one untyped column per source column, so two of them give "CREATE TABLE x(c0, c1)". The
// count is read from the ColumnSource at this moment, which is why appendColumns fills it before
// it creates the table.
int sourceCreate(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  const auto* source = static_cast<const ColumnSource*>(aux);
  std::string sql = "CREATE TABLE x(";
  for (std::size_t c = 0; c < source->columns.size(); ++c) sql += (c ? ", c" : "c") + std::to_string(c);
  sql += ")";
  if (int rc = sqlite3_declare_vtab(db, sql.c_str()); rc != SQLITE_OK) return rc;
  auto* table = new SourceTable;
  table->source = source;
  *out = &table->base;
  return SQLITE_OK;
}
int sourceDisconnect(sqlite3_vtab* table) {
  delete reinterpret_cast<SourceTable*>(table);
  return SQLITE_OK;
}
int sourceBestIndex(sqlite3_vtab* table, sqlite3_index_info* info) {
  // Just the size is reported and no constraint is taken over, so each use is a full scan and
  // SQLite applies any condition itself.
  const auto rows = static_cast<double>(reinterpret_cast<SourceTable*>(table)->source->rowCount);
  info->estimatedCost = rows;
  info->estimatedRows = static_cast<sqlite3_int64>(rows);
  return SQLITE_OK;
}
int sourceOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** out) {
  const ColumnSource& source = *reinterpret_cast<SourceTable*>(table)->source;
  auto* cursor = new SourceCursor;
  // The cursor takes its own copy of the count and the pointer, sparing sourceEof and sourceColumn
  // the way through the table for each value.
  cursor->rowCount = source.rowCount;
  cursor->columns = source.columns.data();
  *out = &cursor->base;
  return SQLITE_OK;
}
int sourceClose(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<SourceCursor*>(cursor);
  return SQLITE_OK;
}
int sourceFilter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
  // SQLite calls this before it reads and again for each new scan, so this is where the cursor
  // goes to the first row.
  reinterpret_cast<SourceCursor*>(cursor)->row = 0;
  return SQLITE_OK;
}
int sourceNext(sqlite3_vtab_cursor* cursor) {
  ++reinterpret_cast<SourceCursor*>(cursor)->row;
  return SQLITE_OK;
}
int sourceEof(sqlite3_vtab_cursor* cursor) {
  const auto* c = reinterpret_cast<SourceCursor*>(cursor);
  return c->row >= c->rowCount;
}
int sourceColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
  const auto* c = reinterpret_cast<SourceCursor*>(cursor);
  const double* values = c->columns[static_cast<std::size_t>(column)];
  // A null pointer stands for a column that is null in all rows, so it is tested before the row is
  // read.
  if (values == nullptr || std::isnan(values[c->row]))
    sqlite3_result_null(context);
  else
    sqlite3_result_double(context, values[c->row]);
  return SQLITE_OK;
}
int sourceRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<SourceCursor*>(cursor)->row) + 1;
  return SQLITE_OK;
}

// The order of the entries is fixed by SQLite. sourceCreate serves both creating and connecting,
// and sourceDisconnect both disconnecting and destroying, as the table has no storage of its own.
// The empty entry after sourceRowid is the update method, which makes the table read-only.
const sqlite3_module kColumnSourceModule = {
    0,           sourceCreate, sourceCreate, sourceBestIndex, sourceDisconnect, sourceDisconnect,
    sourceOpen,  sourceClose,  sourceFilter, sourceNext,      sourceEof,        sourceColumn,
    sourceRowid, nullptr,      nullptr,      nullptr,         nullptr,          nullptr,
    nullptr,     nullptr,      nullptr,      nullptr,         nullptr,          nullptr,
};

}  // namespace

void TableStore::appendColumns(const std::string& table, const std::vector<std::string>& columnNames,
                               std::span<const double* const> columns, std::size_t rowCount) {
  if (columnNames.size() != columns.size() || columns.empty())
    throw InputError("Column names and columns do not pair up");
  // Registered once per connection, at the first bulk append. The module keeps the address of
  // db_->source, which stays valid because the Connection never moves, even when the TableStore
  // does.
  if (!db_->columnModule) {
    if (sqlite3_create_module_v2(db_->db, kColumnModule, &kColumnSourceModule, &db_->source, nullptr) != SQLITE_OK)
      db_->fail("Cannot register the column reader");
    db_->columnModule = true;
  }
  // SQLite looks in the temporary schema before the main one, so "main." makes sure the rows go to
  // the table in the file.
  std::string insert = "INSERT INTO main." + quoteIdentifier(table) + " (";
  std::string select = ") SELECT ";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    insert += (c ? ", " : "") + quoteIdentifier(columnNames[c]);
    select += (c ? ", c" : "c") + std::to_string(c);
  }
  // Has to be set before the virtual table is created, since its columns are declared from this
  // and its rows are read from it.
  db_->source = {columns, rowCount};
  // The source table lives in the connection's temporary schema, never in
  // the file, and goes with the transaction whatever happens.
  struct Forget {
    ColumnSource& source;
    // Runs on a throw as well, so the connection does not keep pointers into the caller's arrays.
    ~Forget() { source = {}; }
  } forget{db_->source};
  inTransaction(*this, db_->db, [&] {
    execute(std::string("CREATE VIRTUAL TABLE ") + kColumnSourceTable + " USING " + kColumnModule);
    execute(insert + select + " FROM " + kColumnSourceTable);
    // Frees the fixed name, so that the next append can create the table again with its own number
    // of columns, even within the same outer transaction.
    execute(std::string("DROP TABLE ") + kColumnSourceTable);
  });
}

void TableStore::appendRows(const std::string& table, const std::vector<std::string>& columnNames,
                            const std::vector<std::vector<FieldValue>>& rows) {
  std::string sql = "INSERT INTO " + quoteIdentifier(table) + " (";
  std::string marks;
  for (std::size_t i = 0; i < columnNames.size(); ++i) {
    sql += (i ? ", " : "") + quoteIdentifier(columnNames[i]);
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  inTransaction(*this, db_->db, [&] {
    // Prepared once and reused for each row. A row whose length differs from the column names
    // makes bindAll throw, and the rows before it are then rolled back too.
    Statement s(*db_, sql);
    for (const auto& row : rows) {
      s.bindAll(row);
      s.step();
      s.reset();
    }
  });
}

int Recordset::findField(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (equalsIgnoreCase(columns_[i], name)) return static_cast<int>(i);
  return -1;
}

int Recordset::require(std::string_view field) const {
  int i = findField(field);
  if (i < 0) throw InputError("There is no field '" + std::string(field) + "' in the table " + table_);
  return i;
}

void Recordset::moveFirst() {
  adding_ = false;
  current_ = 0;
  changed_.assign(columns_.size(), false);
}

// Leaving a new row that was not stored with update discards it and ends past the last row. Once
// there, further calls stay there.
void Recordset::moveNext() {
  if (adding_) {
    adding_ = false;
    current_ = rows_.size();
  } else if (current_ < rows_.size()) {
    ++current_;
  }
  changed_.assign(columns_.size(), false);
}

std::vector<FieldValue>& Recordset::currentRow() {
  if (adding_) return newRow_;
  if (current_ >= rows_.size()) throw InputError("No current row in the table " + table_ + ": past the last row");
  return rows_[current_];
}

const std::vector<FieldValue>& Recordset::currentRow() const {
  // The other overload changes nothing itself, so the cast just saves writing its checks twice.
  return const_cast<Recordset*>(this)->currentRow();
}

FieldValue Recordset::value(int field) const {
  if (field < 0 || field >= fieldCount())
    throw InputError("No field number " + std::to_string(field) + " in " + table_);
  return currentRow()[static_cast<std::size_t>(field)];
}

// Changes the row in memory and marks the field. The database sees nothing until update, which
// writes the marked fields.
void Recordset::setValue(int field, const FieldValue& v) {
  if (field < 0 || field >= fieldCount())
    throw InputError("No field number " + std::to_string(field) + " in " + table_);
  currentRow()[static_cast<std::size_t>(field)] = v;
  changed_[static_cast<std::size_t>(field)] = true;
}

void Recordset::addNew() {
  adding_ = true;
  // The new row lives apart from rows_ until update has stored it, so abandoning it leaves the
  // loaded rows as they were.
  newRow_.assign(columns_.size(), std::monostate{});
  changed_.assign(columns_.size(), false);
}

// Writes the marked fields of the current row, as an INSERT while a row is being added and as an
// UPDATE otherwise. The marks and the adding state are cleared only after the statement has run,
// so after a failure the values can be corrected and update called again.
void Recordset::update() {
  std::vector<FieldValue> params;
  std::string sql;
  if (adding_) {
    std::string names, marks;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Fields that were not set are left out of the INSERT, so the database gives them the
      // column's default instead of an explicit null.
      if (!changed_[i]) continue;
      names += (names.empty() ? "" : ", ") + quoteIdentifier(columns_[i]);
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(newRow_[i]);
    }
    // An INSERT with an empty column list is not valid SQL, so a row with no field set needs this
    // form.
    sql = names.empty() ? "INSERT INTO " + quoteIdentifier(table_) + " DEFAULT VALUES"
                        : "INSERT INTO " + quoteIdentifier(table_) + " (" + names + ") VALUES (" + marks + ")";
  } else {
    auto& row = currentRow();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!changed_[i]) continue;
      sql += (sql.empty() ? "" : ", ") + quoteIdentifier(columns_[i]) + " = ?";
      params.push_back(row[i]);
    }
    // With nothing marked there is no SET list to build, and the row is already as stored.
    if (sql.empty()) return;
    sql = "UPDATE " + quoteIdentifier(table_) + " SET " + sql + " WHERE rowid = ?";
    // The rowid fills the last placeholder, after those of the SET list, so it must be added after
    // the values.
    params.emplace_back(std::in_place_type<long long>, rowids_[current_]);
  }
  Statement s(*db_, sql);
  s.bindAll(params);
  s.step();
  if (adding_) {
    // Has to be read before another insert on this connection replaces it. Storing it with the row
    // keeps rowids_ and rows_ in step, so the new row, now current, can be edited or deleted at
    // once.
    rowids_.push_back(sqlite3_last_insert_rowid(db_->db));
    rows_.push_back(newRow_);
    adding_ = false;
    current_ = rows_.size() - 1;
  }
  changed_.assign(columns_.size(), false);
}

void Recordset::deleteCurrent() {
  // A row still being added is not in the database, so it is dropped without a statement, and the
  // position ends past the last row.
  if (adding_) {
    adding_ = false;
    current_ = rows_.size();
    return;
  }
  if (current_ >= rows_.size()) throw InputError("No current row to delete in the table " + table_);
  Statement s(*db_, "DELETE FROM " + quoteIdentifier(table_) + " WHERE rowid = ?");
  s.bind(1, rowids_[current_]);
  s.step();
  // The position stays, so the following row becomes current: with three rows, deleting at index 1
  // makes the former third row current. A loop that deletes must not call moveNext for that row as
  // well, or it would skip one.
  rowids_.erase(rowids_.begin() + static_cast<std::ptrdiff_t>(current_));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
  changed_.assign(columns_.size(), false);
}

}  // namespace fallowmere
