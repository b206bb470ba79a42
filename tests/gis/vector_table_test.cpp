// Shapefiles and dBASE tables written and read back through OGR; filters
// over their rows; the one-to-one join of the station runs.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "gis/interpolation_input.h"
#include "gis/platform.h"
#include "support/gdal_fixtures.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Three stations: S1 and S3 have weather rows, S2 has none.
FeatureClass writeStations(const test::TempDir& dir) {
  // The class is returned without a flush, so a test that reopens the file by path must flush
  // first. Elevation has three decimals, so 1500 is written as 1500.000, the text that the
  // PointSelection test looks for in the file.
  auto fc = FeatureClass::create(dir.path().string(), "wxsta", GeometryKind::Point, test::epsgWkt(26913),
                                 {{"staname", FieldType::Text, 12}, {"elevation", FieldType::Double, 12, 3}});
  fc.appendFeature("POINT (500100 4600200)", {std::string("S1"), 1000.0});
  fc.appendFeature("POINT (501100 4601200)", {std::string("S2"), 1500.0});
  fc.appendFeature("POINT (502100 4602200)", {std::string("S3"), 2000.0});
  return fc;
}

// The rows are not in station order, so a join by position would be caught: station 0 (S1) belongs
// to row 1 and station 2 (S3) to row 0.
DbaseTable writeWeather(const test::TempDir& dir) {
  auto t =
      DbaseTable::create(dir.file("wxdata.dbf"), {{"STN", FieldType::Text, 10}, {"TM_Jan", FieldType::Double, 10, 2}});
  t.appendRow({std::string("S3"), 150.0});  // out of the clause's bounds
  t.appendRow({std::string("S1"), 42.5});
  t.appendRow({std::string("S1"), 99.0});  // a second row for S1: the first one joins
  return t;
}

}  // namespace

TEST(DbaseTable, TypedRoundTripInInsertionOrderWithUpdatesInPlace) {
  test::TempDir dir;
  {
    // The inner block ends the table's life without a flush, so the reopened copy also shows that
    // closing writes the rows and the later update.
    auto t = DbaseTable::create(dir.file("Stat.dbf"), {{"ZoneUnit", FieldType::Text, 25},
                                                       {"Area_T_ac", FieldType::Double, 20, 3},
                                                       {"Month", FieldType::Integer, 10},
                                                       {"Ratio", FieldType::Double, 20}});
    t.appendRow({std::string("O'Brien's; zone"), 1234.5678, 7LL, 0.25});
    // One value fewer than there are fields: the missing Ratio must be null when read back, not 0.
    t.appendRow({std::string("Zwei"), 2.0, 8LL});
    t.appendRow({std::string("Drei"), 3.0, 9LL, 1.0 / 3.0});
    // Changes a row already appended, found by position, through a field looked up in another
    // case. Row 1 held 2.0 and must read 22.125 afterwards.
    t.setValue(1, t.findField("area_t_ac"), 22.125);
  }
  // Opens by folder and table name; the next test opens by path, with the extension and without
  // it.
  auto t = DbaseTable::open(dir.path().string(), "Stat");
  ASSERT_EQ(t.fields().size(), 4u);
  struct Expected {
    const char* name;
    FieldType type;
    int width, precision;
  } expected[] = {{"ZoneUnit", FieldType::Text, 25, 0},
                  {"Area_T_ac", FieldType::Double, 20, 3},
                  {"Month", FieldType::Integer, 10, 0},
                  {"Ratio", FieldType::Double, 20, 10}};  // no decimals given: half the width
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.fields()[i].name, expected[i].name);
    EXPECT_EQ(t.fields()[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(t.fields()[i].width, expected[i].width) << expected[i].name;
    EXPECT_EQ(t.fields()[i].precision, expected[i].precision) << expected[i].name;
  }
  EXPECT_EQ(t.findField("ZONEUNIT"), 0);
  EXPECT_EQ(t.findField("month"), 2);
  EXPECT_EQ(t.findField("Missing"), -1);
  ASSERT_EQ(t.rowCount(), 3);
  EXPECT_EQ(std::get<std::string>(t.value(0, 0)), "O'Brien's; zone");
  EXPECT_DOUBLE_EQ(std::get<double>(t.value(0, 1)), 1234.568);  // three decimals kept
  EXPECT_DOUBLE_EQ(std::get<double>(t.value(1, 1)), 22.125);
  EXPECT_EQ(std::get<long long>(t.value(2, 2)), 9);
  // Ten decimals are stored, 0.3333333333, which is about 3.3e-11 away from a third and so inside
  // the tolerance.
  EXPECT_NEAR(std::get<double>(t.value(2, 3)), 1.0 / 3.0, 1e-10);
  EXPECT_TRUE(isNull(t.value(1, 3)));
  auto months = t.column(2);
  ASSERT_EQ(months.size(), 3u);
  EXPECT_EQ(valueText(months[0]) + valueText(months[1]) + valueText(months[2]), "789");
}

