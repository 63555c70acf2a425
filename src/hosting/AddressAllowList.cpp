/*
 * Parses a list of addresses and CIDR networks, separated by commas, blanks or tabs, and checks
 * client addresses against it. Every address is stored in 16-byte IPv6 form; dotted IPv4 becomes
 * "::ffff:a.b.c.d" with its prefix length raised by 96. An IPv4 client therefore matches IPv4
 * entries through the same byte-prefix comparison. Allows returns true at the first network whose
 * prefix matches.
 */
#include "hosting/AddressAllowList.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace {

// The 16-byte form of an address (IPv4 as "::ffff:a.b.c.d"); empty when it does not parse.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view AText) {
  if (AText.size() >= 2 && AText.front() == '[' && AText.back() == ']') AText = AText.substr(1, AText.size() - 2);
  // Brackets are stripped first, and text longer than 45 characters is rejected before it is
  // copied.
  if (AText.empty() || AText.size() > 45) return std::nullopt;
  const std::string text(AText);
  std::array<uint8_t, 16> bytes{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

bool IsMappedIPv4(const std::array<uint8_t, 16>& AAddress) {
  static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(AAddress.data(), prefix.data(), prefix.size()) == 0;
}

// Whole bytes are compared first, then the top bits of the next byte. For 20 bits that means 2
// bytes and a mask of 0xF0 on byte 2; for 128 bits the byte check returns before index 16 is read.
bool PrefixMatches(const std::array<uint8_t, 16>& ALeft, const std::array<uint8_t, 16>& ARight, unsigned ABits) {
  const unsigned whole = ABits / 8;
  if (std::memcmp(ALeft.data(), ARight.data(), whole) != 0) return false;
  if (ABits % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - ABits % 8));
  return (ALeft[whole] & mask) == (ARight[whole] & mask);
}

}  // namespace

TAddressAllowList TAddressAllowList::Parse(std::string_view AText, std::vector<std::string>* AInvalid) {
  TAddressAllowList list;
  size_t pos = 0;
  while (pos < AText.size()) {
    const size_t start = AText.find_first_not_of(", \t", pos);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(AText.find_first_of(", \t", start), AText.size());
    const std::string_view entry = AText.substr(start, end - start);
    pos = end;
    const size_t slash = entry.find('/');
    const auto address = ParseAddress(entry.substr(0, slash));
    bool valid = address.has_value();
    TNetwork network;
    if (valid) {
      network.Address = *address;
      const bool v4 = IsMappedIPv4(*address) && entry.substr(0, slash).find(':') == std::string_view::npos;
      unsigned bits = v4 ? 32 : 128;
      if (slash != std::string_view::npos) {
        const std::string_view lengthText = entry.substr(slash + 1);
        // At most three digits are allowed, so stoul cannot overflow; the range is checked after
        // the conversion.
        valid = !lengthText.empty() && lengthText.size() <= 3 &&
                lengthText.find_first_not_of("0123456789") == std::string_view::npos;
        if (valid) bits = static_cast<unsigned>(std::stoul(std::string(lengthText)));
        valid = valid && bits <= (v4 ? 32u : 128u);
      }
      network.PrefixLength = v4 ? bits + 96 : bits;
    }
    // Invalid entries are collected verbatim when AInvalid is given and skipped otherwise.
    if (valid)
      list.fNetworks.push_back(network);
    else if (AInvalid)
      AInvalid->emplace_back(entry);
  }
  return list;
}

bool TAddressAllowList::Allows(std::string_view AAddress) const {
  const auto address = ParseAddress(AAddress);
  // Unparsable text, or an empty list, allows nothing.
  if (!address) return false;
  for (const TNetwork& network : fNetworks)
    if (PrefixMatches(*address, network.Address, network.PrefixLength)) return true;
  return false;
}
