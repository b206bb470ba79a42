#pragma once
// Settings fields as text and JSON, for the command line: shown by name,
// set from FIELD=VALUE with the value checked against the field's declared
// rule (run_settings.h); and the same checks for the dialog and the stages.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/run_settings.h"

namespace fallowmere {

std::string settingText(const RunSettings& settings, const SettingsField& field);
// Throws InputError naming the field and the value when the value is refused.
void setSettingFromText(RunSettings& settings, const SettingsField& field, std::string_view value);
std::string settingsToJson(const RunSettings& settings);
// The names of all fields, comma-separated, for messages.
std::string settingsFieldNames();

// Why the field's rule refuses the text ("the value must be one of ..."); nothing when it takes it.
std::optional<std::string> settingValueProblem(const SettingsField& field, std::string_view value);
// What the record as a whole cannot hold: a period whose end month comes
// before its begin month (kMonthOrderMessage).
std::optional<std::string> settingsRecordProblem(const RunSettings& settings);
// For each named field whose value in the record its rule refuses:
// "The setting FIELD=VALUE cannot be used: " & why.
std::vector<std::string> settingsProblems(const RunSettings& settings, std::span<const std::string_view> fieldNames);

}  // namespace fallowmere
