#include "gis/mdb_import.h"

#include <mdbtools.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "gis/table_store.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Long memo fields must fit the bound buffer whole.
constexpr std::size_t kBindSize = 1 << 20;
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

struct MdbCloser {
  void operator()(MdbHandle* h) const { mdb_close(h); }
};
struct TableCloser {
  void operator()(MdbTableDef* t) const { mdb_free_tabledef(t); }
};

FieldType columnType(int mdbType) {
  switch (mdbType) {
    case MDB_BOOL:
    case MDB_BYTE:
    case MDB_INT:
    case MDB_LONGINT:
    case MDB_COMPLEX: return FieldType::Integer;
    case MDB_MONEY:
    case MDB_FLOAT:
    case MDB_DOUBLE:
    case MDB_NUMERIC: return FieldType::Double;
    case MDB_DATETIME: return FieldType::Date;
    case MDB_OLE:
    case MDB_BINARY: return FieldType::Blob;
    default: return FieldType::Text;
  }
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// An Access date: days since 1899-12-30, the fraction the time of day (of
// its absolute value for dates before then). Converted here rather than by
// the library, whose conversion gives no date outside 1900 to about 4637.
std::string accessDateText(double value) {
  double whole = std::trunc(value);
  long long seconds = std::llround(std::fabs(value - whole) * 86400.0);
  long long days = static_cast<long long>(whole);
  if (seconds >= 86400) {
    seconds -= 86400;
    days += value < 0 ? -1 : 1;
  }
  long long y;
  unsigned m, d;
  civilFromDays(daysFromCivil(1899, 12, 30) + days, y, m, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return buf;
}

FieldValue convert(MdbHandle* mdb, MdbColumn* col, FieldType type, const char* bound, int length,
                   const std::string& where) {
  if (length <= 0 && col->col_type != MDB_OLE) return std::monostate{};
  switch (type) {
    case FieldType::Integer: {
      char* end = nullptr;
      long long v = std::strtoll(bound, &end, 10);
      if (end == bound) throw IoError("Cannot read the whole number '" + std::string(bound) + "' in " + where);
      return v;
    }
    case FieldType::Double: {
      char* end = nullptr;
      double v = std::strtod(bound, &end);
      if (end == bound) throw IoError("Cannot read the number '" + std::string(bound) + "' in " + where);
      return v;
    }
    case FieldType::Blob: {
      if (col->col_type == MDB_OLE) {
        if (length <= 0) return std::monostate{};
        std::size_t size = 0;
        void* data = mdb_ole_read_full(mdb, col, &size);
        if (!data) return std::monostate{};
        auto* p = static_cast<unsigned char*>(data);
        Blob b{std::vector<unsigned char>(p, p + size)};
        std::free(data);
        return b;
      }
      auto* p = reinterpret_cast<const unsigned char*>(bound);
      return Blob{std::vector<unsigned char>(p, p + length)};
    }
    case FieldType::Date:
      if (col->cur_value_len == 8) return accessDateText(mdb_get_double(mdb->pg_buf, col->cur_value_start));
      return std::string(bound, static_cast<std::size_t>(length));
    default: return std::string(bound, static_cast<std::size_t>(length));
  }
}

ImportedTable importTable(MdbHandle* mdb, MdbCatalogEntry* entry, TableStore& store) {
  std::unique_ptr<MdbTableDef, TableCloser> table(mdb_read_table(entry));
  std::string name = entry->object_name;
  if (!table) throw IoError("Cannot read the table " + name);
  mdb_read_columns(table.get());
  mdb_rewind_table(table.get());

  std::size_t n = table->num_cols;
  std::vector<FieldDef> defs;
  std::vector<std::string> names;
  std::vector<FieldType> types;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<int> lengths(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
    FieldType t = columnType(col->col_type);
    int width = (t == FieldType::Text && col->col_type == MDB_TEXT) ? col->col_size / (IS_JET3(mdb) ? 1 : 2) : 0;
    defs.push_back({col->name, t, width, 0});
    names.push_back(col->name);
    types.push_back(t);
    buffers.emplace_back(new char[kBindSize]());
    mdb_bind_column(table.get(), static_cast<int>(i) + 1, buffers.back().get(), &lengths[i]);
  }
  if (defs.empty()) throw IoError("The table " + name + " has no columns");
  store.defineTable(name, defs);

  std::vector<std::vector<FieldValue>> rows;
  ImportedTable result{name, n, 0};
  auto flush = [&] {
    store.appendRows(name, names, rows);
    result.rows += static_cast<long long>(rows.size());
    rows.clear();
  };
  while (mdb_fetch_row(table.get())) {
    std::vector<FieldValue> row;
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
      row.push_back(convert(mdb, col, types[i], buffers[i].get(), lengths[i], "column " + names[i] + " of " + name));
    }
    rows.push_back(std::move(row));
    if (rows.size() >= 10000) flush();
  }
  flush();
  return result;
}

}  // namespace

std::vector<ImportedTable> importMdb(const std::string& mdbPath, const std::string& sqlitePath) {
  if (!fs::exists(mdbPath)) throw IoError("The Access database " + mdbPath + " does not exist");
  if (fs::exists(sqlitePath)) throw IoError("Cannot import into " + sqlitePath + ": the file exists");
  std::unique_ptr<MdbHandle, MdbCloser> mdb(mdb_open(mdbPath.c_str(), MDB_NOFLAGS));
  if (!mdb) throw IoError("Cannot open the Access database " + mdbPath);
  mdb_set_bind_size(mdb.get(), kBindSize);
  mdb_set_date_fmt(mdb.get(), kDateFormat);
  mdb_set_shortdate_fmt(mdb.get(), kDateFormat);
  if (!mdb_read_catalog(mdb.get(), MDB_TABLE)) throw IoError("Cannot read the table list of " + mdbPath);

  std::string partPath = sqlitePath + ".part" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(partPath, ec);
  std::vector<ImportedTable> imported;
  try {
    {
      TableStore store = TableStore::create(partPath);
      for (unsigned i = 0; i < mdb->num_catalog; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
        if (entry->object_type != MDB_TABLE || !mdb_is_user_table(entry)) continue;
        imported.push_back(importTable(mdb.get(), entry, store));
      }
    }
    fs::rename(partPath, sqlitePath);
  } catch (const Error&) {
    fs::remove(partPath, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(partPath, ec);
    throw IoError("Cannot import " + mdbPath + ": " + e.what());
  }
  return imported;
}

}  // namespace fallowmere
