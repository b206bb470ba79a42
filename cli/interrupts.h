#pragma once
// Ctrl-C (SIGINT) and SIGTERM ask the running stage to stop after its
// current step, so the grids and tables it has made are kept whole (a second
// one ends the tool at once); the handlers are in place for the guard's lifetime and the earlier ones come
// back after it.

#include <csignal>

#include "stage/stage.h"

namespace fallowmere::cli {

class InterruptsCancel {
 public:
  InterruptsCancel();
  ~InterruptsCancel();
  InterruptsCancel(const InterruptsCancel&) = delete;
  InterruptsCancel& operator=(const InterruptsCancel&) = delete;

  // The token the stage's host takes.
  const CancelToken* token() const;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace fallowmere::cli
