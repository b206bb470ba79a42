#pragma once
// Irrigation efficiency: the irrigation database (methods, their efficiencies
// per zone, default method shares), the crop rows of each zone, the field
// application efficiency estimate and the efficiency map.
//
// The dialog `frmEfficiency` and the `fallowmere efficiency` commands both
// drive one EfficiencySession: they differ only in how questions are
// answered (a message box or a command-line flag). The database is a SQLite
// file; zone, crop and method values always enter statements as bound
// parameters, method names as quoted identifiers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_lock.h"
#include "gis/field_value.h"
#include "stage/stage.h"

namespace fallowmere {

struct GridSpec;
struct RunSettings;

// The system's own texts of the efficiency dialog and its operations.
namespace efficiency_text {
inline constexpr std::string_view kTitle = "Interactive Mapping of Feild Application Efficiency of Irrigation";
inline constexpr std::string_view kIncorrectIrdb = "Incorrect IRDB information!";
inline constexpr std::string_view kIrefExists = "Table<IREF> Exists, Create new one?";
inline constexpr std::string_view kIrefExistsTitle = "Confirmation to Table Creation";
inline constexpr std::string_view kIrefCreated = "New <IREF> table is created!";
inline constexpr std::string_view kSummaryExistsTitle = "Confirmation to Crop Type Summary";
inline constexpr std::string_view kNeedDescriptio = "There must be a field named Descriptio";
inline constexpr std::string_view kSummaryError = "Error in Sub<CreateSummaryTable>";
inline constexpr std::string_view kListZonesError = "Error in listing Zones!";
inline constexpr std::string_view kAddDefault = "Add default IR percentage?";
inline constexpr std::string_view kAddDefaultTitle = "Confirmation to Loading Default Information";
inline constexpr std::string_view kMethodEfficiencyError = "Error in getting Method Efficiency";
inline constexpr std::string_view kTableQiFailed = "Table QI failed";
inline constexpr std::string_view kReadyToMap = "Ready to make EF map";
inline constexpr std::string_view kNoZone = "None";
inline constexpr std::string_view kFileFilter = "Access Database (*.mdb)|*.mdb";

// "Table<SumCrop> Exists, Replace it?"
std::string summaryExists(const std::string& tableName);
// "Crop types are listed in <SumCrop.dbf> "
std::string summaryListed(const std::string& tableName);
// "EF map (IREF) generated successfully in < folder > "
std::string mapGenerated(const std::string& folder);
// Our question before an Access database is copied into a SQLite file.
std::string importQuestion(const std::string& mdbPath, const std::string& sqlitePath);
}  // namespace efficiency_text

// Fixed names in the zones folder and the output folder.
inline constexpr std::string_view kIrrigationDatabaseName = "IrDB.sqlite";
inline constexpr std::string_view kAccessIrrigationDatabaseName = "IrDB.mdb";
inline constexpr std::string_view kSummaryTableName = "SumCrop";
inline constexpr std::string_view kIntersectionName = "Lu_Intersected";
inline constexpr std::string_view kIrefGridName = "IREF";
// "Make Map" also writes the same grid under the name the irrigation water
// requirement reads (kEfficiencyGridName, irrigation/water_requirement.h).

// What "Make Map" holds whatever its strips: the burnt polygons' bands, the
// two grids' writers written one after the other (one writing, one holding
// its queue), and GDAL's block cache as far as one grid can fill it (the
// writers hand their tiles to the files past it; the map reads no grid).
std::uint64_t efficiencyMapFixedBytes(const GridSpec& grid);

// Land-use description -> crop group of the per-crop default shares (exact).
std::string MatchCrop(const std::string& sCrop);
// Zone value -> key of the default tables: the value unchanged.
std::string MatchCounty(const std::string& sCounty);

// FAEF = 1 / sum(share_j / e_j) over the methods with e_j != 0; IREF = FAEF x CVEF.
// All shares 0, or shares only on methods of efficiency 0: FAEF 0 and IREF 0.
struct FieldEfficiency {
  double FAEF = 0;
  double IREF = 0;
};
FieldEfficiency estimateFieldEfficiency(std::span<const double> shares, std::span<const double> efficiencies,
                                        double cvef);

// The inputs of the efficiency work, taken from the run settings once.
struct EfficiencyOptions {
  std::string landUse;  // shapefile path without extension
  std::string zones;    // shapefile path without extension
  std::string zoneField;
  std::string zonesFolder;  // parent of the zones shapefile
  std::string outWorkspace;
  double cellSize = 0;

