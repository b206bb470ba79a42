#pragma once
// Exclusive advisory locks (flock) that keep two runs apart: one on the
// output folder, taken before a stage writes anything and held to its end,
// and one on each input a stage writes into and reads back (the stations
// table's scratch fields, the irrigation database). The kernel releases a
// lock when its process ends, however it ends, so a killed run never leaves
// one behind.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace fallowmere {

// A run was refused because another one holds what it needs.
class BusyError : public Error {
 public:
  using Error::Error;
};

class FileLock {
 public:
  // Locks `lockPath` (created when missing; never deleted, since deleting a
  // lock file another process waits on would let a third one in beside it).
  // `what` names the thing locked in the refusal, e.g. "The output folder /data/out".
  // Does not wait: throws BusyError naming the holder's process when another
  // process (or another open in this one) holds the lock, IoError when the
  // file cannot be created. A lock taken `forNestedRuns` is taken again
  // (nested) by later acquisitions on the thread that holds it: a run that
  // holds a folder for several stages calls each stage, which takes the same
  // lock; the lock goes with the outermost holder.
  static FileLock acquire(const std::string& lockPath, std::string_view what, std::string_view holder,
                          bool forNestedRuns = false);

  // Locks `lockPath`, waiting while another process holds it; `stopWaiting`,
  // asked between tries, gives up (BusyError). `waited` tells whether it had to wait.
  static FileLock wait(const std::string& lockPath, std::string_view what, std::string_view holder,
                       const std::function<bool()>& stopWaiting = {}, bool* waited = nullptr);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0 || nested_; }
  void release();

 private:
  FileLock(int fd, std::string key, std::thread::id owner, bool nested)
      : fd_(fd), key_(std::move(key)), owner_(owner), nested_(nested) {}
  int fd_ = -1;
  std::string key_;  // the lock file, as the process's registry of held locks knows it
  std::thread::id owner_;
  bool nested_ = false;
};

// The lock of an output folder: "<folder>/.fallowmere.lock". `stage` names the
// run for whoever is refused ("fallowmere refet", "Calculate Reference ET").
// `forNestedRuns`: the stages this thread runs while it holds the lock take
// it nested (the whole chain holds its folder from the first stage to the last).
FileLock lockOutputFolder(const std::string& folder, std::string_view stage, bool forNestedRuns = false);

// The lock of an input dataset that a run writes into and reads back:
// "<path>.fallowmere.lock" beside it.
FileLock lockInput(const std::string& datasetPath, std::string_view stage);
// The same lock, waited for: a run that only needs an input for a while
// (the stations table between writing a scratch field and interpolating it)
// waits for the other run to be done with it instead of failing.
FileLock waitForInput(const std::string& datasetPath, std::string_view stage,
                      const std::function<bool()>& stopWaiting = {}, bool* waited = nullptr);

}  // namespace fallowmere
