/*
 * Drives TCatalog through its start-up sources: a host settings file naming the root directory,
 * two environment variables, the binary resource file at the root, an optional settings file
 * beside it, and a system.node file in the root's parent folder. CatalogTest gives each test a
 * temporary folder with the root at app/ and the host file at etc/. It also clears both
 * environment variables for the test's lifetime and removes any default connector check
 * afterwards. Tests build resource files with the ResourceFile writer, call Initialize with a run
 * mode, then check the catalog's fields, its captured log, or the exception it throws.
 */
#include "catalog/SystemCatalog.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "catalog/CatalogTestSupport.h"
#include "catalog/ResourceFile.h"
#include "diagnostics/SystemExceptions.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"

namespace {

using namespace std::string_literals;

// A braced 38-character GUID, written into the QUAPPGUID section by default.
const std::string cGUID = "{11111111-2222-3333-4444-555555555555}";

// Encodes values with the catalog's own writer, so a hand-built malformed file differs from a
// valid one only where a case means it to.
std::string Int(int32_t AValue) {
  TResourceWriter writer;
  writer.WriteInteger(AValue);
  return writer.Data();
}

std::string Str(std::string_view AValue) {
  TResourceWriter writer;
  writer.WriteString(AValue);
  return writer.Data();
}

// One resource-list entry without the leading count: name, extension and data, each as a
// length-prefixed string.
std::string Entry(std::string_view AName, std::string_view AExtension, std::string_view AData) {
  return Str(AName) + Str(AExtension) + Str(AData);
}

// A valid global section with no connector details and no version group. Tests change single
// fields of it.
TGlobalCatalogSection ServiceSection() {
  TGlobalCatalogSection section;
  section.QuappTitle = "Access control";
  section.QuappBrowserCharSet = "iso-8859-1";
  section.QuappType = xtApachePlugin;
  section.DatabaseName = "acl.fdb";
  section.UseCompression = true;
  section.HttpPort = 8080;
  section.HttpsPort = 8443;
  section.PublishedBaseURL = "/acl";
  section.CompilerVersion = "GNU C++ 12.2.0";
  section.RequiresVQD = false;
  return section;
}

class CatalogTest : public ::testing::Test {
 protected:
  // The connector check is process-wide state. Clearing it keeps a check installed by one test
  // from running during the next.
  void TearDown() override { SetDefaultConnectorCheck(nullptr); }

  // A catalog whose host settings file points at fRoot.
  std::unique_ptr<TCatalog> MakeCatalog() {
    // The host file is rewritten on every call. The catalog reads its content only when a property
    // first needs it, so a test may still overwrite the file afterwards.
    WriteFile(fHostSettings, "[Configuration]\nRootDirectory=" + fRoot + "\n");
    auto catalog = std::make_unique<TCatalog>();
    catalog->SetHostSettingsFileName(fHostSettings);
    return catalog;
  }
  void WriteResourceFile(const std::string& AContent) { WriteFile(fRoot + "/Tessarin.Vqr", AContent); }
  // An empty AGUID leaves the QUAPPGUID section out of the composed file.
  void WriteResourceFile(const TGlobalCatalogSection& ASection, std::string_view AGUID = cGUID) {
    WriteResourceFile(ComposeApplicationResourceFile(ASection, AGUID));
  }

