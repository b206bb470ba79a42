/*
 * Builds one HTML page, with its pictures in an img folder beside it, from what a run left in its
 * output folder. The run records are read first and sorted by stage; without at least one there is
 * no report. Each section function then returns its piece of HTML, and those that open grids or
 * tables also add to the shared ReportResult: counts of maps and charts, and problems. A grid,
 * table or record that cannot be read becomes a problem instead of ending the report, so the list
 * of problems is put together after the sections. The page goes to a temporary name and is renamed
 * last.
 */
#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/error.h"
#include "common/json.h"
#include "common/numbers.h"
#include "crop/kc_chart.h"
#include "crop/kc_table.h"
#include "display/layer_display.h"
#include "gis/dbase_table.h"
#include "gis/month_names.h"
#include "gis/quicklook.h"
#include "gis/stat_table.h"
#include "report/json_value.h"
#include "report/run_record.h"
#include "report/svg_chart.h"

namespace fallowmere {

namespace fs = std::filesystem;

namespace {

// The result grids the report draws, in the order of the chain.
struct GridKind {
  // A prefix ending in '_' matches the start of a grid's name; one without it must equal the whole
  // name. mapsSection tells the two apart by the last character alone.
  std::string_view prefix;  // of the grid's name
  std::string_view title;
  std::string_view unit;
  ColorRamp ramp;
};
// The order here is both the order of the headings on the page and the order of matching, where
// the first hit wins. "RefET_Mar" does not fall under "ET_", because the match is made at the
// start of the name. A new prefix that begins with another one has to stand before it.
const GridKind kGridKinds[] = {
    {"RefET_", "Reference ET", "inches per month", ramps::kRefET},
    {"Kc_", "Crop coefficient (Kc)", "Kc (no unit)", ramps::kKc},
    {"ET_", "Crop ET", "inches per month", ramps::kCropET},
    {"PPT_", "Precipitation", "unit of the weather table's precipitation", ramps::kPrecipitation},
    {"NIR_", "Net irrigation requirement", "inches per month", ramps::kNIR},
    {"IREF", "Irrigation efficiency (IREF)", "fraction", ramps::kIRR},
    {"faef_500", "Irrigation efficiency grid (faef_500)", "fraction", ramps::kIRR},
    {"IRR_", "Irrigation water requirement", "inches per month", ramps::kIRR},
};

// The statistics tables, with what their depth and volume fields hold.
struct TableKind {
  // The name serves as the stem of the .dbf file, as the label on the page and as the key for the
  // column prefix, so it must match the file's name.
  std::string_view name, title;
};
const TableKind kTables[] = {
    {"StatCET", "Crop ET"}, {"StatNIR", "Net irrigation requirement"}, {"StatIRR", "Irrigation water requirement"}};

// A stage's place in this list is its sort rank in readRecords: "refet" is 0, "kc" is 1 and "irr"
// is 6.
const std::string_view kStageOrder[] = {"refet", "kc", "cropet", "ppt", "nir", "efficiency", "irr"};

// For plain text on its way into the page. Strings already put together as markup, such as the
// notes joined with <br>, must not pass through a second time, or their tags would show as text.
std::string esc(std::string_view t) {
  return htmlEscape(t);
}
// NaN and infinities come out as a dash, so a table cell or legend never shows "nan".
std::string num(double v, int significant = 6) {
  if (v == 0) v = 0;  // a negative zero reads as "-0"
  return std::isfinite(v) ? formatGeneral(v, significant) : "–";
}
std::string cssColor(const RgbColor& c) {
  return "rgb(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + ")";
}

// Binary mode keeps the bytes as they are on disk, so the offsets in parse errors fit the file. An
// empty file gives an empty string, which parseJson then refuses as a missing value at byte 0.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw IoError("Cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Record {
  std::string file;
  JsonValue json;
};

