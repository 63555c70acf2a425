/*
 * Holds the process catalog: a root directory found on first use, the resources and global values
 * taken from the resource file, and the options read from the settings file. Initialize runs
 * LoadResourceFile first. That step decodes the whole file before applying it, applies the global
 * section and then checks the default connector through the function registered with
 * SetDefaultConnectorCheck. The settings file follows only in the master, worker, debug and
 * plug-in run modes. Root-derived values are computed lazily under fLock and cached, and Catalog()
 * returns the single process instance, which also supplies the log's directory.
 */
#include "catalog/SystemCatalog.h"

#include <dlfcn.h>
#include <link.h>

#include <charconv>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "catalog/ResourceFile.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StringUtils.h"

namespace {

// Environment values longer than this are treated as unset by ApplicationEnvironmentValue.
constexpr size_t cMaxEnvironmentValue = 1024;
constexpr std::string_view cLongPathPrefix = "\\\\?\\";
// The root directory published at build time; this build publishes none.
constexpr std::string_view cPublishedRootDirectory = "";
constexpr std::string_view cConnectFailedText =
    "Unable to connect to the Firebird database server; the Quapp will now terminate";

// For an application named demo this gives "/etc/demo.ini"; SetHostSettingsFileName can replace
// it.
std::string DefaultHostSettingsFileName() { return "/etc/" + GetApplicationName() + ".ini"; }

// An environment variable named after the application; empty when unset or longer than the
// host allows for it.
std::string ApplicationEnvironmentValue(std::string_view ASuffix) {
  const std::string name = UpperCase(GetApplicationName()) + std::string(ASuffix);
  const char* value = std::getenv(name.c_str());
  if (!value) return {};
  std::string text(value);
  return text.size() <= cMaxEnvironmentValue ? text : std::string();
}

// The folder of the file this code was loaded from: the shared library when the catalog is part
// of one, the program when it is linked into the program itself. No trailing separator.
std::string LibraryDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  // dladdr1 with RTLD_DL_LINKMAP finds the loaded object containing this function; the main
  // program's link-map entry has an empty name, hence the fallback to ExecutableDirectory.
  if (dladdr1(reinterpret_cast<void*>(&LibraryDirectory), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      map == nullptr)
    return {};
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ExecutableDirectory();
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved) == nullptr) return {};
  return ExcludeTrailingPathDelimiter(ExtractFilePath(resolved));
}

std::optional<std::string> ReadWholeFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

int64_t NowInSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The resource file as the catalog takes it over: read completely before anything is applied,
// so a file that is refused leaves the catalog untouched.
struct TLoadedResources {
  std::optional<TGlobalCatalogSection> Global;
  std::optional<std::string> GUID;
  std::vector<TResourceEntry> Resources;
  std::vector<TResourceEntry> DebugModules;
};

TLoadedResources ReadResources(std::string_view AContent, TRunMode ARunMode) {
  TLoadedResources loaded;
  // ParseResourceFile and each section parse may throw, so nothing reaches the catalog until the
  // whole file has been decoded.
  for (TResourceEntry& entry : ParseResourceFile(AContent)) {
    if (!entry.Name.empty() && entry.Name[0] == cCatalogSectionMark) {
      if (entry.Name == cGlobalCatalogSection) {
        loaded.Global = ParseGlobalCatalogSection(entry.Data);
        const int32_t kind = loaded.Global->QuappType;
        // The host kind is checked here so ApplyGlobalSection can cast it to TQuappType; a value
        // outside xtStandAlone through xtApachePlugin refuses the whole file.
        if (kind < xtStandAlone || kind > xtApachePlugin)
          throw EResourceFileError("section GlobalCatalog: unknown host kind " + std::to_string(kind));
      } else if (ARunMode != rmApacheCmd && entry.Name == cQuappGUIDSection) {
        loaded.GUID = ParseQuappGUIDSection(entry.Data);
      }
      // Every other section is the page framework's; its data has been stepped over.
    } else if (!entry.Name.empty() && entry.Name[0] == cDebugModuleMark) {
      // The debug-module mark is removed, so BrowserDebugModules is keyed by the bare name.
      entry.Name.erase(0, 1);
      loaded.DebugModules.push_back(std::move(entry));
    } else {
      loaded.Resources.push_back(std::move(entry));
    }
  }
  return loaded;
}

std::mutex& ConnectorCheckLock() {
  // Function-local statics are built on first use, so SetDefaultConnectorCheck works even when
  // called during another file's static initialisation.
  static std::mutex lock;
  return lock;
}

