#include "service/TessarinQuapp.h"

#include "catalog/SystemCatalog.h"
#include "cloud/CredentialManager.h"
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
  const TServiceConfiguration& config = fContext.Config;
  // Off unless the operator chose a bound: a session revoked at the identity service stays valid
  // here for at most that many seconds.
  cSessionCacheEnabled = config.SessionCacheSeconds > 0;
  SessionsCache().SetMaxRecordAge(std::chrono::seconds(config.SessionCacheSeconds));
  SetCookiesVersion("1");
  switch (config.ServerMode) {
    case smPersonal:
    case smEXS:
      SetIdentityServiceURL(config.IdentityServiceURL);
      SetEDSServiceURL(config.EventDispatchingServiceURL);
      break;
    case smWeb:
      if (config.CloudProfile) {
        // The deployment's profile names the domains that complete the identity service's URL
        // template, and the database credentials (CreateProfileConnector).
        SetCloudSettings(config.Cloud);
        InitializeQuorvexLiveCredentials(false);
        SetIdentityServiceURL(config.CloudIdentityServiceURL);
      } else {
        SetIdentityServiceURL(config.IdentityServiceURL);
      }
      break;
    default:
      throw std::runtime_error(Format("Unknown server mode: %d", {int(config.ServerMode)}));
  }
  // The web-method endpoints take posts up to 100 MiB unless [PostLimits] names their type.
  Catalog().PostLimits.AddDefaultLimit("soap", cWebMethodPostLimit);
  Catalog().PostLimits.AddDefaultLimit("json", cWebMethodPostLimit);
  fContext.SetConnector(CreateServiceConnector(config));
}

void TessarinQuapp::QuappShutdown(TQuapp& /*Sender*/) {
  if (fContext.Config.ServerMode == smWeb && fContext.Config.CloudProfile) FinalizeQuorvexLiveCredentials();
}
