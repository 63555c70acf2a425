// A running host of the library on 127.0.0.1 as end-to-end tests see it: tessarind
// (TessarindProcess.h) or Apache httpd with mod_tessarin (ApacheProcess.h), each over a service
// root of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/ServiceRoot.h"

enum class TServiceHost { shTessarind, shApache };

inline std::string HostName(TServiceHost AHost) { return AHost == TServiceHost::shTessarind ? "Tessarind" : "Apache"; }

class THostProcess {
 public:
  virtual ~THostProcess() = default;
  virtual uint16_t Port() const = 0;
  virtual const TServiceRoot& Root() const = 0;
};

// Memory figures of a process mean what they say only in a build without a sanitizer (the address
// sanitizer's quarantine and red zones, the thread sanitizer's shadow memory multiply what a
// process holds): tests assert on them only then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool cMemoryFiguresHold = false;
#else
inline constexpr bool cMemoryFiguresHold = true;
#endif

// A line of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when it cannot be read.
inline long ProcessKiB(pid_t APid, const std::string& AField) {
  const std::string status = ReadWholeFile("/proc/" + std::to_string(APid) + "/status");
  const size_t at = status.find(AField + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + AField.size() + 1);
}
