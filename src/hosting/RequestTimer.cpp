/*
 * Measures nested Start/Stop pairs with the steady clock: only the outermost Start reads the
 * counter, and only the Stop that brings the depth back to zero adds the elapsed span.
 */
#include "hosting/RequestTimer.h"

#include <chrono>
#include <cstdio>

namespace {

using TCounter = std::chrono::steady_clock;

int64_t ReadCounter() { return TCounter::now().time_since_epoch().count(); }

// Counter ticks per second.
double CounterFrequency() {
  // Ticks per second taken from the clock's period; a nanosecond period gives 1e9.
  static const double frequency = static_cast<double>(TCounter::period::den) / TCounter::period::num;
  return frequency;
}

}  // namespace

void TTimer::Start() {
  if (!fRunning) {
    fRunning = true;
    fStartTicks = ReadCounter();
  }
  ++fDepth;
  ++fStartCount;
}

void TTimer::Stop() {
  if (fDepth <= 0) return;
  if (--fDepth > 0) return;
  fRunning = false;
  int64_t now = ReadCounter();
  // A counter that did not advance adds nothing to the total.
  if (now > fStartTicks) fElapsedTicks += now - fStartTicks;
}

void TTimer::ResetTimer() {
  fDepth = 0;
  fRunning = false;
  fStartTicks = 0;
  fElapsedTicks = 0;
  fStartCount = 0;
}

std::string TTimer::GetElapsedTime() const {
  char text[32];
  std::snprintf(text, sizeof text, "%.3G", static_cast<double>(fElapsedTicks) / CounterFrequency());
  return text;
}
