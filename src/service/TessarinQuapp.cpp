#include "service/TessarinQuapp.h"

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemLog.h"
#include "identity/vld_EDSClient.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISClient.h"
#include "runtime/Format.h"
#include "service/Common.h"
#include "database/SystemConnectors.h"
#include "service/ServiceContext.h"

TessarinQuapp::TessarinQuapp(TServiceContext& AContext) : fContext(AContext) {
  RegisterEventHandler("QuappStart", [this](TQuapp& Sender) { QuappStart(Sender); });
  RegisterEventHandler("QuappShutdown", [this](TQuapp& Sender) { QuappShutdown(Sender); });
}

void TessarinQuapp::Run() {
  SetCustomLogAndCacheDirectory(fContext.Config.DataFolder);
  TQuapp::Run();
}

void TessarinQuapp::QuappStart(TQuapp& /*Sender*/) {
  cSessionCacheEnabled = false;
  SetCookiesVersion("1");
  const TServiceConfiguration& config = fContext.Config;
  switch (config.ServerMode) {
    case smPersonal:
    case smEXS:
      SetIdentityServiceURL(config.IdentityServiceURL);
      SetEDSServiceURL(config.EventDispatchingServiceURL);
      break;
    case smWeb:
      // The cloud deployment's profile, which would name the identity service's domain and the
      // database credentials, is not part of this build: the configuration file stands in for
      // it (an empty URL keeps the client's default; see also CreateCloudModeConnector).
      SetIdentityServiceURL(config.IdentityServiceURL);
      break;
    default:
      throw std::runtime_error(Format("Unknown server mode: %d", {int(config.ServerMode)}));
  }
  Catalog().PostLimits.AddLimit("soap", cWebMethodPostLimit);
  Catalog().PostLimits.AddLimit("json", cWebMethodPostLimit);
  fContext.SetConnector(CreateServiceConnector(config));
}

void TessarinQuapp::QuappShutdown(TQuapp& /*Sender*/) {
  // Nothing to release in the local modes; the cloud profile is not part of this build.
}