// The error code keeps a missing record folder from throwing: the loop has nothing to visit and
// the list stays empty, which writeReport turns into its own message. A record that cannot be read
// or parsed goes into problems under its file name, and the others are still used.
std::vector<Record> readRecords(const fs::path& folder, std::vector<std::string>& problems) {
  std::vector<Record> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / kRunRecordFolder, ec)) {
    if (entry.path().extension() != ".json") continue;
    try {
      records.push_back({entry.path().filename().string(), parseJson(readText(entry.path()))});
    } catch (const Error& e) {
      problems.push_back(entry.path().filename().string() + ": " + e.what());
    }
  }
  // Sorts by place in kStageOrder, then by the stage's name. A stage not in the list gets the end
  // position, 7, so such records follow the known ones in alphabetical order. Later sections rely
  // on this order when they let the last record decide.
  auto rank = [](const Record& r) {
    const std::string stage = r.json["stage"].str();
    const auto* at = std::find(std::begin(kStageOrder), std::end(kStageOrder), stage);
    return std::pair(static_cast<int>(at - std::begin(kStageOrder)), stage);
  };
  std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) { return rank(a) < rank(b); });
  return records;
}

// Month number of a grid name ("ET_Mar_pm" -> 3); 0 when it names none.
long monthOf(std::string_view name) {
  // Tries each piece between underscores and takes the first that is a month. For "ET_Mar_pm" the
  // pieces are "ET" and then "Mar", which returns 3 before "pm" is looked at. At the last piece
  // find gives npos, min cuts that to the length, and start moves one past it, which ends the
  // loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('_', start), name.size());
    // The range check keeps other numbers in a name, such as the 500 of "faef_500", from passing
    // as months.
    if (long m = MonthNumber(name.substr(start, end - start)); m >= 1 && m <= 12) return m;
    start = end + 1;
  }
  return 0;
}

struct GridFile {
  std::string name, path;
  long month = 0;
};

// The bar is drawn from the same two ramp colours that mapsSection hands to writeQuickLook, and
// its ends carry the minimum and maximum that call returned. The scale therefore belongs to one
// grid: equal colours in two maps need not mean equal values.
std::string legend(const GridKind& kind, const QuickLook& q) {
  return "<div class=\"legend\"><span>" + esc(num(q.minimum)) +
         "</span><span class=\"ramp\" style=\"background:" + "linear-gradient(to right," + cssColor(kind.ramp.low) +
         "," + cssColor(kind.ramp.high) + ")\"></span><span>" + esc(num(q.maximum)) + "</span> <span class=\"unit\">" +
         esc(kind.unit) + "</span></div>";
}

// Works in two passes: the folder is first sorted into one list per grid kind, then each list is
// drawn under its heading. That way the page follows kGridKinds and not the order in which the
// file system lists the files.
std::string mapsSection(const fs::path& folder, const fs::path& images, ReportResult& result) {
  // Runs parallel to kGridKinds: index k means the same kind in both.
  std::vector<std::vector<GridFile>> byKind(std::size(kGridKinds));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".tif") continue;
    const std::string name = entry.path().stem().string();
    for (std::size_t k = 0; k < std::size(kGridKinds); ++k) {
      const GridKind& kind = kGridKinds[k];
      const bool whole = kind.prefix.back() != '_';  // IREF, faef_500: the name itself
      // "ET_Mar_pm" starts with "ET_" and is kept with month 3, while "IREF_old" is not taken for
      // "IREF", which has to match whole. A .tif that fits no kind is left out without a message.
      if (whole ? name == kind.prefix : name.starts_with(kind.prefix)) {
        byKind[k].push_back({name, entry.path().string(), monthOf(name)});
        break;
      }
    }
  }
  std::string s = "<section id=\"maps\"><h2>Maps</h2>";
  bool any = false;
  for (std::size_t k = 0; k < byKind.size(); ++k) {
    auto& grids = byKind[k];
    if (grids.empty()) continue;
    any = true;
    // Calendar order, then by name within a month. Grids whose name holds no month have month 0
    // and come first.
    std::sort(grids.begin(), grids.end(), [](const GridFile& a, const GridFile& b) {
      return std::pair(a.month, a.name) < std::pair(b.month, b.name);
    });
    const GridKind& kind = kGridKinds[k];
    s += "<h3>" + esc(kind.title) + "</h3><div class=\"maprow\">";
    for (const GridFile& g : grids) {
      const std::string png = g.name + ".png";
      try {
        const QuickLook q = writeQuickLook(g.path, (images / png).string(),
                                           {kind.ramp.low.red, kind.ramp.low.green, kind.ramp.low.blue},
                                           {kind.ramp.high.red, kind.ramp.high.green, kind.ramp.high.blue});
        // Counted only once the quick-look is written, so result.maps is the number of pictures
        // made and not of grids found. A grid that fails still gets a figure, holding the error
        // text in place of the picture.
        ++result.maps;
        s += "<figure><img src=\"img/" + esc(png) + "\" width=\"" + std::to_string(q.width) + "\" height=\"" +
             std::to_string(q.height) + "\" alt=\"" + esc(g.name) + "\"><figcaption>" + esc(g.name) +
             (g.month ? " · " + esc(MonthName(g.month)) : "") + (q.empty ? " (every cell NoData)" : "") +
             "</figcaption>" + legend(kind, q) + "</figure>";
      } catch (const Error& e) {
        result.problems.push_back(e.what());
        s += "<figure class=\"missing\"><figcaption>" + esc(g.name) + ": " + esc(e.what()) + "</figcaption></figure>";
      }
    }
    s += "</div>";
  }
  if (!any) s += "<p>No result grid in the output folder.</p>";
  return s + "</section>";
}