  TTempFolder fTemp;
  std::string fRoot = fTemp.Path() + "/app";
  std::string fHostSettings = fTemp.Path() + "/etc/Tessarin.ini";
  // These are members, so an environment value from outside can reach no test, and the originals
  // come back after each one. Tests that need a value set it with a nested override.
  TEnvironmentOverride fNoRootVariable{"TESSARIN_ROOT_DIRECTORY", std::nullopt};
  TEnvironmentOverride fNoBaseURLVariable{"TESSARIN_BASE_URL", std::nullopt};
};

// ---- root directory

TEST_F(CatalogTest, RootDirectoryComesFromTheFirstSourceThatGivesOne) {
  struct TCase {
    const char* Name;
    std::optional<std::string> HostSettings;  // content of the host settings file
    std::optional<std::string> Variable;      // TESSARIN_ROOT_DIRECTORY
    std::string Expected;
  };
  const std::string programFolder = ExecutableDirectory();  // the catalog is linked into the test program
  const TCase cases[] = {
      {"host settings beat the variable", "[Configuration]\nRootDirectory=/srv/host\n", "/srv/env", "/srv/host"},
      {"long-path prefix and trailing separator go", "[configuration]\nrootdirectory=\\\\?\\/srv/host/\n",
       std::nullopt, "/srv/host"},
      {"variable when the host file has no key", "[Configuration]\nOther=1\n", "/srv/env/", "/srv/env"},
      {"variable when there is no host file", std::nullopt, "/srv/env", "/srv/env"},
      {"the library's folder last", std::nullopt, std::nullopt, programFolder},
      {"an overlong variable is ignored", std::nullopt, "/" + std::string(1024, 'x'), programFolder},
  };
  for (const TCase& c : cases) {
    // Each case gets its own host file name, so a file written for an earlier case cannot answer
    // for a later case that has none.
    const std::string hostFile = fTemp.Path() + "/" + c.Name + ".ini";
    if (c.HostSettings) WriteFile(hostFile, *c.HostSettings);
    // Declared inside the loop, so the variable is set or removed for this case only and restored
    // before the next one.
    TEnvironmentOverride variable("TESSARIN_ROOT_DIRECTORY", c.Variable);
    TCatalog catalog;
    catalog.SetHostSettingsFileName(hostFile);
    EXPECT_EQ(catalog.GetProperty_RootDirectory(), c.Expected) << c.Name;
  }
  // Without this check, an empty program folder would let the last two cases pass against an empty
  // result.
  ASSERT_FALSE(programFolder.empty());
}

TEST_F(CatalogTest, ModuleFileNameAndLogDirectoryFollowTheRoot) {
  auto standAlone = MakeCatalog();
  // With no host kind set, the module name has no library prefix or suffix, and the log folder is
  // Log/ inside the root.
  EXPECT_EQ(standAlone->GetProperty_ModuleFileName(), fRoot + "/Tessarin");
  EXPECT_EQ(standAlone->GetProperty_LogDirectory(), fRoot + "/Log/");
  EXPECT_FALSE(standAlone->GetIsSystemApp());

  auto plugIn = MakeCatalog();
  plugIn->QuappType = xtVelderPlugin;  // the host kind known when the root is first needed
  // A plug-in host kind turns the module into a shared-library name with a lib prefix and a .so
  // suffix.
  EXPECT_EQ(plugIn->GetProperty_ModuleFileName(), fRoot + "/libTessarin.so");

  // An explicit log directory replaces the one derived from the root.
  plugIn->SetProperty_LogDirectory("/var/log/tessarin/");
  EXPECT_EQ(plugIn->GetProperty_LogDirectory(), "/var/log/tessarin/");
}

TEST_F(CatalogTest, SystemNodeMovesTheLogAndTheDatabaseAccount) {
  // system.node sits in the root's parent folder. Its presence makes this a system application:
  // the log moves to that parent's Log folder, and the node's account replaces the user and
  // password from the resource file.
  WriteFile(fTemp.Path() + "/system.node", "[General]\nWindowsUserName=node-user\nWindowsPassword=node-pw\n");
  TGlobalCatalogSection section = ServiceSection();
  section.HasConnectorDetails = true;
  section.User = "file-user";
  section.Password = "file-pw";
  WriteResourceFile(section);
  auto catalog = MakeCatalog();
  EXPECT_TRUE(catalog->GetIsSystemApp());
  EXPECT_EQ(catalog->GetProperty_LogDirectory(), fTemp.Path() + "/Log/");

  catalog->Initialize(rmPlugIn);
  EXPECT_EQ(catalog->DefaultConnector.User, "node-user");
  EXPECT_EQ(catalog->DefaultConnector.Password, "node-pw");
  EXPECT_EQ(catalog->FBaseURL, "/");  // a system application keeps the plain base URL
}

// ---- resource file

TEST_F(CatalogTest, ResourceFileFillsTheCatalog) {
  TGlobalCatalogSection section = ServiceSection();
  section.HasConnectorDetails = true;
  section.DriverID = "firebird";
  section.User = "sysdba";
  section.Password = "masterkey";
  section.IdentLeftQuote = "\"";
  // Unknown sections before and after the global section are stepped over by their size. The entry
  // with the \x02 prefix lands in BrowserDebugModules rather than ResourceList. Prefixed section
  // names never show up as resources.
  const std::vector<TResourceEntry> entries = {
      // A page-framework section whose content this build does not read: stepped over by its size.
      {"\x01PageCatalog", "", "\xFF\xFF\xFF\xFF not a valid page list"},
      {std::string(cGlobalCatalogSection), "", ComposeGlobalCatalogSection(section)},
      {"style.css", ".css", "body{}"},
      {"\x02" "debug.js", ".js", "console.log(1)"},
      {std::string(cQuappGUIDSection), "", ComposeQuappGUIDSection(cGUID)},
      {"\x01ThemeData", "", "x"},
  };
  WriteResourceFile(ComposeResourceFile(entries));
  auto catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);

