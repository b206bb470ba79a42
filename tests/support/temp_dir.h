#pragma once
// A temporary folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace fallowmere::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs a command line through the shell; gives its exit status and stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult runCommand(const std::string& commandLine);

// Every byte of a file; empty when it cannot be read.
std::string fileBytes(const std::filesystem::path& path);

}  // namespace fallowmere::test
