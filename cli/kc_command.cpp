// fallowmere kc: the Kc table of the Kc-Map Maker without a window. Create a
// new table, list the land cover's crop types, match them into the table,
// show it, and draw its chart to a file.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/error.h"
#include "common/json.h"
#include "crop/kc_chart.h"
#include "crop/kc_maps.h"
#include "crop/kc_table.h"
#include "gis/field_value.h"
#include "settings/run_settings.h"

// Creates, fills, prints and charts a Kc table through subcommands that share one options object.
// Registration only stores closures; the chosen run function starts when the caller invokes the
// runner. It first resolves its paths through helpers that prefer the option and load the settings
// file only for a path left out, so a call that gives its paths needs no settings file. SVG charts
// are written in this process, while PNG charts are handed to a separate program, started with
// this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace fallowmere::cli {

namespace {

// The PNG renderer: a small Qt program installed beside this one, so the
// command-line tool itself stays free of Qt.
constexpr std::string_view kChartRenderer = "fallowmere_kc_chart";

// An empty text means that the option was not given, so passing an empty value also selects the
// default.
struct KcOptions {
  std::string kcTable, landCover, field, crop, output, folder;
  bool json = false;
  int width = kKcChartWidth, height = kKcChartHeight;
};

// The run settings, for the paths an option does not give.
RunSettings settingsFor(const GlobalOptions& global) {
  std::string path = global.resolvedSettingsPath();
  // The file is checked before loading so that a missing one gives a message telling the user what
  // to do first, with the path that was tried.
  if (!settingsFileExists(path)) throw InputError(std::string(kRunSettingsFirst) + " (no settings file " + path + ")");
  RunSettings s;
  loadRunSettings(path, s);
  return s;
}

std::string kcPathOf(const GlobalOptions& global, const KcOptions& o) {
  std::string path = o.kcTable.empty() ? settingsFor(global).KcTable : o.kcTable;
  // Reached with an empty path only when neither the option nor the settings name a table.
  if (path.empty()) throw InputError(std::string(kNoKcInfo));
  return path;
}

// A shapefile named with or without ".shp", as the settings keep it: without.
std::string landCoverOf(const GlobalOptions& global, const KcOptions& o) {
  std::string path = o.landCover.empty() ? settingsFor(global).LandCover : o.landCover;
  if (path.empty()) throw InputError(std::string(kNoLandUseInfo));
  // The ending is matched in any case: "fields.SHP" becomes "fields". The length test keeps substr
  // within the text and leaves a bare ".shp" as it is, since cutting it would give an empty path.
  if (path.size() > 4 && equalsIgnoreCase(path.substr(path.size() - 4), ".shp")) path.resize(path.size() - 4);
  return path;
}

// The chosen field, or the land cover's last field as the dialog preselects it.
std::string cropFieldOf(const std::string& landCover, const KcOptions& o) {
  // A given field name is returned as it stands, without a look at the land cover's fields.
  if (!o.field.empty()) return o.field;
  auto names = landCoverFieldNames(landCover);
  // back() on an empty list is undefined, so this check must stay ahead of it.
  if (names.empty()) throw InputError("The land cover " + landCover + " has no attribute fields");
  return names.back();
}

int runCreate(const GlobalOptions& global, const KcOptions& o) {
  std::string folder = o.folder.empty() ? settingsFor(global).OutWorkspace : o.folder;
  std::cout << createNewKcTable(folder) << "\n";
  return std::cout.good() ? 0 : 1;
}

int runCrops(const GlobalOptions& global, const KcOptions& o) {
  std::string landCover = landCoverOf(global, o);
  auto types = listCropTypes(landCover, cropFieldOf(landCover, o));
  if (o.json) {
    std::cout << "[";
    for (std::size_t i = 0; i < types.size(); ++i) std::cout << (i ? ", " : "") << json::string(types[i]);
    std::cout << "]\n";
  } else {
    for (const auto& t : types) std::cout << t << "\n";
  }
  return std::cout.good() ? 0 : 1;
}

// The table path is resolved before the land cover is read, so a missing table name is reported
// without that work.
int runMatch(const GlobalOptions& global, const KcOptions& o) {
  std::string kc = kcPathOf(global, o);
  std::string landCover = landCoverOf(global, o);
  auto added = matchKcTable(kc, listCropTypes(landCover, cropFieldOf(landCover, o)));
  for (const auto& t : added) std::cout << t << "\n";
  // The count goes to stderr, which leaves stdout with nothing but the added crop types, one a
  // line, for a script to read.
  std::cerr << "fallowmere kc match: " << added.size() << (added.size() == 1 ? " crop type" : " crop types")
            << " added to " << kc << "\n";
  return std::cout.good() ? 0 : 1;
}

int runShow(const GlobalOptions& global, const KcOptions& o) {
  KcTable table = readKcTable(kcPathOf(global, o));
  if (o.json) {
    std::cout << "[";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      json::ObjectWriter w;
      const auto& row = table.rows[r];
      // Values are paired with fields by position, so each row must hold at least as many values
      // as the table has fields.
      for (std::size_t f = 0; f < table.fields.size(); ++f) {
        const FieldValue& v = row.values[f];
        // Null is tested first, then numbers that are not stored as text; everything else is
        // written as a string. A text field holding "3" therefore stays "3" in quotes.
        if (isNull(v)) {
          w.null(table.fields[f].name);
        } else if (auto n = valueNumber(v); n && !std::holds_alternative<std::string>(v)) {
          w.num(table.fields[f].name, *n);
        } else {
          w.str(table.fields[f].name, valueText(v));
        }
      }
      std::cout << (r ? ",\n " : "") << w.finish();
    }
    std::cout << "]\n";
  } else {
    for (std::size_t f = 0; f < table.fields.size(); ++f) std::cout << (f ? "\t" : "") << table.fields[f].name;
    std::cout << "\n";
    for (const auto& row : table.rows) {
      for (std::size_t f = 0; f < row.values.size(); ++f) std::cout << (f ? "\t" : "") << kcValueText(row.values[f]);
      std::cout << "\n";
    }
  }
  return std::cout.good() ? 0 : 1;
}

