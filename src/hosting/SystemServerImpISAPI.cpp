#include "hosting/SystemServerImpISAPI.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "catalog/SystemCatalog.h"

namespace {

constexpr uint32_t cServerVariableBufferSize = 8192;
// Bytes asked of the host per read of the body.
constexpr uint32_t cBodyReadBlock = 1u << 20;

std::string TextOrEmpty(const char* AText) { return AText != nullptr ? std::string(AText) : std::string(); }

std::string JoinLines(const std::vector<std::string>& ALines) {
  std::string text;
  size_t total = 0;
  for (const std::string& line : ALines) total += line.size() + 2;
  text.reserve(total);
  for (size_t i = 0; i < ALines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += ALines[i];
  }
  return text;
}

// A text in UTF-16LE: an even number of bytes that begins with the byte order mark, or with a
// character below U+0100 as XML begins ("<" 0, a space 0); UTF-8 and single-byte texts never
// have a zero byte second.
bool IsUtf16LittleEndian(std::string_view AText) {
  if (AText.size() < 2 || AText.size() % 2 != 0) return false;
  if (AText[0] == '\xFF' && AText[1] == '\xFE') return true;
  return AText[0] != '\0' && AText[1] == '\0';
}

}  // namespace

int32_t TISAPIServerImplementation::GetProperty_StatusCode() const {
  return static_cast<int32_t>(FECB.HttpStatusCode);
}

void TISAPIServerImplementation::SetProperty_StatusCode(int32_t ACode) {
  FECB.HttpStatusCode = static_cast<uint32_t>(ACode);
}

std::string TISAPIServerImplementation::GetProperty_LogData() const {
  return std::string(FECB.LogData, strnlen(FECB.LogData, cLogDataSize));
}

void TISAPIServerImplementation::SetProperty_LogData(std::string_view AText) {
  size_t length = std::min<size_t>(AText.size(), cLogDataSize - 1);
  std::memcpy(FECB.LogData, AText.data(), length);
  FECB.LogData[length] = '\0';
}

std::string TISAPIServerImplementation::GetProperty_RequestMethod() const { return TextOrEmpty(FECB.Method); }

std::string TISAPIServerImplementation::GetProperty_PathInfo() const { return TextOrEmpty(FECB.PathInfo); }

std::string TISAPIServerImplementation::GetProperty_QueryString() const { return TextOrEmpty(FECB.QueryString); }

const uint8_t* TISAPIServerImplementation::GetProperty_Buffer() const { return FECB.Data; }

uint32_t TISAPIServerImplementation::GetProperty_BufferSize() const {
  return FECB.Data != nullptr ? FECB.AvailableBytes : 0;
}

std::string TISAPIServerImplementation::GetProperty_URL() {
  std::string url = GetFieldByName("URL");
  TCatalog& catalog = Catalog();
  if (catalog.QuappType == xtIISPlugin && !catalog.GetIsSystemApp() && FECB.PathInfo != nullptr) {
    std::string_view pathInfo = FECB.PathInfo;
    if (pathInfo.starts_with(url))
      url = pathInfo;
    else
      url += pathInfo;
  }
  return url;
}

void TISAPIServerImplementation::SendData(const void* ABytes, uint32_t ALength) {
  if (FECB.WriteClient == nullptr) return;
  uint32_t count = ALength;
  FECB.WriteClient(FECB.ConnectionID, ABytes, &count, 0);
}

std::string TISAPIServerImplementation::GetFieldByName(std::string_view AName) {
  if (FECB.GetServerVariable == nullptr) return {};
  char buffer[cServerVariableBufferSize];
  uint32_t size = sizeof buffer;
  std::string name(AName);
  if (FECB.GetServerVariable(FECB.ConnectionID, name.c_str(), buffer, &size) == 0) return {};
  // The returned length counts the terminating zero; the first zero ends the value in any case.
  return std::string(buffer, strnlen(buffer, std::min<uint32_t>(size, sizeof buffer)));
}

