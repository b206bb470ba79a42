// The Access importer on any file: tables imported, or an IoError; never a
// crash of the caller, never a partial or temporary file left behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.h"
#include "gis/mdb_import.h"

namespace {

// One folder per fuzzing process, removed when it exits.
struct WorkFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fallowmere-mdb-fuzz-" + std::to_string(::getpid()));
  WorkFolder() { std::filesystem::create_directories(path); }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& workFolder() {
  static const WorkFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path mdb = workFolder() / "input.mdb";
  const std::filesystem::path out = workFolder() / "out.sqlite";
  {
    std::ofstream f(mdb, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  try {
    fallowmere::importMdb(mdb.string(), out.string(), true);
    if (!std::filesystem::exists(out)) __builtin_trap();  // success without its output
  } catch (const fallowmere::IoError&) {
    if (std::filesystem::exists(out)) __builtin_trap();  // failure that left an output
  }
  for (const auto& entry : std::filesystem::directory_iterator(workFolder()))
    if (entry.path().filename().string().find(".part") != std::string::npos) __builtin_trap();
  return 0;
}
