// MAC address texts: the daemon's own reading and writing, checked against
// the C library's for the colon form.  (The checks against an ARP table
// run in a network namespace: tests/lab/sarnex_mac_test.cc.)
#include "sarnex/mac.h"

#include <gtest/gtest.h>
#include <netinet/ether.h>

#include <cstring>
#include <string>
#include <vector>

#include "sarnex/gwr.h"

namespace {

std::string bytes_of(const uint8_t* mac) { return mac ? sarnex_ether_ntoa(mac) : "null"; }

TEST(MacText, ReadsOneOrTwoDigitGroupsWithEitherSeparator) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0:a:b:c:d:e", "00:0a:0b:0c:0d:0e"},
      {"00-0a-0b-0c-0d-0e", "00:0a:0b:0c:0d:0e"},
      {"00-0A-0B-0C-0D-0E", "00:0a:0b:0c:0d:0e"},
      {"ff:1:22:3:44:5", "ff:01:22:03:44:05"},
      {"aa:bb-cc:dd-ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"1:2:3:4:5", "null"},
      {"1:2:3:4:5:6:7", "null"},
      {"1:2:3:4:5:6:", "null"},
      {"001:2:3:4:5:6", "null"},
      {"1::2:3:4:5", "null"},
      {"1:2:3:4:5:g", "null"},
      {"1.2.3.4.5.6", "null"},
      {" 1:2:3:4:5:6", "null"},
      {"", "null"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bytes_of(sarnex_ether_aton(text)), want) << text;
}

TEST(MacText, AgreesWithTheCLibraryOnTheColonForm) {
  for (const char* text : {"0:a:b:c:d:e", "ff:ff:ff:ff:ff:ff", "12:34:56:78:9a:bc", "1:2:3:4:5:6"}) {
    ether_addr theirs{};
    ASSERT_NE(ether_aton_r(text, &theirs), nullptr) << text;
    const uint8_t* ours = sarnex_ether_aton(text);
    ASSERT_NE(ours, nullptr) << text;
    EXPECT_EQ(std::memcmp(ours, theirs.ether_addr_octet, 6), 0) << text;
    // Always two digits a byte, where the C library writes one.
    char padded[18];
    const uint8_t* o = theirs.ether_addr_octet;
    std::snprintf(padded, sizeof padded, "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
    EXPECT_STREQ(sarnex_ether_ntoa(ours), padded);
  }
}

TEST(MacText, ZeroAddressNeverMismatches) {
  gwloc* loc = gwloc_new(AD_HOST, 0xc0000205u, 0xc0000205u);
  const uint8_t zero[6] = {};
  EXPECT_EQ(mac_mismatch(zero, loc), 0);
  gwloc_release(loc);
}

}  // namespace
