// MAC address texts: the daemon's own reading and writing under the C
// library's names, checked against the C library's own for the colon form,
// and libpcap unaffected by them.  (The checks against an ARP table
// run in a network namespace: tests/lab/sarnex_mac_test.cc.)
#include "sarnex/mac.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/ether.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "sarnex/gwr.h"

namespace {

std::string bytes_of(const ether_addr* mac) { return mac ? ether_ntoa(mac) : "null"; }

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
  for (const auto& [text, want] : cases) EXPECT_EQ(bytes_of(ether_aton(text)), want) << text;
}

TEST(MacText, AgreesWithTheCLibraryOnTheColonForm) {
  for (const char* text : {"0:a:b:c:d:e", "ff:ff:ff:ff:ff:ff", "12:34:56:78:9a:bc", "1:2:3:4:5:6"}) {
    ether_addr theirs{};
    ASSERT_NE(ether_aton_r(text, &theirs), nullptr) << text;
    const ether_addr* ours = ether_aton(text);
    ASSERT_NE(ours, nullptr) << text;
    EXPECT_EQ(std::memcmp(ours->ether_addr_octet, theirs.ether_addr_octet, 6), 0) << text;
    // Always two digits a byte, where the C library writes one.
    char padded[18];
    const uint8_t* o = theirs.ether_addr_octet;
    std::snprintf(padded, sizeof padded, "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
    EXPECT_STREQ(ether_ntoa(ours), padded);
  }
}

// The names stand for the whole program: whoever looks them up finds these
// (which take "-" and write two digits), not the C library's.
TEST(MacText, TheProgramsNamesAreTheseOnes) {
  using aton_fn = ether_addr* (*)(const char*);
  using ntoa_fn = char* (*)(const ether_addr*);
  const auto aton = reinterpret_cast<aton_fn>(dlsym(RTLD_DEFAULT, "ether_aton"));
  const auto ntoa = reinterpret_cast<ntoa_fn>(dlsym(RTLD_DEFAULT, "ether_ntoa"));
  ASSERT_NE(aton, nullptr);
  ASSERT_NE(ntoa, nullptr);
  const ether_addr* mac = aton("0-a-b-c-d-e");
  ASSERT_NE(mac, nullptr);
  EXPECT_STREQ(ntoa(mac), "00:0a:0b:0c:0d:0e");
}

// libpcap reads MAC texts with its own reader and finds hosts by name with
// the C library: a filter on an Ethernet address compiles and selects as
// before.
TEST(MacText, LibpcapStillReadsEthernetAddresses) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1514);
  ASSERT_NE(dead, nullptr);
  bpf_program prog{};
  ASSERT_EQ(pcap_compile(dead, &prog, "ether src 0:a:b:c:d:e", 1, PCAP_NETMASK_UNKNOWN), 0)
      << pcap_geterr(dead);
  uint8_t frame[60] = {};
  const uint8_t from[6] = {0, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
  std::memcpy(frame + 6, from, 6);
  frame[12] = 0x08;
  EXPECT_NE(bpf_filter(prog.bf_insns, frame, sizeof frame, sizeof frame), 0u);
  frame[11] = 0x0f;
  EXPECT_EQ(bpf_filter(prog.bf_insns, frame, sizeof frame, sizeof frame), 0u);
  pcap_freecode(&prog);
  pcap_close(dead);
}

TEST(MacText, ZeroAddressNeverMismatches) {
  gwloc* loc = gwloc_new(AD_HOST, 0xc0000205u, 0xc0000205u);
  const uint8_t zero[6] = {};
  EXPECT_EQ(mac_mismatch(zero, loc), 0);
  gwloc_release(loc);
}

}  // namespace
