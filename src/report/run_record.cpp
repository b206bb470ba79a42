/*
 * Turns the outcome of a stage into a JSON record on disk, and folds the records of a split run's
 * parts into one record per stage. A record is built as text, from the settings, the inputs hashed
 * on the spot and the stage's result, and both single and merged records reach disk through the
 * same temporary-file-and-rename routine. A merge first builds a plain record for its own
 * settings, parses it back into a tree, then replaces or adds members taken from the parts' trees.
 * The one thing kept between calls is an atomic count of the records written.
 */
#include "report/run_record.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "common/error.h"
#include "common/json.h"
#include "common/sha256.h"
#include "host/ui.h"
#include "report/json_value.h"
#include "settings/run_settings.h"
#include "settings/settings_text.h"

#ifndef FALLOWMERE_VERSION
#define FALLOWMERE_VERSION "unknown"
#endif

namespace fallowmere {

namespace fs = std::filesystem;

namespace {
// Raised only after a record has been renamed into place, so a failed write leaves it unchanged. A
// merge adds one for each stage it writes.
std::atomic<long> recordsWritten{0};
}  // namespace

long runRecordsWritten() {
  return recordsWritten.load();
}

std::string_view softwareVersion() {
  return FALLOWMERE_VERSION;
}

// Zero stands for "not known". The figure is the high-water mark of the whole process, so a small
// stage run after a large one in the same process reports the large one's peak.
long peakMemoryKiB() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_maxrss;  // kibibytes on Linux
}

// The text has a fixed width with the largest unit first, so comparing two of them as strings
// orders them by time; mergeRunRecords relies on this to find the earliest start. gmtime_r fills
// the local tm, not a static one shared between threads.
std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

namespace {

// Joins items that encode has already turned into complete JSON values; nothing is quoted or
// escaped here. An empty vector gives "[]".
template <typename T>
std::string array(const std::vector<T>& items, auto&& encode) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += encode(items[i]);
  }
  return out + "]";
}

std::string strings(const std::vector<std::string>& items) {
  return array(items, [](const std::string& s) { return json::string(s); });
}

// The file a settings path names: as written, or a shapefile without ".shp".
std::string existingFile(const std::string& path) {
  // The path as written wins over the one with ".shp" added. The error_code overloads make a path
  // that cannot be examined count as missing, where the others would throw and lose the record.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  if (fs::is_regular_file(path + ".shp", ec)) return path + ".shp";
  return {};
}

// "path" keeps the spelling of the settings and "file" names what was found on disk. Size and
// checksum are taken now, while the record is being built, so they describe the file as it is at
// this moment.
std::string inputJson(std::string_view role, const std::string& path) {
  json::ObjectWriter o;
  o.str("role", role).str("path", path);
  const std::string file = existingFile(path);
  if (file.empty()) return o.boolean("exists", false).finish();
  std::error_code ec;
  o.str("file", file).boolean("exists", true).num("bytes", static_cast<double>(fs::file_size(file, ec)));
  // A checksum that fails costs only this member: the reason is stored in its place and the rest
  // of the record still goes out.
  try {
    o.str("sha256", fileSha256(file));
  } catch (const Error& e) {
    o.str("checksumError", e.what());
  }
  return o.finish();
}

