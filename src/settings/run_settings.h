#pragma once
// The run settings: one record of 35 fields that every stage reads from the
// settings file "VUV.inf", and its exact on-disk layout (little-endian, no
// header: 2-byte length + Windows-1252 bytes per string, 8-byte doubles,
// booleans as 00 00 / FF FF).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fallowmere {

struct RunSettings {
  std::string DEM;
  std::string WeatherStations;
  std::string WeatherData;
  std::string KcTable;
  std::string LandCover;
  std::string Zones;
  std::string ZoneField;
  std::string PrismGrid;
  std::string OutWorkspace;
  std::string ExtProvider;
  double CellSize = 0.0;
  std::string RefETMethod;
  std::string PPTMethod;
  std::string TimeStep;
  std::string Year;
  std::string MonB;
  std::string MonE;
  std::string DayB;
  std::string DayE;
  std::string UnitDEM;
  std::string UnitSiteEle;
  std::string UnitTemperature;
  bool ShowMonitor = false;
  bool HasTmax = false;
  bool HasTmin = false;
  bool HasTmean = false;
  bool HasTdew = false;
  bool HasRHmean = false;
  bool HasRHmax = false;
  bool HasRHmin = false;
  bool HasSR = false;
  bool HasWS = false;
  double Ks = 0.0;
  double Ko = 0.0;
  double WindSpeedEstimate = 0.0;

  // A record as a new settings dialog shows it when no file exists.
  static RunSettings dialogDefaults(int currentYear);
  bool operator==(const RunSettings&) const = default;
};

// One field of the record, in record (and file) order, with what its value
// may be: declared once here and checked by `settings set`, the settings
// dialog's Apply and the stages that read the field (settings_text.h).
struct SettingsField {
  using Member = std::variant<std::string RunSettings::*, double RunSettings::*, bool RunSettings::*>;
  enum class Rule {
    Any,
    Choice,          // one of choices()
    PositiveNumber,  // a finite number greater than 0
    WholeNumber,     // digits without leading zeros, from minimum to maximum
  };
  std::string_view name;
  Member member;
  Rule rule = Rule::Any;
  std::span<const std::string_view> (*choices)() = nullptr;
  long minimum = 0, maximum = 0;
  std::string_view refusal = {};  // why a value is refused, when the rule's own words do not say it well
};
std::span<const SettingsField> settingsFields();  // all 35
const SettingsField* findSettingsField(std::string_view name);  // exact name; null when unknown

// What a load could read. A file cut short leaves the fields after the cut at
// the values of a cleared record.
struct SettingsLoadResult {
  int fieldsRead = 0;
  bool complete() const { return fieldsRead == 35; }
};

// The settings file beside the core library: <folder of the library>/VUV.inf.
std::string settingsFilePath();
bool settingsFileExists(const std::string& path);

// Clears the record, then reads it from the file. Throws IoError when the file
// cannot be opened or read.
SettingsLoadResult loadRunSettings(const std::string& path, RunSettings& settings);
// Writes the record over the file from its first byte, creating the file when
// absent; a longer file keeps its tail. Throws IoError on failure and
// InputError for a text too long for the layout (nothing is written then).
void saveRunSettings(const std::string& path, const RunSettings& settings);

// The bytes of one record, and a record from bytes (trailing bytes ignored).
std::vector<unsigned char> encodeRunSettings(const RunSettings& settings);
SettingsLoadResult decodeRunSettings(std::span<const unsigned char> bytes, RunSettings& settings);

// The one module-wide record that stages load into.
RunSettings& currentSettings();

// The dialog's refusal of a period that ends before it begins.
inline constexpr std::string_view kMonthOrderMessage = "End Month of specified period must be later than beginning month";

// The text stages show when the settings file is missing.
inline constexpr std::string_view kRunSettingsFirst = "Run Settings First,Please!";

}  // namespace fallowmere
