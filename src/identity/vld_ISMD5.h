// MD5 (RFC 1321) digests of texts, as the identity service expects login passwords: the digest of
// the string's bytes as stored, rendered as 32 lowercase hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using TMD5Digest = std::array<uint8_t, 16>;

// The digest of the bytes of AText (no terminator).
TMD5Digest MD5String(std::string_view AText);
// 32 lowercase hexadecimal digits, most significant nibble of each byte first.
std::string MD5Print(const TMD5Digest& ADigest);
// MD5Print(MD5String(AText)).
std::string MD5DigestHex(std::string_view AText);