// The settings file comes first, then the paths named in the settings. A path left empty gets no
// entry, while a path that is named but not found gets one with "exists": false.
std::string inputsJson(const RunRecordEntry& e) {
  std::vector<std::string> items;
  if (!e.settingsPath.empty()) items.push_back(inputJson("settings", e.settingsPath));
  if (e.settings) {
    const RunSettings& s = *e.settings;
    const std::pair<std::string_view, const std::string*> files[] = {{"DEM", &s.DEM},
                                                                     {"WeatherStations", &s.WeatherStations},
                                                                     {"WeatherData", &s.WeatherData},
                                                                     {"KcTable", &s.KcTable},
                                                                     {"LandCover", &s.LandCover},
                                                                     {"Zones", &s.Zones},
                                                                     {"PrismGrid", &s.PrismGrid}};
    for (const auto& [role, path] : files)
      if (!path->empty()) items.push_back(inputJson(role, *path));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string crossValidationJson(const CrossValidation& cv) {
  return json::ObjectWriter()
      .num("predicted", static_cast<double>(cv.predicted))
      .num("rmse", cv.rmse)
      .num("meanError", cv.meanError)
      .finish();
}

// A missing elevation fit or variogram model is written as an explicit null, so the member is
// present either way. The two failure texts are written in every case, even when empty.
std::string diagnosticsJson(const GridDiagnostics& d) {
  json::ObjectWriter o;
  o.str("grid", d.grid).str("parameter", d.parameter).num("month", d.month);
  o.str("method", interpolationMethodName(d.method));
  o.num("pointsUsed", static_cast<double>(d.crossValidation.points));
  o.raw("leftOut", array(d.leftOut, [](const LeftOutStation& s) {
          return json::ObjectWriter().str("station", s.station).str("reason", s.reason).finish();
        }));
  if (d.elevationFit)
    o.raw("elevationFit", json::ObjectWriter()
                              .num("slope", d.elevationFit->slope)
                              .num("intercept", d.elevationFit->intercept)
                              .num("r2", d.elevationFit->r2)
                              .finish());
  else
    o.null("elevationFit");
  // The variogram is nested, so it needs a writer of its own that is finished before its text goes
  // into the outer object as a raw value.
  json::ObjectWriter v;
  v.raw("lags", array(d.variogram.lags, [](const LagClass& l) {
          return json::ObjectWriter()
              .num("distance", l.distance)
              .num("semivariance", l.semivariance)
              .num("pairs", static_cast<double>(l.pairs))
              .finish();
        }));
  if (d.variogram.model)
    v.raw("model", json::ObjectWriter()
                       .str("type", "spherical")
                       .num("nugget", d.variogram.model->nugget)
                       .num("partialSill", d.variogram.model->partialSill)
                       .num("range", d.variogram.model->range)
                       .finish());
  else
    v.null("model");
  v.str("failure", d.variogram.failure);
  o.raw("variogram", v.finish());
  o.str("krigingFailure", d.krigingFailure);
  o.raw("crossValidation", json::ObjectWriter()
                               .raw("kriging", crossValidationJson(d.crossValidation.kriging))
                               .raw("idw", crossValidationJson(d.crossValidation.idw))
                               .finish());
  return o.finish();
}

}  // namespace

// Without a result the members from "completed" to "diagnostics" are left out altogether.
// mergeRunRecords calls it that way and adds them from the parts. The memory figure and the
// "written" time are taken during this call.
std::string runRecordJson(const RunRecordEntry& e) {
  json::ObjectWriter o;
  o.str("stage", e.stage).str("title", e.title);
  o.raw("software", json::ObjectWriter().str("name", "fallowmere").str("version", softwareVersion()).finish());
  o.str("started", e.started).str("written", utcNow()).num("seconds", e.seconds);
  o.num("peakMemoryKiB", static_cast<double>(peakMemoryKiB()));
  o.str("settingsPath", e.settingsPath);
  o.raw("settings", e.settings ? settingsToJson(*e.settings) : "null");
  o.raw("inputs", inputsJson(e));
  if (e.result) {
    const StageResult& r = *e.result;
    o.boolean("completed", r.completed).boolean("hadErrors", r.hadErrors).boolean("cancelled", r.cancelled);
    o.raw("outputs", strings(r.outputs)).raw("notes", strings(r.notes)).raw("skipped", strings(r.skipped));
    o.raw("diagnostics", array(r.diagnostics, diagnosticsJson));
  }
  return o.finish() + "\n";
}

std::string writeRunRecordText(const std::string& outWorkspace, const std::string& stage, const std::string& text) {
  const fs::path folder = fs::path(outWorkspace) / kRunRecordFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw IoError("Cannot make the run record folder " + folder.string() + ": " + ec.message());
  const fs::path path = folder / (stage + ".json");
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // replaces an earlier record in one step. Its extension is ".part", which keeps a leftover out
  // of the ".json" scan in mergeRunRecords.
  const fs::path temp = folder / (stage + ".json.part");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so testing the stream afterwards also catches a full disk that
    // shows only at the last write.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw IoError("Cannot write the run record " + path.string());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw IoError("Cannot write the run record " + path.string());
  }
  ++recordsWritten;
  return path.string();
}

