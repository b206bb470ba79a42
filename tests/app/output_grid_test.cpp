// The one reading of an output grid's text, for every command that saves a grid.

#include "app/output_grid.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

// The folder is what stands before the last slash, or "." when there is none. One .tif ending is
// dropped in upper, lower or mixed case, so "a/b.tif.tif" still keeps "b.tif" as its name.
TEST(OutputGrid, FolderAndNameWithoutTheTifExtension) {
  struct Row {
    const char* text;
    const char* folder;
    const char* name;
  } rows[] = {
      {"out/NIR_Jan", "out", "NIR_Jan"},     {"out/NIR_Jan.tif", "out", "NIR_Jan"},
      {"out/NIR_Jan.TIF", "out", "NIR_Jan"}, {"out/NIR_Jan.Tif", "out", "NIR_Jan"},
      {"NIR_Jan", ".", "NIR_Jan"},           {"NIR_Jan.tif", ".", "NIR_Jan"},
      {"/a/b/c.d", "/a/b", "c.d"},  // only .tif is the grid's own extension
      {"a/b.tif.tif", "a", "b.tif"},
  };
  for (const auto& row : rows) {
    OutputGrid g = parseOutputGrid(row.text);
    EXPECT_EQ(g.folder, row.folder) << row.text;
    EXPECT_EQ(g.name, row.name) << row.text;
  }
  // path() puts the extension back in lower case, whatever was typed.
  EXPECT_EQ(parseOutputGrid("out/NIR_Jan.TIF").path(), "out/NIR_Jan.tif");
  for (const char* nameless : {"", "out/", "out/.tif", "out/..", "."})
    EXPECT_THROW(parseOutputGrid(nameless), InputError) << nameless;
}

TEST(OutputGrid, TheFolderMustExistAndIsNotCreated) {
  test::TempDir dir;
  // Only the folder has to exist: no grid g has been written here.
  EXPECT_NO_THROW(requireOutputFolder(parseOutputGrid(dir.file("g"))));
  try {
    requireOutputFolder(parseOutputGrid(dir.file("no/such/g.tif")));
    FAIL() << "a missing folder was accepted";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "The output folder " + dir.file("no/such") + " does not exist");
  }
  // Looks for the outermost missing folder, so a parent created on the way to "no/such" would show
  // too.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

}  // namespace
}  // namespace fallowmere
