/*
 * Turns a settings record into a compact binary file and back, and gives the defaults, location
 * and shared instance of that record. One field table drives both directions: the encoder walks it
 * through Writer, the decoder through Reader, so the two agree on order and width. Loading gathers
 * a bounded number of bytes from disk before decoding them, while saving encodes everything before
 * it opens the file. The file has no header, field names or version mark, so a value is known by
 * its position alone.
 */
#include "settings/run_settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "common/error.h"
#include "gis/month_names.h"
#include "refet/refet_methods.h"
#include "settings/code_page.h"

namespace fallowmere {

// Doubles are copied in the machine's own byte order by bit_cast, so the layout holds only on a
// little-endian host. The string lengths are split by shifts and would come out right anyway.
static_assert(std::endian::native == std::endian::little, "the settings layout is written as little-endian");

namespace {

using R = RunSettings;
using Rule = SettingsField::Rule;

template <std::size_t N>
constexpr std::span<const std::string_view> spanOf(const std::array<std::string_view, N>& values) {
  return values;
}

constexpr std::array<std::string_view, 2> kPptMethods = {"EDK", "PRISM_REF"};
constexpr std::array<std::string_view, 2> kTimeSteps = {"Monthly", "Daily"};
constexpr std::array<std::string_view, 2> kLengthUnits = {"Meters", "Feet"};
constexpr std::array<std::string_view, 2> kTemperatureUnits = {"Degree C", "Degree F"};

constexpr std::string_view kDayRefusal = "the day must be a number from 1 to 31 without leading zeros";

// The table stores a function for each list of choices; these wrappers give the arrays that form,
// like refETMethodCodes.
std::span<const std::string_view> pptMethods() { return kPptMethods; }
std::span<const std::string_view> timeSteps() { return kTimeSteps; }
std::span<const std::string_view> lengthUnits() { return kLengthUnits; }
std::span<const std::string_view> temperatureUnits() { return kTemperatureUnits; }
std::span<const std::string_view> monthNames() { return MonthNames(); }
// The order of these entries is the order of the bytes in the file. Moving, inserting or removing
// one shifts all that follow, and files already saved would decode into the wrong fields; a field
// added at the end merely reads as absent from them. The entry count is part of the type and must
// be raised with an added entry.
constexpr std::array<SettingsField, 35> kFields = {{
    {"DEM", &R::DEM},
    {"WeatherStations", &R::WeatherStations},
    {"WeatherData", &R::WeatherData},
    {"KcTable", &R::KcTable},
    {"LandCover", &R::LandCover},
    {"Zones", &R::Zones},
    {"ZoneField", &R::ZoneField},
    {"PrismGrid", &R::PrismGrid},
    {"OutWorkspace", &R::OutWorkspace},
    {"ExtProvider", &R::ExtProvider},
    {"CellSize", &R::CellSize, Rule::PositiveNumber, nullptr, 0, 0, "the cell size must be greater than 0"},
    {"RefETMethod", &R::RefETMethod, Rule::Choice, refETMethodCodes},
    {"PPTMethod", &R::PPTMethod, Rule::Choice, pptMethods},
    {"TimeStep", &R::TimeStep, Rule::Choice, timeSteps},
    {"Year", &R::Year, Rule::WholeNumber, nullptr, 1000, 9999, "the year must have four digits"},
    {"MonB", &R::MonB, Rule::Choice, monthNames},
    {"MonE", &R::MonE, Rule::Choice, monthNames},
    {"DayB", &R::DayB, Rule::WholeNumber, nullptr, 1, 31, kDayRefusal},
    {"DayE", &R::DayE, Rule::WholeNumber, nullptr, 1, 31, kDayRefusal},
    {"UnitDEM", &R::UnitDEM, Rule::Choice, lengthUnits},
    {"UnitSiteEle", &R::UnitSiteEle, Rule::Choice, lengthUnits},
    {"UnitTemperature", &R::UnitTemperature, Rule::Choice, temperatureUnits},
    {"ShowMonitor", &R::ShowMonitor},
    {"HasTmax", &R::HasTmax},
    {"HasTmin", &R::HasTmin},
    {"HasTmean", &R::HasTmean},
    {"HasTdew", &R::HasTdew},
    {"HasRHmean", &R::HasRHmean},
    {"HasRHmax", &R::HasRHmax},
    {"HasRHmin", &R::HasRHmin},
    {"HasSR", &R::HasSR},
    {"HasWS", &R::HasWS},
    {"Ks", &R::Ks},
    {"Ko", &R::Ko},
    {"WindSpeedEstimate", &R::WindSpeedEstimate},
}};

// Appends one value per call; the overload is chosen by the member's type. Only text needs the
// name, for its error message.
struct Writer {
  std::vector<unsigned char> bytes;

