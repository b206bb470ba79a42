// The SQLite table store: typed tables, recordsets in insertion order,
// whole-column work, and statements that user text cannot change; the
// import of real Access files checked against mdb-export.

#include "gis/table_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/error.h"
#include "gis/mdb_import.h"
#include "support/temp_dir.h"

namespace fallowmere {

// The table name, one field name and the stored values carry quotes, semicolons and comment marks,
// so text pasted raw into a statement would end it early. Table x is the witness: the texts name
// it in DROP and DELETE, and it must still exist at the end.
TEST(TableStore, HostileTextIsStoredAndReadBackUnchanged) {
  test::TempDir dir;
  auto db = TableStore::create(dir.file("IrDB.sqlite"));
  const std::string table = "IREF\"; DROP TABLE x; --";
  const std::string method = "Sprinkler \"Big\" Gun';--";
  db.defineTable("x", {{"a", FieldType::Integer}});
  db.defineTable(table, {{"ZoneUnit", FieldType::Text, 50},
                         {"CropType", FieldType::Text, 50},
                         {method, FieldType::Double},
                         {"IREF", FieldType::Double}});
  const std::string zone = "O'Brien; DELETE FROM x";
  const std::string crop = "Robert'); DROP TABLE \"x\";--";
  // Only three of the four fields are named here, so each row carries three values, paired with
  // the names in order; IREF is given none.
  db.appendRows(table, {"ZoneUnit", "CropType", method}, {{zone, crop, 25.0}, {std::string("Other"), crop, 75.0}});

  EXPECT_EQ(db.tableNames(), (std::vector<std::string>{"x", table}));
  EXPECT_TRUE(db.hasTable(table));
  EXPECT_FALSE(db.hasTable("iref"));  // the exact name
  auto cols = db.columns(table);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].type, FieldType::Text);
  EXPECT_EQ(cols[0].width, 50);
  EXPECT_EQ(cols[2].name, method);
  EXPECT_EQ(cols[2].type, FieldType::Double);

  // The pair is a field and the value it must equal. The zone holds an apostrophe, so finding
  // exactly one of the two rows shows it was compared as a value and not read as SQL.
  auto rs = db.openTable(table, {{"ZoneUnit", zone}});
  ASSERT_EQ(rs.rowCount(), 1);
  // Field names are found whatever their case, unlike table names, which hasTable matches exactly.
  EXPECT_EQ(std::get<std::string>(rs.value("cropTYPE")), crop);
  EXPECT_EQ(std::get<double>(rs.value(method)), 25.0);

  // Hand-written SQL keeps to the same split: names go through quoteIdentifier because a
  // placeholder cannot stand for a name, and the value is bound to the question mark.
  auto q = db.query("SELECT DISTINCT " + quoteIdentifier("CropType") + " FROM " + quoteIdentifier(table) + " WHERE " +
                        quoteIdentifier("ZoneUnit") + " = ?",
                    {zone});
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(q.rows[0][0]), crop);
  EXPECT_THROW(db.execute("DELETE FROM x; DROP TABLE x"), InputError);  // one statement at a time
  EXPECT_TRUE(db.hasTable("x"));
  // SQLite itself would run an unbound placeholder as NULL. The store must refuse the mismatch, or
  // a forgotten value would pass silently.
  EXPECT_THROW(db.execute("SELECT ?", {}), InputError);
}