  EXPECT_EQ(catalog->QuappTitle, "Access control");
  EXPECT_EQ(catalog->QuappBrowserCharSet, "iso-8859-1");
  EXPECT_EQ(catalog->QuappType, xtApachePlugin);
  EXPECT_EQ(catalog->QuappGUID, cGUID);
  EXPECT_TRUE(catalog->UseCompression);
  EXPECT_EQ(catalog->HttpPort, 8080);
  EXPECT_EQ(catalog->HttpsPort, 8443);
  EXPECT_EQ(catalog->CompilerVersion, "GNU C++ 12.2.0");
  EXPECT_FALSE(catalog->FRequiresVQD);
  EXPECT_EQ(catalog->fPublishedBaseURL, "/acl");
  EXPECT_EQ(catalog->FBaseURL, "/acl/");
  // The section names no language, and en is what the catalog then uses.
  EXPECT_EQ(catalog->DefaultLanguage, "en");
  EXPECT_EQ(catalog->DefaultConnector.DatabaseName, "acl.fdb");
  // The section carries no location. The catalog builds it from localhost and the root directory.
  EXPECT_EQ(catalog->DefaultConnector.Location, "localhost:" + fRoot);
  EXPECT_TRUE(catalog->DefaultConnector.HasDetails);
  EXPECT_EQ(catalog->DefaultConnector.DriverID, "firebird");
  EXPECT_EQ(catalog->DefaultConnector.Password, "masterkey");
  EXPECT_EQ(catalog->DefaultConnector.IdentLeftQuote, "\"");

  ASSERT_TRUE(catalog->HasResource("style.css"));
  EXPECT_FALSE(catalog->HasResource("debug.js"));
  EXPECT_FALSE(catalog->HasResource("\x01PageCatalog"));
  const TResourceData& style = catalog->ResourceList.at("style.css");
  EXPECT_EQ(style.Extension, ".css");
  EXPECT_EQ(style.Data, "body{}");
  // Each loaded resource receives a positive modification time.
  EXPECT_GT(style.ModifiedAt, 0);
  ASSERT_EQ(catalog->BrowserDebugModules.count("debug.js"), 1u);
  EXPECT_EQ(catalog->BrowserDebugModules.at("debug.js").Data, "console.log(1)");
}

TEST_F(CatalogTest, BaseURLOfTheHostKind) {
  struct TCase {
    TQuappType Kind;
    const char* Published;
    const char* Expected;
  };
  // Two host kinds ignore the published URL and always use "/". The others wrap it in slashes, so
  // "acl/" becomes "/acl/", and an empty value gives "/".
  const TCase cases[] = {{xtVelderPlugin, "acl", "/"},     {xtStandAlone, "acl", "/"},
                         {xtApachePlugin, "/acl", "/acl/"}, {xtIISPlugin, "acl/", "/acl/"},
                         {xtApachePlugin, "", "/"}};
  for (const TCase& c : cases) {
    TGlobalCatalogSection section = ServiceSection();
    section.QuappType = c.Kind;
    section.PublishedBaseURL = c.Published;
    WriteResourceFile(section, "");  // without a QUAPPGUID section
    auto catalog = MakeCatalog();
    catalog->Initialize(rmPlugIn);
    EXPECT_EQ(catalog->FBaseURL, c.Expected) << c.Kind << " " << c.Published;
    EXPECT_EQ(catalog->QuappGUID, "");
  }
}