// The settings are required because they name the output folder; the result may be null.
std::string writeRunRecord(const RunRecordEntry& e) {
  if (!e.settings || e.settings->OutWorkspace.empty())
    throw InputError("The run record needs the output folder of the settings");
  return writeRunRecordText(e.settings->OutWorkspace, e.stage, runRecordJson(e));
}

namespace {

// This and the three builders after it set the kind together with the one field that goes with it,
// and leave the others at their defaults.
JsonValue jsonText(std::string text) {
  JsonValue v;
  v.kind = JsonValue::Kind::String;
  v.text = std::move(text);
  return v;
}
JsonValue jsonNumber(double number) {
  JsonValue v;
  v.kind = JsonValue::Kind::Number;
  v.number = number;
  return v;
}
JsonValue jsonBool(bool b) {
  JsonValue v;
  v.kind = JsonValue::Kind::Bool;
  v.boolean = b;
  return v;
}
JsonValue jsonArray(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = JsonValue::Kind::Array;
  v.items = std::move(items);
  return v;
}

// Sets the member, in its place when the object has it, else at the end.
void setMember(JsonValue& object, std::string_view key, JsonValue value) {
  // The object's kind is not touched, so a caller starting from an empty value must set it to
  // Object first.
  for (JsonMember& m : object.members)
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  object.members.push_back({std::string(key), std::move(value)});
}

// The texts of the parts' arrays under key, each once, in the order met.
JsonValue unionOfTexts(const std::vector<JsonValue>& records, std::string_view key,
                       const std::function<std::string(const std::string&)>& map) {
  // Texts are mapped before they are compared, so the same grid from two parts becomes one entry:
  // rows_1_50/a.img and rows_51_100/a.img both map to the merged a.img, and the second insert
  // fails.
  std::vector<JsonValue> items;
  std::set<std::string> seen;
  for (const JsonValue& r : records)
    for (const JsonValue& item : r[key].items) {
      std::string text = map(item.str());
      if (seen.insert(text).second) items.push_back(jsonText(std::move(text)));
    }
  return jsonArray(std::move(items));
}

}  // namespace