// A statement refused after it was prepared is finalised: closing the store
// then really closes the file.
TEST(TableStore, ARefusedStatementLeavesNothingOpen) {
  test::TempDir dir;
  const std::string path = dir.file("refused.sqlite");
  // Counts this process's descriptors whose /proc link points at the store's file, so it needs
  // Linux. The error_code form of read_symlink gives an empty path on failure, so a link that
  // cannot be read is not counted and does not throw.
  auto openHandles = [&] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == std::filesystem::path(path)) ++n;
    }
    return n;
  };
  {
    auto db = TableStore::create(path);
    db.defineTable("T", {{"A", FieldType::Integer, 0, 0}});
    // Both refused texts start with a statement that is valid on its own, so it is the text after
    // the semicolon that causes the error. The DELETE and the SELECT take the two separate entry
    // points, execute and query.
    EXPECT_THROW(db.execute("DELETE FROM T; DROP TABLE T"), InputError);
    EXPECT_THROW(db.query("SELECT 1; SELECT 2"), InputError);
    EXPECT_TRUE(db.hasTable("T"));
  }
  // The block above has ended the store's life. SQLite keeps a connection's file open while a
  // prepared statement on it is not finalised, so a leaked one would be counted here.
  EXPECT_EQ(openHandles(), 0);
}

TEST(TableStore, RecordsetWalksUpdatesAppendsAndDeletesInInsertionOrder) {
  test::TempDir dir;
  std::string path = dir.file("work.sqlite");
  {
    auto db = TableStore::create(path);
    db.defineTable("IRMD",
                   {{"ZONEUNIT", FieldType::Text, 50}, {"IRMD", FieldType::Text, 50}, {"IRMDEF", FieldType::Double}});
    // The three Z1 rows go in as one transaction; the Z2 row after the commit stands alone.
    // Leaving the block then closes the store, so the rest of the test reads what reached the
    // file.
    db.begin();
    for (const char* m : {"Flood", "Sprinkler", "Drip"})
      db.execute("INSERT INTO IRMD VALUES (?, ?, ?)", {std::string("Z1"), std::string(m), 50.0});
    db.commit();
    db.execute("INSERT INTO IRMD VALUES (?, ?, ?)", {std::string("Z2"), std::string("Flood"), 40.0});
  }
  // Creating over an existing file is an error, so a store cannot be emptied by mistake; open is
  // the way back in.
  EXPECT_THROW(TableStore::create(path), IoError);
  auto db = TableStore::open(path);
  // The recordset covers the three Z1 rows only. The Z2 row lies outside it but shares the table,
  // which is what the row order checked further down depends on.
  auto rs = db.openTable("IRMD", {{"ZONEUNIT", std::string("Z1")}});
  std::vector<std::string> seen;
  for (rs.moveFirst(); !rs.eof(); rs.moveNext()) seen.push_back(valueText(rs.value("irmd")));
  EXPECT_EQ(seen, (std::vector<std::string>{"Flood", "Sprinkler", "Drip"}));

  rs.moveFirst();
  rs.moveNext();
  // setValue and update act on the current row, here Sprinkler. The edit is finished with update
  // before the same row is deleted.
  rs.setValue("IRMDEF", 80.0);
  rs.update();
  rs.deleteCurrent();  // Sprinkler goes; Drip becomes current
  EXPECT_EQ(valueText(rs.value(1)), "Drip");
  // The new row gets no IRMDEF, so that field stays null and valueText gives empty text for it:
  // "Pivot=" below.
  rs.addNew();
  rs.setValue("ZONEUNIT", std::string("Z1"));
  rs.setValue("IRMD", std::string("Pivot"));
  rs.update();
  rs.moveFirst();
  // Fields can also be given by position, counted from 0, so 2 is IRMDEF. Flood changes from 50 to
  // 55.5.
  rs.setValue(2, 55.5);
  rs.update();

  // Four rows were inserted, one deleted and one appended, so four remain. Ordering by rowid shows
  // the stored order: Flood, Drip, the Flood of Z2, then Pivot.
  auto all = db.query("SELECT ZONEUNIT, IRMD, IRMDEF FROM IRMD ORDER BY rowid");
  ASSERT_EQ(all.rows.size(), 4u);
  EXPECT_EQ(valueText(all.rows[0][1]) + "=" + valueText(all.rows[0][2]), "Flood=55.5");
  EXPECT_EQ(valueText(all.rows[1][1]), "Drip");
  EXPECT_EQ(valueText(all.rows[2][1]), "Flood");  // Z2's row keeps its place
  EXPECT_EQ(valueText(all.rows[3][1]) + "=" + valueText(all.rows[3][2]), "Pivot=");
  rs.moveFirst();
  // The recordset now holds Flood, Drip and Pivot, so three moves from the first row step past the
  // last one. Reading a value there is an error, not a null.
  for (int i = 0; i < 3; ++i) rs.moveNext();
  EXPECT_TRUE(rs.eof());
  EXPECT_THROW(rs.value(0), InputError);
  EXPECT_THROW(rs.value("NoSuchField"), InputError);
  EXPECT_THROW(TableStore::open(dir.file("absent.sqlite")), IoError);
}