std::function<void(const TDefaultConnectorSettings&)>& ConnectorCheck() {
  static std::function<void(const TDefaultConnectorSettings&)> check;
  return check;
}

// A value of the "OutboundHttp" section: a positive number; AValue keeps its default when the
// key is missing, and a value that is not a positive number stops the start.
void ReadPositiveSetting(const TIniFile& ASettings, std::string_view AKey, int32_t& AValue) {
  AValue = ASettings.ReadCheckedInteger("OutboundHttp", AKey, AValue, 1, std::numeric_limits<int32_t>::max());
}

}  // namespace

// Case-insensitive prefix match on whole path segments, ignoring one leading slash on each side:
// with folder "app", the paths "/app", "/app/x" and "/app?id=1" match, while "/apple" does not.
bool URLMatchesVirtualFolder(std::string_view AUrl, std::string_view AFolder) {
  if (!AUrl.empty() && AUrl.front() == '/') AUrl.remove_prefix(1);
  if (!AFolder.empty() && AFolder.front() == '/') AFolder.remove_prefix(1);
  if (AUrl.size() < AFolder.size() || !SameText(AUrl.substr(0, AFolder.size()), AFolder)) return false;
  return AUrl.size() == AFolder.size() || AUrl[AFolder.size()] == '/' || AUrl[AFolder.size()] == '?';
}

TCatalog::TCatalog() : fHostSettingsFileName(DefaultHostSettingsFileName()) {}

void TCatalog::SetHostSettingsFileName(std::string AFileName) {
  std::lock_guard lock(fLock);
  fHostSettingsFileName = std::move(AFileName);
}

std::string TCatalog::GetProperty_ApplicationName() const { return GetApplicationName(); }

// ---- root directory and the values derived from it

void TCatalog::LoadRoot() {
  // Sources in order: the host settings file, the environment variable, the published directory,
  // the folder of the loaded library or program, then the executable's folder.
  std::string root = TIniFile(fHostSettingsFileName).ReadString("Configuration", "RootDirectory", "");
  if (root.empty()) root = ApplicationEnvironmentValue("_ROOT_DIRECTORY");
  if (root.empty()) root = cPublishedRootDirectory;
  if (root.empty()) root = LibraryDirectory();
  if (root.empty()) root = ExecutableDirectory();
  if (root.starts_with(cLongPathPrefix)) root.erase(0, cLongPathPrefix.size());
  fRootDirectory = ExcludeTrailingPathDelimiter(root);

  // Computed once, from QuappType as it stands at the first root lookup: with root /opt/demo and a
  // '/' delimiter, a non-standalone demo gives /opt/demo/libdemo.so and a standalone one
  // /opt/demo/demo.
  fModuleFileName = QuappType != xtStandAlone
                        ? fRootDirectory + cPathDelimiter + "lib" + GetApplicationName() + ".so"
                        : fRootDirectory + cPathDelimiter + GetApplicationName();
  // Set before ParentOfRoot, so its call to GetProperty_RootDirectory returns fRootDirectory
  // instead of running LoadRoot again.
  fLoaded = true;
  const std::string parent = ParentOfRoot();
  const std::string lowerRoot = LowerCase(fRootDirectory);
  // A root whose parent folder holds a system.node file, or whose lower-cased path contains the
  // agent folder with either separator, counts as a system app.
  FIsSystemApp = (!parent.empty() && FileExists(parent + "system.node")) ||
                 lowerRoot.find("velder/agent") != std::string::npos ||
                 lowerRoot.find("velder\\agent") != std::string::npos;
}

std::string TCatalog::ParentOfRoot() { return ExtractFilePath(GetProperty_RootDirectory()); }

std::string TCatalog::GetProperty_RootDirectory() {
  std::lock_guard lock(fLock);
  if (!fLoaded) LoadRoot();
  return fRootDirectory;
}

std::string TCatalog::GetProperty_ModuleFileName() {
  std::lock_guard lock(fLock);
  if (!fLoaded) LoadRoot();
  return fModuleFileName;
}

bool TCatalog::GetIsSystemApp() {
  std::lock_guard lock(fLock);
  if (!fLoaded) LoadRoot();
  return FIsSystemApp;
}

std::string TCatalog::GetProperty_LogDirectory() {
  std::lock_guard lock(fLock);
  if (fLogDirectory.empty()) {
    // A normal app with root /opt/demo logs to /opt/demo/Log/; a system app uses the Log folder in
    // the root's parent instead.
    const std::string base = GetIsSystemApp() ? ParentOfRoot() : GetProperty_RootDirectory();
    fLogDirectory = IncludeTrailingPathDelimiter(base) + "Log" + cPathDelimiter;
  }
  return fLogDirectory;
}

