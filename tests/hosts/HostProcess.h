// A running host of the library on 127.0.0.1 as end-to-end tests see it: tessarind
// (TessarindProcess.h) or Apache httpd with mod_tessarin (ApacheProcess.h), each over a service
// root of its own.
#pragma once

#include <cstdint>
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
