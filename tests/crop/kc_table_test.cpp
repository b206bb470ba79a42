// The Kc table: creating NewKc over an old one, listing crop types, matching
// with the default coefficients, saving an edited row.
#include "crop/kc_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

namespace fs = std::filesystem;

// A land cover of squares with the given crop types in the field CROP (the
// last of its fields, after an integer CODE).
std::string writeLandCover(const fs::path& folder, const std::vector<FieldValue>& crops) {
  auto fc = FeatureClass::create(folder.string(), "landuse", GeometryKind::Polygon, "",
                                 {{"CODE", FieldType::Integer, 9}, {"CROP", FieldType::Text, 40}});
  for (std::size_t i = 0; i < crops.size(); ++i) {
    double x = 10.0 * static_cast<double>(i);
    fc.appendFeature("POLYGON ((" + std::to_string(x) + " 0, " + std::to_string(x + 10) + " 0, " +
                         std::to_string(x + 10) + " 10, " + std::to_string(x) + " 10, " + std::to_string(x) + " 0))",
                     {static_cast<long long>(i), crops[i]});
  }
  fc.flush();
  return (folder / "landuse").string();
}

std::vector<double> numbers(const KcRow& row) {
  std::vector<double> out;
  for (const auto& kc : row.kc) out.push_back(kc.value_or(-1));
  return out;
}

const std::vector<double> kDefaults = {0, 0, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0, 0};

}  // namespace

TEST(KcTable, NewTableReplacesAnOldNewKcWithThirteenEmptyFields) {
  test::TempDir dir;
  std::string first = createNewKcTable(dir.path().string());
  EXPECT_EQ(first, dir.file("NewKc.DBF"));
  matchKcTable(first, {"Corn"});
  ASSERT_EQ(readKcTable(first).rows.size(), 1u);

  std::string second = createNewKcTable(dir.path().string());
  EXPECT_EQ(second, first);
  KcTable table = readKcTable(second);
  EXPECT_TRUE(table.rows.empty());
  ASSERT_EQ(table.fields.size(), 13u);
  EXPECT_EQ(table.fields[0].name, "CropType");
  EXPECT_EQ(table.fields[0].type, FieldType::Text);
  EXPECT_EQ(table.fields[0].width, 75);
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(table.fields[static_cast<std::size_t>(m)].name, kcFieldName(m));
    EXPECT_EQ(table.fields[static_cast<std::size_t>(m)].type, FieldType::Double);
  }
  EXPECT_EQ(table.fields[1].name, "Kc_Jan");
  EXPECT_EQ(table.fields[12].name, "Kc_Dec");
  // One table, no scratch files left beside it.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().stem().string(), "NewKc") << entry.path();
}

TEST(KcTable, NewTableNeedsAnExistingOutputFolder) {
  test::TempDir dir;
  EXPECT_THROW(createNewKcTable(""), InputError);
  EXPECT_THROW(createNewKcTable(dir.file("missing")), IoError);
}

TEST(KcTable, DefaultsByFieldPosition) {
  EXPECT_EQ(defaultKcValues(13), kDefaults);
  // A table with fewer months still gets 0 in its first two and last two positions.
  EXPECT_EQ(defaultKcValues(7), (std::vector<double>{0, 0, 0.75, 0.75, 0, 0}));
}

TEST(KcTable, CropTypesAreDistinctInFirstOccurrenceOrderAndTheLastFieldIsCrop) {
  test::TempDir dir;
  std::string lc =
      writeLandCover(dir.path(), {std::string("Corn"), std::string("Farmer's Alfalfa"), std::string("Corn"),
                                  std::monostate{}, std::string("  "), std::string("Wheat")});
  EXPECT_EQ(landCoverFieldNames(lc), (std::vector<std::string>{"CODE", "CROP"}));
  EXPECT_EQ(listCropTypes(lc, "CROP"), (std::vector<std::string>{"Corn", "Farmer's Alfalfa", "Wheat"}));
  EXPECT_EQ(listCropTypes(lc, "code"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_THROW(listCropTypes(lc, "NOPE"), InputError);
  EXPECT_THROW(listCropTypes(dir.file("none"), "CROP"), Error);
}

TEST(KcTable, MatchingAddsMissingCropTypesOnceWithDefaults) {
  test::TempDir dir;
  std::string kc = createNewKcTable(dir.path().string());
  const std::vector<std::string> crops = {"Corn", "Farmer's Alfalfa", "O'Neil \"Orchard\"; DROP"};
  EXPECT_EQ(matchKcTable(kc, crops), crops);
  EXPECT_TRUE(matchKcTable(kc, crops).empty());
  // A crop already present is kept as it is; only the new one is added.
  EXPECT_EQ(matchKcTable(kc, {"Corn", "Wheat"}), (std::vector<std::string>{"Wheat"}));

  KcTable table = readKcTable(kc);
  ASSERT_EQ(table.rows.size(), 4u);
  EXPECT_EQ(table.rows[1].key, "Farmer's Alfalfa");
  EXPECT_EQ(table.rows[2].key, "O'Neil \"Orchard\"; DROP");
  for (const auto& row : table.rows) EXPECT_EQ(numbers(row), kDefaults) << row.key;
  ASSERT_EQ(kcRowsWithKey(table, "Farmer's Alfalfa").size(), 1u);
}

TEST(KcTable, SavedRowKeepsNumbersWhateverTheDecimalSign) {
  test::TempDir dir;
  std::string kc = createNewKcTable(dir.path().string());
  matchKcTable(kc, {"Corn"});
  std::vector<std::string> texts = {"Corn", "0.2",  "0,3",  " 0.4 ", "1e-1", "0.75", "0.75",
                                    "0.75", "0.75", "0.75", "0.75",  "",     "1.1"};
  saveKcRow(kc, 0, texts);
  KcRow row = readKcTable(kc).rows.at(0);
  EXPECT_EQ(row.key, "Corn");
  EXPECT_DOUBLE_EQ(*row.kc[0], 0.2);
  EXPECT_DOUBLE_EQ(*row.kc[1], 0.3);
  EXPECT_DOUBLE_EQ(*row.kc[2], 0.4);
  EXPECT_DOUBLE_EQ(*row.kc[3], 0.1);
  EXPECT_FALSE(row.kc[10].has_value());
  EXPECT_DOUBLE_EQ(*row.kc[11], 1.1);
  EXPECT_EQ(kcValueText(row.values[1]), "0.2");

  // A text that is no number stops the save before anything of the row is written.
  texts[1] = "0.9";
  texts[5] = "high";
  EXPECT_THROW(saveKcRow(kc, 0, texts), InputError);
  EXPECT_DOUBLE_EQ(*readKcTable(kc).rows.at(0).kc[0], 0.2);
  EXPECT_THROW(saveKcRow(kc, 5, texts), InputError);
}

}  // namespace fallowmere