// For each table that exists, writes a pair of charts per zone, then all rows as they stand in the
// file, then a total per zone. A table that is absent is passed over, as not every run makes all
// of them; one that cannot be read is shown as a problem.
std::string tablesSection(const fs::path& folder, ReportResult& result) {
  std::string s = "<section id=\"tables\"><h2>Zonal statistics</h2>";
  bool any = false;
  for (const TableKind& t : kTables) {
    const fs::path dbf = folder / (std::string(t.name) + ".dbf");
    std::error_code ec;
    if (!fs::exists(dbf, ec)) continue;
    std::vector<StatRow> rows;
    try {
      rows = readStatRows(DbaseTable::open(dbf.string()));
    } catch (const Error& e) {
      result.problems.push_back(e.what());
      s += "<p class=\"problem\">" + esc(t.name) + ": " + esc(e.what()) + "</p>";
      continue;
    }
    any = true;
    const std::string prefix = statTablePrefix(t.name);
    s += "<article class=\"stat\" data-table=\"" + esc(t.name) + "\"><h3>" + esc(t.title) + " (" + esc(t.name) +
         ")</h3>";
    // Zones in the order they first appear, each with its months in table order.
    std::vector<std::string> zones;
    // A linear search instead of a set, because the order of first appearance has to be kept: rows
    // for B, A, B give the zones B, A.
    for (const StatRow& r : rows)
      if (std::find(zones.begin(), zones.end(), r.zoneUnit) == zones.end()) zones.push_back(r.zoneUnit);
    s += "<div class=\"charts\">";
    for (std::size_t z = 0; z < zones.size(); ++z) {
      // The table's name and the zone's position make the first field different for each chart on
      // the page, as in "StatCET-depth-0" and "StatCET-volume-0". The position is used because a
      // zone's own name may hold any characters.
      BarChart depth{std::string(t.name) + "-depth-" + std::to_string(z), zones[z] + ": depth", "feet", {}};
      BarChart volume{std::string(t.name) + "-volume-" + std::to_string(z), zones[z] + ": volume", "acre-feet", {}};
      for (const StatRow& r : rows)
        if (r.zoneUnit == zones[z]) {
          // A month outside 1 to 12 keeps its bar and is labelled with the bare number, since
          // MonthName is asked only for real months.
          const std::string label = r.month >= 1 && r.month <= 12 ? MonthName(r.month) : std::to_string(r.month);
          depth.bars.push_back({label, r.depth});
          volume.bars.push_back({label, r.volume});
        }
      s += "<div class=\"zone\" data-zone=\"" + esc(zones[z]) + "\">" + barChartSvg(depth) + barChartSvg(volume) +
           "</div>";
      result.charts += 2;
    }
    s += "</div><table "
         "class=\"rows\"><thead><tr><th>ZoneUnit</th><th>Area_T_ac</th><th>Area_C_ac</th><th>Month</th><th>" +
         esc(prefix) + "_D_ft</th><th>" + esc(prefix) + "_V_acft</th></tr></thead><tbody>";
    // Areas are shown with twelve significant digits, depths and volumes with nine, instead of the
    // six that num uses by default, so that large figures keep their smaller digits.
    for (const StatRow& r : rows)
      s += "<tr><td>" + esc(r.zoneUnit) + "</td><td>" + esc(num(r.areaTotal, 12)) + "</td><td>" +
           esc(num(r.areaCells, 12)) + "</td><td>" + std::to_string(r.month) + "</td><td>" + esc(num(r.depth, 9)) +
           "</td><td>" + esc(num(r.volume, 9)) + "</td></tr>";
    s += "</tbody></table><h4>Totals for the period</h4><table class=\"totals\"><thead><tr><th>ZoneUnit</th><th>" +
         esc(prefix) + " volume, acre-feet</th></tr></thead><tbody>";
    for (const std::string& zone : zones) {
      // Only volumes are added up: volumes of 10.5 and 4.5 acre-feet make 15. If one of them is
      // NaN the sum is NaN too, and num shows a dash for the zone.
      double total = 0;
      for (const StatRow& r : rows)
        if (r.zoneUnit == zone) total += r.volume;
      s += "<tr><td>" + esc(zone) + "</td><td>" + esc(num(total, 9)) + "</td></tr>";
    }
    s += "</tbody></table></article>";
  }
  if (!any) s += "<p>No statistics table in the output folder.</p>";
  return s + "</section>";
}