  static EfficiencyOptions fromSettings(const RunSettings& settings);
};

// The database the dialog proposes: "IrDB.sqlite" in the zones folder, else
// "IrDB.mdb" there (imported on Apply), else empty.
std::string proposedIrrigationDatabase(const EfficiencyOptions& options);

// The SQLite file an Access database is imported into: the same name with
// ".sqlite" beside it.
std::string importedDatabasePath(const std::string& mdbPath);
bool isAccessDatabase(const std::string& path);

// One of the three tables the dialog edits, as rows with their row ids.
struct TableRows {
  std::vector<std::string> columns;
  std::vector<FieldType> types;  // of each column, as the table declares it
  std::vector<long long> rowids;
  std::vector<std::vector<FieldValue>> rows;
};

enum class EditTable { IRMDDef, IRMD, IREF };

class EfficiencySession {
 public:
  EfficiencySession(EfficiencyOptions options, const StageHost& host);

  const EfficiencyOptions& options() const { return options_; }
  // The SQLite file worked on (empty before a successful Apply).
  const std::string& databasePath() const { return database_; }
  const std::string& currentZone() const { return zone_; }
  bool ready() const { return !database_.empty(); }

  // "Apply": takes the database (an Access file is imported once, after the
  // question, into a SQLite file beside it and the copy is used), then
  // InitializeEnv. Shows "Incorrect IRDB information!" and gives false when
  // the database cannot be opened or lacks IRMDDef.
  // The zone list comes back for cmbZone (empty when none could be read).
  bool apply(const std::string& path, std::vector<std::string>* zones = nullptr);
  std::vector<std::string> InitializeEnv();
  // Works on a database that Apply has prepared (IRMDDef and IREF there),
  // without its questions: an Access file stands for the copy imported from
  // it. Throws InputError or IoError saying what is missing.
  void attach(const std::string& path);
  // True when IREF is there afterwards (new or kept).
  bool CreateEFTable();
  bool CreateSummaryTable(const std::string& sSumTabNm);
  // The zone values in feature order, as text; empty (after the message) on failure.
  std::vector<std::string> ListZones();

  // Selecting a zone: its method rows (copied from IRMDDef the first time),
  // its crop rows, the default shares (the question picks zone-wide or by
  // crop group) and the estimate. False when a step failed (reported).
  bool selectZone(const std::string& zone, double cvef);
  // Crop rows of the current zone (one per SumCrop row the first time), CVEF
  // set to cvef on every row of the zone.
  bool ShowEFTable(double cvef);
  bool AddDefaultPM1();
  bool AddDefaultPM2();
  double GetMethodEfficiency(const std::string& sFieldName);
  // "Estimate EF" for the current zone's rows.
  bool estimateEF();
  // "Make Map": Lu_Intersected, its IREF field, the grids "IREF" and
  // "faef_500". completed is true when the map step ran (the dialog then closes).
  StageResult makeMap();

  void setZone(const std::string& zone) { zone_ = zone; }

  // Rows of the default-method list, or of the current zone's methods or crop rows.
  TableRows rows(EditTable table) const;
  // Grid edits, saved at once. The column is addressed by name.
  void setCell(EditTable table, long long rowid, const std::string& column, const FieldValue& value);
  long long addRow(EditTable table);
  void deleteRow(EditTable table, long long rowid);

  // Rows that had no default shares in the last share loading ("zone" or "zone / crop group").
  const std::vector<std::string>& rowsWithoutDefaults() const { return withoutDefaults_; }
  // Method columns that the default table lacks in the last share loading.
  const std::vector<std::string>& columnsWithoutDefaults() const { return columnsWithoutDefaults_; }
  // Whether any step of this session reported a failure.
  bool hadErrors() const { return hadErrors_; }

 private:
  void fail(const std::string& text);
  // Holds the database's run lock for the outermost of nested operations.
  class DatabaseLock {
   public:
    explicit DatabaseLock(EfficiencySession& s);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

   private:
    EfficiencySession& s_;
  };
  std::vector<std::string> methodColumns() const;
  bool loadDefaults(bool byCrop);

  EfficiencyOptions options_;
  StageHost host_;
  std::string database_;
  std::string zone_;
  std::vector<std::string> withoutDefaults_;
  std::vector<std::string> columnsWithoutDefaults_;
  bool hadErrors_ = false;
  int lockDepth_ = 0;
  FileLock lock_;
};

}  // namespace fallowmere
