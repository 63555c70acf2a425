// Text that leaves the process: caller or remote text made safe for a log line, session
// identifiers taken out of URL queries, and the check that a text may travel inside XML.
// Shared by the library and tessarind's access log, so both escape the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum TLogTextForm {
  ltfUtf8,   // well-formed UTF-8 other than control characters stays as it is
  ltfAscii,  // only printable ASCII stays; '"' is escaped too (it delimits access-log fields)
  // The log's last line of defence for whole messages the code composed over several lines:
  // as ltfUtf8, but TAB, CR, LF and '\' stay (fields escaped before keep their escapes).
  ltfUtf8Lines,
};

// AText with every byte that could forge a line or drive a terminal written as \xHH: C0 control
// characters (TAB, CR and LF included), DEL, C1 control characters (U+0080..U+009F as UTF-8, and
// every byte that is not part of well-formed UTF-8) and '\' itself, so that an escape cannot be
// faked. The result is one line (except in the form ltfUtf8Lines).
std::string LogSafeText(std::string_view AText, TLogTextForm AForm = ltfUtf8);

// A bounded excerpt of a text someone else wrote (an error body of another service) for one log
// line: at most AMaxBytes of AText, cut before a UTF-8 sequence that would not fit whole, escaped
// as LogSafeText (one line). When something is left out the excerpt ends with
// " [<shown> of <size> bytes shown]", the size being AText's, or "more than" it when
// AMoreWasCut says AText itself is only the start of what came.
std::string LogSafeExcerpt(std::string_view AText, size_t AMaxBytes, bool AMoreWasCut = false);

// A URL parameter name as the service reads it: percent escapes decoded, '+' a blank.
std::string DecodedParameterName(std::string_view AName);
// True when the (decoded) name carries a session: it holds "session" or is "sid", letter case
// ignored.
bool NamesASession(std::string_view ADecodedName);
// AQuery (the part after '?', without it) with the value of every session parameter replaced
// by AReplacement; separators '&' and ';', the rest unchanged.
std::string QueryWithoutSessions(std::string_view AQuery, std::string_view AReplacement = "[removed]");

// The first character XML 1.0 forbids in AText read as UTF-8: a control character other than
// TAB, LF and CR, U+FFFE, U+FFFF, a surrogate, or bytes that are not well-formed UTF-8. Its byte
// offset and its code point (for bytes that are no UTF-8: the first such byte).
struct TForbiddenXmlCharacter {
  size_t Offset = 0;
  uint32_t CodePoint = 0;
  bool NotUtf8 = false;
};
std::optional<TForbiddenXmlCharacter> FindForbiddenXmlCharacter(std::string_view AText);
