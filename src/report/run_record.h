#pragma once
// The run record: one JSON file per stage in <output>/fallowmere-run/, written
// by the host once a stage has returned, so a person (and the report) can
// tell later what made the grids beside it: the settings, the inputs with
// their sizes and checksums, the software, the time taken and the peak
// memory, what the stage wrote, noted and went without, and how its
// interpolated grids were made.

#include <string>
#include <string_view>
#include <vector>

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

// Writes the record text as <outWorkspace>/fallowmere-run/<stage>.json, whole
// or not at all, and returns its path. Throws IoError.
std::string writeRunRecordText(const std::string& outWorkspace, const std::string& stage, const std::string& text);

// A part of a split run: its folder name (rows_A_B) and its folder.
struct RecordPart {
  std::string name, folder;
};
struct MergedRunRecords {
  std::vector<std::string> written;  // the merged records' paths
  std::vector<std::string> notes;    // stages whose records were not merged, and why
};

// The run records of a split run's parts, one per stage, merged into the
// settings' output folder: the settings and inputs of the settings file given
// (the parts' own copies name their folders), the earliest start, the longest
// part's time and peak memory, done only when every part was, the outputs of
// the parts as the merge wrote them (mergedOutputs, matched by file name; the
// others as the parts hold them), the notes and skipped items of all parts
// once each, the first part's interpolation diagnostics, and each part's
// start, time and peak memory under "parts". A stage whose record some part
// lacks is not merged and is named in the notes. Throws IoError when a record
// cannot be written.
MergedRunRecords mergeRunRecords(const std::vector<RecordPart>& parts, const RunSettings& settings,
                                 const std::string& settingsPath, const std::vector<std::string>& mergedOutputs);

// What the hosts call after a stage has returned: the entry's settings are
// read from its settings file when it has none (a stage that loads them
// itself), then the record is written. A stage that could not start (no
// settings, no output folder) leaves no record. A failure to write is shown
// through the Ui; false then.
bool recordStageRun(RunRecordEntry entry, Ui& ui);

}  // namespace fallowmere
