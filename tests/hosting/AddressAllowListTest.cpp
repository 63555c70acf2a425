// The metrics' address allow-list: addresses compared as numbers in every spelling.
#include <gtest/gtest.h>

#include "hosting/AddressAllowList.h"

namespace {

struct Case {
  const char* list;
  const char* address;
  bool allowed;
};

const Case cCases[] = {
    {"127.0.0.0/8, ::1", "127.0.0.1", true},
    {"127.0.0.0/8, ::1", "127.254.3.9", true},
    {"127.0.0.0/8, ::1", "::ffff:127.0.0.1", true},        // IPv4-mapped IPv6
    {"127.0.0.0/8, ::1", "::FFFF:7f00:1", true},           // the same, hex and upper case
    {"127.0.0.0/8, ::1", "0:0:0:0:0:0:0:1", true},         // ::1 written out
    {"127.0.0.0/8, ::1", "[::1]", true},                   // brackets
    {"127.0.0.0/8, ::1", "128.0.0.1", false},
    {"127.0.0.0/8, ::1", "::2", false},
    {"127.0.0.0/8, ::1", "::127.0.0.1", false},            // IPv4-compatible is not mapped
    {"127.0.0.0/8, ::1", "fe80::1%eth0", false},           // zone ids never match
    {"127.0.0.0/8, ::1", "localhost", false},              // names are not resolved
    {"127.0.0.0/8, ::1", "127.0.0.1 ", false},
    {"127.0.0.0/8, ::1", "", false},
    {"127.0.0.0/8, ::1", "0177.0.0.1", false},             // inet_pton takes dotted decimal only
    {"10.1.2.0/23", "10.1.3.255", true},
    {"10.1.2.0/23", "10.1.4.0", false},
    {"::ffff:10.0.0.0/104", "10.200.0.1", true},           // a mapped network covers IPv4
    {"2001:db8::/32", "2001:DB8:0:0::99", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"0.0.0.0/0", "203.0.113.7", true},
    {"0.0.0.0/0", "2001:db8::1", false},                   // all of IPv4, not IPv6
    {"10.0.0.1/33, bogus, 10.0.0.2/x, /8", "10.0.0.1", false},  // invalid entries never widen
    {"", "127.0.0.1", false},
};

TEST(AddressAllowList, ComparesNormalisedAddresses) {
  for (const Case& c : cCases)
    EXPECT_EQ(TAddressAllowList::Parse(c.list).Allows(c.address), c.allowed) << c.list << " / " << c.address;
}

TEST(AddressAllowList, NamesTheEntriesItSkipped) {
  std::vector<std::string> invalid;
  const TAddressAllowList list = TAddressAllowList::Parse("::1, 10.0.0.1/33 bogus,192.168.0.0/16", &invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"10.0.0.1/33", "bogus"}));
  EXPECT_TRUE(list.Allows("192.168.7.7"));
}

}  // namespace
