#include "gis/field_value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

namespace fallowmere {
namespace {

// A text attribute counts as a number only when all of it is one, read the
// same under every locale (QGIS runs with the user's).
TEST(FieldValue, TextAsANumber) {
  struct Row {
    const char* text;
    std::optional<double> number;
  } rows[] = {
      {" 2.5 ", 2.5},        {"-1e3", -1000.0},       {"+.5", 0.5},           {"abc", std::nullopt},
      {"", std::nullopt},    {"2.5 m", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"1e999", std::nullopt},
  };
  auto check = [&] {
    for (const auto& r : rows) EXPECT_EQ(valueNumber(FieldValue(std::string(r.text))), r.number) << r.text;
  };
  check();
  EXPECT_EQ(valueNumber(FieldValue(7LL)), 7.0);
  EXPECT_EQ(valueNumber(FieldValue()), std::nullopt);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  check();
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace fallowmere