std::string kcSection(const std::vector<Record>& records, ReportResult& result) {
  std::string kcPath;
  // Each record that names a table replaces the one before, so the latest stage in stage order
  // decides; records without the setting change nothing.
  for (const Record& r : records)
    if (auto p = r.json["settings"]["KcTable"].str(); !p.empty()) kcPath = p;
  std::string s = "<section id=\"kc\"><h2>Kc curves</h2>";
  if (kcPath.empty()) return s + "<p>The run record names no Kc table.</p></section>";
  try {
    const KcTable table = readKcTable(kcPath);
    const KcChart chart = kcChartFor(table, std::nullopt);
    std::string svg = kcChartSvg(chart, 640, 360);
    // The page is HTML with the drawing placed inside it, so whatever stands before the svg
    // element is cut off.
    if (auto at = svg.find("<svg"); at != std::string::npos) svg = svg.substr(at);  // inline: no XML declaration
    s += "<p>" + esc(kcPath) + "</p><div class=\"kcchart\">" + svg + "</div>";
  } catch (const Error& e) {
    result.problems.push_back(e.what());
    s += "<p class=\"problem\">" + esc(kcPath) + ": " + esc(e.what()) + "</p>";
  }
  return s + "</section>";
}

// The dash covers both a cross-validation that predicted no point and one that is absent from the
// record, since a missing member reads as the number 0. Without the check an absent result would
// appear as a perfect error of 0.
std::string cv(const JsonValue& c) {
  return c["predicted"].number > 0 ? esc(num(c["rmse"].number)) + " / " + esc(num(c["meanError"].number)) : "–";
}