TEST(DbaseTable, WidensFieldsForValuesThatDoNotFitAndRefusesExistingFiles) {
  test::TempDir dir;
  // The path has no extension, and the table is found as narrow.dbf below.
  auto t = DbaseTable::create(dir.file("narrow"), {{"Code", FieldType::Integer, 3}, {"Name", FieldType::Text, 4}});
  // Six digits go into a field of width 3 and eight characters into one of width 4. Both must come
  // back whole, so the widths given at creation are only a starting point.
  t.appendRow({123456LL, std::string("too long")});
  t.flush();
  auto back = DbaseTable::open(dir.file("narrow.dbf"));
  EXPECT_EQ(std::get<long long>(back.value(0, 0)), 123456);
  EXPECT_EQ(std::get<std::string>(back.value(0, 1)), "too long");
  EXPECT_GE(back.fields()[1].width, 8);
  EXPECT_THROW(DbaseTable::create(dir.file("narrow.dbf"), {{"A", FieldType::Integer}}), IoError);
  // dBASE field names hold at most ten characters. This one has fourteen and is refused rather
  // than cut, since a cut name would no longer be found under the name asked for.
  EXPECT_THROW(DbaseTable::create(dir.file("other"), {{"FarTooLongName", FieldType::Integer}}), InputError);
  EXPECT_THROW(DbaseTable::open(dir.file("absent")), IoError);
}

TEST(FeatureClass, FieldsExtentGeometryAndAddedFields) {
  test::TempDir dir;
  writeStations(dir).flush();
  auto zones =
      FeatureClass::create(dir.path().string(), "zones", GeometryKind::Polygon, "", {{"NAME", FieldType::Text, 20}});
  // The outer ring is 30 by 20 and the hole 10 by 10, which gives the 600 and the 100 of the area
  // check.
  zones.appendFeature("POLYGON ((0 0, 30 0, 30 20, 0 20, 0 0), (10 5, 20 5, 20 15, 10 15, 10 5))", {std::string("A")});
  zones.flush();

  auto fc = FeatureClass::openPath(dir.file("wxsta"));  // a path without extension, as the browsers give it
  EXPECT_EQ(fc.name(), "wxsta");
  EXPECT_EQ(fc.geometryKind(), GeometryKind::Point);
  // FID and Shape come before the two attributes, so staname has index 2, elevation 3, and a field
  // added later 4.
  ASSERT_EQ(fc.fields().size(), 4u);
  EXPECT_EQ(fc.fields()[0].name, "FID");
  EXPECT_EQ(fc.fields()[1].name, "Shape");
  EXPECT_EQ(fc.findField("STANAME"), 2);
  EXPECT_EQ(fc.findField("TempTTT"), -1);
  EXPECT_EQ(fc.extent(), (Extent{500100, 4600200, 502100, 4602200}));
  EXPECT_NE(fc.crsWkt().find("UTM zone 13N"), std::string::npos);
  auto p = fc.point(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 501100);
  EXPECT_EQ(p->y, 4601200);
  // FID is the row number counted from 0 and comes back as an integer.
  EXPECT_EQ(std::get<long long>(fc.value(2, 0)), 2);  // FID

  fc.addField({"TempTTT", FieldType::Double, 20});
  // The name differs from the field just added only in case. Since findField ignores case, a
  // second such field could not be told from the first.
  EXPECT_THROW(fc.addField({"tempttt", FieldType::Double, 20}), InputError);
  int ttt = fc.findField("tempttt");
  ASSERT_EQ(ttt, 4);
  fc.setValue(0, ttt, -1.25);
  EXPECT_THROW(fc.setValue(0, 0, 5LL), InputError);  // FID is not writable
  fc.flush();
  // A second handle reads the file while the first is still open, so it sees the new field and
  // value only because of the flush. Rows that were given no value are null in the new field.
  auto again = FeatureClass::open(dir.path().string(), "wxsta");
  EXPECT_DOUBLE_EQ(std::get<double>(again.value(0, 4)), -1.25);
  EXPECT_TRUE(isNull(again.value(1, 4)));

  auto z = FeatureClass::open(dir.path().string(), "zones");
  // A class created without a coordinate system opens normally and reports it as empty text, not
  // as an error.
  EXPECT_EQ(z.crsWkt(), "");
  EXPECT_DOUBLE_EQ(z.area(0), 600 - 100);  // the hole does not count
  EXPECT_THROW(FeatureClass::open(dir.path().string(), "nothing"), IoError);
}

