#include "service/TessarinQuapp.h"

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemLog.h"
#include "identity/vld_EDSClient.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISClient.h"
#include "runtime/Format.h"
#include "service/Common.h"

TessarinQuapp::TessarinQuapp() {
  RegisterEventHandler("QuappStart", [this](TQuapp& Sender) { QuappStart(Sender); });
  RegisterEventHandler("QuappShutdown", [this](TQuapp& Sender) { QuappShutdown(Sender); });
}

std::unique_ptr<TQuapp> InstantiateProjectQuapp() { return std::make_unique<TessarinQuapp>(); }

void TessarinQuapp::Run() {
  SetCustomLogAndCacheDirectory(DataFolder());
  TQuapp::Run();
}

void TessarinQuapp::QuappStart(TQuapp& /*Sender*/) {
  cSessionCacheEnabled = false;
  SetCookiesVersion("1");
  switch (ServerMode()) {
    case smPersonal:
    case smEXS:
      SetIdentityServiceURL(IdentityServiceURL());
      SetEDSServiceURL(EventDispatchingServiceURL());
      break;
    case smWeb:
      // The cloud deployment's profile, which would name the identity service's domain and the
      // database credentials, is not part of this build: the configuration file stands in for
      // it (an empty URL keeps the client's default; see also CreateCloudModeConnector).
      SetIdentityServiceURL(IdentityServiceURL());
      break;
    default:
      throw std::runtime_error(Format("Unknown server mode: %d", {int(ServerMode())}));
  }
  Catalog().PostLimits.AddLimit("soap", cWebMethodPostLimit);
  Catalog().PostLimits.AddLimit("json", cWebMethodPostLimit);
  InitializeConnector();
}

void TessarinQuapp::QuappShutdown(TQuapp& /*Sender*/) {
  // Nothing to release in the local modes; the cloud profile is not part of this build.
}