// One table per record that has diagnostics, one row per interpolated grid. Members the record
// lacks read as null, so the code tests the kind or an empty text wherever a missing value must
// not look like a zero.
std::string diagnosticsSection(const std::vector<Record>& records) {
  std::string s = "<section id=\"diagnostics\"><h2>Interpolation diagnostics</h2>";
  bool any = false;
  for (const Record& r : records) {
    const JsonValue& list = r.json["diagnostics"];
    if (list.items.empty()) continue;
    any = true;
    s += "<h3>" + esc(r.json["stage"].str()) +
         "</h3><table class=\"diag\"><thead><tr><th>grid</th><th>parameter</th>"
         "<th>month</th><th>made by</th><th>stations used</th><th>left out</th><th>elevation fit (slope, intercept, "
         "r²)</th><th>variogram (nugget, partial sill, range)</th><th>semivariogram: lag classes (dots, sized by their "
         "pairs) and the model</th>"
         "<th>kriging RMSE / mean error</th><th>IDW RMSE / mean error</th></tr></thead><tbody>";
    for (const JsonValue& d : list.items) {
      // Already escaped piece by piece and holding <br> tags, so it goes into the row as it is;
      // the same is true of lags.
      std::string left;
      for (const JsonValue& l : d["leftOut"].items)
        left += esc(l["station"].str()) + " (" + esc(l["reason"].str()) + ")<br>";
      const JsonValue& fit = d["elevationFit"];
      const JsonValue& model = d["variogram"]["model"];
      std::string lags;
      VariogramPlot plot;
      // One pass fills both forms of the lag classes: the text list, and the three plot vectors,
      // which must stay equal in length because one index stands for one class.
      for (const JsonValue& l : d["variogram"]["lags"].items) {
        lags += esc(num(l["distance"].number)) + ": " + esc(num(l["semivariance"].number)) + ", " +
                esc(num(l["pairs"].number)) + "<br>";
        plot.distance.push_back(l["distance"].number);
        plot.semivariance.push_back(l["semivariance"].number);
        plot.pairs.push_back(l["pairs"].number);
      }
      // Without a fitted model hasModel keeps its default and the column for the model shows the
      // recorded failure, or a dash when there is none.
      if (model.kind == JsonValue::Kind::Object) {
        plot.hasModel = true;
        plot.nugget = model["nugget"].number;
        plot.partialSill = model["partialSill"].number;
        plot.range = model["range"].number;
      }
      if (!plot.distance.empty())
        lags = variogramSvg(plot) + "<details><summary>lag classes</summary>" + lags + "</details>";
      const std::string method = d["method"].str();
      // Any method other than "kriging" is shown as inverse distance weighting, followed in
      // brackets by the reason kriging failed when the record gives one.
      s += "<tr><td>" + esc(d["grid"].str()) + "</td><td>" + esc(d["parameter"].str()) + "</td><td>" +
           esc(num(d["month"].number)) + "</td><td>" +
           (method == "kriging" ? std::string("kriging")
                                : "inverse distance weighting" + (d["krigingFailure"].str().empty()
                                                                      ? std::string()
                                                                      : " (" + esc(d["krigingFailure"].str()) + ")")) +
           "</td><td>" + esc(num(d["pointsUsed"].number)) + "</td><td>" + (left.empty() ? "none" : left) + "</td><td>" +
           (fit.kind == JsonValue::Kind::Object
                ? esc(num(fit["slope"].number)) + ", " + esc(num(fit["intercept"].number)) + ", " +
                      esc(num(fit["r2"].number))
                : "–") +
           "</td><td>" +
           (model.kind == JsonValue::Kind::Object
                ? esc(num(model["nugget"].number)) + ", " + esc(num(model["partialSill"].number)) + ", " +
                      esc(num(model["range"].number))
                : esc(d["variogram"]["failure"].str().empty() ? "–" : d["variogram"]["failure"].str())) +
           "</td><td class=\"lags\">" + lags + "</td><td>" + cv(d["crossValidation"]["kriging"]) + "</td><td>" +
           cv(d["crossValidation"]["idw"]) + "</td></tr>";
    }
    s += "</tbody></table>";
  }
  if (!any) s += "<p>The run record holds no interpolation diagnostics.</p>";
  return s + "</section>";
}

