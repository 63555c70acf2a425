// The service's application object: moves the log and cache folders under the configured data
// folder before running, and on start points the identity and event clients at their services,
// raises the endpoints' post limits and gives its context the database connector.
#pragma once

#include <memory>

#include "hosting/SystemServer.h"

class TServiceContext;

class TessarinQuapp : public TQuapp {
 public:
  // AContext owns this application object.
  explicit TessarinQuapp(TServiceContext& AContext);
  void Run() override;

  void QuappStart(TQuapp& Sender);
  void QuappShutdown(TQuapp& Sender);

 private:
  TServiceContext& fContext;
};

// The size of a web-method post the service accepts (one byte less: the limit itself is refused).
constexpr int64_t cWebMethodPostLimit = 104857600;
