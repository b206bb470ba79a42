// fallowmere settings show | init | set

#include <chrono>
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "common/error.h"
#include "settings/run_settings.h"
#include "settings/settings_text.h"

namespace fallowmere::cli {

namespace {

int currentYear() {
  // The clock's time is cut down to whole days, as a calendar date can only be made from those.
  // The date is in UTC, so around New Year the year can differ from the local one for some hours.
  auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  return static_cast<int>(today.year());
}

// A missing file ends the command, but a file that is too short only brings a warning on stderr
// and goes on with the fields that were read.
RunSettings loadOrRefuse(const std::string& path) {
  if (!settingsFileExists(path))
    throw InputError(std::string(kRunSettingsFirst) + " (no settings file at " + path +
                     "; 'fallowmere settings init' makes one)");
  RunSettings s;
  SettingsLoadResult r = loadRunSettings(path, s);
  if (!r.complete())
    std::cerr << "Warning: the settings file " << path << " ends after " << r.fieldsRead
              << " of 35 fields; the fields after them are empty" << std::endl;
  return s;
}

}  // namespace

void addSettingsCommands(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto* settings = app.add_subcommand("settings", "Show, create or change the run settings file");
  // Exactly one of show, init and set must follow; "settings" alone is refused while parsing.
  settings->require_subcommand(1);

  auto* show = settings->add_subcommand("show", "Print every field of the settings file");
  // Shared between the flag, which is set during parsing, and the runner, which reads it after
  // this function has returned.
  auto json = std::make_shared<bool>(false);
  show->add_flag("--json", *json, "Print one JSON object keyed by field name");
  show->callback([&global, &runner, json] {
    runner = [&global, json] {
      std::string path = global.resolvedSettingsPath();
      RunSettings s = loadOrRefuse(path);
      if (*json) {
        std::cout << settingsToJson(s) << std::endl;
      } else {
        std::cout << "# " << path << "\n";
        for (const auto& f : settingsFields()) std::cout << f.name << " = " << settingText(s, f) << "\n";
      }
      return 0;
    };
  });

  auto* init = settings->add_subcommand("init", "Write a new settings file with the defaults of a new dialog");
  auto force = std::make_shared<bool>(false);
  init->add_flag("--force", *force, "Replace an existing settings file");
  init->callback([&global, &runner, force] {
    runner = [&global, force] {
      std::string path = global.resolvedSettingsPath();
      // Tested before anything is written, so without --force an existing file stays as it was.
      if (settingsFileExists(path) && !*force)
        throw InputError("The settings file " + path + " exists already; use --force to replace it");
      RunSettings s = RunSettings::dialogDefaults(currentYear());
      saveRunSettings(path, s);
      std::cout << "Wrote the default settings to " << path << std::endl;
      return 0;
    };
  });

  auto* set = settings->add_subcommand("set", "Change fields: FIELD=VALUE ...");
  auto assignments = std::make_shared<std::vector<std::string>>();
  set->add_option("assignments", *assignments, "FIELD=VALUE pairs, field names as 'settings show' prints them")
      ->required();
  set->callback([&global, &runner, assignments] {
    runner = [&global, assignments] {
      std::string path = global.resolvedSettingsPath();
      RunSettings s = loadOrRefuse(path);
      // Every assignment is checked before the file is touched, and then the
      // record as the dialog's Apply checks it.
      bool periodChanged = false;
      for (const auto& a : *assignments) {
        // Splits at the first equals sign, so the value may contain more of them: "A=b=c" sets A
        // to "b=c".
        auto eq = a.find('=');
        // A sign in first place means there is no name. An empty value, as in "A=", passes this
        // test and is left to the field.
        if (eq == std::string::npos || eq == 0)
          throw InputError("Expected FIELD=VALUE, got '" + a + "'");
        std::string name = a.substr(0, eq);
        const SettingsField* field = findSettingsField(name);
        if (field == nullptr)
          throw InputError("Unknown settings field '" + name + "'. The fields are: " + settingsFieldNames());
        // Changes only the record in memory, in the order given, so for a field named twice the
        // last value is the one that is saved. An exception at any later pair leaves the file
        // untouched.
        setSettingFromText(s, *field, std::string_view(a).substr(eq + 1));
        periodChanged = periodChanged || name == "MonB" || name == "MonE";
      }
      // Judged after the whole list, so when MonB and MonE are both given the state between the
      // two changes is never refused. Without either of them the record is not judged, so a period
      // already in the file does not block a change to another field.
      if (periodChanged)
        if (auto problem = settingsRecordProblem(s))
          throw InputError("Refused MonB=" + s.MonB + " MonE=" + s.MonE + ": " + *problem);
      saveRunSettings(path, s);
      // Counts the pairs given, so a field named twice counts as two.
      std::cout << "Updated " << assignments->size() << " field(s) in " << path << std::endl;
      return 0;
    };
  });
}

}  // namespace fallowmere::cli