  void field(std::string_view name, const std::string& text) {
    // The length is taken after conversion, because the file counts code page bytes and a UTF-8
    // string may be longer.
    std::string stored = Utf8ToCp1252(text);
    if (stored.size() > 0xFFFF)
      throw InputError("The setting " + std::string(name) + " is " + std::to_string(stored.size()) +
                       " characters long; the settings file holds at most 65,535");
    // The low byte goes first: a length of 300 (0x012C) is stored as 2C 01. The check above
    // ensures that the length fits in two bytes.
    auto n = static_cast<std::uint16_t>(stored.size());
    bytes.push_back(static_cast<unsigned char>(n & 0xFF));
    bytes.push_back(static_cast<unsigned char>(n >> 8));
    bytes.insert(bytes.end(), stored.begin(), stored.end());
  }
  void field(std::string_view, double value) {
    auto raw = std::bit_cast<std::array<unsigned char, 8>>(value);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
  }
  void field(std::string_view, bool value) {
    // True fills both bytes with FF, which is -1 as a signed 16-bit number.
    unsigned char b = value ? 0xFF : 0x00;
    bytes.push_back(b);
    bytes.push_back(b);
  }
};

// Consumes the bytes from the front. Each overload checks the remaining size before it changes the
// target or pos, so a failed read leaves both as they were, and pos never passes the end, which
// keeps the unsigned subtractions from wrapping.
struct Reader {
  std::span<const unsigned char> bytes;
  std::size_t pos = 0;

  bool field(std::string& text) {
    if (bytes.size() - pos < 2) return false;
    std::size_t n = bytes[pos] | (static_cast<std::size_t>(bytes[pos + 1]) << 8);
    // Two bytes are already spoken for by the length: with 10 bytes left, a text of up to 8 fits
    // and one of 9 is refused.
    if (bytes.size() - pos - 2 < n) return false;
    text = Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data() + pos + 2), n));
    pos += 2 + n;
    return true;
  }
  bool field(double& value) {
    if (bytes.size() - pos < 8) return false;
    std::array<unsigned char, 8> raw;
    std::memcpy(raw.data(), bytes.data() + pos, 8);
    value = std::bit_cast<double>(raw);
    pos += 8;
    return true;
  }
  bool field(bool& value) {
    if (bytes.size() - pos < 2) return false;
    // Either byte being nonzero counts as true, so 01 00 is accepted as well as the FF FF that
    // Writer produces.
    value = bytes[pos] != 0 || bytes[pos + 1] != 0;
    pos += 2;
    return true;
  }
};

std::string systemError() { return std::strerror(errno); }

}  // namespace

// The year comes from the caller. The units, months, method and time step must be spelled exactly
// as in the lists of choices above. Decoding does not apply these values; it starts from a plain
// RunSettings.
RunSettings RunSettings::dialogDefaults(int currentYear) {
  RunSettings s;
  s.RefETMethod = "5";
  s.PPTMethod = "EDK";
  s.TimeStep = "Monthly";
  s.Year = std::to_string(currentYear);
  s.MonB = "Jan";
  s.MonE = "Dec";
  s.DayB = "1";
  s.DayE = "31";
  s.UnitDEM = "Meters";
  s.UnitSiteEle = "Meters";
  s.UnitTemperature = "Degree C";
  s.ShowMonitor = true;
  s.Ks = 0.16;
  s.Ko = 2.0;
  s.WindSpeedEstimate = 2.0;
  return s;
}