TEST_F(CatalogTest, InitializeLogsItsStepsAndReadsTheSettingsFileForLibraryModes) {
  WriteResourceFile(ServiceSection());
  WriteFile(fRoot + "/Tessarin.ini", "[WebForwarding]\nold.example=http://new.example/\n");
  const std::vector<std::string> expected = {
      "Loading Application Resources (VQR)...", "Loading Documents catalog data...",
      "Loading Service Connectors catalog data...", "Loading locales...", "Loading image bundles...",
      "Loading localized data...", "Scanning resource files...", "Loading document templates...",
      "Loading configuration from ini file...", "Catalog initialization complete"};
  // Library-style modes read the settings file beside the resource file, which the forwarding
  // entry it defines makes visible. The service mode and the configuration generator skip that
  // step and its log line.
  for (TRunMode mode : {rmMaster, rmWorker, rmDebug, rmPlugIn}) {
    TLogCapture log;
    auto catalog = MakeCatalog();
    catalog->Initialize(mode);
    EXPECT_EQ(log.Messages(llInfo), expected) << mode;
    EXPECT_EQ(catalog->FindWebForwarding("old.example"), "http://new.example/") << mode;
  }
  for (TRunMode mode : {rmService, rmApacheCmd}) {
    TLogCapture log;
    auto catalog = MakeCatalog();
    catalog->Initialize(mode);
    std::vector<std::string> withoutSettings = expected;
    // end() - 2 is the settings-file line, the one just before the completion line.
    withoutSettings.erase(withoutSettings.end() - 2);
    EXPECT_EQ(log.Messages(llInfo), withoutSettings) << mode;
    EXPECT_TRUE(catalog->WebForwardingTable.empty()) << mode;
  }
}

struct TMalformedCase {
  const char* Name;
  std::string Content;
  const char* Fault;  // expected inside the parentheses of the fatal line
};

// Builds a one-entry file whose global section holds a single MIME pair, then overwrites the four
// bytes in front of that pair's first string, which hold the MIME count, with ACount. Every other
// byte stays valid, so only the count can be at fault.
std::string WithPatchedMimeCount(int32_t ACount) {
  TGlobalCatalogSection section = ServiceSection();
  section.MimeTypes = {{"MMMM", "EEEE"}};
  std::string data = ComposeGlobalCatalogSection(section);
  const size_t at = data.find(Str("MMMM"));
  data.replace(at - 4, 4, Int(ACount));
  return Int(1) + Entry(cGlobalCatalogSection, "", data);
}

std::vector<TMalformedCase> MalformedFiles() {
  const std::string global = ComposeGlobalCatalogSection(ServiceSection());
  TGlobalCatalogSection unknownKind = ServiceSection();
  // 9 is not a known host kind, so an otherwise valid section is refused for this value alone.
  unknownKind.QuappType = 9;
  // Offsets are where the reader stood: just after a four-byte count, the offset is 4. Two entries
  // announced where only one is written are refused up front as too large, not as a truncated
  // second entry. In the section case, the padding entry makes the file long enough for the
  // 50-byte string, which shows lengths are checked against the section's own data and not the
  // rest of the file.
  return {
      {"empty file", "", "resource list: truncated integer (0 bytes left) at offset 0"},
      {"truncated header", "\x01\x00"s, "resource list: truncated integer (2 bytes left) at offset 0"},
      {"negative count", Int(-1), "resource list: negative resource count -1 at offset 4"},
      {"count larger than the data", Int(1000000) + Entry("a", "", ""),
       "resource list: resource count 1000000 is larger than the data at offset 4"},
      {"second entry missing", Int(2) + Entry("a", "", ""),
       "resource list: resource count 2 is larger than the data at offset 4"},
      {"truncated string", Int(1) + Int(10) + "abcdefgh", "resource list: name length 10 runs past the end"},
      {"negative length", Int(1) + Int(-1) + Str("") + Int(0), "resource list: negative name length -1"},
      {"huge length", Int(1) + Int(INT_MAX) + Str("") + Int(0),
       "resource list: name length 2147483647 runs past the end"},
      {"negative data size", Int(1) + Str("a") + Str("") + Int(-5), "resource list: negative data size -5"},
      {"data past the end", Int(1) + Str("a") + Str("") + Int(100) + "xy",
       "resource list: data size 100 runs past the end"},
      {"global section cut short", Int(1) + Entry(cGlobalCatalogSection, "", global.substr(0, global.size() - 2)),
       "section GlobalCatalog: truncated integer (2 bytes left)"},
      {"string running past its section",
       Int(2) + Entry(cGlobalCatalogSection, "", Int(50) + "short") + Entry("pad.txt", "", std::string(100, 'x')),
       "section GlobalCatalog: string length 50 runs past the end of the data at offset 4"},
      {"huge MIME type count", WithPatchedMimeCount(0x10000000),
       "section GlobalCatalog: MIME type count 268435456 is larger than the data"},
      {"negative MIME type count", WithPatchedMimeCount(-3), "section GlobalCatalog: negative MIME type count -3"},
      {"GUID past its section", Int(1) + Entry(cQuappGUIDSection, "", Int(40) + "{x}"),
       "section QUAPPGUID: string length 40 runs past the end"},
      {"unknown host kind", Int(1) + Entry(cGlobalCatalogSection, "", ComposeGlobalCatalogSection(unknownKind)),
       "section GlobalCatalog: unknown host kind 9"},
  };
}