TEST(Filter, ParsesTheClausesTheStagesBuild) {
  struct Row {
    const char* clause;
    double value;
    bool expected;
  } rows[] = {
      {"wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150", 149.9, true},
      {"wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150", 150, false},
      {"wxdata.TM_Jan > -20 AND wxdata.TM_Jan < 80", -19.5, true},
      {"wxdata.TM_Jan > -20 AND wxdata.TM_Jan < 80", -20, false},
      {"IREF <> 0", 0, false},
      {"IREF <> 0", 0.72, true},
      {"[IREF] >= 1e-3", 0.001, true},
      {"\"IREF\" <= +2", 2, true},
      {"IREF = 3 and IREF != 4", 3, true},
      {"", 1, true},
  };
  for (const auto& r : rows) {
    Filter f = Filter::parse(r.clause);
    // resolve turns the field names into indices once, and matches then asks for values by index.
    // These clauses name one field each, so any name maps to 0 and the row's single value answers.
    auto resolved = f.resolve([](std::string_view) { return 0; });
    EXPECT_EQ(f.matches(resolved, [&](int) { return std::optional<double>(r.value); }), r.expected) << r.clause;
  }
  Filter f = Filter::parse("wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150");
  ASSERT_EQ(f.conditions().size(), 2u);
  EXPECT_EQ(f.conditions()[0].field, "wxdata.TM_Jan");
  EXPECT_EQ(f.text(), "wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150");
  auto resolved = f.resolve([](std::string_view) { return 0; });
  EXPECT_FALSE(f.matches(resolved, [](int) { return std::optional<double>(); }));  // null selects nothing

  // What is accepted is a field compared with a plain number, joined by AND. The list covers a
  // missing operator or value, a text literal, a second statement, OR, a dangling AND, a number on
  // the left and a hexadecimal number.
  for (const char* bad : {"IREF", "IREF <> ", "IREF <> 'x'", "IREF <> 0; DROP TABLE IREF", "IREF <> 0 OR 1 = 1",
                          "IREF <> 0 AND", "1 = 1", "IREF <> 0x10"})
    EXPECT_THROW(Filter::parse(bad), InputError) << bad;
  // An index of -1 is how a lookup says that the field is unknown, so resolve refuses it before
  // any row is tested.
  EXPECT_THROW(f.resolve([](std::string_view) { return -1; }), InputError);
}

