// The development identity service's SOAP side: one request envelope in, one reply envelope out,
// in the identity service's wire format (document-wrapped, namespace "http://tempuri.org/",
// reply element "<Operation>Response", typed values). Faults are SOAP 1.1 faults with HTTP
// status 500 whose detail carries "ErrorCode" and "ErrorMessage":
//   "401" wrong password and "404" unknown user at "Login", "402" unknown session,
//   "404" unknown user, group, organisation or operation elsewhere, "403" a change the caller may
//   not make, "400" malformed request, "0" anything else.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "DevIdentityData.h"
#include "serialisation/DateTimeText.h"

struct TDevSoapReply {
  int Status = 200;
  std::string Text;
};

class TDevIdentityService {
 public:
  using TClock = std::function<TDateTime()>;           // the current UTC time
  using TSessionIdSource = std::function<std::string()>;  // a new session identifier

  // AData is borrowed and must outlive the service. Empty functions mean the real clock and
  // random GUIDs.
  explicit TDevIdentityService(TDevIdentityData& AData, TClock AClock = {}, TSessionIdSource ANewSessionId = {});

  // Answers one request body. Thread-safe: one call at a time.
  TDevSoapReply Handle(std::string_view ARequest) const;

 private:
  TDevIdentityData& fData;
  TClock fClock;
  TSessionIdSource fNewSessionId;
  mutable std::mutex fCallLock;
};

// The current UTC time as a date-time value.
TDateTime UtcNowDateTime();
// A random GUID in braces, upper case: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string NewGuidText();