std::span<const SettingsField> settingsFields() { return kFields; }

// The match is exact, including case. A found pointer refers to the constant table and stays
// valid; an unknown name gives nullptr.
const SettingsField* findSettingsField(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<unsigned char> encodeRunSettings(const RunSettings& settings) {
  Writer w;
  w.bytes.reserve(256);
  // The variant holds a pointer to a member, and its type selects the matching Writer overload.
  for (const auto& f : kFields)
    std::visit([&](auto member) { w.field(f.name, settings.*member); }, f.member);
  return w.bytes;
}

// Stops at the first field that does not fit, so fieldsRead counts the leading table entries that
// were filled; the rest keep their RunSettings initial values. Bytes after the last field are
// ignored.
SettingsLoadResult decodeRunSettings(std::span<const unsigned char> bytes, RunSettings& settings) {
  settings = RunSettings{};
  Reader r{bytes};
  SettingsLoadResult result;
  for (const auto& f : kFields) {
    bool ok = std::visit([&](auto member) { return r.field(settings.*member); }, f.member);
    if (!ok) break;
    ++result.fieldsRead;
  }
  return result;
}

std::string settingsFilePath() {
  Dl_info info{};
  // Looking up the address of this very function yields the binary that contains it, so the path
  // follows the library and not the working directory of the host program.
  if (dladdr(reinterpret_cast<void*>(&settingsFilePath), &info) == 0 || info.dli_fname == nullptr)
    throw IoError("Cannot find the folder of the Fallowmere library, where the settings file VUV.inf lies");
  std::filesystem::path library = std::filesystem::absolute(info.dli_fname);
  return (library.parent_path() / "VUV.inf").string();
}

bool settingsFileExists(const std::string& path) {
  std::error_code ec;
  // With the error code overload a failed lookup answers false instead of throwing.
  return std::filesystem::is_regular_file(path, ec);
}

SettingsLoadResult loadRunSettings(const std::string& path, RunSettings& settings) {
  // The record is reset before the file is opened, so a caller that catches the error finds its
  // former values gone.
  settings = RunSettings{};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Cannot open the settings file " + path + ": " + systemError());
  // One record at its largest is all the reader can use: a larger (or
  // endless) file costs no more than that.
  std::size_t limit = 0;
  for (const auto& f : kFields)
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(RunSettings{}.*member)>;
          // The expression yields a reference type, so T is stripped of it first; otherwise
          // neither comparison would match and every field would count as 2 bytes. A text counts
          // as 2 + 65,535 = 65,537.
          if constexpr (std::is_same_v<T, std::string>)
            limit += 2 + 0xFFFF;
          else if constexpr (std::is_same_v<T, double>)
            limit += 8;
          else
            limit += 2;
        },
        f.member);
  std::vector<unsigned char> bytes;
  std::array<char, 64 * 1024> chunk;
  while (bytes.size() < limit && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), limit - bytes.size())));
    // The last read usually comes up short and sets the fail state, so gcount decides how much of
    // the chunk is kept.
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
  }
  // Reaching the end of the file is no error here; only badbit means that reading itself failed.
  if (in.bad()) throw IoError("Cannot read the settings file " + path);
  return decodeRunSettings(bytes, settings);
}

void saveRunSettings(const std::string& path, const RunSettings& settings) {
  std::vector<unsigned char> bytes = encodeRunSettings(settings);  // may throw before anything is touched
  // The file is opened without truncation and overwritten from its start. When the new record is
  // shorter, the old tail stays behind it, which the decoder does not look at.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("Cannot write the settings file " + path + ": " + systemError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data, so the next one resumes at offset done.
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is taken before close, which may change errno.
      std::string why = systemError();
      ::close(fd);
      throw IoError("Cannot write the settings file " + path + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so this result counts too.
  if (::close(fd) != 0) throw IoError("Cannot write the settings file " + path + ": " + systemError());
}

// The single shared record, created on the first call with its plain initial values, not the
// dialog defaults. Callers get a reference, so a change by one is seen by all.
RunSettings& currentSettings() {
  static RunSettings settings;
  return settings;
}

}  // namespace fallowmere
