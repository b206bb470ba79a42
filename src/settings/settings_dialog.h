#pragma once
// What the settings dialog decides, without the dialog: the Apply checks in
// their order, the cell size proposal and the cell numbers of the modelling
// extent, the weather parameters a data table holds, and the texts the dialog
// shows. The Qt dialog (frm_settings_qt.h) calls these.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gis/grid.h"
#include "settings/run_settings.h"

namespace fallowmere {

// The six method texts of the method list, in code order.
std::span<const std::string_view> refEtMethodTexts();

// The value of the number the text starts with (leading blanks skipped); 0
// when it does not start with one: "2.5 m" gives 2.5, "abc" 0.
double leadingNumber(std::string_view text);
// The whole text as a finite number (surrounding blanks allowed); nothing otherwise.
std::optional<double> parseNumber(std::string_view text);
// Up to `digits` significant digits, no trailing zeros: 160, 0.16, 2, 1234567.
std::string formatSignificant(double value, int digits);
// A double as the dialog shows a saved number (2.0 shows as "2").
std::string numberText(double value);

// The texts of Apply's inputs, as the boxes show them.
struct ApplyInputs {
  std::string weatherStations, weatherData, outWorkspace, extProvider, cellSize, dem;
  std::string monB, monE;
  bool prismSelected = false;
  std::string prismGrid;
};

struct CheckFailure {
  std::string message;
  std::string focus;  // object name of the control that gets the focus; empty: none
};

// The first failing check of Apply, in order; nothing when all pass. After
// the eight checks of the dialog comes the cell size's own: a cell size that
// is not a positive number is refused with the cell size message, so no
// record is ever saved without a usable cell size.
std::optional<CheckFailure> checkApply(const ApplyInputs& inputs);

// The cell size proposed for an extent: the shorter side over 250, in single
// precision; its text has up to seven significant digits, and the cell
// numbers are the whole parts of the sides over it. An extent without area (a
// single point, a straight line) gives the cell size 0, over which no side
// can be divided: the cell numbers are then empty and the dialog reports the
// proposal as failed.
struct CellSizeProposal {
  float cellSize = 0;
  std::string text;
  std::string cellsAcross, cellsDown;
  bool countsFormed() const { return !cellsAcross.empty(); }
};
CellSizeProposal proposeCellSize(const Extent& extent);

// The cell numbers for a typed cell size: each side over the leading number
// of the text, rounded to the nearest whole number with halves to even; "0"
// when it cannot be formed or lies outside -32,768 ... 32,767. Nothing when
// the text is empty (the boxes keep their text).
struct CellNumbers {
  std::string across, down;
};
std::optional<CellNumbers> cellNumbersFor(const std::optional<Extent>& extent, std::string_view cellSizeText);

// Coordinates of the extent boxes: up to fifteen significant digits.
std::string coordinateText(double value);

// The weather parameters, in the order they are inspected.
struct WeatherParameter {
  std::string_view code;       // field name prefix, compared case-sensitively
  std::string_view indicator;  // check box object name
  std::string_view caption;
  bool RunSettings::*flag;
};
std::span<const WeatherParameter> weatherParameters();
// For each parameter in order: whether a field other than the first (the
// station key) starts with its code.
std::vector<bool> presentWeatherParameters(const std::vector<std::string>& fieldNames);

// What the dialog reads of datasets; each throws the GIS boundary's IoError
// (naming the dataset) when it cannot be opened.
// The field names of the weather data table, in field order; rows are not read.
std::vector<std::string> weatherTableFieldNames(const std::string& tablePath);
// The extent of the shapefile a path without extension names (folder and name).
Extent featureClassExtent(const std::string& pathWithoutExtension);
// The fields of the zones shapefile that can identify a zone: its text and
// double-precision fields, in field order.
std::vector<std::string> zoneFieldNames(const std::string& zonesPath);

// The message of Load Previous Settings for an output folder that is gone.
std::string vanishedFolderText(const std::string& folder);

// Fixed texts of the dialog.
inline constexpr std::string_view kNoMetdataInfo = "No Metdata info";
inline constexpr std::string_view kCellSizeError = "Error with Cell Size Setting";
inline constexpr std::string_view kLoadNoFile = "Load Error: No file is selected!";
inline constexpr std::string_view kDbaseFilter = "dBase Files (*.DBF)|*.DBF";
inline constexpr std::string_view kInfoFilter = "INFO Files (*.inf)|*.inf";
inline constexpr std::string_view kOutputFolderTitle = "Select a Folder as Output Workspace";

}  // namespace fallowmere