void TCatalog::SetProperty_LogDirectory(std::string_view ADirectory) {
  {
    std::lock_guard lock(fLock);
    fLogDirectory = ADirectory;
  }
  // Only the process instance sets fPublishesLogDirectory, so other catalogs change just their own
  // value without redirecting the log.
  if (fPublishesLogDirectory) SetLogDirectory(ADirectory);
}

const std::vector<std::string>& TCatalog::GetProperty_BaseURLs() {
  std::lock_guard lock(fLock);
  // The list is built once and cached, so fPublishedBaseURL only contributes if the resource file
  // was applied before the first call.
  if (fBaseURLsBuilt) return fBaseURLs;
  const TIniFile settings(fHostSettingsFileName);
  auto addWhenSet = [this](std::string AUrl) {
    if (!AUrl.empty()) fBaseURLs.push_back(std::move(AUrl));
  };
  addWhenSet(settings.ReadString("Configuration", "BaseURL", ""));
  constexpr int32_t cMostBaseURLs = 100;
  // BaseURLCount is clamped to 0..100, so a count of 500 reads BaseURL0 to BaseURL99 and a
  // negative one reads none; empty values are skipped.
  const int32_t count = std::clamp(settings.ReadInteger("Configuration", "BaseURLCount", 0), 0, cMostBaseURLs);
  for (int32_t index = 0; index < count; ++index)
    addWhenSet(settings.ReadString("Configuration", "BaseURL" + std::to_string(index), ""));
  // The environment, and after it the resource file's published URL, are used only when the
  // settings file supplied no URL at all.
  if (fBaseURLs.empty()) addWhenSet(ApplicationEnvironmentValue("_BASE_URL"));
  if (fBaseURLs.empty()) addWhenSet(fPublishedBaseURL);
  fBaseURLsBuilt = true;
  return fBaseURLs;
}

std::string TCatalog::GetResourceFileName() {
  return GetProperty_RootDirectory() + cPathDelimiter + GetApplicationName() + ".Vqr";
}

std::string TCatalog::GetSettingsFileName() {
  return GetProperty_RootDirectory() + cPathDelimiter + GetApplicationName() + ".ini";
}

// ---- initialisation

void TCatalog::Initialize(TRunMode ARunMode) {
  Logger().Info("Loading Application Resources (VQR)...");
  LoadResourceFile(ARunMode);
  // The page framework's data; this build carries none of it.
  for (std::string_view step : {"Loading Documents catalog data...", "Loading Service Connectors catalog data...",
                                "Loading locales...", "Loading image bundles...", "Loading localized data...",
                                "Scanning resource files...", "Loading document templates..."})
    Logger().Info(step);
  // The settings file is read only in these four run modes; others, such as rmApacheCmd, keep the
  // defaults.
  if (ARunMode == rmMaster || ARunMode == rmWorker || ARunMode == rmDebug || ARunMode == rmPlugIn) {
    Logger().Info("Loading configuration from ini file...");
    LoadSettingsFile();
  }
  Logger().Info("Catalog initialization complete");
}

void TCatalog::Terminate(const std::string& AText) {
  Logger().Fatal(AText);
  // Logs the text as fatal and passes it to RaiseError at fatal level with code 0.
  RaiseError(AText, 0, llFatal);
}