TEST(TableStore, WholeColumnsOfTheCellTable) {
  test::TempDir dir;
  auto db = TableStore::create(dir.file("GridOP.sqlite"));
  std::vector<FieldDef> cols;
  for (const char* n : {"Latitude", "Elevation", "RefET"}) cols.push_back({n, FieldType::Double});
  db.defineTable("GGG", cols);
  // A vector of NaN stands for a column without values. RefET is not passed to the append at all,
  // and it must read back as NaN too.
  std::vector<double> lat(1000), empty(1000, NAN);
  // The values run from 40 to 40.999, mostly not exact in binary. They are compared with plain
  // equality below, so the store must return each double unchanged.
  for (std::size_t i = 0; i < lat.size(); ++i) lat[i] = 40 + static_cast<double>(i) / 1000;
  db.appendColumns("GGG", {"Latitude", "Elevation"}, {lat, empty});
  db.writeColumn("GGG", "elevation", {1, 2, 3});  // fewer values: the other rows stay null
  auto lats = db.readColumn("GGG", "LATITUDE");
  EXPECT_EQ(lats, lat);
  auto elev = db.readColumn("GGG", "Elevation");
  EXPECT_EQ(elev[2], 3);
  EXPECT_TRUE(std::isnan(elev[3]));
  // One value more than the table's 1000 rows. The whole call must fail, and the next line checks
  // that row 0 did not receive its 0.0 before the error.
  EXPECT_THROW(db.writeColumn("GGG", "RefET", std::vector<double>(1001, 0.0)), InputError);
  EXPECT_TRUE(std::isnan(db.readColumn("GGG", "RefET")[0]));  // nothing written
}

TEST(TableStore, AFailedBulkAppendWritesNothingAndTheNextOneWorks) {
  test::TempDir dir;
  auto db = TableStore::create(dir.file("w.sqlite"));
  db.defineTable("GGG", {{"A", FieldType::Double}, {"B", FieldType::Double}});
  const std::vector<double> a{1.5, 2.0, NAN}, b{-1, -2, -3};
  // The columns are bare pointers without a length, so the row count is passed separately and must
  // not exceed the vectors' three values.
  const double* columns[] = {a.data(), b.data()};
  // A column the table does not have, then a table that does not exist.
  EXPECT_THROW(db.appendColumns("GGG", {"A", "Nope"}, columns, 3), IoError);
  EXPECT_THROW(db.appendColumns("Missing", {"A", "B"}, columns, 3), IoError);
  // Column A exists and was named in the first refused append, yet it has no rows: one bad name
  // must stop the good columns as well.
  EXPECT_EQ(db.readColumn("GGG", "A").size(), 0u);
  // A count of zero is valid and adds no rows, even though the pointers are set.
  db.appendColumns("GGG", {"A", "B"}, columns, 0);
  db.appendColumns("GGG", {"B", "A"}, columns, 3);  // names pair with the columns given, in that order
  db.appendColumns("GGG", {"A", "B"}, columns, 1);
  // The swapped append gave B the values 1.5, 2.0, NaN and A the values -1, -2, -3. The last
  // append added one row with A 1.5 and B -1, which makes four rows in each.
  auto ra = db.readColumn("GGG", "A"), rb = db.readColumn("GGG", "B");
  ASSERT_EQ(ra.size(), 4u);
  ASSERT_EQ(rb.size(), 4u);
  EXPECT_EQ(rb[0], 1.5);
  EXPECT_EQ(rb[1], 2.0);
  EXPECT_TRUE(std::isnan(rb[2]));  // NaN is stored as NULL
  EXPECT_EQ(rb[3], -1.0);
  EXPECT_EQ(ra, (std::vector<double>{-1, -2, -3, 1.5}));
  // Nothing of the appends' own is left in the file.
  EXPECT_EQ(db.tableNames(), (std::vector<std::string>{"GGG"}));
}

