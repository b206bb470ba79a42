#pragma once
// Dataset browsing: the folder picker and the feature and raster dataset
// browsers of the settings dialog and the Kc editor, over the host's file
// dialogs (Ui::chooseFiles). The returned paths are the forms the settings
// record keeps: a shapefile as folder/name without extension, any other
// dataset as its path, an ArcInfo grid as its folder.

#include <string>

#include "gis/dataset_filters.h"
#include "host/ui.h"

namespace fallowmere {

// The chosen folder, or "" on cancel. Flags 1 shows folders only (the only
// kind of item a file system has); root 0, the desktop, starts the dialog at
// the user's home folder.
// `current` (all three): the value of the box being filled, where the host may start.
std::string BrowseForFolder(Ui& ui, long ownerWindow, const std::string& title, long flags, long rootFolder,
                            const std::string& current = {});
// Full path of the chosen feature dataset, or "". With several selected the last counts.
std::string BrowseFeatureDataset(Ui& ui, const std::string& current = {});
// Full path of the chosen raster dataset, or "". With several selected the last counts.
std::string BrowseRasterDataset(Ui& ui, const std::string& current = {});
// Where the two browsers start: the host's last browse location, or the
// user's home folder (the root of the file system's catalog) when it has none.
std::string LastBrowseLocation(Ui& ui);

// The forms above for one selected file.
std::string featureDatasetPath(const std::string& selected);
std::string rasterDatasetPath(const std::string& selected);

}  // namespace fallowmere
