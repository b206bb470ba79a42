#include "settings/settings_dialog.h"

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/numbers.h"
#include "gis/dbase_table.h"
#include "gis/feature_class.h"
#include "gis/month_names.h"

namespace fallowmere {

namespace {

constexpr std::array<std::string_view, 6> kMethodTexts = {
    "1:  ASCE Std  Penman-Monteith (Tall Crop: Alfalfa)",
    "2:  ASCE Std  Penman-Monteith (Short Crop: Grass)",
    "3:  FAO56  Penman-Monteith (Grass)",
    "4:  Hargreaves Temperature Method 1985(Grass)",
    "5:  SCS Modified Blaney-Criddle",
    "6:  Priestley-Taylor",
};

// presentWeatherParameters returns its flags in this order, so the two can be paired by index. No
// code is the beginning of another, so one field name matches at most one entry.
constexpr std::array<WeatherParameter, 9> kParameters = {{
    {"TM", "chkTmax", "Maximum Temperature", &RunSettings::HasTmax},
    {"TN", "chkTmin", "Minimum Temperature", &RunSettings::HasTmin},
    {"TD", "chkTdew", "Dewpoint Temperature", &RunSettings::HasTdew},
    {"TA", "chkTmean", "Mean Temperature", &RunSettings::HasTmean},
    {"SR", "chkSR", "Solar Radiation", &RunSettings::HasSR},
    {"WS", "chkWS", "Wind Speed", &RunSettings::HasWS},
    {"RHM", "chkRHmax", "Maximum RH", &RunSettings::HasRHmax},
    {"RHN", "chkRHmin", "Minimum RH", &RunSettings::HasRHmin},
    {"RHA", "chkRHmean", "Mean RH", &RunSettings::HasRHmean},
}};

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Length of the number at the start of s (sign, digits, point, exponent); 0 when none.
std::size_t numberPrefix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits before and after the point are counted together, so "5." and ".5" are numbers of length
  // 2, while "-" and "." give 0.
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // j looks ahead and i follows only once an exponent digit is seen: "1e3" gives length 3, but
    // "2e" and "2e+" give 1 and leave the rest as trailing text.
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t expDigits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++expDigits;
    if (expDigits > 0) i = j;
  }
  return i;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The numbers are read the same whatever the host's locale is (QGIS sets the
// user's, whose decimal separator may be a comma). Out of range is not finite.
double toDouble(std::string_view number) {
  // Both callers test the result with isfinite: leadingNumber turns the infinity into 0,
  // parseNumber into nothing.
  return parseDouble(number).value_or(HUGE_VAL);
}

std::string cellNumberText(double side, double cellSize) {
  double q = side / cellSize;
  // The caller has ruled out a cell size of 0, but a tiny one can still overflow the quotient to
  // infinity.
  if (!std::isfinite(q)) return "0";
  double r = std::nearbyint(q);  // halves to even in the default rounding mode
  // The limits apply to the rounded value, so 32767.4 still shows as 32767. A side of 400 over 160
  // is 2.5 and shows as 2; 560 over 160 is 3.5 and shows as 4.
  if (r < -32768.0 || r > 32767.0) return "0";
  return formatSignificant(r, 15);
}

}  // namespace

std::span<const std::string_view> refEtMethodTexts() {
  return kMethodTexts;
}

double leadingNumber(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  std::size_t n = numberPrefix(text);
  if (n == 0) return 0.0;
  double v = toDouble(text.substr(0, n));
  return std::isfinite(v) ? v : 0.0;
}