namespace {

// mdb-export's CSV: fields separated by commas, text in double quotes with
// doubled quotes inside; an unquoted empty field is null.
struct CsvField {
  std::string text;
  // Set by an opening quote and kept to the end of the field, so that a quoted empty text can be
  // told from a null.
  bool quoted = false;
};
// Reads the text in one pass, with the last element of rows as the row being filled. Commas and
// line ends inside quotes belong to the field, so a text of several lines stays in one row. For
// example a,"b""c", gives three fields: a, b"c and an empty unquoted one.
std::vector<std::vector<CsvField>> parseCsv(const std::string& s) {
  std::vector<std::vector<CsvField>> rows(1);
  CsvField field;
  bool inQuotes = false, fieldStarted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      // The doubled quote has to be tested before the closing one, or the first of the pair would
      // end the field. The extra step of i skips the second.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field.text += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        field.text += c;
      }
    } else if (c == '"') {
      inQuotes = field.quoted = fieldStarted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field = {};
      fieldStarted = true;  // a field follows the comma, if empty
    } else if (c == '\n') {
      rows.back().push_back(field);
      field = {};
      fieldStarted = false;
      rows.emplace_back();
    } else {
      field.text += c;
      fieldStarted = true;
    }
  }
  // A last line without a line end still owes its field; "a," owes an empty second one, which
  // fieldStarted remembers.
  if (fieldStarted || !rows.back().empty()) rows.back().push_back(field);
  // A line end has already opened the next row, so text ending in one leaves an empty row behind.
  // Dropping it keeps the row count comparable with the table's.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Capital digits, two to a byte, because the result is compared as text with mdb-export's. Bytes