void TCatalog::LoadResourceFile(TRunMode ARunMode) {
  const std::string fileName = GetResourceFileName();
  const std::string quoted = "\"" + fileName + "\"";
  if (!FileExists(fileName)) Terminate("VQR file " + quoted + " not found! The Quapp will now terminate");
  std::optional<std::string> content = ReadWholeFile(fileName);
  if (!content) Terminate("VQR file " + quoted + " cannot be read! The Quapp will now terminate");

  TLoadedResources loaded;
  try {
    loaded = ReadResources(*content, ARunMode);
  } catch (const EResourceFileError& E) {
    // The parser's message, which names the block and the offset, is kept inside the termination
    // text.
    Terminate("VQR file " + quoted + " is malformed (" + E.what() + ")! The Quapp will now terminate");
  }

  const int64_t loadedAt = NowInSeconds();
  // Every resource and debug module shares the one load time; an entry whose name is already
  // present replaces the earlier one.
  for (TResourceEntry& entry : loaded.Resources)
    ResourceList[entry.Name] = TResourceData{std::move(entry.Extension), std::move(entry.Data), loadedAt};
  for (TResourceEntry& entry : loaded.DebugModules)
    BrowserDebugModules[entry.Name] = TResourceData{std::move(entry.Extension), std::move(entry.Data), loadedAt};
  if (loaded.GUID) QuappGUID = *loaded.GUID;
  // Sets QuappType, FRequiresVQD and fPublishedBaseURL, which the base URL and the connector check
  // below read.
  if (loaded.Global) ApplyGlobalSection(*loaded.Global);

  DefaultLanguage = "en";
  FBaseURL = "/";
  // Only a plug-in that is not a system app is served below its published path: "shop" or "/shop"
  // gives "/shop" with a trailing delimiter added, and every other case keeps "/".
  if ((QuappType == xtIISPlugin || QuappType == xtApachePlugin) && !GetIsSystemApp()) {
    FBaseURL += fPublishedBaseURL.starts_with('/') ? fPublishedBaseURL.substr(1) : fPublishedBaseURL;
    FBaseURL = IncludeTrailingPathDelimiter(FBaseURL);
  }
  // The connector check is skipped in rmApacheCmd mode and whenever FRequiresVQD is false.
  if (FRequiresVQD && ARunMode != rmApacheCmd) CheckDefaultConnector();
}

void TCatalog::ApplyGlobalSection(const TGlobalCatalogSection& ASection) {
  QuappTitle = ASection.QuappTitle;
  QuappBrowserCharSet = ASection.QuappBrowserCharSet;
  QuappType = static_cast<TQuappType>(ASection.QuappType);

  TDefaultConnectorSettings& connector = DefaultConnector;
  connector.DatabaseName = ASection.DatabaseName;
  // The location always names localhost and the root directory, whatever the section holds.
  connector.Location = "localhost:" + GetProperty_RootDirectory();
  connector.HasDetails = ASection.HasConnectorDetails;
  if (ASection.HasConnectorDetails) {
    connector.DriverID = ASection.DriverID;
    connector.User = ASection.User;
    connector.Password = ASection.Password;
    connector.ConnectionString = ASection.ConnectionString;
    connector.SetDirectory = ASection.SetDirectory;
    connector.IdentLeftQuote = ASection.IdentLeftQuote;
    connector.IdentRightQuote = ASection.IdentRightQuote;
    connector.ParamLeftQuote = ASection.ParamLeftQuote;
    connector.ParamRightQuote = ASection.ParamRightQuote;
    connector.CharacterSet = ASection.CharacterSet;
  }
  // On a system node the node's own account opens the database.
  const std::string parent = ParentOfRoot();
  // On a system node, the node file's user and password replace the section's, even when the
  // section had no connector details.
  if (!parent.empty() && FileExists(parent + "system.node")) {
    const TIniFile node(parent + "system.node");
    connector.User = node.ReadString("General", "WindowsUserName", "");
    connector.Password = node.ReadString("General", "WindowsPassword", "");
  }

  UseCompression = ASection.UseCompression;
  HttpPort = ASection.HttpPort;
  HttpsPort = ASection.HttpsPort;
  fPublishedBaseURL = ASection.PublishedBaseURL;
  CompilerVersion = ASection.CompilerVersion;
  FRequiresVQD = ASection.RequiresVQD;
}

void TCatalog::CheckDefaultConnector() {
  // The check is copied under the lock and run outside it, so a slow connection attempt does not
  // block SetDefaultConnectorCheck.
  std::function<void(const TDefaultConnectorSettings&)> check;
  {
    std::lock_guard lock(ConnectorCheckLock());
    check = ConnectorCheck();
  }
  const std::string text(cConnectFailedText);
  // With no check registered, the start is reported as a failed connection.
  if (!check) Terminate(text);
  try {
    check(DefaultConnector);
  } catch (const std::exception& E) {
    // A driver may echo the connection parameters: keep the password out of the log.
    std::string message = E.what();
    // An empty password is left alone, as there is nothing to mask.
    if (!DefaultConnector.Password.empty()) message = ReplaceAll(message, DefaultConnector.Password, "********");
    Terminate(text + ". " + ExceptionClassName(E) + " - " + message);
  } catch (...) {
    Terminate(text);
  }
}

