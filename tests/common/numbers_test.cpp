/*
 * Checks that numbers are read and written in C syntax whatever the process locale. A table of
 * texts drives parseNumberText, while formatFixed and formatGeneral are compared with printf
 * before a comma-decimal locale is installed. Under that locale literal texts are expected
 * instead, since printf itself would then write commas. The last test feeds formatted text back
 * through parseDouble and wants the identical double.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

#include "support/comma_locale.h"

namespace fallowmere {
namespace {

TEST(Numbers, ParsesCSyntaxOnly) {
  using S = ParsedNumber::Status;
  struct Row {
    const char* text;
    S status;
    double value;
  } rows[] = {
      {"-0.0065", S::Ok, -0.0065},  {" 1.5e2 ", S::Ok, 150.0}, {"+3", S::Ok, 3.0},       {".5", S::Ok, 0.5},
      {"0,5", S::Malformed, 0},     {"abc", S::Malformed, 0},  {"", S::Malformed, 0},    {"1e999", S::OutOfRange, 0},
      {"1e-400", S::OutOfRange, 0}, {"inf", S::Malformed, 0},  {"nan", S::Malformed, 0}, {"--1", S::Malformed, 0},
      {"3.", S::Ok, 3.0},
  };
  for (const Row& r : rows) {
    ParsedNumber p = parseNumberText(r.text);
    EXPECT_EQ(p.status, r.status) << r.text;
    // Failed rows check the status alone.
    if (r.status == S::Ok) {
      EXPECT_DOUBLE_EQ(p.value, r.value) << r.text;
    }
  }
}

// The same text as printf in the C locale, whatever the process locale is.
TEST(Numbers, FormatsAsPrintfInTheClassicLocale) {
  struct Row {
    double v;
    int digits;
  } rows[] = {{19.9612345, 6}, {-0.0065, 4}, {160.004, 3}, {0.0, 2}, {1e300, 2}, {2.5, 0}};
  // 1e300 with two decimals takes 301 digits, a point and 2 digits: 304 characters, which a small
  // buffer would truncate.
  char expected[512];
  for (const Row& r : rows) {
    std::snprintf(expected, sizeof expected, "%.*f", r.digits, r.v);
    EXPECT_EQ(formatFixed(r.v, r.digits), expected);
    // %g counts significant digits, so the 2.5 row asks for one.
    std::snprintf(expected, sizeof expected, "%.*g", r.digits + 1, r.v);
    EXPECT_EQ(formatGeneral(r.v, r.digits + 1), expected);
  }
  test::CommaDecimalLocale german;  // back to "C" at the end
  if (!german.ok()) GTEST_SKIP() << german.why();
  EXPECT_EQ(formatFixed(0.17, 2), "0.17");
  EXPECT_EQ(*parseDouble("30.5"), 30.5);
  // Whole numbers take no grouping, whatever the locale.
  EXPECT_EQ(formatInteger(2004), "2004");
  EXPECT_EQ(formatInteger(-1234567), "-1234567");
  EXPECT_EQ(formatInteger(0), "0");
}

TEST(Numbers, ShortestReadsBack) {
  for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 123456789.125}) EXPECT_EQ(*parseDouble(formatShortest(v)), v);
}

}  // namespace
}  // namespace fallowmere