// are taken as unsigned so that the shift of one above 127 still gives an index from 0 to 15.
std::string hex(const Blob& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b.bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The shell interprets nothing between single quotes, so only the quote itself needs care: close,
// add an escaped quote, reopen. O'Brien becomes 'O'\''Brien'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST(MdbImport, RealAccessFilesMatchMdbExport) {
  std::filesystem::path fixtures(FALLOWMERE_FIXTURES_DIR);
  if (!std::filesystem::exists(fixtures / "nwind.mdb") || !std::filesystem::exists(fixtures / "DateTestDatabase.mdb"))
    GTEST_SKIP() << "the Access test files are not in " << fixtures << " (shared fixtures folder absent)";
  if (test::runCommand("command -v mdb-export >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "mdb-export (mdbtools) is not installed";

  test::TempDir dir;
  struct Case {
    const char* file;
    std::size_t tables;
  } cases[] = {{"DateTestDatabase.mdb", 1}, {"nwind.mdb", 9}};
  for (const auto& c : cases) {
    std::string mdb = (fixtures / c.file).string();
    std::string out = dir.file(std::string(c.file) + ".sqlite");
    auto imported = importMdb(mdb, out);
    ASSERT_EQ(imported.size(), c.tables) << c.file;
    auto db = TableStore::open(out);
    for (const auto& t : imported) {
      SCOPED_TRACE(std::string(c.file) + " / " + t.name);
      // The date formats and the hex option make mdb-export print values the way valueText and hex
      // do, so both sides can be compared as text.
      auto exported = test::runCommand("mdb-export -D '%Y-%m-%d %H:%M:%S' -T '%Y-%m-%d %H:%M:%S' -b hex " +
                                       shellQuote(mdb) + " " + shellQuote(t.name));
      ASSERT_EQ(exported.status, 0);
      auto csv = parseCsv(exported.out);
      // Rows are matched by position, not by key, so the import must keep the order in which
      // mdb-export lists them. The extra CSV row counted below is the header.
      auto ours = db.query("SELECT * FROM " + quoteIdentifier(t.name) + " ORDER BY rowid");
      ASSERT_EQ(csv.size(), ours.rows.size() + 1);
      ASSERT_EQ(csv[0].size(), ours.columns.size());
      for (std::size_t i = 0; i < ours.columns.size(); ++i) EXPECT_EQ(csv[0][i].text, ours.columns[i]);
      auto types = db.columns(t.name);
      for (std::size_t r = 0; r < ours.rows.size(); ++r) {
        for (std::size_t i = 0; i < types.size(); ++i) {
          const CsvField& theirs = csv[r + 1][i];
          const FieldValue& mine = ours.rows[r][i];
          if (theirs.text.empty() && !theirs.quoted) {
            EXPECT_TRUE(isNull(mine)) << "row " << r << " " << types[i].name;
            continue;
          }
          switch (types[i].type) {
            case FieldType::Integer:
            case FieldType::Double:
              EXPECT_EQ(*valueNumber(mine), std::strtod(theirs.text.c_str(), nullptr)) << r << " " << types[i].name;
              break;
            case FieldType::Blob:
              ASSERT_TRUE(std::holds_alternative<Blob>(mine)) << r << " " << types[i].name;
              EXPECT_EQ(hex(std::get<Blob>(mine)), theirs.text) << r << " " << types[i].name;
              break;
            case FieldType::Date:
              // mdbtools prints 1900-01-00 for dates it cannot convert (before
              // 1900, after about 4637); ours are converted in full.
              if (theirs.text.rfind("1900-01-00", 0) == 0)
                EXPECT_NE(valueText(mine).rfind("1900-01-00", 0), 0u) << r << " " << types[i].name;
              else
                EXPECT_EQ(valueText(mine), theirs.text) << r << " " << types[i].name;
              break;
            default: EXPECT_EQ(std::get<std::string>(mine), theirs.text) << r << " " << types[i].name;
          }
        }
      }
    }
  }
  // Dates beyond mdbtools' own conversion, as the rows of the test file name them.
  auto db = TableStore::open(dir.file("DateTestDatabase.mdb.sqlite"));
  // The stored date is text starting with a four-digit year, so substr is enough; stoi below drops
  // the leading zeros of early years.
  auto years =
      db.query("SELECT substr(DateTimeCol, 1, 4), LongTextCol FROM DateTest WHERE IDCol IN (2, 3, 4) ORDER BY IDCol");
  ASSERT_EQ(years.rows.size(), 3u);
  EXPECT_EQ(valueText(years.rows[0][0]), "9999");
  EXPECT_LT(std::stoi(valueText(years.rows[1][0])), 1900);
  EXPECT_LT(std::stoi(valueText(years.rows[2][0])), 1000);

  auto n = TableStore::open(dir.file("nwind.mdb.sqlite"));
  EXPECT_TRUE(n.hasTable("Umsätze"));
  // Without the third argument an existing output is refused. A missing input must also fail
  // without leaving an output file behind.
  EXPECT_THROW(importMdb((fixtures / "nwind.mdb").string(), dir.file("nwind.mdb.sqlite")), IoError);
  EXPECT_THROW(importMdb(dir.file("absent.mdb"), dir.file("x.sqlite")), IoError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.sqlite")));
}

}  // namespace fallowmere

namespace fallowmere {

TEST(MdbImport, DatesOutsideAccessRangeAreRefused) {
  struct Row {
    // Days from 1899-12-30, with the fraction as the time of day. 2.75 is two days on, at 18:00;
    // -1.5 is one day back plus half a day, so 12:00 on the 29th. The accepted days run from
    // -657434 to 2958465, and one whole day beyond either end is refused.
    double days;
    const char* text;  // nullptr: refused
  } rows[] = {
      {0, "1899-12-30 00:00:00"},
      {2.75, "1900-01-01 18:00:00"},
      {-1.5, "1899-12-29 12:00:00"},  // before 1899-12-30 the fraction is still the time of day
      {2958465.5, "9999-12-31 12:00:00"},
      {-657434, "0100-01-01 00:00:00"},
      {2958466, nullptr},
      {-657435, nullptr},
      {1e300, nullptr},
      {-1e300, nullptr},
      {std::nan(""), nullptr},
      {HUGE_VAL, nullptr},
  };
  for (const Row& r : rows) {
    if (r.text) {
      EXPECT_EQ(accessDateText(r.days), r.text) << r.days;
      continue;
    }
    try {
      // The second argument says where the value came from, and the message must repeat it so that
      // the user can find the bad date.
      accessDateText(r.days, "column Born of People");
      ADD_FAILURE() << r.days << ": no error";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("in column Born of People is out of range"), std::string::npos) << e.what();
    }
  }
}

// A damaged or hostile file, or a reader that runs out of its memory, ends
// the reading child only: a clear IoError, no output, the old output kept.
TEST(MdbImport, DamagedFilesFailCleanlyAndKeepTheOldOutput) {
  std::filesystem::path fixtures(FALLOWMERE_FIXTURES_DIR);
  if (!std::filesystem::exists(fixtures / "nwind.mdb"))
    GTEST_SKIP() << "the Access test files are not in " << fixtures << " (shared fixtures folder absent)";
  test::TempDir dir;
  // The old output is plain text rather than a store, so its bytes show whether a failed import
  // touched it.
  const std::string out = dir.file("out.sqlite");
  { std::ofstream(out) << "the previous import"; }
  auto bytesOf = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string nwind = bytesOf(fixtures / "nwind.mdb");
  // Damaged copies: cut short, the table pages scrambled, a header alone.
  std::string scrambled = nwind;
  // The first 4096 bytes stay as they are and every seventh byte after them is changed; the XOR
  // with a non-zero value means none of those keeps its old value.
  for (std::size_t i = 4096; i < scrambled.size(); i += 7) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
  struct Row {
    const char* name;
    std::string bytes;
    const char* memoryLimit;
  } rows[] = {
      {"cut.mdb", nwind.substr(0, 80 * 1024), nullptr},
      {"scrambled.mdb", scrambled, nullptr},
      {"header.mdb", nwind.substr(0, 4096), nullptr},
      {"empty.mdb", "", nullptr},
      {"whole.mdb", nwind, "1M"},  // sound, but the reader may not have the memory it needs
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
#if defined(__SANITIZE_ADDRESS__)
    // An instrumented reader gets room beyond its limit for its own reports.
    if (r.memoryLimit) continue;
#endif
    { std::ofstream(dir.file(r.name), std::ios::binary) << r.bytes; }
    // The limit is passed through the environment, so it must be set before the import starts. It
    // is removed after the catch, which both a finished import and an IoError reach, so later rows
    // do not inherit it.
    if (r.memoryLimit) ::setenv("FALLOWMERE_MEMORY_LIMIT", r.memoryLimit, 1);
    try {
      // The third argument allows the existing output to be replaced; without it each row would be
      // refused before its damage mattered.
      importMdb(dir.file(r.name), out, true);
      // A scrambled file may still read; then the output is whole.
      EXPECT_EQ(r.memoryLimit, nullptr) << "imported within 1 MB";
      EXPECT_NO_THROW(TableStore::open(out));
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.file(r.name)), std::string::npos) << e.what();
      EXPECT_EQ(bytesOf(out), "the previous import");
    }
    if (r.memoryLimit) ::unsetenv("FALLOWMERE_MEMORY_LIMIT");
    // Checked after success and failure alike: no file with .part in its name may remain beside
    // the output.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

}  // namespace fallowmere