TEST_F(CatalogTest, MalformedResourceFilesAreRefused) {
  const std::string fileName = fRoot + "/Tessarin.Vqr";
  // Each case gets a new file, a fresh catalog and a fresh log capture, so state from an earlier
  // case cannot hide a refusal.
  for (const TMalformedCase& c : MalformedFiles()) {
    WriteResourceFile(c.Content);
    TLogCapture log;
    auto catalog = MakeCatalog();
    try {
      catalog->Initialize(rmPlugIn);
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const EVLDException& E) {
      // The message is the file name prefix, the fault in parentheses, then the termination
      // sentence. It is thrown and also logged exactly once at fatal level.
      const std::string prefix = "VQR file \"" + fileName + "\" is malformed (";
      const std::string message = E.what();
      EXPECT_EQ(E.LogLevel, llFatal) << c.Name;
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.Name << ": " << message;
      EXPECT_NE(message.find(c.Fault), std::string::npos) << c.Name << ": " << message;
      EXPECT_TRUE(message.ends_with(")! The Quapp will now terminate")) << message;
      EXPECT_EQ(log.Messages(llFatal), std::vector<std::string>{message}) << c.Name;
    }
    EXPECT_EQ(catalog->QuappTitle, "") << c.Name;  // nothing of a refused file is taken over
    EXPECT_TRUE(catalog->ResourceList.empty()) << c.Name;
  }
}

TEST_F(CatalogTest, MissingResourceFileFailsTheStartUp) {
  TLogCapture log;
  auto catalog = MakeCatalog();
  // A missing file has its own message, with no fault in parentheses.
  const std::string expected = "VQR file \"" + fRoot + "/Tessarin.Vqr\" not found! The Quapp will now terminate";
  try {
    catalog->Initialize(rmPlugIn);
    FAIL() << "started without a resource file";
  } catch (const EVLDException& E) {
    EXPECT_EQ(std::string(E.what()), expected);
    EXPECT_EQ(E.LogLevel, llFatal);
  }
  EXPECT_EQ(log.Messages(llFatal), std::vector<std::string>{expected});
}

// ---- default database check

TEST_F(CatalogTest, RequiredDefaultDatabaseIsCheckedOnce) {
  TGlobalCatalogSection section = ServiceSection();
  section.RequiresVQD = true;
  section.HasConnectorDetails = true;
  section.User = "sysdba";
  section.Password = "pw-S3cret";
  WriteResourceFile(section);
  const std::string failed = "Unable to connect to the Firebird database server; the Quapp will now terminate";

  {  // no check installed: the database cannot be confirmed
    TLogCapture log;
    auto catalog = MakeCatalog();
    EXPECT_THROW(catalog->Initialize(rmPlugIn), EVLDException);
    EXPECT_EQ(log.Messages(llFatal), std::vector<std::string>{failed});
  }
  {  // the check fails: class and message follow, the password does not
    // The thrown text contains the password. The catalog keeps the exception's class name and
    // message but must show the password as ******** both in what it throws and in every log line.
    SetDefaultConnectorCheck([](const TDefaultConnectorSettings& ASettings) {
      throw std::runtime_error("login of " + ASettings.User + " with pw-S3cret refused");
    });
    TLogCapture log;
    auto catalog = MakeCatalog();
    try {
      catalog->Initialize(rmPlugIn);
      ADD_FAILURE() << "started with an unreachable database";
    } catch (const EVLDException& E) {
      const std::string expected = failed + ". std::runtime_error - login of sysdba with ******** refused";
      EXPECT_EQ(std::string(E.what()), expected);
      EXPECT_EQ(E.LogLevel, llFatal);
      EXPECT_EQ(log.Messages(llFatal), std::vector<std::string>{expected});
    }
    // AllText spans every level, so the password may not appear even in low-level lines.
    EXPECT_EQ(log.AllText().find("pw-S3cret"), std::string::npos);
  }
  {  // the check succeeds and sees the connector of the resource file
    int calls = 0;
    TDefaultConnectorSettings seen;
    // Counting calls proves there is one check per Initialize, and the copied settings show that
    // the check itself still receives the unmasked password.
    SetDefaultConnectorCheck([&](const TDefaultConnectorSettings& ASettings) {
      ++calls;
      seen = ASettings;
    });
    auto catalog = MakeCatalog();
    catalog->Initialize(rmPlugIn);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.DatabaseName, "acl.fdb");
    EXPECT_EQ(seen.Location, "localhost:" + fRoot);
    EXPECT_EQ(seen.Password, "pw-S3cret");
    calls = 0;
    MakeCatalog()->Initialize(rmApacheCmd);  // the configuration generator does not open it
    EXPECT_EQ(calls, 0);
  }
}

