/*
 * Pins down the binary settings record: its byte layout, how it survives saving and loading, and
 * how its text passes through the Windows-1252 code page and the text form of single fields. The
 * layout tests encode a record and look at hand-computed offsets, so a field that is added, moved
 * or resized breaks them. The file tests work in a temporary folder and compare whole records
 * after loading, which also catches stale values a load leaves behind. The conversion tests at the
 * end run mostly from tables of rows.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "settings/code_page.h"
#include "settings/run_settings.h"
#include "settings/settings_text.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Yields the raw bytes as unsigned char, with no whitespace skipped, so they compare directly with
// the output of encodeRunSettings. A file that cannot be opened gives an empty vector, not an
// error.
std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Must build an equal record on each call: the huge-file test compares what it loads with a
// second, freshly built sample.
RunSettings sampleSettings() {
  RunSettings s = RunSettings::dialogDefaults(2004);
  s.DEM = "/data/my basin/dem";
  s.WeatherStations = "/data/my basin/stations";
  s.WeatherData = "/data/my basin/wx.dbf";
  s.OutWorkspace = "/data/out put";
  s.ExtProvider = "/data/my basin/extent";
  s.CellSize = 30.5;
  s.RefETMethod = "2";
  s.HasTmax = true;
  s.HasSR = true;
  s.Ko = -1.25;
  return s;
}

}  // namespace

// The 94 bytes are 10 strings of 2 length bytes (20), CellSize (8), 11 more strings (22), ten
// flags of 2 bytes (20) and three doubles (24).
TEST(RunSettingsLayout, ClearedRecordIs94ZeroBytes) {
  auto bytes = encodeRunSettings(RunSettings{});
  ASSERT_EQ(bytes.size(), 94u);
  for (auto b : bytes) EXPECT_EQ(b, 0);
}

TEST(RunSettingsLayout, FieldsInFileOrder) {
  RunSettings s;
  s.DEM = std::string(300, 'd');
  s.CellSize = 1.0;  // 00 00 00 00 00 00 F0 3F
  s.RefETMethod = "5";
  s.ShowMonitor = true;
  s.WindSpeedEstimate = 2.0;  // 00 .. 00 40
  auto b = encodeRunSettings(s);
  ASSERT_EQ(b.size(), 94u + 300 + 1);
  // DEM: length 300 = 2C 01, then the text.
  EXPECT_EQ(b[0], 0x2C);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[2], 'd');
  // Nine empty strings, then CellSize.
  std::size_t cell = 302 + 9 * 2;
  // Doubles are stored low byte first, so the sign and exponent of 1.0 sit in the last two of the
  // eight bytes.
  EXPECT_EQ(b[cell + 6], 0xF0);
  EXPECT_EQ(b[cell + 7], 0x3F);
  // RefETMethod: 01 00 '5'.
  EXPECT_EQ(b[cell + 8], 1);
  EXPECT_EQ(b[cell + 9], 0);
  EXPECT_EQ(b[cell + 10], '5');
  // Ten more empty strings, then twenty flag bytes: FF FF then zeros.
  std::size_t flags = cell + 11 + 10 * 2;
  EXPECT_EQ(b[flags], 0xFF);
  EXPECT_EQ(b[flags + 1], 0xFF);
  for (std::size_t i = 2; i < 20; ++i) EXPECT_EQ(b[flags + i], 0) << i;
  // Ks, Ko zero; WindSpeedEstimate 2.0 ends the record.
  EXPECT_EQ(b.back(), 0x40);
  // Closes the sum: flags is 351, and 351 + 20 + 24 = 395, which is the 94 fixed bytes plus 300
  // characters of DEM and one of RefETMethod.
  EXPECT_EQ(flags + 20 + 24, b.size());
}

TEST(RunSettingsLayout, AnyNonZeroFlagReadsTrue) {
  auto bytes = encodeRunSettings(RunSettings{});
  // Gives 50, which holds only while the strings before the flags are empty; each character in
  // them would shift the flags by one byte.
  std::size_t flags = 10 * 2 + 8 + 11 * 2;
  // One flag gets only its low byte set and the other only its high byte, so a decoder that looks
  // at a single byte of the pair fails here.
  bytes[flags] = 0x01;       // ShowMonitor: 01 00
  bytes[flags + 3] = 0x80;   // HasTmax: 00 80
  RunSettings s;
  EXPECT_TRUE(decodeRunSettings(bytes, s).complete());
  EXPECT_TRUE(s.ShowMonitor);
  EXPECT_TRUE(s.HasTmax);
  EXPECT_FALSE(s.HasTmin);
  EXPECT_EQ(encodeRunSettings(s)[flags + 1], 0xFF);  // written back as FF FF
}

TEST(RunSettingsFile, SaveLoadRoundTrip) {
  test::TempDir dir;
  std::string path = dir.file("VUV.inf");
  RunSettings saved = sampleSettings();
  saveRunSettings(path, saved);
  RunSettings loaded;
  loaded.Zones = "stale value that Load must clear";
  EXPECT_TRUE(loadRunSettings(path, loaded).complete());
  EXPECT_EQ(loaded, saved);
}

// A huge settings file (here 2 GB, sparse) loads its record in a process
// that could not hold the file: the reader takes one record's worth.
TEST(RunSettingsFileDeathTest, AHugeFileCostsOneRecord) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test limits";
#endif
  test::TempDir dir;
  const std::string path = dir.file("VUV.inf");
  saveRunSettings(path, sampleSettings());
  std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
  // This style starts the test program afresh for the child, so the memory limit never touches the
  // process running the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child caps its address space at what it already uses plus 256 MB, so reading the 2 GB file
  // whole would fail. It leaves with 0 only if the load was complete and equal to the sample; 3
  // marks a wrong record.
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        RunSettings loaded;
        const bool same = loadRunSettings(path, loaded).complete() && loaded == sampleSettings();
        std::_Exit(same ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Saving writes over the start of an existing file without cutting it, so the end of the longer
// record stays behind. Loading must stop after its own fields and ignore those leftover bytes.
TEST(RunSettingsFile, ShorterRecordLeavesTailAndLoadsItself) {
  test::TempDir dir;
  std::string path = dir.file("copy.inf");
  RunSettings longer = sampleSettings();
  longer.LandCover = std::string(500, 'x');
  saveRunSettings(path, longer);
  RunSettings shorter = RunSettings::dialogDefaults(2010);
  saveRunSettings(path, shorter);
  auto bytes = readFile(path);
  EXPECT_EQ(bytes.size(), encodeRunSettings(longer).size());
  auto expected = encodeRunSettings(shorter);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
  RunSettings loaded;
  loadRunSettings(path, loaded);
  EXPECT_EQ(loaded, shorter);
}

TEST(RunSettingsFile, TruncatedFileKeepsClearedValuesAfterTheCut) {
  test::TempDir dir;
  std::string path = dir.file("cut.inf");
  RunSettings s = sampleSettings();
  auto bytes = encodeRunSettings(s);
  // Cut inside the text of WeatherData (the third string).
  std::size_t cut = 2 + s.DEM.size() + 2 + s.WeatherStations.size() + 5;
  // The cut falls at 20 + 25 + 5 = 50 bytes: two whole strings, then the length and three
  // characters of the third. The temporary stream closes at the end of this statement, so the
  // bytes are on file before the load.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(cut));
  RunSettings loaded;
  SettingsLoadResult r = loadRunSettings(path, loaded);
  EXPECT_EQ(r.fieldsRead, 2);
  EXPECT_EQ(loaded.DEM, s.DEM);
  EXPECT_EQ(loaded.WeatherStations, s.WeatherStations);
  RunSettings cleared;
  cleared.DEM = s.DEM;
  cleared.WeatherStations = s.WeatherStations;
  // A partly read string is dropped rather than kept short: WeatherData and all later fields equal
  // those of a cleared record.
  EXPECT_EQ(loaded, cleared);
}

TEST(RunSettingsFile, MissingFileIsAnIoError) {
  test::TempDir dir;
  RunSettings s;
  EXPECT_FALSE(settingsFileExists(dir.file("none.inf")));
  EXPECT_THROW(loadRunSettings(dir.file("none.inf"), s), IoError);
  // Saving does not create missing parent folders.
  EXPECT_THROW(saveRunSettings(dir.file("no/such/folder/VUV.inf"), s), IoError);
}

TEST(RunSettingsFile, TextTooLongForTheLayoutIsRefusedBeforeWriting) {
  test::TempDir dir;
  RunSettings s;
  // One character more than a two-byte length can express (65,535).
  s.DEM = std::string(65536, 'a');
  EXPECT_THROW(saveRunSettings(dir.file("VUV.inf"), s), InputError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("VUV.inf")));
}

TEST(RunSettingsFile, PathIsBesideTheCoreLibrary) {
  std::filesystem::path p = settingsFilePath();
  EXPECT_EQ(p.filename(), "VUV.inf");
  EXPECT_TRUE(std::filesystem::exists(p.parent_path() / "libfallowmere_core.so"));
}

TEST(CodePage, Windows1252Conversions) {
  struct Row {
    const char* utf8;
    std::string bytes;
  } rows[] = {
      {"plain ASCII", "plain ASCII"},
      {"Umsätze", "Ums\xE4tze"},
      {"€ – “quoted”", "\x80 \x96 \x93quoted\x94"},
      {"Ÿ ž", "\x9F \x9E"},
      {"日本", "??"},            // not in the code page
      {"emoji 😀", "emoji ?"},
  };
  for (const auto& r : rows) EXPECT_EQ(Utf8ToCp1252(r.utf8), r.bytes) << r.utf8;
  EXPECT_EQ(Cp1252ToUtf8("Ums\xE4tze \x80"), "Umsätze €");
  // Every byte survives bytes -> UTF-8 -> bytes, the undefined ones included.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
  // C3 opens a two-byte sequence but a space follows, so only that byte becomes a question mark
  // and the space is kept.
  EXPECT_EQ(Utf8ToCp1252("bad \xC3 end"), "bad ? end");
}

TEST(SettingsText, SetValidatesByTypeAndChoice) {
  struct Row {
    const char* field;
    const char* value;
    bool accepted;
  } rows[] = {
      {"CellSize", "30.5", true},    {"CellSize", "abc", false},       {"CellSize", "0", false},
      {"CellSize", "nan", false},    {"ShowMonitor", "false", true},   {"ShowMonitor", "maybe", false},
      {"RefETMethod", "3", true},    {"RefETMethod", "7", false},      {"MonB", "Mar", true},
      {"MonB", "mar", false},        {"UnitTemperature", "Degree F", true}, {"DayE", "31", true},
      {"DayE", "05", false},         {"Year", "2004", true},           {"Year", "04", false},
      {"DEM", "/any/path with space", true},
  };
  for (const auto& r : rows) {
    RunSettings s;
    const SettingsField* f = findSettingsField(r.field);
    ASSERT_NE(f, nullptr) << r.field;
    if (r.accepted) {
      EXPECT_NO_THROW(setSettingFromText(s, *f, r.value)) << r.field << "=" << r.value;
      // Accepted text must come back unchanged, so a row needs its value in the form settingText
      // produces.
      EXPECT_EQ(settingText(s, *f), r.value) << r.field;
    } else {
      EXPECT_THROW(setSettingFromText(s, *f, r.value), InputError) << r.field << "=" << r.value;
    }
  }
  // Field names are matched with case, as are choices such as "Mar".
  EXPECT_EQ(findSettingsField("cellsize"), nullptr);
  // Agrees with the layout: 21 strings, RefETMethod, ten flags and three doubles.
  EXPECT_EQ(settingsFields().size(), 35u);
}

}  // namespace fallowmere
