/*
 * Prints each non-empty text to stderr and flushes it at once, timed on a steady clock that
 * changes to the system time do not move.
 */
#include "cli/console_monitor.h"

#include <chrono>
#include <cstdio>

namespace fallowmere {

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ConsoleMonitor::show() {
  if (shownAt_ < 0) shownAt_ = now();
}

void ConsoleMonitor::setMessage(const std::string& text) {
  print("progress", text);
}
void ConsoleMonitor::setStatus(const std::string& text) {
  print("status", text);
}
void ConsoleMonitor::setWarning(const std::string& text) {
  print("warning", text);
}

void ConsoleMonitor::print(const char* kind, const std::string& text) {
  if (text.empty()) return;
  // A line printed before show() starts the clock itself and reads about 0.0 s; a later show()
  // keeps that start.
  if (shownAt_ < 0) shownAt_ = now();
  std::fprintf(stderr, "[%7.1f s] %s: %s\n", now() - shownAt_, kind, text.c_str());
  std::fflush(stderr);
}

}  // namespace fallowmere