// ---- settings file

TEST_F(CatalogTest, SettingsFileFillsForwardingPlugInsAndPostLimits) {
  WriteResourceFile(ServiceSection());
  // Of the five plug-ins listed, only PlugA and PlugD are kept: NoPath has no Path, NoPlace has
  // neither Host nor VirtualFolder, and Missing names no section. Text after ";" in a value is a
  // comment, and xml=0 sets a zero limit rather than removing the type.
  WriteFile(fRoot + "/Tessarin.ini",
            "[WebForwarding]\n"
            "old.example.com=http://new.example.com/\n"
            "[QuappPlugins]\n"
            "1=PlugA\n2=NoPath\n3=NoPlace\n4=PlugD\n5=Missing\n"
            "[PlugA]\nName=A\nPath=/opt/a/liba.so\nHost=a.example.com\n"
            "[NoPath]\nName=B\nHost=b.example.com\n"
            "[NoPlace]\nName=C\nPath=/opt/c/libc.so\n"
            "[PlugD]\nName=D\nPath=/opt/d/libd.so\nVirtualFolder=/plugd\n"
            "[PostLimits]\n"
            "json=1000   ; a comment\n"
            "xml=0\n");
  auto catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);

  EXPECT_EQ(catalog->FindWebForwarding("OLD.Example.com"), "http://new.example.com/");
  EXPECT_EQ(catalog->FindWebForwarding("other.example.com"), "");

  // The plug-ins are listed but not loaded, so no entry procedure is resolved yet.
  ASSERT_EQ(catalog->QuappPlugIns.size(), 2u);
  EXPECT_TRUE(catalog->HasPlugins);
  EXPECT_EQ(catalog->QuappPlugIns[0].Path, "/opt/a/liba.so");
  EXPECT_EQ(catalog->QuappPlugIns[0].EntryProc, nullptr);
  struct TCase {
    const char* Host;
    const char* Url;
    const char* PlugIn;  // null: none
  };
  // A plug-in matches either by host, without regard to letter case, or by virtual folder at the
  // start of the URL path, also without regard to case or a leading slash. "/plugdx" is a
  // different folder from "/plugd", and NoPath's host finds nothing because that entry was never
  // kept.
  const TCase cases[] = {{"A.example.com", "/anything", "A"},
                         {"z.example.com", "/PlugD/page?x=1", "D"},
                         {"z.example.com", "plugd", "D"},
                         {"z.example.com", "/plugdx", nullptr},
                         {"", "/", nullptr},
                         {"b.example.com", "/", nullptr}};
  for (const TCase& c : cases) {
    const TQuappPlugIn* found = catalog->FindPlugIn(c.Host, c.Url);
    EXPECT_EQ(found ? found->Name : "(none)", c.PlugIn ? c.PlugIn : "(none)") << c.Host << c.Url;
  }

  EXPECT_TRUE(catalog->PostLimits.CanAccept("json", 999));
  EXPECT_FALSE(catalog->PostLimits.CanAccept("json", 1000));
  EXPECT_FALSE(catalog->PostLimits.CanAccept("xml", 1));  // a limit of 0
  EXPECT_TRUE(catalog->PostLimits.CanAccept("soap", 1000));  // the defaults stay
}

