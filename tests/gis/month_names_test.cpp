/*
 * Pins the conversion between month numbers and their short names, in both directions and at the
 * edges.
 */
#include "gis/month_names.h"

#include <gtest/gtest.h>

namespace fallowmere {

TEST(MonthNames, RoundTripForEveryMonth) {
  for (long m = 1; m <= 12; ++m) EXPECT_EQ(MonthNumber(MonthName(m)), m) << m;
  EXPECT_EQ(MonthName(1), "Jan");
  EXPECT_EQ(MonthName(12), "Dec");
}

TEST(MonthNames, OutsideTheListGivesEmptyOrZero) {
  EXPECT_EQ(MonthName(0), "");
  EXPECT_EQ(MonthName(13), "");
  EXPECT_EQ(MonthName(-1), "");
  // Each text misses "Jan" by case, spacing or length, so only an exact match may give 1.
  for (const char* text : {"jan", "JAN", " Jan", "Jan ", "January", "", "Ja"})
    EXPECT_EQ(MonthNumber(text), 0) << '"' << text << '"';
}

}  // namespace fallowmere
