// The request's stopwatch: nested Start/Stop pairs measure the time between the outermost Start
// and its matching Stop, accumulated over several runs.
#pragma once

#include <cstdint>
#include <string>

class TTimer {
 public:
  void Start();
  void Stop();  // a Stop without a running Start does nothing
  void ResetTimer();
  // The accumulated time in seconds, general format with 3 significant digits ("0.0123").
  std::string GetElapsedTime() const;

  bool Running() const { return fRunning; }
  int32_t StartCount() const { return fStartCount; }
  int64_t ElapsedTicks() const { return fElapsedTicks; }

 private:
  int32_t fDepth = 0;
  bool fRunning = false;
  int64_t fStartTicks = 0;
  int64_t fElapsedTicks = 0;
  int32_t fStartCount = 0;
};