std::string stagesSection(const std::vector<Record>& records) {
  std::string s =
      "<section id=\"run\"><h2>Stages</h2><table><thead><tr><th>stage</th><th>started (UTC)</th>"
      "<th>seconds</th><th>peak memory, MiB</th><th>result</th><th>outputs</th><th>notes</th>"
      "<th>went on without</th></tr></thead><tbody>";
  bool inParts = false;
  for (const Record& r : records) {
    const JsonValue& j = r.json;
    // The order of the tests matters: a cancelled run has usually not completed either and should
    // be called cancelled. A record with no "completed" member reads as false and so counts as
    // stopped before its end.
    const std::string state = j["cancelled"].boolean    ? "cancelled"
                              : !j["completed"].boolean ? "stopped before its end"
                              : j["hadErrors"].boolean  ? "went to its end with failures"
                                                        : "did all its work";
    std::string notes, skipped;
    for (const JsonValue& n : j["notes"].items) notes += esc(n.str()) + "<br>";
    for (const JsonValue& n : j["skipped"].items) skipped += esc(n.str()) + " ";
    const std::size_t parts = j["parts"].items.size();
    // Remembered over all rows, so that the explanation below the table appears once, and only
    // when some stage was run in parts.
    inParts = inParts || parts > 0;
    s += "<tr><td>" + esc(j["stage"].str()) + (j["title"].str().empty() ? "" : " · " + esc(j["title"].str())) +
         (parts > 0 ? " · in " + std::to_string(parts) + " parts" : "") + "</td><td>" + esc(j["started"].str()) +
         "</td><td>" + esc(formatFixed(j["seconds"].number, 2)) + "</td><td>" +
         esc(formatFixed(j["peakMemoryKiB"].number / 1024.0, 1)) + "</td><td>" + state + "</td><td>" +
         std::to_string(j["outputs"].items.size()) + "</td><td>" + notes + "</td><td>" + skipped + "</td></tr>";
  }
  s += "</tbody></table>";
  if (inParts)
    s += "<p>A stage run in parts (fallowmere run --tile, then merge) shows its first start and the longest "
         "part's time and peak memory.</p>";
  return s + "</section>";
}

// Shows the settings and input files of a single record, chosen by its "written" stamp and not by
// its place in the stage order.
std::string settingsSection(const std::vector<Record>& records) {
  // The settings of the latest record: the stages of one run share one file.
  const Record* latest = nullptr;
  for (const Record& r : records)
    if (!latest || r.json["written"].str() > latest->json["written"].str()) latest = &r;
  std::string s = "<section id=\"settings\"><h2>Settings</h2>";
  if (!latest) return s + "</section>";
  s += "<p>" + esc(latest->json["settingsPath"].str()) + "</p><table><tbody>";
  for (const auto& [key, value] : latest->json["settings"].members) {
    std::string text = value.kind == JsonValue::Kind::String ? value.text
                       : value.kind == JsonValue::Kind::Bool ? (value.boolean ? "true" : "false")
                                                             : json::number(value.number);
    s += "<tr><th>" + esc(key) + "</th><td>" + esc(text) + "</td></tr>";
  }
  s += "</tbody></table><h2>Inputs</h2><table><thead><tr><th>role</th><th>file</th><th>bytes</th><th>SHA-256</th>"
       "</tr></thead><tbody>";
  for (const JsonValue& in : latest->json["inputs"].items) {
    // An input that did not exist is listed by its path, with "missing" in place of its size.
    const bool exists = in["exists"].boolean;
    s += "<tr><td>" + esc(in["role"].str()) + "</td><td>" + esc(exists ? in["file"].str() : in["path"].str()) +
         "</td><td>" + (exists ? esc(json::number(in["bytes"].number)) : "missing") + "</td><td class=\"hash\">" +
         esc(in["sha256"].str()) + "</td></tr>";
  }
  return s + "</tbody></table></section>";
}

