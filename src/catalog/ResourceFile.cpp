/*
 * Encodes and decodes the resource file and its sections with one transfer function per layout.
 * Each function runs either with TReadArchive over a TResourceReader or with TWriteArchive over a
 * TResourceWriter. Both archives offer the same calls (Integer, Boolean, String, List), so one
 * function fills each value when reading and emits it when writing, and field order stays
 * identical both ways. Every read is bounds-checked, and a failure throws EResourceFileError with
 * the block name and byte offset. An application file nests the encoded sections as the data of
 * entries in the outer list.
 */
#include "catalog/ResourceFile.h"

#include <limits>

namespace {

// Smallest encoded size of one resource entry: name length, extension length, data size.
constexpr size_t cMinEntrySize = 12;
// Every integer, length and count takes four bytes; a Boolean and each string's length prefix are
// one such integer.
constexpr size_t cIntegerSize = 4;

// Drops a leading section or debug-module mark so error messages show only the readable part of a
// name.
std::string ReadableName(std::string_view AName) {
  if (!AName.empty() && (AName[0] == cCatalogSectionMark || AName[0] == cDebugModuleMark)) AName.remove_prefix(1);
  return std::string(AName);
}

// The two sides of a transfer function: one reads into the values, the other writes them.
class TReadArchive {
 public:
  explicit TReadArchive(TResourceReader& AReader) : fReader(AReader) {}
  void Integer(int32_t& AValue) { AValue = fReader.ReadInteger(); }
  void Boolean(bool& AValue) { AValue = fReader.ReadBoolean(); }
  void String(std::string& AValue, std::string_view AWhat = "string length") { AValue = fReader.ReadString(AWhat); }
  template <class T, class F>
  void List(std::vector<T>& AItems, size_t AMinItemSize, std::string_view AWhat, F AItem) {
    // ReadCount has already checked the count against the remaining bytes, so a corrupt count
    // cannot make this resize allocate far more than the data could hold.
    AItems.resize(static_cast<size_t>(fReader.ReadCount(AMinItemSize, AWhat)));
    for (T& item : AItems) AItem(item);
  }