// Positive numbers replace the defaults; a key left out keeps its default.
TEST_F(CatalogTest, SettingsFileSetsTheOutboundHttpBounds) {
  WriteResourceFile(ServiceSection());
  WriteFile(fRoot + "/Tessarin.ini", "[OutboundHttp]\nConnectTimeout=2500\n");
  auto catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);
  // The defaults are 5000 for the connect timeout, 120000 for the read timeout and 104857600 bytes
  // for the reply size. Only the key given here changes.
  EXPECT_EQ(catalog->OutboundHttp.ConnectTimeout, 2500);
  EXPECT_EQ(catalog->OutboundHttp.ReadTimeout, 120000);
  EXPECT_EQ(catalog->OutboundHttp.MaxReplySize, 104857600);
  WriteFile(fRoot + "/Tessarin.ini", "[OutboundHttp]\nReadTimeout=30000\nMaxReplySize=65536\n");
  // A fresh catalog reads the new file, where ConnectTimeout is left out and falls back to its
  // default again.
  catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);
  EXPECT_EQ(catalog->OutboundHttp.ConnectTimeout, 5000);
  EXPECT_EQ(catalog->OutboundHttp.ReadTimeout, 30000);
  EXPECT_EQ(catalog->OutboundHttp.MaxReplySize, 65536);
}

// A value that does not parse stops the catalog's start, naming the file, the section, the key
// and the value (it used to fall back to a default or to 0 without a word).
TEST_F(CatalogTest, SettingsThatDoNotParseStopTheStart) {
  WriteResourceFile(ServiceSection());
  // Messages are matched as substrings, so only their start is pinned. Words, a unit suffix after
  // a number, and zero or negative timeouts are all refused.
  const std::pair<std::string, std::string> cases[] = {
      {"[PostLimits]\nxml=lots\n", "[PostLimits] xml=lots (expected a number of bytes"},
      {"[PostLimits]\njson=1000 KB\n", "[PostLimits] json=1000 KB (expected"},
      {"[OutboundHttp]\nReadTimeout=-1\n", "[OutboundHttp] ReadTimeout=-1 (expected a whole number from 1 to"},
      {"[OutboundHttp]\nConnectTimeout=0\n", "[OutboundHttp] ConnectTimeout=0 (expected"},
      {"[OutboundHttp]\nMaxReplySize=lots\n", "[OutboundHttp] MaxReplySize=lots (expected"},
  };
  for (const auto& [text, message] : cases) {
    WriteFile(fRoot + "/Tessarin.ini", text);
    auto catalog = MakeCatalog();
    try {
      catalog->Initialize(rmPlugIn);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ESettingError& E) {
      EXPECT_NE(std::string(E.what()).find("Invalid setting in " + fRoot + "/Tessarin.ini: " + message),
                std::string::npos)
          << E.what();
    }
  }
}

// The library's settings file the package installs, and the README's example of it with its
// comments, read as the catalog reads them.
TEST_F(CatalogTest, ThePackagedSettingsFileAndTheReadmeExample) {
  WriteResourceFile(ServiceSection());
  // TESSARIN_SOURCE_TREE gives the source tree's path, so the test reads the packaged settings
  // file and the README exactly as they are in the sources.
  const std::string source = TESSARIN_SOURCE_TREE;
  std::ifstream packaged(source + "/packaging/Tessarin.ini", std::ios::binary);
  ASSERT_TRUE(packaged.good());
  WriteFile(fRoot + "/Tessarin.ini", std::string(std::istreambuf_iterator<char>(packaged), {}));
  auto catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);
  EXPECT_EQ(catalog->MetricsAllowedAddresses, "127.0.0.0/8, ::1");
  EXPECT_EQ(catalog->OutboundHttp.ConnectTimeout, 5000);
  EXPECT_EQ(catalog->OutboundHttp.ReadTimeout, 120000);

  std::ifstream readmeFile(source + "/README.md", std::ios::binary);
  const std::string readme(std::istreambuf_iterator<char>(readmeFile), {});
  // The block's content begins after the 7 characters of the ```ini fence and its newline.
  // Searching for the closing fence from start + 6 skips the opening fence itself.
  const size_t start = readme.find("```ini\n[WebForwarding]");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 6);
  WriteFile(fRoot + "/Tessarin.ini", readme.substr(start + 7, end - start - 7));
  catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);
  EXPECT_EQ(catalog->FindWebForwarding("old.example.com"), "https://new.example.com/");
  // With the example loaded, a type it does not list still stops at 1048576 bytes.
  EXPECT_TRUE(catalog->PostLimits.CanAccept("anything", 1048575));
  EXPECT_FALSE(catalog->PostLimits.CanAccept("anything", 1048576));
  EXPECT_EQ(catalog->OutboundHttp.ConnectTimeout, 5000);
  EXPECT_EQ(catalog->OutboundHttp.ReadTimeout, 120000);
  EXPECT_EQ(catalog->OutboundHttp.MaxReplySize, 104857600);
}