// Works in two passes: collect the stage names found in any part, then read each stage's record
// from every part and combine them. The set makes the stages come out in alphabetical order.
MergedRunRecords mergeRunRecords(const std::vector<RecordPart>& parts, const RunSettings& settings,
                                 const std::string& settingsPath, const std::vector<std::string>& mergedOutputs) {
  MergedRunRecords out;
  if (parts.empty()) return out;
  // Parts and merge hold the same file under different folders, so the bare file name is the key.
  // Should two merged outputs share a name, the later one stands.
  std::map<std::string, std::string> merged;  // file name: its merged path
  for (const std::string& path : mergedOutputs) merged[fs::path(path).filename().string()] = path;

  std::set<std::string> stages;
  for (const RecordPart& p : parts) {
    // With the error code, a part without a record folder adds no stage names. Stages found in
    // other parts are then reported below as lacking this part's record.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(p.folder) / kRunRecordFolder, ec))
      if (entry.path().extension() == ".json") stages.insert(entry.path().stem().string());
  }
  for (const std::string& stage : stages) {
    std::vector<JsonValue> records;
    // Doubles as the flag: any text here means the stage is given up, since totals over only some
    // parts would mislead.
    std::string missing;
    for (const RecordPart& p : parts) {
      const fs::path file = fs::path(p.folder) / kRunRecordFolder / (stage + ".json");
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        missing = "the part " + p.name + " has none";
        break;
      }
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      try {
        records.push_back(parseJson(text));
      } catch (const Error& e) {
        missing = "that of the part " + p.name + " cannot be read (" + e.what() + ")";
        break;
      }
    }
    if (!missing.empty()) {
      out.notes.push_back("The run record of the stage " + stage + " is not merged: " + missing);
      continue;
    }
    // Past the check above there is one record per part, in the order of parts, so front() exists
    // and records[i] belongs to parts[i].
    const JsonValue& first = records.front();
    RunRecordEntry entry;
    entry.stage = stage;
    entry.title = first["title"].str();
    entry.settings = &settings;
    entry.settingsPath = settingsPath;
    double seconds = 0, peak = 0;
    // "completed" starts true and one unfinished part clears it; the other two start false and one
    // part sets them. Time and memory take the largest value, so parts of 40 and 65 seconds give
    // 65, not 105.
    bool completed = true, hadErrors = false, cancelled = false;
    std::vector<JsonValue> partItems;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JsonValue& r = records[i];
      const std::string started = r["started"].str();
      // Compared as text, which works for the fixed-width UTC form: 09:58:00Z sorts before
      // 10:02:00Z on the same day. A part with an empty start never displaces one already found.
      if (entry.started.empty() || (!started.empty() && started < entry.started)) entry.started = started;
      seconds = std::max(seconds, r["seconds"].number);
      peak = std::max(peak, r["peakMemoryKiB"].number);
      completed = completed && r["completed"].boolean;
      hadErrors = hadErrors || r["hadErrors"].boolean;
      cancelled = cancelled || r["cancelled"].boolean;
      JsonValue item;
      item.kind = JsonValue::Kind::Object;
      setMember(item, "part", jsonText(parts[i].name));
      setMember(item, "started", jsonText(started));
      setMember(item, "seconds", jsonNumber(r["seconds"].number));
      setMember(item, "peakMemoryKiB", jsonNumber(r["peakMemoryKiB"].number));
      partItems.push_back(std::move(item));
    }
    entry.seconds = seconds;
    // The settings and inputs are the merge's: the user's settings file and
    // output folder, not a part's copy naming its own folder.
    JsonValue record = parseJson(runRecordJson(entry));
    // The software and peak memory just built describe the merging process, so the parts' values
    // replace them. The members that follow are absent until set here, because the entry carries
    // no result.
    setMember(record, "software", first["software"]);
    setMember(record, "peakMemoryKiB", jsonNumber(peak));
    setMember(record, "completed", jsonBool(completed));
    setMember(record, "hadErrors", jsonBool(hadErrors));
    setMember(record, "cancelled", jsonBool(cancelled));
    setMember(record, "outputs", unionOfTexts(records, "outputs", [&](const std::string& path) {
                auto at = merged.find(fs::path(path).filename().string());
                return at != merged.end() ? at->second : path;
              }));
    const auto same = [](const std::string& text) { return text; };
    JsonValue notes = unionOfTexts(records, "notes", same);
    // The interpolation diagnostics come from the stations alone, so the
    // parts' are one; where they are not, the first part's stand and a note
    // says so.
    const std::string diagnostics = writeJson(first["diagnostics"]);
    // The comparison is on the serialised text, so a difference in number or member order counts
    // too. One note is enough, hence the break.
    for (std::size_t i = 1; i < records.size(); ++i)
      if (writeJson(records[i]["diagnostics"]) != diagnostics) {
        notes.items.push_back(jsonText("The parts' interpolation diagnostics differ: those of the part " +
                                       parts.front().name + " are shown"));
        break;
      }
    setMember(record, "notes", std::move(notes));
    setMember(record, "skipped", unionOfTexts(records, "skipped", same));
    setMember(record, "diagnostics", first["diagnostics"]);
    setMember(record, "parts", jsonArray(std::move(partItems)));
    // An IoError here ends the merge, and the records of stages already written stay on disk.
    out.written.push_back(writeRunRecordText(settings.OutWorkspace, stage, writeJson(record) + "\n"));
  }
  return out;
}

// Takes the entry by value because it may point its settings at a local object. True also covers
// the cases where there was nothing to record; false means only that a write failed.
bool recordStageRun(RunRecordEntry entry, Ui& ui) {
  // Declared at function level because entry.settings may point to it until the record has been
  // written.
  RunSettings loaded;
  if (!entry.settings) {
    if (entry.settingsPath.empty() || !settingsFileExists(entry.settingsPath)) return true;
    try {
      loadRunSettings(entry.settingsPath, loaded);
    } catch (const Error&) {
      return true;  // the stage has shown why it could not read them
    }
    entry.settings = &loaded;
  }
  // Without this test writeRunRecordText would create a missing output folder itself, along with
  // the record folder.
  if (entry.settings->OutWorkspace.empty() || !fs::is_directory(entry.settings->OutWorkspace)) return true;
  try {
    writeRunRecord(entry);
    return true;
  } catch (const Error& e) {
    ui.message(std::string("The run record could not be written: ") + e.what());
    return false;
  }
}

}  // namespace fallowmere