// Follows the Linux link to the running executable, so the renderer is looked for beside the
// program and not in the current folder. The error_code form returns an empty path on failure
// where the other form would throw.
fs::path selfFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

int renderPng(const std::string& kcPath, const KcOptions& o) {
  fs::path renderer = selfFolder() / std::string(kChartRenderer);
  if (!fs::exists(renderer))
    throw IoError("PNG charts need the chart renderer " + renderer.string() +
                  ", which is not installed here; write the chart as .svg instead");
  std::vector<std::string> args = {
      renderer.string(),       "--kc", kcPath, "-o", o.output, "--width", std::to_string(o.width), "--height",
      std::to_string(o.height)};
  if (!o.crop.empty()) {
    args.push_back("--crop");
    args.push_back(o.crop);
  }
  // argv points into the strings of args, so it is built only after the last push_back, which
  // could have moved them. args must stay alive and unchanged until the spawn, and the closing
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started directly, with no shell between: no path or crop name can change the command.
  pid_t pid = 0;
  // posix_spawn returns an error number directly and does not search PATH. With no file actions
  // given, the child shares this process's stdout and stderr.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw IoError("Cannot start the chart renderer " + renderer.string());
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) throw IoError("The chart renderer " + renderer.string() + " was lost");
  // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first; a renderer
  // ended by a signal counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;  // it said why on stderr
  return 0;
}

int runPlot(const GlobalOptions& global, const KcOptions& o) {
  std::string kcPath = kcPathOf(global, o);
  std::string ext = fs::path(o.output).extension().string();
  // An unset crop asks for every row, whereas an empty string would be a crop name.
  std::optional<std::string> crop;
  if (!o.crop.empty()) crop = o.crop;
  // The chart is built here in every case, so a bad table or crop is reported before any file is touched.
  KcChart chart = kcChartFor(readKcTable(kcPath), crop);
  if (equalsIgnoreCase(ext, ".svg")) {
    writeKcChartSvg(chart, o.output, o.width, o.height);
  } else if (equalsIgnoreCase(ext, ".png")) {
    // The renderer gets the table's path and not the chart built above, so it works from the file
    // itself. On failure the output path is not printed.
    if (renderPng(kcPath, o) != 0) return 1;
  } else {
    throw InputError("The chart file " + o.output + " must end in .png or .svg");
  }
  std::cout << o.output << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace

void addKcCommand(CLI::App& app, const GlobalOptions& global, Runner& runner) {
  auto o = std::make_shared<KcOptions>();
  // The group is found or created by name, so this function and addKcMapsCommand can be called in
  // either order and still share one "kc" command.
  CLI::App* kc = kcCommandGroup(app);
  auto kcOption = [&](CLI::App* cmd) {
    cmd->add_option("--kc", o->kcTable, "Kc table (.dbf); default: the Kc table of the settings");
  };
  auto landCoverOptions = [&](CLI::App* cmd) {
    cmd->add_option("--landcover", o->landCover,
                    "Land cover polygon shapefile (with or without .shp); default: that of the settings");
    cmd->add_option("--field", o->field, "Crop type field of the land cover; default: its last field");
  };

  auto* create =
      kc->add_subcommand("create", "Create the empty Kc table NewKc.DBF (replacing one there) and print its path");
  create->add_option("--folder", o->folder, "Folder for NewKc.DBF; default: the output folder of the settings");
  create->callback([&global, o, &runner] { runner = [&global, o] { return runCreate(global, *o); }; });

  auto* crops = kc->add_subcommand("crops", "List the distinct crop types of the land cover, in the order they occur");
  landCoverOptions(crops);
  crops->add_flag("--json", o->json, "A JSON array instead of one crop type a line");
  crops->callback([&global, o, &runner] { runner = [&global, o] { return runCrops(global, *o); }; });

  auto* match =
      kc->add_subcommand("match",
                         "Add the land cover's crop types missing from the Kc table, with the default coefficients "
                         "(0 in Jan, Feb, Nov, Dec; 0.75 in Mar to Oct), and print those added");
  kcOption(match);
  landCoverOptions(match);
  match->callback([&global, o, &runner] { runner = [&global, o] { return runMatch(global, *o); }; });

  auto* show = kc->add_subcommand("show", "Print the Kc table's rows (tab-separated, or JSON)");
  kcOption(show);
  show->add_flag("--json", o->json, "A JSON array of row objects");
  show->callback([&global, o, &runner] { runner = [&global, o] { return runShow(global, *o); }; });

  auto* plot = kc->add_subcommand("plot", "Draw the Kc chart of one crop or of every row to a PNG or SVG file");
  kcOption(plot);
  plot->add_option("--crop", o->crop, "The crop type to draw; default: every row");
  plot->add_option("-o,--output", o->output, "Chart file, FILE.png or FILE.svg")->required();
  // The range check applies to a value given on the command line; without one, the default from
  // KcOptions stands.
  plot->add_option("--width", o->width, "Width in pixels")->check(CLI::Range(100, 8000));
  plot->add_option("--height", o->height, "Height in pixels")->check(CLI::Range(100, 8000));
  plot->callback([&global, o, &runner] { runner = [&global, o] { return runPlot(global, *o); }; });
}

}  // namespace fallowmere::cli