TEST_F(CatalogTest, WithoutSettingsFileTheDefaultsStay) {
  WriteResourceFile(ServiceSection());
  auto catalog = MakeCatalog();
  catalog->Initialize(rmPlugIn);
  // Without a settings file there is no forwarding and no plug-in, and json still stops at 1048576
  // bytes.
  EXPECT_TRUE(catalog->WebForwardingTable.empty());
  EXPECT_FALSE(catalog->HasPlugins);
  EXPECT_FALSE(catalog->PostLimits.CanAccept("json", 1048576));
  EXPECT_TRUE(catalog->PostLimits.CanAccept("json", 1048575));
}

// ---- base URLs

TEST_F(CatalogTest, BaseURLsComeFromHostSettingsThenVariableThenResourceFile) {
  {
    auto catalog = MakeCatalog();
    // The file is written after the catalog is made and still takes effect, so base URLs are read
    // on first use. BaseURL comes first, then BaseURL0 up to BaseURL(Count-1), with empty entries
    // dropped, and the host file wins over the variable.
    WriteFile(fHostSettings,
              "[Configuration]\nRootDirectory=" + fRoot +
                  "\nBaseURL=first\nBaseURLCount=4\nBaseURL0=zero\nBaseURL1=\nBaseURL2=two\nBaseURL3=three\n");
    TEnvironmentOverride variable("TESSARIN_BASE_URL", "from-env");
    EXPECT_EQ(catalog->GetProperty_BaseURLs(), (std::vector<std::string>{"first", "zero", "two", "three"}));
  }
  {
    auto catalog = MakeCatalog();
    // The host file now has no base URL keys, so the variable supplies the single entry.
    TEnvironmentOverride variable("TESSARIN_BASE_URL", "from-env");
    EXPECT_EQ(catalog->GetProperty_BaseURLs(), std::vector<std::string>{"from-env"});
  }
  {
    TGlobalCatalogSection section = ServiceSection();
    section.PublishedBaseURL = "published";
    WriteResourceFile(section);
    auto catalog = MakeCatalog();
    // After Initialize, the list comes from the resource file's published URL and is cached, so a
    // variable set later changes nothing.
    catalog->Initialize(rmPlugIn);
    EXPECT_EQ(catalog->GetProperty_BaseURLs(), std::vector<std::string>{"published"});
    TEnvironmentOverride variable("TESSARIN_BASE_URL", "late");
    EXPECT_EQ(catalog->GetProperty_BaseURLs(), std::vector<std::string>{"published"});  // built once
  }
}

TEST(URLMatchesVirtualFolderTest, Table) {
  struct TCase {
    const char* Url;
    const char* Folder;
    bool Matches;
  };
  // A leading slash is optional on either side and letter case is ignored. A query or a further
  // path segment after the folder still matches, but a longer segment name or a doubled slash does
  // not.
  const TCase cases[] = {
      {"/app", "app", true},        {"app/page", "/app", true},    {"/APP?cls=json", "/app", true},
      {"/application", "app", false}, {"/ap", "app", false},        {"//app", "app", false},
      {"/app/x", "/app/x", true},   {"/app/xy", "/app/x", false},  {"", "", true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(URLMatchesVirtualFolder(c.Url, c.Folder), c.Matches) << c.Url << " in " << c.Folder;
}

// ---- the process catalog

TEST_F(CatalogTest, ProcessCatalogTellsTheLogWhereItsFilesGo) {
  WriteFile(fHostSettings, "[Configuration]\nRootDirectory=" + fRoot + "\n");
  // Catalog() returns the same object on every call for the whole process.
  TCatalog& catalog = Catalog();
  EXPECT_EQ(&catalog, &Catalog());
  catalog.SetHostSettingsFileName(fHostSettings);
  // The log file path follows the root of the process catalog, with a trailing slash, until an
  // explicit directory is set.
  EXPECT_EQ(GetLogFilesPath(), fRoot + "/Log/");
  catalog.SetProperty_LogDirectory(fTemp.Path() + "/explicit");
  EXPECT_EQ(GetLogFilesPath(), fTemp.Path() + "/explicit/");
  // Resets the log directory set above, since the process catalog and the log outlive this test.
  SetLogDirectory("");
}

}  // namespace
