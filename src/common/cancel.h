#pragma once
// A request to stop a run, shared by the stages and the hosts that offer a
// Cancel (the host interfaces see it without seeing the stages).

#include <atomic>

namespace fallowmere {

// A request to stop a run, set from any thread (the monitor's Cancel button,
// a Processing feedback, the command line's SIGINT). The stage looks at it
// between steps and between months, never inside one.
class CancelToken {
 public:
  void request() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  void reset() { requested_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace fallowmere
