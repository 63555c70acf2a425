// The single-byte encodings that XML documents may declare beyond those the parser knows itself
// (UTF-8, UTF-16, ISO-8859-1, US-ASCII): the rest of the ISO-8859 family (2 to 11 and 13 to 16)
// and windows-1250 to windows-1258, as SOAP clients on other platforms send them. Each byte's
// Unicode value comes from the C library's converters once per process.
#pragma once

#include <array>
#include <string_view>

// The Unicode scalar value of every byte, -1 for a byte the encoding leaves undefined.
using TSingleByteMap = std::array<int, 256>;

// The map of the named encoding (IANA names, letter case, "-" and "_" ignored, so "windows-1252",
// "ISO_8859-2" and "iso88592" alike; "cp1252" names windows-1252), or null for any other name
// and for an encoding whose converter this system lacks. Thread-safe.
const TSingleByteMap* SingleByteEncodingMap(std::string_view AName);
