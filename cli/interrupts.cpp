#include "cli/interrupts.h"

namespace fallowmere::cli {

namespace {

CancelToken interruptToken;

extern "C" void onInterrupt(int signal) {
  interruptToken.request();      // a lock-free atomic store: safe in a signal handler
  std::signal(signal, SIG_DFL);  // a second one ends the tool at once
}

}  // namespace

InterruptsCancel::InterruptsCancel() {
  interruptToken.reset();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
}

InterruptsCancel::~InterruptsCancel() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
}

const CancelToken* InterruptsCancel::token() const {
  return &interruptToken;
}

}  // namespace fallowmere::cli
