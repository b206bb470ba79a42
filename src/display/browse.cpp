/*
 * Asks the host for a path through its file dialog and turns the answer into the form the callers
 * store. The feature and raster browsers share one helper, which builds the request, starts it at
 * the last browse location and takes the last selected path; each then passes a non-empty result
 * to its own path-rewriting function. The folder picker builds its request separately. An empty
 * string means that nothing was chosen.
 */
#include "display/browse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "gis/dataset_filters.h"

namespace fallowmere {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one are treated alike: both fall back to the working directory.
  if (home != nullptr && *home != '\0') return home;
  return fs::current_path().string();
}

std::string browse(Ui& ui, FileDialogRequest::Kind kind, const char* title, const std::string& filter,
                   const std::string& current) {
  FileDialogRequest request;
  request.currentValue = current;
  request.kind = kind;
  request.title = title;
  request.filter = filter;
  request.startLocation = LastBrowseLocation(ui);
  request.acceptText = "Open";
  request.multiSelect = true;
  auto selected = ui.chooseFiles(request);
  // The empty check must come first, because back() on an empty vector is undefined.
  if (selected.empty() || selected.back().empty()) return {};
  return selected.back();
}

}  // namespace

std::string BrowseForFolder(Ui& ui, long ownerWindow, const std::string& title, long flags, long rootFolder,
                            const std::string& current) {
  (void)ownerWindow;  // the host owns its dialogs
  (void)flags;        // file-system folders are all a file system has
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::Folder;
  request.title = title;
  request.currentValue = current;
  // With any other root the request keeps its default start location.
  if (rootFolder == 0) request.startLocation = homeFolder();
  auto chosen = ui.chooseFiles(request);
  if (chosen.empty()) return {};
  std::string path = chosen.back();
  // The record keeps folders without a trailing separator.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LastBrowseLocation(Ui& ui) {
  std::string location = ui.lastBrowseLocation();
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a remembered folder that has
  // since been removed leads to the home folder.
  if (location.empty() || !fs::is_directory(location, ec)) return homeFolder();
  return location;
}

std::string featureDatasetPath(const std::string& selected) {
  fs::path p(selected);
  // "/data/Wells.SHP" becomes "/data/Wells"; only the last extension goes, so "a.b.shp" keeps
  // "a.b".
  if (lower(p.extension().string()) == ".shp") return (p.parent_path() / p.stem()).string();
  return selected;
}

std::string rasterDatasetPath(const std::string& selected) {
  // "/data/dem/hdr.adf" becomes "/data/dem".
  fs::path p(selected);
  // An ArcInfo binary grid is a folder; its files are named *.adf.
  if (lower(p.extension().string()) == ".adf") return p.parent_path().string();
  return selected;
}

std::string BrowseFeatureDataset(Ui& ui, const std::string& current) {
  std::string chosen =
      browse(ui, FileDialogRequest::Kind::FeatureDatasets, "FeatureDatasets Browser", featureDatasetFilter(), current);
  return chosen.empty() ? chosen : featureDatasetPath(chosen);
}

std::string BrowseRasterDataset(Ui& ui, const std::string& current) {
  std::string chosen =
      browse(ui, FileDialogRequest::Kind::RasterDatasets, "RasterDatasets Browser", rasterDatasetFilter(), current);
  return chosen.empty() ? chosen : rasterDatasetPath(chosen);
}

}  // namespace fallowmere
