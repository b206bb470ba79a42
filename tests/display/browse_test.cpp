/*
 * Checks which path the browse functions make of a user's choice and which dialog request they
 * hand to the Ui. The recording Ui answers requests with the scripted choices in order, cancels
 * when none is left, and keeps each request for inspection. The /data paths are never created, so
 * those results rest on the path text.
 */
#include "display/browse.h"

#include <gtest/gtest.h>

#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {

TEST(Browse, FeatureBrowserLastOfSeveralWithoutExtension) {
  RecordingUi ui;
  ui.scriptChoice({"/data/a.shp", "/data/b.shp", "/data/roads.shp"});
  // The last of the chosen files counts, and .shp is dropped, while .gpkg below is kept.
  EXPECT_EQ(BrowseFeatureDataset(ui), "/data/roads");
  ui.scriptChoice({"/data/basin.gpkg"});
  EXPECT_EQ(BrowseFeatureDataset(ui), "/data/basin.gpkg");
  EXPECT_EQ(BrowseFeatureDataset(ui), "");  // cancelled
  auto dialogs = ui.dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].kind, FileDialogRequest::Kind::FeatureDatasets);
  EXPECT_EQ(dialogs[0].title, "FeatureDatasets Browser");
  EXPECT_EQ(dialogs[0].acceptText, "Open");
  EXPECT_TRUE(dialogs[0].multiSelect);
  EXPECT_NE(dialogs[0].filter.find("*.shp"), std::string::npos);
}

TEST(Browse, RasterBrowserKeepsPathsAndGridFolders) {
  RecordingUi ui;
  ui.scriptChoice({"/data/dem.tif"});
  // A grid is a folder, so choosing its hdr.adf must return the folder that holds it.
  ui.scriptChoice({"/data/x.tif", "/data/grids/dem30/hdr.adf"});
  EXPECT_EQ(BrowseRasterDataset(ui), "/data/dem.tif");
  EXPECT_EQ(BrowseRasterDataset(ui), "/data/grids/dem30");
  auto request = ui.dialogs().back();
  EXPECT_EQ(request.kind, FileDialogRequest::Kind::RasterDatasets);
  EXPECT_EQ(request.title, "RasterDatasets Browser");
  EXPECT_NE(request.filter.find("*.tif"), std::string::npos);
  EXPECT_NE(request.filter.find("hdr.adf"), std::string::npos);
}

TEST(Browse, StartsAtTheLastLocationOrHome) {
  test::TempDir dir;
  RecordingUi ui;
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(LastBrowseLocation(ui), std::getenv("HOME"));
  ui.browseLocation = (dir.path() / "gone").string();  // a vanished folder counts as none
  EXPECT_EQ(LastBrowseLocation(ui), std::getenv("HOME"));
  ui.browseLocation = dir.path().string();
  // Nothing is scripted, so this browse is cancelled; only the start folder of its request
  // matters.
  BrowseFeatureDataset(ui);
  EXPECT_EQ(ui.dialogs().back().startLocation, dir.path().string());
}

TEST(Browse, FolderPicker) {
  RecordingUi ui;
  // With no choice scripted the picker is cancelled and gives an empty path; below, the trailing
  // slash is removed.
  EXPECT_EQ(BrowseForFolder(ui, 0, "Select a Folder as Output Workspace", 1, 0), "");
  ui.scriptChoice({"/data/out/"});
  EXPECT_EQ(BrowseForFolder(ui, 0, "Select a Folder as Output Workspace", 1, 0), "/data/out");
  auto request = ui.dialogs().back();
  EXPECT_EQ(request.kind, FileDialogRequest::Kind::Folder);
  EXPECT_EQ(request.title, "Select a Folder as Output Workspace");
}

}  // namespace fallowmere
