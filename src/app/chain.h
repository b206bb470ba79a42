#pragma once
// The whole chain on one settings file, without a window: reference ET, Kc
// maps, crop ET, precipitation, net requirement, the efficiency map (where
// an irrigation database is configured or given) and the irrigation water
// requirement, in the order each reads what the one before wrote. It stops
// at the first stage that does not do all its work; --from and --to run a
// part of it, so a stopped chain resumes where it stopped.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/split_run.h"
#include "stage/stage.h"

namespace fallowmere {

enum class ChainStage { ReferenceET, KcMaps, CropET, Precipitation, NetRequirement, Efficiency, IrrigationRequirement };

struct ChainStageInfo {
  ChainStage stage;
  std::string_view id;     // on the command line: "refet", "kc", ...
  std::string_view title;  // the command's caption
};
std::span<const ChainStageInfo> chainStages();  // in chain order
const ChainStageInfo* findChainStage(std::string_view id);
const ChainStageInfo& chainStageInfo(ChainStage stage);

struct ChainRequest {
  std::string settingsPath;
  ChainStage from = ChainStage::ReferenceET;
  ChainStage to = ChainStage::IrrigationRequirement;
  // Kc maps: empty means the Kc table and land cover of the settings and the
  // land cover's last field, as the Kc-Map Maker preselects them.
  std::string kcTable, landCover, cropTypeField;
  std::string kcCellSize = "100";  // the Kc-Map Maker's box text
  // The irrigation database of the efficiency map; empty: the one in the
  // zones folder. Without one the stage is skipped and "faef_500" must be
  // in the output folder already.
  std::string irrigationDatabase;
  // A zone the database has no efficiency rows for is prepared with the
  // database's default shares, zone-wide (IR_Dis_1) or by crop group
  // (IR_Dis_2), and this conveyance efficiency.
  bool zoneDefaults = true;
  double cvef = 1.0;
  // One part of a run split across machines: the stages compute this band of
  // rows of their grids into <OutWorkspace>/parts/rows_A_B, which holds the
  // part's settings file, and mark it finished with part.done.
  std::optional<PartSelection> part;
};

struct ChainStageRun {
  ChainStage stage;
  StageResult result;
  double seconds = 0;
  bool skipped = false;  // not run, for the reason in skipReason
  std::string skipReason;
};

struct ZoneTotal {
  std::string zone;
  double acreFeet = 0;  // the period's sum of the zone's monthly volumes
};

struct ChainResult {
  std::vector<ChainStageRun> stages;        // the stages run (or skipped), in order
  bool completed = false;                   // every stage from `from` to `to` did all its work
  std::vector<ZoneTotal> irrigationTotals;  // from StatIRR when that stage ran
  int exitCode() const { return completed ? 0 : 1; }
};

// Loads the settings ("Run Settings First,Please!" when missing), then runs
// the stages. Each stage takes its own locks, shows its own messages through
// the host, and honours the host's cancel request.
ChainResult runChain(const ChainRequest& request, StageHost& host);

// The period's volume per zone of a statistics table (the sum of its
// <prefix>_V_acft rows per ZoneUnit, zones in the order they first appear).
std::vector<ZoneTotal> zoneTotals(const std::string& folder, std::string_view table);

}  // namespace fallowmere
