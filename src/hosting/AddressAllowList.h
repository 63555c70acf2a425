// The client addresses an operator lets see a restricted answer (the metrics): a list of
// addresses and networks ("127.0.0.0/8, ::1, 10.1.2.0/24"). Addresses are compared as numbers,
// never as text: an IPv4 address and its IPv4-mapped IPv6 form ("::ffff:127.0.0.1") are the same
// address, IPv6 in any spelling (zero runs, letter case) is one address, brackets are removed.
// An address that does not parse, or carries an IPv6 zone, is allowed by no list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TAddressAllowList {
 public:
  // Entries separated by commas or blanks; an entry that does not parse (or a prefix length out
  // of range) is skipped and named in AInvalid when given.
  static TAddressAllowList Parse(std::string_view AText, std::vector<std::string>* AInvalid = nullptr);
  bool Allows(std::string_view AAddress) const;
  bool Empty() const { return fNetworks.empty(); }

 private:
  struct TNetwork {
    std::array<uint8_t, 16> Address{};  // IPv6, IPv4 in its mapped form
    unsigned PrefixLength = 128;
  };
  std::vector<TNetwork> fNetworks;
};