// What text() gives parses back to the same filter, so a message quoting it
// quotes a clause the user can run; numbers past a double say so.
TEST(Filter, TextParsesBackAndOutOfRangeNumbersAreNamed) {
  // The names hold a space, a leading digit or a closing bracket, so text() has to pick a quoting
  // that parses again: a name with ] inside cannot simply be put in brackets.
  for (const char* clause : {"[Max Temp] > 1.5", "\"Rain]mm\" <= -0.001", "wxdata.TM_Jan >= 1e-300",
                             "[3rd] = 2 AND \"a b\" <> 7"}) {
    Filter f = Filter::parse(clause);
    Filter again = Filter::parse(f.text());
    ASSERT_EQ(again.conditions().size(), f.conditions().size()) << f.text();
    for (std::size_t i = 0; i < f.conditions().size(); ++i) {
      EXPECT_EQ(again.conditions()[i].field, f.conditions()[i].field) << f.text();
      EXPECT_EQ(again.conditions()[i].op, f.conditions()[i].op) << f.text();
      EXPECT_EQ(again.conditions()[i].value, f.conditions()[i].value) << f.text();
    }
  }
  EXPECT_EQ(Filter::parse("[Max Temp] > 1.5").text(), "[Max Temp] > 1.5");
  // The first is too large for a double and the second too small. Without the error they could
  // become infinity and 0, and the filter would select other rows than the clause says.
  for (const char* big : {"IREF > 1e999", "IREF > 1e-400"}) {
    try {
      Filter::parse(big);
      ADD_FAILURE() << big;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("is out of range"), std::string::npos) << e.what();
    }
  }
}