bool TISAPIServerImplementation::HandlePlugin(const TQuappPlugIn& APlugIn, TRequestResult& AResult) {
  if (APlugIn.EntryProc == nullptr) return false;
  NativeResult = APlugIn.EntryProc(&FECB);
  switch (NativeResult) {
    case cStatusSuccess: AResult = rrOK; break;
    case cStatusError: AResult = rrError; break;
    default: AResult = rrUnknown; break;
  }
  return true;
}

uint32_t TISAPIServerImplementation::NativeRequestResult(TRequestResult AResult) const {
  switch (AResult) {
    case rrUnknown: return NativeResult;
    case rrError: return cStatusError;
    case rrOK:
    case rrDone: return cStatusSuccess;
  }
  return cStatusSuccess;
}

void TISAPIServerImplementation::SendHeaders(const std::vector<std::string>& AHeaders) {
  std::string headerText = JoinLines(AHeaders);
  if (Catalog().QuappType == xtIISPlugin) {
    FECB.LogData[0] = '\0';
    std::string text = "HTTP/1.0 " + GetStatusString() + "\r\n" + headerText + "\r\nContent:\r\n\r\n";
    SendData(text.data(), static_cast<uint32_t>(text.size()));
    return;
  }
  if (FECB.ServerSupportFunction == nullptr) return;
  std::string status = GetStatusString();
  FECB.ServerSupportFunction(FECB.ConnectionID, cSupportSendResponseHeader, status.data(), nullptr,
                             headerText.data());
}

void TISAPIServerImplementation::DisableBuffering() {
  if (FECB.ServerSupportFunction == nullptr) return;
  FECB.ServerSupportFunction(FECB.ConnectionID, cSupportSetFlushFlag, reinterpret_cast<void*>(uintptr_t{1}), nullptr,
                             nullptr);
}

bool TISAPIServerImplementation::CallerGone() {
  if (FECB.ServerSupportFunction == nullptr) return false;
  int32_t connected = 1;
  uint32_t size = sizeof connected;
  if (FECB.ServerSupportFunction(FECB.ConnectionID, cSupportIsConnected, &connected, &size, nullptr) == 0) return false;
  return connected == 0;
}

const std::string& TISAPIServerImplementation::GetAsText() {
  if (!fBodyRead) {
    fBodyRead = true;
    FBuf = ReadBody();
  }
  return FBuf;
}

// The held bytes first (never more than the total), then read-client calls for the rest until
// the body is complete or a call returns nothing; a call that fails leaves no body. A host that holds no bytes
// in the block delivers the whole body through read-client calls. The room for the declared
// total is only reserved (untouched memory costs nothing): the body takes memory as its bytes
// arrive, at most one read block ahead, so a body refused or cut part-way never held its
// declared length (the host charges its memory budget by the bytes it hands over).
std::string TISAPIServerImplementation::ReadBody() {
  uint32_t total = FECB.TotalBytes;
  if (total == 0) return {};
  std::string body;
  body.reserve(total);
  uint32_t obtained = 0;
  if (FECB.Data != nullptr) {
    obtained = std::min(FECB.AvailableBytes, total);
    body.assign(reinterpret_cast<const char*>(FECB.Data), obtained);
  }
  while (obtained < total && FECB.ReadClient != nullptr) {
    uint32_t count = std::min(total - obtained, cBodyReadBlock);
    body.resize(obtained + count);
    // A failed read leaves the body incomplete: none of it is handed on (it would be parsed for
    // an answer that the host cannot deliver, at the cost of copies of the part that came).
    if (FECB.ReadClient(FECB.ConnectionID, body.data() + obtained, &count) == 0) return {};
    if (count == 0) break;  // the host has no more
    obtained += std::min(count, static_cast<uint32_t>(body.size()) - obtained);
    body.resize(obtained);
  }
  body.resize(obtained);
  // A host may count a terminating zero byte into the body; it is dropped, except from a
  // UTF-16LE text, where it is the high byte of the last code unit ("<" 0 "/" 0 ... ">" 0).
  if (obtained > 0 && body[obtained - 1] == '\0' && !IsUtf16LittleEndian(std::string_view(body.data(), obtained)))
    --obtained;
  body.resize(obtained);
  return body;
}
