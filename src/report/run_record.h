#pragma once
// The run record: one JSON file per stage in <output>/fallowmere-run/, written
// by the host once a stage has returned, so a person (and the report) can
// tell later what made the grids beside it: the settings, the inputs with
// their sizes and checksums, the software, the time taken and the peak
// memory, what the stage wrote, noted and went without, and how its
// interpolated grids were made.

#include <string>
#include <string_view>

#include "stage/stage.h"

namespace fallowmere {

struct RunSettings;
class Ui;

// The folder of the records inside the output folder.
inline constexpr std::string_view kRunRecordFolder = "fallowmere-run";

struct RunRecordEntry {
  std::string stage;  // the command's name: "refet", "cropet", "irr", ...
  std::string title;  // its caption, when the host has one
  const RunSettings* settings = nullptr;
  std::string settingsPath;
  const StageResult* result = nullptr;
  double seconds = 0;   // wall time of the stage
  std::string started;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// The software's version (the project's version at build time).
std::string_view softwareVersion();
// The process's peak resident memory so far, in kibibytes.
long peakMemoryKiB();
// The time now in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string utcNow();

// The record as JSON. Inputs that do not exist are listed with "exists": false.
std::string runRecordJson(const RunRecordEntry& entry);

// Writes <settings' OutWorkspace>/fallowmere-run/<stage>.json whole or not at
// all (a temporary file, then a rename) and returns its path. Throws IoError
// when it cannot be written.
std::string writeRunRecord(const RunRecordEntry& entry);

// How many run records this process has written (from any thread): a host
// tells from it whether a click ran a stage.
long runRecordsWritten();

// What the hosts call after a stage has returned: the entry's settings are
// read from its settings file when it has none (a stage that loads them
// itself), then the record is written. A stage that could not start (no
// settings, no output folder) leaves no record. A failure to write is shown
// through the Ui; false then.
bool recordStageRun(RunRecordEntry entry, Ui& ui);

}  // namespace fallowmere
