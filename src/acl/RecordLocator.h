// The RecordLocator of a QueryAccessList page: the opaque text a caller hands back to get the
// page after it. The service hands out a keyset position, the object and trustee GUIDs of the
// last row of the page, so that the next page starts right after that row whatever was added
// or removed before it, and costs the same however far the listing has gone:
//
//   "k1." + the object GUID's bytes in lower-case hex + "." + the trustee GUID's the same way
//   ("k1.6f31.7531" is the position after the row of object "o1" and trustee "u1")
//
// It starts with a letter, so it is never read as a number. Decimal digits alone (a locator
// handed out by older versions) are an offset: that many rows are skipped. Any other text, the
// empty one included, is unreadable and the listing starts at its first row. A position is only
// ever bound as parameter values; one whose GUIDs are not well-formed UTF-8 or longer than
// cMaxLocatorKeyBytes bytes is unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest GUID a position may carry, in bytes (64 characters of up to 4 bytes).
inline constexpr size_t cMaxLocatorKeyBytes = 256;

// Where a page starts.
struct TRecordLocator {
  enum TKind : uint8_t { lkStart, lkOffset, lkAfter };
  TKind Kind = lkStart;
  int32_t Offset = 0;       // lkOffset: rows to skip (not negative)
  std::string ObjectGUID;   // lkAfter: the row the page starts after
  std::string TrusteeGUID;
};

// The position after the row (AObjectGUID, ATrusteeGUID) as a locator text.
std::string KeysetLocator(std::string_view AObjectGUID, std::string_view ATrusteeGUID);

// The position a locator text names (lkStart when it is unreadable).
TRecordLocator ReadRecordLocator(std::string_view AText);

// The text of a position: the keyset text, the decimal offset, or "0" for the start.
std::string RecordLocatorText(const TRecordLocator& ALocator);