// The class names here are the ones the section functions write into their markup, so a change on
// one side needs the other. In this raw string a closing bracket followed directly by a double
// quote would end the text early.
const char* kStyle = R"(body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}
h1{font-size:22px}h2{border-bottom:1px solid #ccc;padding-bottom:4px;margin-top:32px}
table{border-collapse:collapse;margin:8px 0}th,td{border:1px solid #ddd;padding:2px 6px;text-align:left;vertical-align:top}
td{font-variant-numeric:tabular-nums}.maprow{display:flex;flex-wrap:wrap;gap:12px}
figure{margin:0;border:1px solid #ddd;padding:6px;background:#f7f7f7}figcaption{font-size:12px}
figure img{display:block;image-rendering:pixelated;background:repeating-conic-gradient(#eee 0 25%,#fff 0 50%) 0 0/16px 16px}
.legend{display:flex;flex-wrap:wrap;align-items:center;gap:4px;font-size:11px;max-width:220px}.ramp{display:inline-block;width:120px;height:10px;border:1px solid #999}
.charts{display:flex;flex-wrap:wrap;gap:8px}.zone{display:flex;gap:4px}
svg.chart .bar{fill:#3b7dd8}svg.chart .grid{stroke:#e3e3e3}svg.chart .axis{stroke:#555}
svg.chart .tick{font-size:10px;fill:#444}svg.variogram .lag{fill:#3b7dd8}
svg.variogram .model{fill:none;stroke:#d2452c;stroke-width:1.5}svg.variogram .axis{stroke:#888}svg.chart .chart-title{font-size:12px;font-weight:600}
.hash{font-family:monospace;font-size:11px}.problem,.missing{color:#a00}.lags{font-size:11px;white-space:nowrap})";

// Marks every picture that failed to load, so a broken quick-look is seen at once.
const char* kScript = R"(document.querySelectorAll('img').forEach(function(i){function mark(){i.dataset.loaded=
(i.complete&&i.naturalWidth>0)?'yes':'no';i.dataset.naturalWidth=i.naturalWidth;if(i.dataset.loaded==='no'){i.alt+=' (missing)';}}
if(i.complete){mark();}else{i.addEventListener('load',mark);i.addEventListener('error',mark);}});)";

}  // namespace

// Both checks come before anything is created, so a wrong path or a folder without records leaves
// no empty report folder behind.
ReportResult writeReport(const std::string& outputFolder) {
  const fs::path folder(outputFolder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw InputError("The output folder " + outputFolder + " does not exist");
  ReportResult result;
  const std::vector<Record> records = readRecords(folder, result.problems);
  if (records.empty())
    throw InputError("No run record in " + (folder / kRunRecordFolder).string() +
                     ": run a stage (or fallowmere run) on this output folder first");
  const fs::path reportDir = folder / kReportFolder, images = reportDir / "img";
  fs::create_directories(images, ec);
  if (ec) throw IoError("Cannot make the report folder " + images.string() + ": " + ec.message());

  std::string body = stagesSection(records);
  body += mapsSection(folder, images, result);
  body += tablesSection(folder, result);
  body += kcSection(records, result);
  body += diagnosticsSection(records);
  body += settingsSection(records);
  // Has to follow all the sections, because they add to the list while they run.
  if (!result.problems.empty()) {
    body += "<section id=\"problems\"><h2>Left out of this report</h2><ul>";
    for (const auto& p : result.problems) body += "<li>" + esc(p) + "</li>";
    body += "</ul></section>";
  }
  std::string version;
  // Each record overwrites the version, so the one shown is that of the last record in stage
  // order.
  for (const Record& r : records) version = r.json["software"]["version"].str();
  // The policy in the head allows inline style and script and pictures from the page's own origin,
  // and nothing else. A linked stylesheet, an outside script or a data: image would not load until
  // the policy is widened too.
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Fallowmere run report</title>"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\"><style>" +
      std::string(kStyle) + "</style></head><body><h1>Fallowmere run report</h1><p>" + esc(outputFolder) + " · made " +
      esc(utcNow()) + " by fallowmere " + esc(std::string(softwareVersion())) +
      (version.empty() ? "" : " (run by " + esc(version) + ")") + "</p>" + body + "<script>" + kScript +
      "</script></body></html>\n";

  // The page is written under the .part name and renamed when whole, so an earlier index.html
  // stays readable until the new one replaces it. Both names lie in the same folder, which keeps
  // the rename within one file system.
  const fs::path index = reportDir / "index.html", part = reportDir / "index.html.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << page;
    // Closing comes before the check because the stream buffers: a full disk may show itself only
    // when the last bytes are flushed.
    out.close();
    if (!out) {
      fs::remove(part, ec);
      throw IoError("Cannot write the report " + index.string());
    }
  }
  fs::rename(part, index, ec);
  if (ec) {
    fs::remove(part, ec);
    throw IoError("Cannot write the report " + index.string() + ": " + ec.message());
  }
  result.index = index.string();
  return result;
}

}  // namespace fallowmere
