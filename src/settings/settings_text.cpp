#include "settings/settings_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace fallowmere {

namespace {

struct Choices {
  std::string_view field;
  std::vector<std::string_view> values;
};

const std::vector<Choices>& fieldChoices() {
  static const std::vector<Choices> choices = {
      {"RefETMethod", {"1", "2", "3", "4", "5", "6"}},
      {"PPTMethod", {"EDK", "PRISM_REF"}},
      {"TimeStep", {"Monthly", "Daily"}},
      {"MonB", {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
      {"MonE", {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
      {"UnitDEM", {"Meters", "Feet"}},
      {"UnitSiteEle", {"Meters", "Feet"}},
      {"UnitTemperature", {"Degree C", "Degree F"}},
  };
  return choices;
}

std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += v;
    out += '"';
  }
  return out;
}

bool isWholeNumber(std::string_view text, long lo, long hi) {
  if (text.empty() || text.front() == '0' || text.size() > 5) return false;
  long v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= lo && v <= hi;
}

std::string refused(const SettingsField& field, std::string_view value, const std::string& why) {
  return "Refused " + std::string(field.name) + "=" + std::string(value) + ": " + why;
}

}  // namespace

std::string settingText(const RunSettings& settings, const SettingsField& field) {
  struct Visitor {
    const RunSettings& s;
    std::string operator()(std::string RunSettings::*m) const { return s.*m; }
    std::string operator()(double RunSettings::*m) const { return json::number(s.*m); }
    std::string operator()(bool RunSettings::*m) const { return s.*m ? "true" : "false"; }
  };
  return std::visit(Visitor{settings}, field.member);
}

void setSettingFromText(RunSettings& settings, const SettingsField& field, std::string_view value) {
  if (auto* m = std::get_if<double RunSettings::*>(&field.member)) {
    double v = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || !std::isfinite(v))
      throw InputError(refused(field, value, "the value must be a number"));
    if (field.name == "CellSize" && v <= 0)
      throw InputError(refused(field, value, "the cell size must be greater than 0"));
    settings.*(*m) = v;
    return;
  }
  if (auto* m = std::get_if<bool RunSettings::*>(&field.member)) {
    if (value == "true" || value == "1" || value == "yes")
      settings.*(*m) = true;
    else if (value == "false" || value == "0" || value == "no")
      settings.*(*m) = false;
    else
      throw InputError(refused(field, value, "the value must be true or false"));
    return;
  }
  auto m = std::get<std::string RunSettings::*>(field.member);
  for (const auto& c : fieldChoices()) {
    if (c.field != field.name) continue;
    if (std::find(c.values.begin(), c.values.end(), value) == c.values.end())
      throw InputError(refused(field, value, "the value must be one of " + joined(c.values)));
  }
  if ((field.name == "DayB" || field.name == "DayE") && !isWholeNumber(value, 1, 31))
    throw InputError(refused(field, value, "the day must be a number from 1 to 31 without leading zeros"));
  if (field.name == "Year" && !isWholeNumber(value, 1000, 9999))
    throw InputError(refused(field, value, "the year must have four digits"));
  settings.*m = std::string(value);
}

std::string settingsToJson(const RunSettings& settings) {
  json::ObjectWriter w;
  for (const auto& f : settingsFields()) {
    struct Visitor {
      json::ObjectWriter& w;
      const RunSettings& s;
      std::string_view key;
      void operator()(std::string RunSettings::*m) const { w.str(key, s.*m); }
      void operator()(double RunSettings::*m) const { w.num(key, s.*m); }
      void operator()(bool RunSettings::*m) const { w.boolean(key, s.*m); }
    };
    std::visit(Visitor{w, settings, f.name}, f.member);
  }
  return w.finish();
}

std::string settingsFieldNames() {
  std::string out;
  for (const auto& f : settingsFields()) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace fallowmere
