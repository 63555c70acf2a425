// URL component coding and the conversions between UTF-8 (what browsers send in URLs) and the
// application's browser character set (the catalog's QuappBrowserCharSet).
#pragma once

#include <string>
#include <string_view>

// Decodes a URL component: "+" is a blank, "%" with two upper-case hexadecimal digits is that
// byte, a shorter escape is one blank (the character that stopped it is read normally). The
// decoded bytes are UTF-8 and are returned in the browser character set. Never fails.
std::string decodeURIComponent(std::string_view AText);

// Converts the text from the browser character set to UTF-8 and escapes every byte outside
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as "%" and two upper-case hexadecimal digits.
std::string encodeURIComponent(std::string_view AText);

// Conversions between UTF-8 and the browser character set. Identity for "utf-8"; other sets go
// through iconv. Bytes that cannot be converted become "?"; an unknown character set leaves the
// text unchanged.
std::string Utf8ToNativeString(std::string_view AText);
std::string NativeToUtf8String(std::string_view AText);
// The same with an explicit character set name instead of the catalog's.
std::string Utf8ToNativeString(std::string_view AText, std::string_view ACharSet);
std::string NativeToUtf8String(std::string_view AText, std::string_view ACharSet);
