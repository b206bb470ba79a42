/*
 * Works out irrigation efficiencies by zone and crop type in an SQLite database and burns them
 * into grids. A session takes its database through apply(), which also sets up the IREF table and
 * the crop summary, or through attach(), which expects the tables to be there. selectZone() gives
 * the zone's rows default method shares and turns them into efficiencies, and makeMap() carries
 * those to the intersected polygons by zone and crop. The steps share database_ and zone_, so a
 * database must be set first and a zone before any zone's rows are worked on; DatabaseLock keeps
 * other runs out meanwhile.
 */
#include "irrigation/efficiency.h"

#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <utility>

#include "common/dataset_files.h"
#include "common/error.h"
#include "common/memory.h"
#include "gis/grid_blocks.h"
#include "gis/mdb_import.h"
#include "gis/platform.h"
#include "gis/raster_io.h"
#include "gis/rasterize.h"
#include "gis/table_store.h"
#include "host/ui.h"
#include "irrigation/water_requirement.h"
#include "settings/run_settings.h"
#include "stage/stage_strips.h"

namespace fallowmere {

namespace fs = std::filesystem;

namespace efficiency_text {

std::string summaryExists(const std::string& tableName) {
  return "Table<" + tableName + "> Exists, Replace it?";
}

std::string summaryListed(const std::string& tableName) {
  return "Crop types are listed in <" + tableName + ".dbf> ";
}

std::string mapGenerated(const std::string& folder) {
  return "EF map (IREF) generated successfully in < " + folder + " > ";
}

std::string importQuestion(const std::string& mdbPath, const std::string& sqlitePath) {
  return mdbPath + " is an Access database. Import it once into " + sqlitePath +
         " and work on that copy? The Access file is not changed.";
}

}  // namespace efficiency_text

namespace {

using namespace efficiency_text;

constexpr std::string_view kStageName = "Irrigation Efficiency";

std::string text(std::string_view s) {
  return std::string(s);
}

// "Error in <AddDefaultPM2>: <what failed>", for the failures the dialog's
// routines do not answer with a text of their own.
std::string routineError(std::string_view routine, const std::exception& e) {
  return "Error in <" + std::string(routine) + ">: " + e.what();
}

std::string parentFolder(const std::string& path) {
  fs::path p(path);
  // A bare file name has no parent path; "." then stands for the working directory.
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

double number(const FieldValue& v) {
  auto n = valueNumber(v);
  // A value for which valueNumber gives nothing counts as 0, so a blank share or efficiency enters
  // the sums as zero instead of stopping the run.
  return n ? *n : 0.0;
}

// The column of a query result by name, without regard to case; -1 when missing.
int columnIndex(const std::vector<std::string>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (equalsIgnoreCase(columns[i], name)) return static_cast<int>(i);
  return -1;
}

bool hasTableNamed(const TableStore& db, std::string_view name) {
  for (const auto& t : db.tableNames())
    if (equalsIgnoreCase(t, name)) return true;
  return false;
}

const char* tableName(EditTable t) {
  switch (t) {
    case EditTable::IRMDDef: return "IRMDDef";
    case EditTable::IRMD: return "IRMD";
    case EditTable::IREF: return "IREF";
  }
  return "";
}

// IRMD holds each zone's own copy of the method list, so that an efficiency edited for one zone
// leaves IRMDDef and the other zones alone.
void ensureIrmdTable(TableStore& db) {
  if (hasTableNamed(db, "IRMD")) return;
  db.defineTable("IRMD", {{"ZONEUNIT", FieldType::Text, 50},
                          {"IRMD", FieldType::Text, 50},
                          {"IRMDEF", FieldType::Double},
                          {"IRMDDES", FieldType::Text, 255}});
}

// "SET "a" = ?, "b" = ?" for the columns.
std::string setList(const std::vector<std::string>& columns) {
  // The placeholders follow the order of the columns, and the caller must bind its values in that
  // order. No columns give an empty string, which makes no valid UPDATE; loadDefaults skips the
  // statement in that case.
  std::string sql;
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(columns[i]) + " = ?";
  return sql;
}

}  // namespace

// Turns a land-use crop name into the group name under which loadDefaults looks for shares in
// IR_Dis_2. The match is exact, case included, and a name not listed stands for itself: "Grain"
// becomes "Barley", "Corn" stays "Corn". The group names are compared as they are spelled here
// with the table's CropType, so a changed spelling would no longer find rows that use the present
// one.
std::string MatchCrop(const std::string& sCrop) {
  static const std::map<std::string, std::string, std::less<>> groups = {
      {"Beans", "Beans and Peas"},
      {"Berries", "Small Fruits"},
      {"Fruit", "Tree Fruits"},
      {"Grain", "Barley"},
      {"Grass / Turf", "Turfgrass Sod"},
      {"Grass Hay", "Pasture/Hay Crops"},
      {"Pasture", "Pasture/Hay Crops"},
      {"Hayland - subirrigated", "Pasture/Hay Crops"},
      {"Pasture - subirrigated", "Pasture/Hay Crops"},
      {"Sub-irrigated Hayland", "Pasture/Hay Crops"},
      {"Sub-irrigated Pasture", "Pasture/Hay Crops"},
      {"Irrigated Cropland", "Other"},
      {"Other Row Crops", "Other"},
      {"Other Horticulture", "Tree Nursery"},
      {"Sorghum", "Sorgum"},
      {"Tomatoes", "Vegetables"},
      {"Vineyard", "Grapes"},
  };
  auto it = groups.find(sCrop);
  return it == groups.end() ? sCrop : it->second;
}

// Zone names serve unchanged as the ZONEUNIT key of the default tables. loadDefaults passes
// through here, so a mapping of names would need no change there.
std::string MatchCounty(const std::string& sCounty) {
  return sCounty;
}

FieldEfficiency estimateFieldEfficiency(std::span<const double> shares, std::span<const double> efficiencies,
                                        double cvef) {
  if (shares.size() != efficiencies.size())
    throw InputError("Every method share needs its efficiency: " + std::to_string(shares.size()) + " shares, " +
                     std::to_string(efficiencies.size()) + " efficiencies");
  double sum = 0, acc = 0;
  for (std::size_t j = 0; j < shares.size(); ++j) {
    sum += shares[j];
    // Efficiency 0 is passed over because dividing by it would make acc infinite, or not a number
    // for a share of 0.
    if (efficiencies[j] != 0) acc += shares[j] / efficiencies[j];
  }
  // Shares only on methods of efficiency 0 leave nothing to invert: such a
  // row is treated as one without shares.
  if (sum == 0 || acc == 0) return {};
  FieldEfficiency f;
  f.FAEF = 1.0 / acc;
  f.IREF = f.FAEF * cvef;
  return f;
}

EfficiencyOptions EfficiencyOptions::fromSettings(const RunSettings& s) {
  EfficiencyOptions o;
  o.landUse = s.LandCover;
  o.zones = s.Zones;
  o.zoneField = s.ZoneField;
  // The folder of the zones layer is also where the crop summary is written and where the
  // irrigation database is looked for.
  o.zonesFolder = parentFolder(s.Zones);
  o.outWorkspace = s.OutWorkspace;
  o.cellSize = s.CellSize;
  return o;
}

// The name in kIrrigationDatabaseName is tried before the Access one, so with both files in the
// folder the Access file is not proposed. An empty string means that neither is there.
std::string proposedIrrigationDatabase(const EfficiencyOptions& options) {
  fs::path folder(options.zonesFolder);
  if (fs::exists(folder / kIrrigationDatabaseName)) return (folder / kIrrigationDatabaseName).string();
  if (fs::exists(folder / kAccessIrrigationDatabaseName)) return (folder / kAccessIrrigationDatabaseName).string();
  return {};
}

bool isAccessDatabase(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  return equalsIgnoreCase(ext, ".mdb") || equalsIgnoreCase(ext, ".accdb");
}

// The copy lies beside the Access file under the same stem: data/irr.mdb gives data/irr.sqlite.
// Both apply() and attach() recognise an earlier import by this name alone.
std::string importedDatabasePath(const std::string& mdbPath) {
  return fs::path(mdbPath).replace_extension(".sqlite").string();
}

// Nested locks of one session count as one: the file is locked when the depth leaves 0 and
// released when it is back at 0. That lets selectZone() hold the lock while the steps it calls
// take it again.
EfficiencySession::DatabaseLock::DatabaseLock(EfficiencySession& s) : s_(s) {
  if (s_.lockDepth_++ == 0) {
    try {
      // The parts of a split run share the database: each waits its turn.
      s_.lock_ = s_.host_.band ? waitForInput(s_.database_, kStageName, {}) : lockInput(s_.database_, kStageName);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the depth is put back here;
      // otherwise the next lock would take the file for already held.
      --s_.lockDepth_;
      throw;
    }
  }
}

EfficiencySession::DatabaseLock::~DatabaseLock() {
  if (--s_.lockDepth_ == 0) s_.lock_.release();
}

EfficiencySession::EfficiencySession(EfficiencyOptions options, const StageHost& host)
    : options_(std::move(options)), host_(host) {
  // Checked once here, because the methods use host_.ui without asking again.
  if (host_.ui == nullptr) throw Error("The efficiency work needs a user interface for its messages");
}

void EfficiencySession::fail(const std::string& text) {
  hadErrors_ = true;
  host_.ui->message(text);
}

// The checks run on a local path, and database_ is set only when they pass, so a refused file or a
// declined import leaves the session on the database it had. InitializeEnv() has to come after
// that, as it makes its tables in database_. The user sees the same text whichever check failed.
bool EfficiencySession::apply(const std::string& path, std::vector<std::string>* zones) {
  Ui& ui = *host_.ui;
  std::string sqlite = path;
  try {
    if (path.empty()) throw InputError("No irrigation database was given");
    if (isAccessDatabase(path)) {
      sqlite = importedDatabasePath(path);
      // Imported once: later openings work on the copy made then.
      if (!fs::exists(sqlite)) {
        if (!fs::exists(path)) throw IoError("The irrigation database " + path + " does not exist");
        if (!ui.askYesNo(importQuestion(path, sqlite), text(kTitle))) return false;
        importMdb(path, sqlite);
      }
    }
    TableStore db = TableStore::open(sqlite);
    if (!hasTableNamed(db, "IRMDDef")) throw InputError(sqlite + " has no table IRMDDef");
    // Names the columns the later steps read, so a table that lacks one is refused here and not
    // halfway through the work. The row itself is not used.
    db.query("SELECT IRMD, IRMDEF, IRMDDES FROM IRMDDef LIMIT 1");
  } catch (const std::exception&) {
    fail(text(kIncorrectIrdb));
    return false;
  }
  database_ = sqlite;
  try {
    std::vector<std::string> listed = InitializeEnv();
    if (zones) *zones = std::move(listed);
  } catch (const std::exception&) {
    fail(text(kIncorrectIrdb));
    return false;
  }
  return true;
}

// The way in without questions or table making: it throws where apply() would show a message.
// database_ changes only after both tables are found.
void EfficiencySession::attach(const std::string& path) {
  if (path.empty()) throw InputError("No irrigation database was given");
  std::string sqlite = path;
  if (isAccessDatabase(path)) {
    sqlite = importedDatabasePath(path);
    if (!fs::exists(sqlite))
      throw InputError(path + " is an Access database that has not been imported yet: apply it first");
  }
  TableStore db = TableStore::open(sqlite);
  for (const char* t : {"IRMDDef", "IREF"})
    if (!hasTableNamed(db, t)) throw InputError(sqlite + " has no table " + t + ": apply it first");
  database_ = sqlite;
}

// The results of the two table steps are not looked at: each shows its own failure and sets
// hadErrors_, and the zones are listed all the same. An empty list therefore does not tell by
// itself what went wrong.
std::vector<std::string> EfficiencySession::InitializeEnv() {
  // Covers the whole set-up; the lock inside CreateEFTable() only raises the depth.
  DatabaseLock lock(*this);
  CreateEFTable();
  {
    BusyPointer busy(*host_.ui);
    CreateSummaryTable(text(kSummaryTableName));
  }
  // Until selectZone() names a zone, the queries bound to zone_ run with this placeholder.
  zone_ = text(kNoZone);
  return ListZones();
}

// The columns are ZoneUnit, CropType, one for each method of IRMDDef in row order, then FAEF, CVEF
// and IREF. methodColumns() relies on this order, so a column added elsewhere than among the
// methods would be misread. Keeping an existing table, when the user answers No, counts as
// success.
bool EfficiencySession::CreateEFTable() {
  DatabaseLock lock(*this);
  TableStore db = TableStore::open(database_);
  if (db.hasTable("IREF") && !host_.ui->askYesNo(text(kIrefExists), text(kIrefExistsTitle))) return true;
  try {
    std::vector<FieldDef> columns = {{"ZoneUnit", FieldType::Text, 50}, {"CropType", FieldType::Text, 50}};
    QueryResult methods = db.query("SELECT IRMD FROM IRMDDef ORDER BY rowid");
    for (std::size_t i = 0; i < methods.rows.size(); ++i) {
      std::string name = valueText(methods.rows[i][0]);
      // The name becomes a column name, so an empty one is refused; the message counts rows from
      // 1.
      if (name.empty()) throw InputError("Row " + std::to_string(i + 1) + " of IRMDDef has no method name");
      columns.push_back({name, FieldType::Double});
    }
    for (const char* c : {"FAEF", "CVEF", "IREF"}) columns.push_back({c, FieldType::Double});
    // Dropped and made in one transaction: a table that cannot be made
    // leaves the old one as it was.
    db.begin();
    try {
      db.dropTable("IREF");
      db.defineTable("IREF", columns);
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    // A table that could not be made is not reported as made.
    fail("The table <IREF> could not be created: " + std::string(e.what()));
    return false;
  }
  host_.ui->message(text(kIrefCreated));
  return true;
}

// Dissolves the land use by Descriptio into one row for each crop type, from which ShowEFTable()
// later takes the crops of a new zone. The work goes on under a scratch name with the process id
// in it, so two processes summarising into one folder do not write the same files. Keeping the old
// table returns true.
bool EfficiencySession::CreateSummaryTable(const std::string& sSumTabNm) {
  Ui& ui = *host_.ui;
  const fs::path folder(options_.zonesFolder);
  const fs::path dbf = folder / (sSumTabNm + ".dbf");
  const std::string scratch = sSumTabNm + "_part" + std::to_string(::getpid());
  try {
    if (fs::exists(dbf) && !ui.askYesNo(summaryExists(sSumTabNm), text(kSummaryExistsTitle))) return true;
    FeatureClass land = FeatureClass::openPath(options_.landUse);
    if (land.findField("Descriptio") < 0) {
      fail(text(kNeedDescriptio));
      return false;
    }
    // The summed area is for the reader only; land use without an AREA
    // field still lists its crop types.
    std::string summaries = land.findField("AREA") >= 0 ? "Minimum.Descriptio,Sum.AREA" : "Minimum.Descriptio";
    removeDatasetFiles(folder, scratch);
    // The old summary goes only once the new one is whole.
    dissolveTable(land, "Descriptio", parseSummaryFields(summaries), (folder / (scratch + ".dbf")).string());
    // fs::remove only returns false for a file that is not there, so an ending the old summary
    // lacks does no harm.
    for (const char* ext : {".dbf", ".cpg", ".dbf.aux.xml"}) fs::remove(folder / (sSumTabNm + ext));
    renameDatasetFiles(folder, scratch, sSumTabNm);
  } catch (const std::exception&) {
    removeDatasetFiles(folder, scratch);
    fail(text(kSummaryError));
    return false;
  }
  ui.message(summaryListed(sSumTabNm));
  return true;
}

std::vector<std::string> EfficiencySession::ListZones() {
  std::vector<std::string> zones;
  try {
    FeatureClass fc = FeatureClass::openPath(options_.zones);
    int field = fc.requireField(options_.zoneField);
    // One entry for each value of the column in its order, with no merging: a name carried by two
    // polygons is listed twice.
    for (const FieldValue& v : fc.column(field)) zones.push_back(valueText(v));
  } catch (const std::exception&) {
    // The caller gets an empty list, as it would for a layer without zones; hadErrors_ tells the
    // two apart.
    fail(text(kListZonesError));
    return {};
  }
  return zones;
}

std::vector<std::string> EfficiencySession::methodColumns() const {
  TableStore db = TableStore::open(database_);
  std::vector<FieldDef> columns = db.columns("IREF");
  if (columns.size() < 5)
    throw InputError("The table IREF of " + database_ +
                     " needs the columns ZoneUnit, CropType, at least one method, FAEF, CVEF and IREF");
  std::vector<std::string> methods;
  // Methods are taken by position, not by name: of the 7 columns ZoneUnit, CropType, Drip,
  // Sprinkler, FAEF, CVEF and IREF, i = 2 and 3 pass and give Drip and Sprinkler. Adding 3 to i
  // instead of subtracting it from the size keeps the unsigned arithmetic from wrapping.
  for (std::size_t i = 2; i + 3 < columns.size(); ++i) methods.push_back(columns[i].name);
  return methods;
}

// Each step needs the one before: the zone's methods in IRMD, its crop rows in IREF, the shares in
// those rows, then the efficiencies worked out from shares and methods. The first step that fails
// has shown its own message and ends the sequence.
bool EfficiencySession::selectZone(const std::string& zone, double cvef) {
  zone_ = zone;
  try {
    // Stays held while the question waits for its answer, so another run that takes the lock
    // cannot change the zone's rows between two steps.
    DatabaseLock lock(*this);
    {
      TableStore db = TableStore::open(database_);
      ensureIrmdTable(db);
      QueryResult n = db.query("SELECT count(*) FROM IRMD WHERE ZONEUNIT = ?", {FieldValue(zone)});
      // The default methods are copied only for a zone that has none, so choosing a zone again
      // keeps the efficiencies edited for it.
      if (number(n.rows.at(0).at(0)) == 0)
        db.execute(
            "INSERT INTO IRMD (ZONEUNIT, IRMD, IRMDEF, IRMDDES) SELECT ?, IRMD, IRMDEF, IRMDDES FROM IRMDDef "
            "ORDER BY rowid",
            {FieldValue(zone)});
    }
    if (!ShowEFTable(cvef)) return false;
    // Yes takes one row of shares for the whole zone, No one for each crop group. Either way the
    // shares that have a default are overwritten, edited ones included.
    bool zoneWide = host_.ui->askYesNo(text(kAddDefault), text(kAddDefaultTitle));
    if (!(zoneWide ? AddDefaultPM1() : AddDefaultPM2())) return false;
    return estimateEF();
  } catch (const std::exception& e) {
    fail(routineError("the zone selection", e));
    return false;
  }
}

// Crop rows are made only when the zone has none, so a zone chosen again keeps its shares and its
// list of crops even if the summary has changed since. CVEF is set in both cases, for all rows of
// the zone.
bool EfficiencySession::ShowEFTable(double cvef) {
  try {
    DatabaseLock lock(*this);
    DbaseTable summary = DbaseTable::open(options_.zonesFolder, text(kSummaryTableName));
    std::vector<std::string> methods = methodColumns();
    TableStore db = TableStore::open(database_);
    QueryResult n = db.query("SELECT count(*) FROM IREF WHERE ZoneUnit = ?", {FieldValue(zone_)});
    if (number(n.rows.at(0).at(0)) == 0) {
      std::vector<std::string> names = {"ZoneUnit", "CropType"};
      names.insert(names.end(), methods.begin(), methods.end());
      for (const char* c : {"FAEF", "CVEF", "IREF"}) names.push_back(c);
      std::vector<std::vector<FieldValue>> rows;
      for (const FieldValue& crop : summary.column(summary.requireField("DESCRIPTIO"))) {
        // Shares and results start at 0; the zone, the crop and CVEF are then put over their
        // cells.
        std::vector<FieldValue> row(names.size(), FieldValue(0.0));
        row[0] = zone_;
        row[1] = valueText(crop);
        // The names end in FAEF, CVEF and IREF, so CVEF is second from the end: with two methods
        // there are 7 names and it has index 5.
        row[names.size() - 2] = cvef;
        rows.push_back(std::move(row));
      }
      db.appendRows("IREF", names, rows);  // one transaction
    }
    db.execute("UPDATE IREF SET CVEF = ? WHERE ZoneUnit = ?", {FieldValue(cvef), FieldValue(zone_)});
  } catch (const std::exception& e) {
    fail(routineError("ShowEFTable", e));
    return false;
  }
  return true;
}

// Copies default shares into the zone's IREF rows. By crop, a row takes the zone's first IR_Dis_2
// row whose CropType equals MatchCrop() of its own; otherwise all rows take the zone's first
// IR_Dis_1 row, kept under an empty group name. Rows and methods without a default are left as
// they are and named to the user at the end, which is no failure.
bool EfficiencySession::loadDefaults(bool byCrop) {
  const char* routine = byCrop ? "AddDefaultPM2" : "AddDefaultPM1";
  withoutDefaults_.clear();
  columnsWithoutDefaults_.clear();
  try {
    DatabaseLock lock(*this);
    std::vector<std::string> methods = methodColumns();
    TableStore db = TableStore::open(database_);
    std::string county = MatchCounty(zone_);
    QueryResult defaults =
        byCrop ? db.query("SELECT * FROM IR_Dis_2 WHERE ZONEUNIT = ? ORDER BY rowid", {FieldValue(county)})
               : db.query("SELECT * FROM IR_Dis_1 WHERE ZONEUNIT = ? ORDER BY rowid LIMIT 1", {FieldValue(county)});
    // The default table's column of each method column; a method it lacks keeps its shares.
    std::vector<std::string> filled;
    // Runs parallel to filled: the same index gives the IREF column to set and the position of its
    // value in a default row.
    std::vector<int> source;
    for (const auto& m : methods) {
      int c = columnIndex(defaults.columns, m);
      if (c < 0) {
        columnsWithoutDefaults_.push_back(m);
        continue;
      }
      filled.push_back(m);
      source.push_back(c);
    }
    const int cropColumn = byCrop ? columnIndex(defaults.columns, "CropType") : -1;
    if (byCrop && cropColumn < 0) throw InputError("The table IR_Dis_2 has no field CropType");
    // The first default row of each crop group.
    std::unordered_map<std::string, std::size_t> firstOfGroup;
    // emplace leaves a key it already has alone, which is what makes the first row of a group win.
    for (std::size_t r = 0; r < defaults.rows.size(); ++r)
      firstOfGroup.emplace(byCrop ? valueText(defaults.rows[r][static_cast<std::size_t>(cropColumn)]) : "", r);

    QueryResult crops =
        db.query("SELECT rowid, CropType FROM IREF WHERE ZoneUnit = ? ORDER BY rowid", {FieldValue(zone_)});
    const std::string update = "UPDATE IREF SET " + setList(filled) + " WHERE rowid = ?";
    // One transaction for the zone, so a failure at any row leaves all shares as they were.
    db.begin();
    try {
      for (const auto& row : crops.rows) {
        std::string crop = valueText(row[1]);
        std::string group = byCrop ? MatchCrop(crop) : "";
        auto it = firstOfGroup.find(group);
        if (it == firstOfGroup.end()) {
          std::string which = byCrop ? zone_ + " / " + crop + (group != crop ? " (" + group + ")" : "") : zone_;
          // Looking at the last entry is enough to name a zone once: without byCrop the text is
          // the same for every row.
          if (withoutDefaults_.empty() || withoutDefaults_.back() != which) withoutDefaults_.push_back(which);
          continue;
        }
        // Without a column to fill, the SET list is empty and the statement would not parse. The
        // check comes after the search for a default row, so that missing rows are still recorded.
        if (filled.empty()) continue;
        // One value for each filled column, in the order of setList(), and the rowid last for the
        // WHERE.
        std::vector<FieldValue> p(source.size() + 1, FieldValue(0.0));
        for (std::size_t j = 0; j < source.size(); ++j)
          p[j] = number(defaults.rows[it->second][static_cast<std::size_t>(source[j])]);
        p.back() = row[0];
        db.execute(update, p);
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    fail(routineError(routine, e));
    return false;
  }
  if (!withoutDefaults_.empty()) {
    std::string list;
    for (const auto& w : withoutDefaults_) list += (list.empty() ? "" : ", ") + w;
    host_.ui->message(std::string(byCrop ? "IR_Dis_2" : "IR_Dis_1") + " has no default shares for " + list +
                      ": the shares of these rows are kept.");
  }
  if (!columnsWithoutDefaults_.empty()) {
    std::string list;
    for (const auto& w : columnsWithoutDefaults_) list += (list.empty() ? "" : ", ") + w;
    host_.ui->message(std::string(byCrop ? "IR_Dis_2" : "IR_Dis_1") + " has no column for the methods " + list +
                      ": their shares are kept.");
  }
  return true;
}

bool EfficiencySession::AddDefaultPM1() {
  return loadDefaults(false);
}

bool EfficiencySession::AddDefaultPM2() {
  return loadDefaults(true);
}

// The zone's first IRMD row with exactly this name gives the value. An unknown method or a failed
// read gives 0, a value estimateFieldEfficiency() leaves out of its inverse; the failed read is
// shown but does not set hadErrors_.
double EfficiencySession::GetMethodEfficiency(const std::string& sFieldName) {
  try {
    TableStore db = TableStore::open(database_);
    QueryResult r = db.query("SELECT IRMD, IRMDEF FROM IRMD WHERE ZONEUNIT = ? ORDER BY rowid", {FieldValue(zone_)});
    for (const auto& row : r.rows)
      if (valueText(row[0]) == sFieldName) return number(row[1]);
  } catch (const std::exception&) {
    host_.ui->message(text(kMethodEfficiencyError));
  }
  return 0;
}

// Works out FAEF and IREF again for the rows of the zone from their shares, their CVEF and the
// zone's method efficiencies. setCell() does not call it, so an edited share or efficiency reaches
// the results only with the next call.
bool EfficiencySession::estimateEF() {
  try {
    DatabaseLock lock(*this);
    std::vector<std::string> methods = methodColumns();
    TableStore db = TableStore::open(database_);
    // The zone's efficiencies once: the first IRMD row of each method name.
    std::vector<double> efficiency(methods.size(), 0.0);
    try {
      QueryResult irmd =
          db.query("SELECT IRMD, IRMDEF FROM IRMD WHERE ZONEUNIT = ? ORDER BY rowid", {FieldValue(zone_)});
      std::unordered_map<std::string, double> first;
      for (const auto& row : irmd.rows) first.emplace(valueText(row[0]), number(row[1]));
      for (std::size_t j = 0; j < methods.size(); ++j)
        if (auto it = first.find(methods[j]); it != first.end()) efficiency[j] = it->second;
    } catch (const std::exception&) {
      host_.ui->message(text(kMethodEfficiencyError));
    }
    std::string select = "SELECT rowid";
    for (const auto& m : methods) select += ", " + quoteIdentifier(m);
    QueryResult rows = db.query(select + ", CVEF FROM IREF WHERE ZoneUnit = ? ORDER BY rowid", {FieldValue(zone_)});
    db.begin();
    try {
      std::vector<double> shares(methods.size());
      for (const auto& row : rows.rows) {
        // The rowid is column 0 of the result, so method j lies at j + 1; CVEF was selected last
        // and is row.back().
        for (std::size_t j = 0; j < methods.size(); ++j) shares[j] = number(row[j + 1]);
        FieldEfficiency f = estimateFieldEfficiency(shares, efficiency, number(row.back()));
        db.execute("UPDATE IREF SET FAEF = ?, IREF = ? WHERE rowid = ?", {f.FAEF, f.IREF, row[0]});
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    fail(routineError("Estimate EF", e));
    return false;
  }
  return true;
}

// Reads a table for editing, with IRMD and IREF cut down to zone_. The rowid is selected first and
// split off into out.rowids, so that columns and cells keep the same index and setCell() and
// deleteRow() can name a row.
TableRows EfficiencySession::rows(EditTable table) const {
  TableRows out;
  TableStore db = TableStore::open(database_);
  QueryResult r;
  switch (table) {
    case EditTable::IRMDDef: r = db.query("SELECT rowid, * FROM IRMDDef ORDER BY rowid"); break;
    case EditTable::IRMD:
      r = db.query("SELECT rowid, * FROM IRMD WHERE ZONEUNIT = ? ORDER BY rowid", {FieldValue(zone_)});
      break;
    case EditTable::IREF:
      r = db.query("SELECT rowid, * FROM IREF WHERE ZoneUnit = ? ORDER BY rowid", {FieldValue(zone_)});
      break;
  }
  out.columns.assign(r.columns.begin() + 1, r.columns.end());
  std::vector<FieldDef> defs = db.columns(tableName(table));
  for (const auto& c : out.columns) {
    int k = findFieldIndex(defs, c);
    // A column the table's definitions do not list is handed out as text.
    out.types.push_back(k >= 0 ? defs[static_cast<std::size_t>(k)].type : FieldType::Text);
  }
  for (auto& row : r.rows) {
    out.rowids.push_back(static_cast<long long>(number(row[0])));
    out.rows.emplace_back(std::make_move_iterator(row.begin() + 1), std::make_move_iterator(row.end()));
  }
  return out;
}

// A column name cannot be bound as a parameter, so it is checked against the table and quoted into
// the statement, while the value and the rowid are bound.
void EfficiencySession::setCell(EditTable table, long long rowid, const std::string& column, const FieldValue& value) {
  DatabaseLock lock(*this);
  TableStore db = TableStore::open(database_);
  if (findFieldIndex(db.columns(tableName(table)), column) < 0)
    throw InputError("The table " + std::string(tableName(table)) + " has no column " + column);
  db.execute("UPDATE " + quoteIdentifier(tableName(table)) + " SET " + quoteIdentifier(column) + " = ? WHERE rowid = ?",
             {value, FieldValue(rowid)});
}

// New rows of IRMD and IREF carry zone_, without which rows() would not list them; their other
// columns are left to the table's defaults.
long long EfficiencySession::addRow(EditTable table) {
  DatabaseLock lock(*this);
  TableStore db = TableStore::open(database_);
  switch (table) {
    case EditTable::IRMDDef: db.execute("INSERT INTO IRMDDef DEFAULT VALUES"); break;
    case EditTable::IRMD: db.execute("INSERT INTO IRMD (ZONEUNIT) VALUES (?)", {FieldValue(zone_)}); break;
    case EditTable::IREF: db.execute("INSERT INTO IREF (ZoneUnit) VALUES (?)", {FieldValue(zone_)}); break;
  }
  // SQLite keeps this number for each connection, so it has to be asked through the db that made
  // the insert.
  QueryResult r = db.query("SELECT last_insert_rowid()");
  return static_cast<long long>(number(r.rows.at(0).at(0)));
}

void EfficiencySession::deleteRow(EditTable table, long long rowid) {
  DatabaseLock lock(*this);
  TableStore db = TableStore::open(database_);
  db.execute("DELETE FROM " + quoteIdentifier(tableName(table)) + " WHERE rowid = ?", {FieldValue(rowid)});
}

namespace {

// The zone field of Lu_Intersected: the intersection writes the land-use
// attributes first, then "FID_" & zones, then the zone attributes, so a zone
// field whose name the land use also has (and was renamed) is still found.
int intersectedZoneField(const FeatureClass& lu, const FeatureClass* land, const FeatureClass* zones,
                         const std::string& zoneField) {
  if (land && zones) {
    int k = zones->findField(zoneField);
    // Fields 0 and 1 are FID and Shape, so an attribute starts at 2. With 6 land-use fields and
    // the zone field at k = 3, the index is 2 + 4 + 1 + 1 + 1 = 9: the land-use attributes fill 3
    // to 6, the zones' FID is 7, and the zone attributes begin at 8.
    if (k >= 2) {
      // FID, Shape, FID_ & land use, its attributes, FID_ & zones, then the zone attributes.
      int index = 2 + (static_cast<int>(land->fields().size()) - 2) + 1 + (k - 2) + 1;
      if (index < static_cast<int>(lu.fields().size())) return index;
    }
  }
  // Without both layers, or with an index past the end, only the name is left to go by.
  return lu.requireField(zoneField);
}

// The efficiency grids of a land use and their strips under the memory
// budget: each strip of the burnt polygons goes to both grids' writers,
// written one after the other. ResourceError when not even one tile column
// fits, so it is asked before anything of the map is written.
struct MapPlan {
  GridSpec grid;
  std::vector<GridWindow> strips;
};

MapPlan planMap(const FeatureClass& lu, double cellSize, const std::optional<RowBand>& band) {
  // Written as a negation so that a cell size that is not a number is refused along with 0 and
  // negative ones.
  if (!(cellSize > 0)) throw InputError("The cell size of the run settings must be greater than 0");
  MapPlan plan;
  plan.grid = GridSpec::fromExtent(lu.extent(), cellSize, lu.crsWkt());
  // The grid is laid out over the whole extent before it is cut to the band, so the parts of a
  // split run start from the same grid.
  if (band) plan.grid = coveringBandOf(plan.grid, *band, "The efficiency grid");
  plan.strips = planStageStrips(plan.grid, sizeof(float), efficiencyMapFixedBytes(plan.grid));
  return plan;
}

// The budget's refusal of the map of this land use, asked before anything
// of it is written; nothing when the map fits, or when something else is
// wrong, which the map step says in its turn.
std::optional<std::string> mapRefusal(const FeatureClass& lu, double cellSize, const std::optional<RowBand>& band) {
  try {
    planMap(lu, cellSize, band);
  } catch (const ResourceError& e) {
    return std::string(e.what());
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

// The memory the map takes beside its strips: the grid writers, the polygons made ready for
// burning and GDAL's cache. The sums saturate because a total that wrapped round would look small
// and pass the budget.
std::uint64_t efficiencyMapFixedBytes(const GridSpec& grid) {
  const std::uint64_t writers = saturatingSum(GridWriter::memoryFor(grid), GridWriter::heldMemoryFor(grid));
  return saturatingSum(saturatingSum(writers, FeatureGrid::memoryFor(grid)), gdalCacheBytesFor(grid, 1));
}

// Works in three steps: intersect land use and zones, write IREF to the resulting polygons, burn
// it into the two grids. Each step reads what the one before left in the output folder, opening
// the intersection anew by name. A failure in the first two ends the run early, before completed
// is set.
StageResult EfficiencySession::makeMap() {
  StepRunner runner(host_, false);
  Ui& ui = *host_.ui;
  const std::string out = options_.outWorkspace;
  const std::string luName = text(kIntersectionName);
  // Declared outside the try so that the folder stays locked until the function returns.
  FileLock outputLock;
  try {
    if (out.empty()) throw InputError("The run settings name no output folder");
    fs::create_directories(out);
    outputLock = lockOutputFolder(out, kStageName);
  } catch (const std::exception& e) {
    runner.fail(e.what());
    hadErrors_ = true;
    return runner.result();
  }

  // GetLuIntersected
  std::optional<FeatureClass> land, zones;
  {
    BusyPointer busy(ui);
    try {
      land = FeatureClass::openPath(options_.landUse);
      zones = FeatureClass::openPath(options_.zones);
    } catch (const std::exception&) {
      // Both are dropped even if only one failed, since the intersection needs the pair. The next
      // step then opens an intersection left by an earlier run, if there is one, and finds its
      // zone field by name.
      land.reset();
      zones.reset();
      ui.message(text(kTableQiFailed));
    }
    if (land && zones) {
      std::string mapRefused;  // the map's strips refused by the budget
      try {
        // Asks for 4096 bytes for each input polygon before the work begins: 1000 land-use
        // polygons and 24 zones make 1024 * 4096 bytes, or 4 MiB.
        requireMemory(static_cast<std::uint64_t>(land->rowCount() + zones->rowCount()) * 4096,
                      "the intersection of " + std::to_string(land->rowCount()) + " land-use polygons with " +
                          std::to_string(zones->rowCount()) + " zones");
        // The old intersection goes only once the new one is whole.
        const std::string scratch = luName + "_new" + std::to_string(::getpid());
        // Clears what an interrupted run with the same process id may have left under this name.
        DeleteShapefileIfExists(out, scratch);
        try {
          intersectFeatureClasses(*land, *zones, out, scratch);
          // A map the budget cannot hold leaves the old intersection as it was.
          if (auto refused = mapRefusal(FeatureClass::open(out, scratch), options_.cellSize, host_.band)) {
            mapRefused = *refused;
            throw ResourceError(mapRefused);
          }
          DeleteShapefileIfExists(out, luName);
          renameDatasetFiles(out, scratch, luName);
        } catch (...) {
          DeleteShapefileIfExists(out, scratch);
          throw;
        }
        runner.wrote((fs::path(out) / (luName + ".shp")).string());
      } catch (const std::exception& e) {
        // The budget's refusal is shown in its own words; other failures get the routine's name in
        // front.
        runner.fail(mapRefused.empty() ? routineError("GetLuIntersected", e) : mapRefused);
        hadErrors_ = true;
        return runner.result();
      }
    }
  }

  // GetIREF
  try {
    DatabaseLock lock(*this);
    FeatureClass lu = FeatureClass::open(out, luName);
    // The map's strips before the polygons' IREF is written: a budget below
    // one tile column is refused with nothing written.
    if (auto refused = mapRefusal(lu, options_.cellSize, host_.band)) {
      runner.fail(*refused);
      hadErrors_ = true;
      return runner.result();
    }
    // Decides what a polygon without a matching row gets: 0 in a field just added, but its present
    // value in a field that was already there.
    bool added = false;
    if (lu.findField("IREF") < 0) {
      lu.addField({"IREF", FieldType::Single, 13, 6});
      added = true;
    }
    const int irefField = lu.requireField("IREF");
    const int zoneField =
        intersectedZoneField(lu, land ? &*land : nullptr, zones ? &*zones : nullptr, options_.zoneField);
    const int cropField = lu.requireField("Descriptio");

    // The first IREF row of each zone and crop.
    TableStore db = TableStore::open(database_);
    QueryResult iref = db.query("SELECT ZoneUnit, CropType, IREF FROM IREF ORDER BY rowid");
    // The key is the zone and crop text exactly as IREF holds it. The crop is the land-use name,
    // not the group from MatchCrop(), so it compares directly with Descriptio.
    std::map<std::pair<std::string, std::string>, double> byZoneCrop;
    for (const auto& row : iref.rows)
      byZoneCrop.emplace(std::pair{valueText(row[0]), valueText(row[1])}, number(row[2]));

    std::vector<FieldValue> zoneValues = lu.column(zoneField);
    std::vector<FieldValue> cropValues = lu.column(cropField);
    const long long n = lu.rowCount();
    // Gives about a hundred reports however many polygons there are: 2500 report at every 25th.
    // Below 100 polygons n / 100 is 0, and without the lower bound i % step would divide by zero.
    const long long step = std::max(1LL, n / 100);
    for (long long i = 0; i < n; ++i) {
      auto idx = static_cast<std::size_t>(i);
      auto it = byZoneCrop.find({valueText(zoneValues[idx]), valueText(cropValues[idx])});
      if (it != byZoneCrop.end())
        lu.setValue(i, irefField, it->second);
      else if (added)
        lu.setValue(i, irefField, 0.0);  // the new field's default
      if (i % step == 0 || i + 1 == n)
        runner.progress(static_cast<double>(i + 1) / static_cast<double>(n), "Efficiency of the polygons");
    }
    // The map step opens the layer anew and burns the values it finds there, so they have to be
    // written out first.
    lu.flush();
  } catch (const std::exception& e) {
    runner.fail(routineError("GetIREF", e));
    hadErrors_ = true;
    return runner.result();
  }
  ui.message(text(kReadyToMap));

  // The map step.
  {
    BusyPointer busy(ui);
    try {
      FeatureClass lu = FeatureClass::open(out, luName);
      // Strip by strip under the memory budget. The two grids hold the same
      // cells, the bytes of the whole grid at once whatever the strips.
      const MapPlan plan = planMap(lu, options_.cellSize, host_.band);
      const GridSpec& grid = plan.grid;
      const std::vector<GridWindow>& strips = plan.strips;
      // The filter leaves out polygons whose IREF is 0, among them those that found no row in a
      // newly added field.
      const FeatureGrid burnt(lu, "IREF", Filter::parse("IREF <> 0"));
      GridWriter iref(grid, out, text(kIrefGridName)), efficiency(grid, out, text(kEfficiencyGridName));
      for (std::size_t i = 0; i < strips.size(); ++i) {
        const Raster strip = burnt.burn(grid, strips[i]);
        iref.write(strips[i], strip.cells, strip.noData);
        efficiency.write(strips[i], strip.cells, strip.noData);
        if (strips.size() > 1)
          runner.progress(static_cast<double>(i + 1) / static_cast<double>(strips.size()), text(kEfficiencyGridName));
      }
      runner.wrote(iref.finish());
      runner.wrote(efficiency.finish());
      ui.message(mapGenerated(out));
    } catch (const std::exception& e) {
      // Unlike the earlier steps, this one reports and goes on to the end, so completed is set
      // here too; hadErrors_ records that the grids failed.
      runner.report(e.what());
      hadErrors_ = true;
    }
  }
  runner.result().completed = true;
  return runner.result();
}

}  // namespace fallowmere
