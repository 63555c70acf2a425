// The application catalog: what the application is called, where it lives, which host it was
// built for, and the settings packed into its resource file (Tessarin.Vqr) and its settings
// file (Tessarin.ini). Loaded on the start-up thread; read-only while requests run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/OutboundHttpSettings.h"
#include "catalog/PostSubmitLimits.h"
#include "runtime/Application.h"

struct TGlobalCatalogSection;  // catalog/ResourceFile.h

// Which host the application was built for (from the resource file).
enum TQuappType : int32_t { xtStandAlone = 0, xtVelderPlugin = 1, xtIISPlugin = 2, xtApachePlugin = 3 };

// How the process was started; a library loaded by a web server runs as rmPlugIn.
enum TRunMode : int32_t { rmMaster, rmWorker, rmService, rmApacheCmd, rmDebug, rmPlugIn, rmUnknown };

// A further application hosted by this one (settings file, section "QuappPlugins").
struct TQuappPlugIn {
  using TEntryProc = uint32_t (*)(void* AContext);
  std::string Name, Path, Host, VirtualFolder;
  TEntryProc EntryProc = nullptr;  // set once the plug-in library is loaded; null until then
};

// A resource kept from the resource file.
struct TResourceData {
  std::string Extension;
  std::string Data;
  int64_t ModifiedAt = 0;  // load time, seconds since the epoch
};

// The default database connector described by the global section.
struct TDefaultConnectorSettings {
  std::string DatabaseName, Location;
  bool HasDetails = false;
  std::string DriverID, User, Password, ConnectionString;  // Password is a secret: never logged
  bool SetDirectory = false;
  std::string IdentLeftQuote, IdentRightQuote, ParamLeftQuote, ParamRightQuote, CharacterSet;
};

// With one leading "/" removed from each: url matches folder when it starts with it (letter case
// ignored) and then ends or continues with "/" or "?".
bool URLMatchesVirtualFolder(std::string_view AUrl, std::string_view AFolder);

class TCatalog {
 public:
  TCatalog();

  // The host machine's settings file ("/etc/Tessarin.ini"): first source of the root directory
  // and source of the base URLs. Set it before the root directory is first needed.
  void SetHostSettingsFileName(std::string AFileName);

  std::string GetProperty_ApplicationName() const;
  std::string GetProperty_RootDirectory();
  std::string GetProperty_ModuleFileName();
  bool GetIsSystemApp();
  std::string GetProperty_LogDirectory();
  void SetProperty_LogDirectory(std::string_view ADirectory);
  const std::vector<std::string>& GetProperty_BaseURLs();

  // The resource file (<root>/Tessarin.Vqr) and the settings file (<root>/Tessarin.ini).
  std::string GetResourceFileName();
  std::string GetSettingsFileName();

  // Loads the resource file, then (for the library's run modes) the settings file. A missing or
  // malformed resource file, or a failed default-database check, logs a fatal line and raises
  // EVLDException at llFatal: start-up fails and the host sees it.
  void Initialize(TRunMode ARunMode);

  // The target of the web-forwarding table for a host name, or empty.
  std::string FindWebForwarding(std::string_view AHost) const;
  // The plug-in application serving this host and URL, or null.
  const TQuappPlugIn* FindPlugIn(std::string_view AHost, std::string_view AUrl) const;
  bool HasResource(std::string_view AName) const;

  // Values of the global section and the settings file.
  std::string QuappTitle;
  std::string QuappBrowserCharSet = "utf-8";
  TQuappType QuappType = xtStandAlone;
  std::string QuappGUID;
  bool UseCompression = false;
  std::string CompilerVersion;
  bool FRequiresVQD = true;
  std::string fPublishedBaseURL;
  std::string FBaseURL;
  int32_t HttpPort = 80;
  int32_t HttpsPort = 443;
  std::string DefaultLanguage;
  std::string WebsiteDomainName;
  std::string WebServiceDomainName;
  std::vector<std::pair<std::string, std::string>> WebForwardingTable;
  std::vector<TQuappPlugIn> QuappPlugIns;
  bool HasPlugins = false;
  TPostSubmitLimits PostLimits;
  TOutboundHttpSettings OutboundHttp;
  // The client addresses and networks the metrics are shown to (settings file, "[Metrics]
  // AllowedAddresses="); the loopback addresses unless set.
  std::string MetricsAllowedAddresses = "127.0.0.0/8, ::1";
  TDefaultConnectorSettings DefaultConnector;
  std::map<std::string, TResourceData> ResourceList;
  std::map<std::string, TResourceData> BrowserDebugModules;

 private:
  friend struct TProcessCatalog;

  void LoadRoot();
  std::string ParentOfRoot();
  void LoadResourceFile(TRunMode ARunMode);
  void ApplyGlobalSection(const TGlobalCatalogSection& ASection);
  void CheckDefaultConnector();
  void LoadSettingsFile();
  [[noreturn]] void Terminate(const std::string& AText);

  mutable std::recursive_mutex fLock;  // guards the values resolved on first use
  std::string fHostSettingsFileName;
  std::string fRootDirectory;
  bool fLoaded = false;
  std::string fModuleFileName;
  bool FIsSystemApp = false;
  std::string fLogDirectory;
  bool fBaseURLsBuilt = false;
  std::vector<std::string> fBaseURLs;
  bool fPublishesLogDirectory = false;  // the process catalog hands its log directory to the log
};

// The one catalog of the process, created on first use.
TCatalog& Catalog();

// Opens the default database once as the start-up check demanded by FRequiresVQD; the service
// installs one that opens its own database (without one installed the check fails). Returns
// normally on success, throws on failure.
void SetDefaultConnectorCheck(std::function<void(const TDefaultConnectorSettings&)> ACheck);
