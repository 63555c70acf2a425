#include "service/ServiceContext.h"

#include "database/SystemConnectors.h"
#include "hosting/SystemServer.h"

TServiceContext::TServiceContext() : CreateIdentityClient([] { return CreateISClient(nullptr); }) {}

TServiceContext::~TServiceContext() = default;

TServiceContext& TServiceContext::Of(THostContext& AContext) { return static_cast<TServiceContext&>(AContext); }

void TServiceContext::SetConnector(std::unique_ptr<TDatabaseServiceConnector> AConnector) {
  fConnector = std::move(AConnector);
}
