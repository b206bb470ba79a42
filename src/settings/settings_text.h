#pragma once
// Settings fields as text and JSON, for the command line: shown by name,
// set from FIELD=VALUE with the value checked against the field's type and
// allowed values.

#include <string>
#include <string_view>

#include "settings/run_settings.h"

namespace fallowmere {

std::string settingText(const RunSettings& settings, const SettingsField& field);
// Throws InputError naming the field and the value when the value is refused.
void setSettingFromText(RunSettings& settings, const SettingsField& field, std::string_view value);
std::string settingsToJson(const RunSettings& settings);
// The names of all fields, comma-separated, for messages.
std::string settingsFieldNames();

}  // namespace fallowmere
