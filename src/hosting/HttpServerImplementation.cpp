/*
 * Provides the adapter's base behaviour: the status line text from a fixed table of codes and
 * reason phrases, the host-kind test for redirects, defaults that do nothing for buffering and
 * report no departed caller, and a one-time read of the body bytes the host already holds.
 */
#include "hosting/HttpServerImplementation.h"

#include <algorithm>
#include <iterator>

#include "catalog/SystemCatalog.h"

namespace {

struct TStatusPhrase {
  int32_t Code;
  const char* Phrase;
};

// Searched front to back by code; a code missing from the table, such as 418, makes
// GetStatusString give "200 OK" instead.
constexpr TStatusPhrase cStatusPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Remote Call"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "None Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Remote Call Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Unless True"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

}  // namespace

std::string GetStatusString(int32_t ACode, std::string_view AExtra) {
  auto it = std::find_if(std::begin(cStatusPhrases), std::end(cStatusPhrases),
                         [ACode](const TStatusPhrase& APhrase) { return APhrase.Code == ACode; });
  std::string text = it == std::end(cStatusPhrases) ? "200 OK" : std::to_string(it->Code) + " " + it->Phrase;
  // Example: code 404 with extra text "x" gives "404 Not Found x"; with no extra text, no trailing
  // blank is added.
  if (!AExtra.empty()) {
    text += ' ';
    text += AExtra;
  }
  return text;
}

std::string THttpServerImplementation::GetStatusString(std::string_view AExtra) const {
  return ::GetStatusString(GetProperty_StatusCode(), AExtra);
}

bool THttpServerImplementation::WantRedirects() const {
  TQuappType kind = Catalog().QuappType;
  return kind == xtVelderPlugin || kind == xtIISPlugin;
}

void THttpServerImplementation::DisableBuffering() {}

bool THttpServerImplementation::CallerGone() { return false; }

const std::string& THttpServerImplementation::GetAsText() {
  // The flag, not an empty fHeldText, marks the read as done, so a held buffer that is null or
  // starts with a zero byte is not read again on later calls.
  if (!fHeldTextRead) {
    fHeldTextRead = true;
    const uint8_t* held = GetProperty_Buffer();
    if (held != nullptr) {
      const uint8_t* end = held + GetProperty_BufferSize();
      // Copies up to the first zero byte or to the end of the GetProperty_BufferSize bytes,
      // whichever comes first; with no zero byte the whole held buffer is kept.
      fHeldText.assign(held, std::find(held, end, uint8_t{0}));
    }
  }
  return fHeldText;
}