std::optional<double> parseNumber(std::string_view text) {
  text = trimmed(text);
  std::size_t n = numberPrefix(text);
  // A prefix shorter than the text means something follows the number: in "2.5 m" it covers 3 of 5
  // characters, so the text is refused here although leadingNumber reads it as 2.5.
  if (n == 0 || n != text.size()) return std::nullopt;
  double v = toDouble(text);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string formatSignificant(double value, int digits) {
  if (value == 0) return "0";  // also -0
  return formatGeneral(value, digits);
}

std::string numberText(double value) {
  return formatSignificant(value, 15);
}

std::string coordinateText(double value) {
  return formatSignificant(value, 15);
}

std::optional<CheckFailure> checkApply(const ApplyInputs& in) {
  if (in.weatherStations.empty()) return CheckFailure{"Weather Stations must be set!", {}};
  if (in.weatherData.empty()) return CheckFailure{"Weather Data must be set!", {}};
  if (in.outWorkspace.empty()) return CheckFailure{"Workspace for output must be set!", {}};
  if (in.extProvider.empty()) return CheckFailure{"Extent provider must be set!", {}};
  if (in.cellSize.empty()) return CheckFailure{"Cell Size must be set!", {}};
  if (in.dem.empty()) return CheckFailure{"DEM must be provided!", {}};
  // Equal month numbers pass, so a period of a single month is accepted.
  if (MonthNumber(in.monE) < MonthNumber(in.monB))
    return CheckFailure{"End Month of specified period must be later than beginning month", "cboMonE"};
  if (in.prismSelected && in.prismGrid.empty())
    return CheckFailure{"Loaction of the PRISM GRIDs must be specified!", "txtPrismGrid"};
  // Text that is present but unusable gets past the emptiness test above: "abc", a lone blank, "0"
  // and "-5" are refused here, after the other checks and with the focus on the box.
  auto cs = parseNumber(in.cellSize);
  if (!cs || !(*cs > 0)) return CheckFailure{"Cell Size must be set!", "txtCellSize"};
  return std::nullopt;
}

CellSizeProposal proposeCellSize(const Extent& extent) {
  CellSizeProposal p;
  double shorter = std::min(extent.width(), extent.height());
  // The text and the counts are formed from the value after narrowing to float, so they belong to
  // the cell size handed out. Sides of 60000 and 40000 give 160, then 375 across and 250 down.
  p.cellSize = static_cast<float>(shorter / 250.0);
  p.text = formatSignificant(p.cellSize, 7);
  double cs = p.cellSize;
  // Leaves both counts empty, which is what countsFormed tests, with the cell size and its text
  // already filled in. The negated comparison catches NaN as well as 0.
  if (!(cs > 0) || !std::isfinite(cs) || !std::isfinite(extent.width()) || !std::isfinite(extent.height())) return p;
  p.cellsAcross = formatSignificant(std::floor(extent.width() / cs), 15);
  p.cellsDown = formatSignificant(std::floor(extent.height() / cs), 15);
  return p;
}

std::optional<CellNumbers> cellNumbersFor(const std::optional<Extent>& extent, std::string_view cellSizeText) {
  if (cellSizeText.empty()) return std::nullopt;
  // A unit typed after the number does no harm: "160 m" counts as 160. Text without a leading
  // number gives 0, which is answered below without dividing.
  double cs = leadingNumber(cellSizeText);
  if (!extent || cs == 0) return CellNumbers{"0", "0"};
  return CellNumbers{cellNumberText(extent->width(), cs), cellNumberText(extent->height(), cs)};
}

std::span<const WeatherParameter> weatherParameters() {
  return kParameters;
}

std::vector<bool> presentWeatherParameters(const std::vector<std::string>& fieldNames) {
  std::vector<bool> present;
  for (const auto& p : kParameters) {
    bool found = false;
    // Starting at 1 keeps a station key whose name happens to begin with a code from counting.
    // With fewer than two names the loop does not run and the flag stays false.
    for (std::size_t i = 1; i < fieldNames.size() && !found; ++i) found = fieldNames[i].starts_with(p.code);
    present.push_back(found);
  }
  return present;
}

std::vector<std::string> weatherTableFieldNames(const std::string& tablePath) {
  std::vector<std::string> names;
  DbaseTable table = DbaseTable::open(tablePath);
  for (const auto& f : table.fields()) names.push_back(f.name);
  return names;
}

Extent featureClassExtent(const std::string& pathWithoutExtension) {
  return FeatureClass::openPath(pathWithoutExtension).extent();
}

std::vector<std::string> zoneFieldNames(const std::string& zonesPath) {
  std::vector<std::string> names;
  FeatureClass zones = FeatureClass::openPath(zonesPath);
  for (const auto& f : zones.fields())
    if (f.type == FieldType::Double || f.type == FieldType::Text) names.push_back(f.name);
  return names;
}

std::string vanishedFolderText(const std::string& folder) {
  return "Previous folder: " + folder + " is NOT available any more," + "\r" +
         "Temporary Folder of your system will be used!";
}

}  // namespace fallowmere
