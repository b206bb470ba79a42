/*
 * Turns record fields into text and back through the field table, with settingValueProblem as the
 * one gate for a single value. setSettingFromText asks it before storing; settingsProblems renders
 * a stored value with settingText and asks it again, so a record filled by other means meets the
 * same rules. settingsRecordProblem compares two fields with each other, and no function here
 * calls it, so code that changes the months has to ask it separately.
 */
#include "settings/settings_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"
#include "gis/month_names.h"

namespace fallowmere {

namespace {

std::string joined(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) {
    // Testing out for emptiness finds the first value even when that value is empty, because its
    // quotes are already in out.
    if (!out.empty()) out += ", ";
    out += '"';
    out += v;
    out += '"';
  }
  return out;
}

bool isWholeNumber(std::string_view text, long lo, long hi) {
  // Five characters at most keep the value well inside a long. The leading zero test also refuses
  // "0" itself, whatever the minimum is.
  if (text.empty() || text.front() == '0' || text.size() > 5) return false;
  long v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, otherwise "7a" would pass as 7. With limits 1
  // and 31, "7" and "31" pass while "07", "32" and "7a" do not.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= lo && v <= hi;
}

std::string refused(const SettingsField& field, std::string_view value, const std::string& why) {
  return "Refused " + std::string(field.name) + "=" + std::string(value) + ": " + why;
}

}  // namespace

std::string settingText(const RunSettings& settings, const SettingsField& field) {
  // The visitor needs one overload for each type in SettingsField::Member; a type added there will
  // not compile until it is handled here and in settingsToJson.
  struct Visitor {
    const RunSettings& s;
    std::string operator()(std::string RunSettings::*m) const { return s.*m; }
    std::string operator()(double RunSettings::*m) const { return json::number(s.*m); }
    std::string operator()(bool RunSettings::*m) const { return s.*m ? "true" : "false"; }
  };
  return std::visit(Visitor{settings}, field.member);
}

std::optional<std::string> settingValueProblem(const SettingsField& field, std::string_view value) {
  // The field's own refusal text replaces the rule's words, except where a number or a boolean
  // cannot be read at all.
  auto why = [&](std::string_view own) { return std::string(field.refusal.empty() ? own : field.refusal); };
  if (std::holds_alternative<double RunSettings::*>(field.member)) {
    auto v = parseDouble(value);
    if (!v) return "the value must be a number";
    if (field.rule == SettingsField::Rule::PositiveNumber && !(*v > 0)) return why("the value must be greater than 0");
    return std::nullopt;
  }
  if (std::holds_alternative<bool RunSettings::*>(field.member)) {
    if (value == "true" || value == "1" || value == "yes" || value == "false" || value == "0" || value == "no")
      return std::nullopt;
    return "the value must be true or false";
  }
  switch (field.rule) {
    case SettingsField::Rule::Choice: {
      // A field with this rule must have its choices function set, since it is called without a
      // null test. The comparison is exact, including case and blanks.
      auto choices = field.choices();
      if (std::find(choices.begin(), choices.end(), value) == choices.end())
        return why("the value must be one of " + joined(choices));
      return std::nullopt;
    }
    case SettingsField::Rule::WholeNumber:
      if (!isWholeNumber(value, field.minimum, field.maximum))
        return why("the value must be a whole number from " + std::to_string(field.minimum) + " to " +
                   std::to_string(field.maximum) + " without leading zeros");
      return std::nullopt;
    // Text under the remaining rules is taken as it stands, even when empty.
    default: return std::nullopt;
  }
}

std::optional<std::string> settingsRecordProblem(const RunSettings& settings) {
  // Months are compared without the year, so October to February is refused, while equal months
  // pass.
  if (MonthNumber(settings.MonE) < MonthNumber(settings.MonB)) return std::string(kMonthOrderMessage);
  return std::nullopt;
}

std::vector<std::string> settingsProblems(const RunSettings& settings, std::span<const std::string_view> fieldNames) {
  std::vector<std::string> problems;
  for (auto name : fieldNames) {
    const SettingsField* field = findSettingsField(name);
    // An unknown name is an error in the calling code, not in the settings, so it throws instead
    // of joining the list of problems.
    if (field == nullptr) throw Error("No settings field is named " + std::string(name));
    const std::string value = settingText(settings, *field);
    if (auto why = settingValueProblem(*field, value))
      problems.push_back("The setting " + std::string(name) + "=" + value + " cannot be used: " + *why);
  }
  return problems;
}

void setSettingFromText(RunSettings& settings, const SettingsField& field, std::string_view value) {
  // Checking before the first assignment leaves the record unchanged on refusal, and it is what
  // allows the unchecked dereference of parseDouble below.
  if (auto why = settingValueProblem(field, value)) throw InputError(refused(field, value, *why));
  if (auto* m = std::get_if<double RunSettings::*>(&field.member)) {
    settings.*(*m) = *parseDouble(value);
  } else if (auto* b = std::get_if<bool RunSettings::*>(&field.member)) {
    // Just the words for true need testing, because the check above has let through no others than
    // the three for false.
    settings.*(*b) = value == "true" || value == "1" || value == "yes";
  } else {
    settings.*std::get<std::string RunSettings::*>(field.member) = std::string(value);
  }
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
