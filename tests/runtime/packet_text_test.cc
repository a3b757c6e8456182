/*
 * Checks the text made from raw IPv4 packets: dotted addresses and the one-line summary of
 * protocol, addresses and ports. Packets are crafted, optionally cut to a shorter capture or given
 * a smaller output buffer, and the resulting string is compared whole. Parts that were not
 * captured show as question marks or are left out.
 */
#include "runtime/packet/packet_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/packets.h"

namespace {

TEST(IpToDotted, NetworkOrder) {
  char buf[IP_DOTTED_SIZE];
  in_addr a{};
  inet_pton(AF_INET, "192.0.2.255", &a);
  EXPECT_STREQ(ip_to_dotted(a.s_addr, buf), "192.0.2.255");
  EXPECT_STREQ(ip_to_dotted(0xffffffff, buf), "255.255.255.255");
  EXPECT_STREQ(ip_to_dotted(0, buf), "0.0.0.0");
  inet_pton(AF_INET, "10.99.100.9", &a);
  EXPECT_STREQ(ip_to_dotted(a.s_addr, buf), "10.99.100.9");
}

// A negative caplen means the whole packet; size may not exceed 128.
std::string summary(const bytes& p, int caplen = -1, size_t size = 128) {
  char buf[128];
  packet_summary(buf, size, p.data(), caplen < 0 ? p.size() : static_cast<size_t>(caplen));
  return buf;
}

TEST(PacketSummary, Protocols) {
  EXPECT_EQ(summary(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53)), "UDP: 10.0.0.1/1024->10.0.0.2/53");
  EXPECT_EQ(summary(craft_tcp("192.0.2.7", 40000, "198.51.100.1", 443, 0x02)),
            "TCP: 192.0.2.7/40000->198.51.100.1/443");
  EXPECT_EQ(summary(craft_icmp("10.0.0.1", "10.0.0.2", 8, 0, 0)), "ICMP type 8: 10.0.0.1->10.0.0.2");
  EXPECT_EQ(summary(craft_ipv4("10.0.0.1", "10.0.0.2", 47, bytes(8))), "Proto 47: 10.0.0.1->10.0.0.2");
}

// Only the captured bytes are read.
TEST(PacketSummary, BoundedByTheCapturedLength) {
  const bytes udp = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
  EXPECT_EQ(summary(udp, 23), "UDP: 10.0.0.1->10.0.0.2");
  EXPECT_EQ(summary(udp, 24), "UDP: 10.0.0.1/1024->10.0.0.2/53");
  // The destination address is bytes 16 to 19, so 19 bytes miss its last one. The protocol is byte
  // 9, which 9 captured bytes do not reach.
  EXPECT_EQ(summary(udp, 19), "UDP: 10.0.0.1->??");
  EXPECT_EQ(summary(udp, 9), "?\?: ?\?->?\?");
  EXPECT_EQ(summary(udp, 0), "?\?: ?\?->?\?");
  EXPECT_EQ(summary(craft_icmp("10.0.0.1", "10.0.0.2", 8, 0, 0), 20), "ICMP type ??: 10.0.0.1->10.0.0.2");
  // A header length below 5 words leaves no transport header to read.
  bytes bad = udp;
  // 0x44 is version 4 with 4 words, 16 bytes.
  bad[0] = 0x44;
  EXPECT_EQ(summary(bad), "UDP: 10.0.0.1->10.0.0.2");
}

TEST(PacketSummary, CutToTheBuffer) {
  const bytes udp = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
  // Eleven characters and the NUL.
  EXPECT_EQ(summary(udp, -1, 12), "UDP: 10.0.0");
  EXPECT_EQ(summary(udp, -1, 1), "");
}

}  // namespace