// Text values read as numbers in C syntax only, whatever the locale; "1e999"
// and "inf" are no numbers.
TEST(FieldValue, TextReadsAsANumberOnlyWhenItIsOne) {
  struct Row {
    const char* text;
    // nullopt means the text is not a number. Spaces around a number are allowed, while a decimal
    // comma, hexadecimal digits and nan are not.
    std::optional<double> number;
  } rows[] = {{" 1002.00 ", 1002.0}, {"-0.5", -0.5}, {"1e3", 1000.0}, {"abc", std::nullopt}, {"", std::nullopt},
              {"1e999", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
              {"1,5", std::nullopt}};
  for (const Row& r : rows) EXPECT_EQ(valueNumber(FieldValue(std::string(r.text))), r.number) << r.text;
}

TEST(FeatureClass, SearchAndCountUnderAFilter) {
  test::TempDir dir;
  auto fc = writeStations(dir);
  EXPECT_EQ(fc.count(), 3);
  EXPECT_EQ(fc.count(Filter::parse("elevation > 1200")), 2);
  // The lower bound includes 1000 and the upper one excludes 2000, so S1 and S2 stay. The results
  // are row numbers in row order.
  EXPECT_EQ(fc.search(Filter::parse("ELEVATION >= 1000 AND elevation < 2000")), (std::vector<long long>{0, 1}));
  EXPECT_EQ(fc.search(Filter::parse("FID <> 1")), (std::vector<long long>{0, 2}));
  EXPECT_THROW(fc.count(Filter::parse("height > 0")), InputError);
}

TEST(JoinView, KeepsUnmatchedStationsAndWritesThroughToTheFeatureClass) {
  test::TempDir dir;
  auto stations = writeStations(dir);
  stations.addField({"TempTTT", FieldType::Double, 20});
  auto weather = writeWeather(dir);
  JoinView view(stations, "staname", weather, "STN");

  ASSERT_EQ(view.rowCount(), 3);
  // Five station fields (FID, Shape, staname, elevation, TempTTT) come first, then STN and TM_Jan,
  // which puts TM_Jan at 6.
  EXPECT_EQ(view.fields().size(), 5u + 2u);
  EXPECT_EQ(view.fields()[0].name, "wxsta.FID");
  EXPECT_EQ(view.findField("wxsta.elevation"), 3);
  EXPECT_EQ(view.findField("WXDATA.tm_jan"), 6);
  EXPECT_EQ(view.findField("TM_Jan"), 6);  // unqualified but unique
  // A qualified name is looked up in its own table only; it does not fall back to the station
  // field of the same name.
  EXPECT_EQ(view.findField("wxdata.elevation"), -1);
  EXPECT_EQ(view.matchedRow(0), std::optional<long long>(1));  // the first S1 row
  EXPECT_EQ(view.matchedRow(1), std::nullopt);
  EXPECT_EQ(view.matchedRow(2), std::optional<long long>(0));
  EXPECT_DOUBLE_EQ(std::get<double>(view.value(0, 6)), 42.5);
  EXPECT_TRUE(isNull(view.value(1, 6)));  // S2 has no weather row
  EXPECT_EQ(valueText(view.value(1, 2)), "S2");

  Filter usable = Filter::parse("wxdata.TM_Jan > 0 AND wxdata.TM_Jan < 150");
  // Only S1 passes, with 42.5. S3 has exactly 150, which is not below 150, and S2 has a null,
  // which no comparison selects.
  EXPECT_EQ(view.search(usable), (std::vector<long long>{0}));
  EXPECT_EQ(view.count(Filter::parse("wxsta.elevation > 0")), 3);

  // The departure calculation writes every station, matched or not.
  int ttt = view.requireField("wxsta.TempTTT");
  for (long long row = 0; row < view.rowCount(); ++row)
    view.setValue(row, ttt, *valueNumber(view.value(row, view.requireField("wxsta.elevation"))) / 1000);
  // Field 6 comes from the weather table. Only the feature class can be written through the view:
  // one weather row may serve several stations.
  EXPECT_THROW(view.setValue(0, 6, 1.0), InputError);
  stations.flush();
  auto reread = FeatureClass::open(dir.path().string(), "wxsta");
  // S2 has no weather row, yet its 1500 / 1000 was written: writing depends on the station, not on
  // a match.
  EXPECT_DOUBLE_EQ(std::get<double>(reread.value(1, reread.findField("TempTTT"))), 1.5);
}

// What the join finds doubtful is said, naming the station, field and value:
// text in a numeric field is left out (not read as 0), a repeated key, no .prj.
TEST(JoinView, WarnsOfRepeatedKeysTextInNumbersAndNoCoordinateSystem) {
  test::TempDir dir;
  auto stations = writeStations(dir);
  stations.flush();
  {
    // Every number is different, so the byte search below finds the one intended and cannot hit
    // another row.
    auto t = DbaseTable::create(dir.file("wxdata.dbf"),
                                {{"STN", FieldType::Text, 10}, {"TM_Jan", FieldType::Double, 10, 2}});
    t.appendRow({std::string("S3"), 1111.0});
    t.appendRow({std::string("S1"), 42.5});
    t.appendRow({std::string("S2"), 2222.0});
    t.appendRow({std::string("S1"), 99.0});
    t.flush();
  }
  // Text where the numbers were, as another program may have written it.
  std::string bytes;
  {
    std::ifstream in(dir.file("wxdata.dbf"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto [number, text] : {std::pair{"1111.00", "    abc"}, std::pair{"2222.00", "  1e999"}}) {
    auto at = bytes.find(number);
    ASSERT_NE(at, std::string::npos) << number;
    // Each replacement is seven characters, like the number it covers. dBASE records have a fixed
    // length, so another size would shift all that follows.
    bytes.replace(at, 7, text);
  }
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the view opens it.
  std::ofstream(dir.file("wxdata.dbf"), std::ios::binary | std::ios::trunc) << bytes;

  JoinView view(stations, "staname", DbaseTable::open(dir.file("wxdata.dbf")), "STN");
  const std::string table = dir.file("wxdata.dbf");
  // The order is part of the check: bad values first, in table order, then repeated keys. Row
  // numbers in the text count from 1, so S1's first row, index 1 here, is called row 2.
  EXPECT_EQ(view.warnings(),
            (std::vector<std::string>{
                "The value 'abc' of the field TM_Jan for STN S3 in " + table + " is not a number in range: it is left out",
                "The value '1e999' of the field TM_Jan for STN S2 in " + table +
                    " is not a number in range: it is left out",
                "The key S1 appears 2 times in the field STN of " + table + ": only its first row (row 2) is used"}));
  const int tm = view.requireField("wxdata.TM_Jan");
  EXPECT_TRUE(isNull(view.value(2, tm)));  // S3: "abc", not 0
  EXPECT_TRUE(isNull(view.value(1, tm)));  // S2
  EXPECT_DOUBLE_EQ(*valueNumber(view.value(0, tm)), 42.5);

  auto bare =
      FeatureClass::create(dir.path().string(), "noprj", GeometryKind::Point, "", {{"staname", FieldType::Text, 8}});
  bare.appendFeature("POINT (1 1)", {std::string("S9")});
  bare.flush();
  auto t = DbaseTable::create(dir.file("wx2"), {{"STN", FieldType::Text, 10}});
  t.appendRow({std::string("S9")});
  t.flush();
  // The only key is unique and the table has no numeric field, so the missing coordinate system is
  // the single cause for a warning.
  JoinView unknown(FeatureClass::openPath(dir.file("noprj")), "staname", t, "STN");
  ASSERT_EQ(unknown.warnings().size(), 1u);
  EXPECT_EQ(unknown.warnings()[0].rfind("The feature class " + dir.file("noprj.shp") + " has no coordinate system", 0),
            0u)
      << unknown.warnings()[0];
}

// A station's own attribute holding text ("abc" for its elevation) is left
// out of an interpolation's points and of the joined view, and named.
TEST(PointSelection, TextInTheValueFieldIsLeftOutAndNamed) {
  test::TempDir dir;
  writeStations(dir).flush();
  const std::string dbf = dir.file("wxsta.dbf");
  std::string bytes;
  {
    std::ifstream in(dbf, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto at = bytes.find("1500.000");
  ASSERT_NE(at, std::string::npos);
  // Eight characters replace eight, so the record keeps its length. Only S2 has this elevation, so
  // feature 1 is the one damaged.
  bytes.replace(at, 8, "     abc");
  std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;

  auto fc = FeatureClass::openPath(dir.file("wxsta"));
  PointSelection sel = selectInterpolationPoints(fc, "elevation");
  // selected counts the features that the selection looked at, including the one then skipped. The
  // points close up: S3 moves to index 1 with its 2000.
  EXPECT_EQ(sel.selected, 3);
  EXPECT_EQ(sel.skipped, 1);
  ASSERT_EQ(sel.points.size(), 2u);
  EXPECT_EQ(sel.points[1].value, 2000.0);
  EXPECT_EQ(sel.warnings, (std::vector<std::string>{"The value 'abc' of the field elevation for feature 1 of " +
                                                    fc.path() + " is not a number in range: it is left out"}));

  auto t = DbaseTable::create(dir.file("wx"), {{"STN", FieldType::Text, 10}});
  t.appendRow({std::string("S2")});
  t.flush();
  JoinView view(fc, "staname", t, "STN");
  EXPECT_TRUE(isNull(view.value(1, view.requireField("wxsta.elevation"))));
  // The bound of 0 is deliberate: had the text been read as 0, S2 would pass and the count would
  // be 3.
  EXPECT_EQ(view.count(Filter::parse("wxsta.elevation >= 0")), 2);
  ASSERT_EQ(view.warnings().size(), 1u);
  EXPECT_NE(view.warnings()[0].find("'abc' of the field elevation for feature 1"), std::string::npos);
  EXPECT_TRUE(selectInterpolationPoints(view, "wxsta.elevation").warnings.empty());  // the view has said it
}

TEST(JoinView, ComparesKeysAsText) {
  test::TempDir dir;
  auto fc =
      FeatureClass::create(dir.path().string(), "sta", GeometryKind::Point, "", {{"staname", FieldType::Text, 8}});
  fc.appendFeature("POINT (1 1)", {std::string("1001")});
  fc.appendFeature("POINT (2 2)", {std::string("1002")});
  auto t = DbaseTable::create(dir.file("wx"), {{"STN", FieldType::Double, 10, 2}, {"P_Jan", FieldType::Double, 8, 2}});
  // The key field is a number with two decimals while staname is text. They meet only if the
  // number is turned into "1002" without its decimals; "1002.00" would match no station.
  t.appendRow({1002.0, 3.5});  // a numeric key, stored as 1002.00
  JoinView view(fc, "staname", t, "STN");
  EXPECT_EQ(view.matchedRow(0), std::nullopt);
  EXPECT_EQ(view.matchedRow(1), std::optional<long long>(0));
}

}  // namespace fallowmere
