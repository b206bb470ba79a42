/*
 * Checks the SHA-256 helper against published digests and the JSON record kept of a stage run. The
 * record tests fill RunSettings and StageResult by hand, hand their addresses over in a
 * RunRecordEntry, and then look at the file under the output workspace or at the returned flag.
 * The digest test also supports the record test, which calls sha256Hex to build one of its
 * expected fragments.
 */
#include "report/run_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/sha256.h"
#include "settings/run_settings.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"

namespace fallowmere {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // two blocks of padding
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters because one input is a million characters long.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.input), c.digest);
  }
}

TEST(RunRecord, NamesTheSettingsInputsOutputsAndDiagnostics) {
  test::TempDir dir;
  { std::ofstream(dir.file("dem.asc")) << "dem"; }
  RunSettings settings;
  settings.OutWorkspace = dir.path().string();
  settings.DEM = dir.file("dem.asc");
  settings.Zones = dir.file("zones");  // a shapefile named without ".shp", absent
  settings.Ks = 0.5;
  StageResult result;
  result.completed = true;
  result.outputs = {dir.file("RefET_Jan_pm")};
  result.notes = {"a note"};
  result.skipped = {"TM_Mar"};
  InterpolationResult interpolated;
  interpolated.method = InterpolationMethod::Kriging;
  interpolated.variogram.lags = {{1.5, 2.0, 7}};
  interpolated.variogram.model = SphericalVariogram{0.1, 2, 30};
  interpolated.diagnostics.points = 5;
  interpolated.diagnostics.idw = {5, 1.25, -0.5};  // kriging left without figures: NaN becomes null
  result.diagnostics.push_back(gridDiagnostics("TM_Jan", "Tmax", 1, interpolated));
  result.diagnostics.back().leftOut.push_back({"S7", "no value"});
  result.diagnostics.back().elevationFit = ElevationFit{-0.0065, 20, 0.9};

  // The entry is given the addresses of settings and result, so both must outlive every use of it.
  RunRecordEntry e{"refet", "Calculate Reference ET", &settings, "", &result, 2.5, "2026-01-01T00:00:00Z"};
  const std::string path = writeRunRecord(e);
  EXPECT_EQ(path, (dir.path() / "fallowmere-run" / "refet.json").string());
  // No ".part" file may remain beside the finished record.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  // The writer's blanks after ':' and ',' taken out, so the parts read compactly.
  std::string text;
  // Blanks inside string values go too, so the fragments below must contain none themselves; "no
  // value" is looked for as "novalue".
  for (const char c : test::fileBytes(path))
    if (c != ' ') text += c;
  // Fragments are matched instead of the whole text, which leaves the order of the sections and
  // any further fields open.
  const std::string expected[] = {
      R"("stage":"refet")",
      std::string(R"("version":")") + std::string(softwareVersion()) + "\"",
      R"("seconds":2.5)",
      R"("Ks":0.5)",
      R"("ShowMonitor":false)",
      R"("role":"DEM")",
      R"("bytes":3)",
      "\"sha256\":\"" + sha256Hex("dem") + "\"",
      R"("role":"Zones","path":")" + dir.file("zones") + R"(","exists":false})",
      R"("outputs":[")" + dir.file("RefET_Jan_pm") + R"("])",
      R"("skipped":["TM_Mar"])",
      R"("method":"kriging")",
      R"("pointsUsed":5)",
      R"("leftOut":[{"station":"S7","reason":"novalue"}])",  // blanks taken out
      R"("elevationFit":{"slope":-0.0065,"intercept":20,"r2":0.9})",
      R"("lags":[{"distance":1.5,"semivariance":2,"pairs":7}])",
      R"("model":{"type":"spherical","nugget":0.1,"partialSill":2,"range":30})",
      R"("kriging":{"predicted":0,"rmse":null,"meanError":null})",
      R"("idw":{"predicted":5,"rmse":1.25,"meanError":-0.5})",
  };
  // The whole stripped text is printed on a failure, since a missing fragment alone would not show
  // what was written instead.
  for (const std::string& part : expected) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_GT(peakMemoryKiB(), 0);
}

TEST(RunRecord, TheHostHelperWritesOnlyWhereThereIsAnOutputFolder) {
  test::TempDir dir;
  RecordingUi ui;
  StageResult result;
  RunSettings settings;
  settings.OutWorkspace = (dir.path() / "missing").string();
  RunRecordEntry e{"cropet", "", &settings, "", &result, 0, utcNow()};
  // A missing output folder counts as success: nothing is written and the folder is not created.
  EXPECT_TRUE(recordStageRun(e, ui));  // the stage itself reported the missing folder
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  // A record folder that is a file cannot take the record: shown, false.
  settings.OutWorkspace = dir.path().string();
  { std::ofstream(dir.file("fallowmere-run")) << "x"; }
  // The entry is not rebuilt, because it points at settings and so sees the changed OutWorkspace.
  EXPECT_FALSE(recordStageRun(e, ui));
  // The recorder was not cleared between the calls, so a count of one also proves that the first
  // call showed nothing.
  ASSERT_EQ(ui.messages().size(), 1u);
  EXPECT_NE(ui.messages()[0].find("The run record could not be written"), std::string::npos);
}

}  // namespace
}  // namespace fallowmere