void TCatalog::LoadSettingsFile() {
  const std::string fileName = GetSettingsFileName();
  // Without a settings file, every option keeps its current value.
  if (!FileExists(fileName)) return;
  const TIniFile settings(fileName);

  WebForwardingTable = settings.ReadSectionValues("WebForwarding");

  // Each value of QuappPlugins names another section holding Name, Path, Host and VirtualFolder;
  // an entry lacking a name, a path, or both host and folder is skipped.
  for (const auto& [key, sectionName] : settings.ReadSectionValues("QuappPlugins")) {
    TQuappPlugIn plugIn;
    plugIn.Name = settings.ReadString(sectionName, "Name", "");
    plugIn.Path = settings.ReadString(sectionName, "Path", "");
    plugIn.Host = settings.ReadString(sectionName, "Host", "");
    plugIn.VirtualFolder = settings.ReadString(sectionName, "VirtualFolder", "");
    if (plugIn.Name.empty() || plugIn.Path.empty() || (plugIn.Host.empty() && plugIn.VirtualFolder.empty())) continue;
    QuappPlugIns.push_back(std::move(plugIn));
    HasPlugins = true;
  }

  for (const auto& [requestType, limit] : settings.ReadSectionValues("PostLimits")) {
    const std::optional<int32_t> bytes = TryStrToInt(limit);
    // A value that is not a whole number, or is negative, goes to RaiseInvalid; a valid one
    // overrides any default for that type.
    if (!bytes || *bytes < 0)
      settings.RaiseInvalid("PostLimits", requestType, limit, "expected a number of bytes from 0 to 2147483647");
    PostLimits.AddLimit(requestType, *bytes);
  }

  ReadPositiveSetting(settings, "ConnectTimeout", OutboundHttp.ConnectTimeout);
  ReadPositiveSetting(settings, "ReadTimeout", OutboundHttp.ReadTimeout);
  ReadPositiveSetting(settings, "MaxReplySize", OutboundHttp.MaxReplySize);
  // [Log] MaxDailySize: bytes of the daily log file per day (0: no limit); anything but a
  // number that is not negative keeps the default.
  const std::string dailyLogLimit = Trim(settings.ReadString("Log", "MaxDailySize", ""));
  int64_t dailyLogBytes = 0;
  // The whole trimmed text must parse: "500" gives 500, while "500kb", "-1" or an empty value
  // leave the log limit unchanged.
  const auto [end, error] = std::from_chars(dailyLogLimit.data(), dailyLogLimit.data() + dailyLogLimit.size(), dailyLogBytes);
  if (!dailyLogLimit.empty() && error == std::errc() && end == dailyLogLimit.data() + dailyLogLimit.size() &&
      dailyLogBytes >= 0)
    SetDailyLogLimit(dailyLogBytes);
  MetricsAllowedAddresses = settings.ReadString("Metrics", "AllowedAddresses", MetricsAllowedAddresses);
}

// ---- lookups

std::string TCatalog::FindWebForwarding(std::string_view AHost) const {
  // Host names compare case-insensitively and the first matching entry wins; no match gives an
  // empty string.
  for (const auto& [host, target] : WebForwardingTable)
    if (SameText(host, AHost)) return target;
  return {};
}

const TQuappPlugIn* TCatalog::FindPlugIn(std::string_view AHost, std::string_view AUrl) const {
  for (const TQuappPlugIn& plugIn : QuappPlugIns) {
    // Plug-ins are tried in file order, host before folder for each, so the first plug-in matching
    // either one wins.
    if (!plugIn.Host.empty() && SameText(plugIn.Host, AHost)) return &plugIn;
    if (!plugIn.VirtualFolder.empty() && URLMatchesVirtualFolder(AUrl, plugIn.VirtualFolder)) return &plugIn;
  }
  return nullptr;
}

bool TCatalog::HasResource(std::string_view AName) const {
  return ResourceList.find(std::string(AName)) != ResourceList.end();
}

// ---- the process-wide instance

// The process catalog also tells the log where its files go.
struct TProcessCatalog {
  TCatalog Instance;

  // Marks the instance as the log's publisher and registers it as the log's directory source; the
  // destructor unregisters it so the log stops calling into the catalog.
  TProcessCatalog() {
    Instance.fPublishesLogDirectory = true;
    SetLogDirectoryProvider([this] { return Instance.GetProperty_LogDirectory(); });
  }
  ~TProcessCatalog() { SetLogDirectoryProvider({}); }
};

TCatalog& Catalog() {
  // Built on the first call and kept until static destruction at process exit.
  static TProcessCatalog process;
  return process.Instance;
}

void SetDefaultConnectorCheck(std::function<void(const TDefaultConnectorSettings&)> ACheck) {
  // Replaces any earlier check; the lock pairs with the copy taken in CheckDefaultConnector.
  std::lock_guard lock(ConnectorCheckLock());
  ConnectorCheck() = std::move(ACheck);
}
