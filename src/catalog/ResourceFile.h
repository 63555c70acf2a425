// The application's resource file (Tessarin.Vqr): its binary layout, a bounds-checked reader
// and a writer. The layout of every section is written down once, in a transfer function that
// the reader and the writer both run, so the two cannot drift apart.
//
// Layout (integers 32-bit little-endian signed; a string is an integer length and that many
// bytes; a Boolean is an integer, true when not 0):
//   resource count, then per resource: name (string), extension (string), data size, data.
// A name starting with byte 0x01 is a catalog section, one starting with 0x02 a browser debug
// module; any other name is a plain resource.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The data does not have the expected layout (truncated, a negative or oversized length or
// count, a value out of range). what() names the fault and where it was found.
class EResourceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr char cCatalogSectionMark = '\x01';
constexpr char cDebugModuleMark = '\x02';
inline constexpr std::string_view cGlobalCatalogSection = "\x01GlobalCatalog";
inline constexpr std::string_view cQuappGUIDSection = "\x01QUAPPGUID";

// One entry of the file, as stored.
struct TResourceEntry {
  std::string Name;
  std::string Extension;
  std::string Data;
};

// Reads values from a byte block; every read checks that the bytes are there and throws
// EResourceFileError otherwise. AWhere names the block in error messages.
class TResourceReader {
 public:
  TResourceReader(std::string_view AData, std::string AWhere);
  TResourceReader(std::string&& AData, std::string AWhere) = delete;  // would read a dead temporary

  int32_t ReadInteger();
  bool ReadBoolean();
  std::string ReadString(std::string_view AWhat = "string length");
  std::string_view ReadBytes(int32_t ACount, std::string_view AWhat);
  // A count of items that each take at least AMinItemSize bytes; refused when negative or
  // when the remaining bytes cannot hold that many items.
  int32_t ReadCount(size_t AMinItemSize, std::string_view AWhat);

  size_t Position() const { return fPosition; }
  size_t Remaining() const { return fData.size() - fPosition; }

 private:
  [[noreturn]] void Fail(std::string_view AFault) const;

  std::string_view fData;
  std::string fWhere;
  size_t fPosition = 0;
};

// Appends values in the file's encoding.
class TResourceWriter {
 public:
  void WriteInteger(int32_t AValue);
  void WriteBoolean(bool AValue);
  void WriteString(std::string_view AValue);
  void WriteBytes(std::string_view AValue);  // raw, without a length

  const std::string& Data() const { return fData; }

 private:
  std::string fData;
};

// The whole file: the entry list, in order.
std::vector<TResourceEntry> ParseResourceFile(std::string_view AContent);
std::string ComposeResourceFile(const std::vector<TResourceEntry>& AEntries);

// Four strings describing an image of the page background, with an optional transparency.
struct TBackgroundImage {
  std::string FileName, RepeatStyle, XPosition, YPosition;
  int32_t Transparency = 0;  // texture and glare images only

  bool operator==(const TBackgroundImage&) const = default;
};

// The values of the global section, in file order, grouped as they are stored.
struct TGlobalCatalogSection {
  // 1. the application
  std::string QuappTitle;
  std::string QuappBrowserCharSet;
  int32_t QuappType = 0;
  // 2.-3. the default database connector
  std::string DatabaseName;
  bool HasConnectorDetails = false;
  std::string DriverID, User, Password, ConnectionString;  // Password is a secret
  bool SetDirectory = false;
  std::string IdentLeftQuote, IdentRightQuote, ParamLeftQuote, ParamRightQuote, CharacterSet;
  // 4. start pages
  std::string DefaultPage, DefaultPhonePage, DefaultTabletPage, DefaultMobilePage;
  // 5. options
  bool UseFormAsDefaultPage = false, UsePhonePage = false, UseTabletPage = false, UseMobilePage = false;
  bool EncryptDataInTransit = false, LogoutWhenIdle = false, UseCompression = false, ResourcesPackaged = false;
  // 6. certificates, idle time, ports
  std::string CertificateFile, CertificateKeyFile;
  int32_t IdleTimeBeforeLogout = 0, HttpPort = 80, HttpsPort = 443;
  // 7. page background
  std::string BackgroundColor;
  int32_t ImageEffectHeight = 0;
  TBackgroundImage CustomImage, TextureImage, GlareImage;
  // 8. page layout
  int32_t WebPageAlignment = 0;
  bool LogStartupSteps = false;
  int32_t MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
  bool OldBrowserSupport = false;
  // 9. MIME types: (MIME type, extension)
  std::vector<std::pair<std::string, std::string>> MimeTypes;
  // 10. published base URL, theme
  std::string PublishedBaseURL, DefaultTheme;
  // 11. extra HTML header lines
  std::vector<std::string> HTMLHeaderLines;
  // 12. compiler, default database check
  std::string CompilerVersion;
  bool RequiresVQD = true;
  // 13. version
  bool VersionAvailable = false;
  int32_t VersionMajor = 0, VersionMinor = 0, VersionRelease = 0, VersionBuild = 0;
  // 14. browser effects, shared framework
  bool EnableAnimations = false, EnableScreenDimming = false;
  std::string SharedFrameworkURL;

  bool operator==(const TGlobalCatalogSection&) const = default;
};

TGlobalCatalogSection ParseGlobalCatalogSection(std::string_view AData);
std::string ComposeGlobalCatalogSection(const TGlobalCatalogSection& ASection);

// The QUAPPGUID section: one string.
std::string ParseQuappGUIDSection(std::string_view AData);
std::string ComposeQuappGUIDSection(std::string_view AGUID);

// A resource file holding the global section and, when AGUID is not empty, the QUAPPGUID
// section: what the service's own resource file contains.
std::string ComposeApplicationResourceFile(const TGlobalCatalogSection& ASection, std::string_view AGUID);