 private:
  TResourceReader& fReader;
};

class TWriteArchive {
 public:
  explicit TWriteArchive(TResourceWriter& AWriter) : fWriter(AWriter) {}
  void Integer(const int32_t& AValue) { fWriter.WriteInteger(AValue); }
  void Boolean(const bool& AValue) { fWriter.WriteBoolean(AValue); }
  void String(const std::string& AValue, std::string_view = {}) { fWriter.WriteString(AValue); }
  template <class T, class F>
  void List(const std::vector<T>& AItems, size_t, std::string_view AWhat, F AItem) {
    // The count is written as a signed 32-bit integer, so a longer list could not be encoded.
    if (AItems.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw EResourceFileError("too many items in " + std::string(AWhat));
    fWriter.WriteInteger(static_cast<int32_t>(AItems.size()));
    for (const T& item : AItems) AItem(item);
  }

 private:
  TResourceWriter& fWriter;
};

template <class TArchive, class TImage>
void TransferImage(TArchive& AArchive, TImage& AImage, bool AWithTransparency) {
  AArchive.String(AImage.FileName);
  AArchive.String(AImage.RepeatStyle);
  AArchive.String(AImage.XPosition);
  AArchive.String(AImage.YPosition);
  // Only texture and glare images store a transparency; the custom image passes false, so its
  // field is neither read nor written.
  if (AWithTransparency) AArchive.Integer(AImage.Transparency);
}

// The global section, value by value, in file order. ASection is TGlobalCatalogSection, const when
// writing.
template <class TArchive, class TSection>
void TransferGlobalSection(TArchive& AArchive, TSection& ASection) {
  // 1. the application
  AArchive.String(ASection.QuappTitle);
  AArchive.String(ASection.QuappBrowserCharSet);
  AArchive.Integer(ASection.QuappType);
  // 2. the default connector's database
  AArchive.String(ASection.DatabaseName);
  // 3. the connector's details, when present
  AArchive.Boolean(ASection.HasConnectorDetails);
  // When reading, the Boolean just read decides whether the ten connector values follow; when
  // writing, the flag's own value decides, so both sides agree. Without details, the fields keep
  // their defaults on reading.
  if (ASection.HasConnectorDetails) {
    AArchive.String(ASection.DriverID);
    AArchive.String(ASection.User);
    AArchive.String(ASection.Password);
    AArchive.String(ASection.ConnectionString);
    AArchive.Boolean(ASection.SetDirectory);
    AArchive.String(ASection.IdentLeftQuote);
    AArchive.String(ASection.IdentRightQuote);
    AArchive.String(ASection.ParamLeftQuote);
    AArchive.String(ASection.ParamRightQuote);
    AArchive.String(ASection.CharacterSet);
  }
  // 4. start pages
  AArchive.String(ASection.DefaultPage);
  AArchive.String(ASection.DefaultPhonePage);
  AArchive.String(ASection.DefaultTabletPage);
  AArchive.String(ASection.DefaultMobilePage);
  // 5. options
  AArchive.Boolean(ASection.UseFormAsDefaultPage);
  AArchive.Boolean(ASection.UsePhonePage);
  AArchive.Boolean(ASection.UseTabletPage);
  AArchive.Boolean(ASection.UseMobilePage);
  AArchive.Boolean(ASection.EncryptDataInTransit);
  AArchive.Boolean(ASection.LogoutWhenIdle);
  AArchive.Boolean(ASection.UseCompression);
  AArchive.Boolean(ASection.ResourcesPackaged);
  // 6. certificates, idle time, ports
  AArchive.String(ASection.CertificateFile);
  AArchive.String(ASection.CertificateKeyFile);
  AArchive.Integer(ASection.IdleTimeBeforeLogout);
  AArchive.Integer(ASection.HttpPort);
  AArchive.Integer(ASection.HttpsPort);
  // 7. page background
  AArchive.String(ASection.BackgroundColor);
  AArchive.Integer(ASection.ImageEffectHeight);
  TransferImage(AArchive, ASection.CustomImage, false);
  TransferImage(AArchive, ASection.TextureImage, true);
  TransferImage(AArchive, ASection.GlareImage, true);
  // 8. page layout
  AArchive.Integer(ASection.WebPageAlignment);
  AArchive.Boolean(ASection.LogStartupSteps);
  AArchive.Integer(ASection.MarginLeft);
  AArchive.Integer(ASection.MarginTop);
  AArchive.Integer(ASection.MarginRight);
  AArchive.Integer(ASection.MarginBottom);
  AArchive.Boolean(ASection.OldBrowserSupport);
  // 9. MIME types
  AArchive.List(ASection.MimeTypes, 2 * cIntegerSize, "MIME type count", [&AArchive](auto& AType) {
    AArchive.String(AType.first);
    AArchive.String(AType.second);
  });
  // 10. published base URL, theme
  AArchive.String(ASection.PublishedBaseURL);
  AArchive.String(ASection.DefaultTheme);
  // 11. HTML header lines
  AArchive.List(ASection.HTMLHeaderLines, cIntegerSize, "HTML header line count", [&AArchive](auto& ALine) { AArchive.String(ALine); });
  // 12. compiler, default database check
  AArchive.String(ASection.CompilerVersion);
  AArchive.Boolean(ASection.RequiresVQD);
  // 13. version
  AArchive.Boolean(ASection.VersionAvailable);
  // The four version integers are present only when VersionAvailable is true, the same pattern as
  // the connector details.
  if (ASection.VersionAvailable) {
    AArchive.Integer(ASection.VersionMajor);
    AArchive.Integer(ASection.VersionMinor);
    AArchive.Integer(ASection.VersionRelease);
    AArchive.Integer(ASection.VersionBuild);
  }
  // 14. browser effects, shared framework
  AArchive.Boolean(ASection.EnableAnimations);
  AArchive.Boolean(ASection.EnableScreenDimming);
  AArchive.String(ASection.SharedFrameworkURL);
}

// One entry of the file; its data size and data have the form of a string.
template <class TArchive, class TEntry>
void TransferEntry(TArchive& AArchive, TEntry& AEntry) {
  // Three length-prefixed strings, which is why cMinEntrySize is 12: an entry with an empty name,
  // extension and data still takes three four-byte lengths.
  AArchive.String(AEntry.Name, "name length");
  AArchive.String(AEntry.Extension, "extension length");
  AArchive.String(AEntry.Data, "data size");
}

}  // namespace

// ---- reader

TResourceReader::TResourceReader(std::string_view AData, std::string AWhere)
    : fData(AData), fWhere(std::move(AWhere)) {}

// Messages read like "resource list: data size 40 runs past the end of the data at offset 16",
// naming the block, the fault and the current read position.
void TResourceReader::Fail(std::string_view AFault) const {
  throw EResourceFileError(fWhere + ": " + std::string(AFault) + " at offset " + std::to_string(fPosition));
}

int32_t TResourceReader::ReadInteger() {
  if (Remaining() < cIntegerSize) Fail("truncated integer (" + std::to_string(Remaining()) + " bytes left)");
  uint32_t value = 0;
  // Little-endian: byte i supplies bits 8*i to 8*i+7, so bytes 05 01 00 00 give 261. Building
  // unsigned and casting at the end turns FF FF FF FF into -1.
  for (size_t i = 0; i < cIntegerSize; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(fData[fPosition + i])) << (8 * i);
  fPosition += cIntegerSize;
  return static_cast<int32_t>(value);
}

// Any non-zero integer counts as true, not only 1.
bool TResourceReader::ReadBoolean() { return ReadInteger() != 0; }

std::string TResourceReader::ReadString(std::string_view AWhat) {
  int32_t length = ReadInteger();
  // ReadBytes refuses a negative length; the view it returns is copied into a string here.
  return std::string(ReadBytes(length, AWhat));
}

std::string_view TResourceReader::ReadBytes(int32_t ACount, std::string_view AWhat) {
  const std::string what = std::string(AWhat) + " " + std::to_string(ACount);
  if (ACount < 0) Fail("negative " + what);
  if (static_cast<size_t>(ACount) > Remaining()) Fail(what + " runs past the end of the data");
  // The view points into the caller's data, which must outlive it; for that reason the constructor
  // taking a temporary string is deleted.
  std::string_view bytes = fData.substr(fPosition, static_cast<size_t>(ACount));
  fPosition += static_cast<size_t>(ACount);
  return bytes;
}

int32_t TResourceReader::ReadCount(size_t AMinItemSize, std::string_view AWhat) {
  const int32_t count = ReadInteger();
  const std::string what = std::string(AWhat) + " " + std::to_string(count);
  if (count < 0) Fail("negative " + what);
  // Dividing avoids overflow of count times size: with 20 bytes left and items of at least 12
  // bytes, a count of 1 passes and 2 is refused.
  if (static_cast<size_t>(count) > Remaining() / AMinItemSize) Fail(what + " is larger than the data");
  return count;
}

// ---- writer

void TResourceWriter::WriteInteger(int32_t AValue) {
  // The cast keeps the two's-complement bits, so -1 is written as four 0xFF bytes, matching
  // ReadInteger.
  auto bits = static_cast<uint32_t>(AValue);
  for (size_t i = 0; i < cIntegerSize; ++i) fData.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void TResourceWriter::WriteBoolean(bool AValue) { WriteInteger(AValue ? 1 : 0); }

void TResourceWriter::WriteString(std::string_view AValue) {
  // The length prefix is a signed 32-bit integer, so longer strings cannot be stored.
  if (AValue.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EResourceFileError("string too long for the resource file");
  WriteInteger(static_cast<int32_t>(AValue.size()));
  WriteBytes(AValue);
}

void TResourceWriter::WriteBytes(std::string_view AValue) { fData.append(AValue); }

// ---- the file

std::vector<TResourceEntry> ParseResourceFile(std::string_view AContent) {
  // This name prefixes every error message raised while decoding the outer entry list.
  TResourceReader reader(AContent, "resource list");
  TReadArchive archive(reader);
  std::vector<TResourceEntry> entries;
  archive.List(entries, cMinEntrySize, "resource count",
               [&archive](TResourceEntry& AEntry) { TransferEntry(archive, AEntry); });
  return entries;
}

std::string ComposeResourceFile(const std::vector<TResourceEntry>& AEntries) {
  TResourceWriter writer;
  TWriteArchive archive(writer);
  archive.List(AEntries, cMinEntrySize, "resource count",
               [&archive](const TResourceEntry& AEntry) { TransferEntry(archive, AEntry); });
  // Returns a copy of the writer's buffer, since the writer ends with this function.
  return writer.Data();
}

TGlobalCatalogSection ParseGlobalCatalogSection(std::string_view AData) {
  // ReadableName strips the section mark, so errors read "section GlobalCatalog: ...".
  TResourceReader reader(AData, "section " + ReadableName(cGlobalCatalogSection));
  TReadArchive archive(reader);
  TGlobalCatalogSection section;
  TransferGlobalSection(archive, section);
  return section;
}

std::string ComposeGlobalCatalogSection(const TGlobalCatalogSection& ASection) {
  TResourceWriter writer;
  TWriteArchive archive(writer);
  TransferGlobalSection(archive, ASection);
  return writer.Data();
}

std::string ParseQuappGUIDSection(std::string_view AData) {
  TResourceReader reader(AData, "section " + ReadableName(cQuappGUIDSection));
  return reader.ReadString();
}

std::string ComposeQuappGUIDSection(std::string_view AGUID) {
  TResourceWriter writer;
  writer.WriteString(AGUID);
  return writer.Data();
}

std::string ComposeApplicationResourceFile(const TGlobalCatalogSection& ASection, std::string_view AGUID) {
  std::vector<TResourceEntry> entries;
  // Sections are stored as entries with an empty extension whose data is the section's own
  // encoding.
  entries.push_back({std::string(cGlobalCatalogSection), "", ComposeGlobalCatalogSection(ASection)});
  // An empty GUID leaves the QUAPPGUID entry out entirely rather than storing an empty string.
  if (!AGUID.empty()) entries.push_back({std::string(cQuappGUIDSection), "", ComposeQuappGUIDSection(AGUID)});
  return ComposeResourceFile(entries);
}
