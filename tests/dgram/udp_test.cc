/*
 * Tests how a UDP datagram is checked on arrival and how its checksum stays right when ports or
 * payload words change. The packet tests build raw bytes with ipgen_build, damage or reshape them
 * and wrap them with packet_of. The validation tests compare the 1 or 0 from udp_validate with the
 * recorded events and log lines, so a recorder has to exist before the call it watches. Others
 * drive udp_ports_rewrite or the cksum functions and read the bytes back. The offsets assume a
 * 20-byte IP header: ports at 20 and 22, UDP length at 24, checksum at 26, payload at 28.
 */
#include "dgram/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dgram/cksum.h"
#include "dgram/driver.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/seam_scope.h"

namespace {

// The program name given here is the one expected back in broadcast messages, as in
// "tavrin.log_broadcasts". Tests on this fixture write dgram_options without putting it back
// themselves and leave that to the fixture's members.
class UdpLayer : public ::testing::Test {
 protected:
  ProgramScope program_{dgram_program_none, "tavrin"};
  OptionsScope options_;
};

// Stores a 16-bit value in network order, high byte first: 60 at offset 24 becomes 0x00, 0x3C.
// There is no bounds check, so at + 1 must lie inside the vector.
void set16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------------------
// Validation

TEST_F(UdpLayer, AcceptedDatagramGetsItsPayloadPlace) {
  ipgen_udp shape;
  shape.payload.assign(37, 0x42);
  packet_ptr p = packet_of(ipgen_build(shape));
  EventRecorder events;
  LogCapture log;
  EXPECT_EQ(udp_validate(p.get()), 1);
  // 20 bytes of IP header and 8 of UDP header put the payload at 28. The UDP length is 45, and 45
  // - 8 leaves the 37 bytes asked for.
  EXPECT_EQ(dgram_meta_of(p.get())->payload_offset, 28);
  EXPECT_EQ(dgram_meta_of(p.get())->payload_length, 37);
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(UdpLayer, DropsForLengthsAndChecksumWithTheirReasons) {
  struct drop_case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    const char* reason;  // null: accepted
  };
  // Each row damages one thing in a good datagram, at the edge where a rule has one: 27 bytes
  // leave 7 behind the IP header, and a UDP length of 7 is one below the 8-byte header. The total
  // length is tried both one above and one below, so the comparison has to be for equality.
  const drop_case cases[] = {
      {"fewer than 8 bytes behind the IP header", [](std::vector<uint8_t>& d) { d.resize(27); },
       "too few bytes in UDP packet"},
      {"UDP length past the captured bytes", [](std::vector<uint8_t>& d) { set16(d, 24, 60); },
       "too few bytes in UDP packet"},
      {"UDP length below its header", [](std::vector<uint8_t>& d) { set16(d, 24, 7); },
       "too few bytes in UDP packet"},
      {"IP total length one more than header plus UDP length",
       [](std::vector<uint8_t>& d) { set16(d, 2, static_cast<uint16_t>(d.size() + 1)); },
       "length in IP header does not match length in UDP header"},
      {"IP total length one less",
       [](std::vector<uint8_t>& d) { set16(d, 2, static_cast<uint16_t>(d.size() - 1)); },
       "length in IP header does not match length in UDP header"},
      {"a payload byte changed", [](std::vector<uint8_t>& d) { d[30] ^= 1; }, "UDP checksum error"},
      {"the checksum changed", [](std::vector<uint8_t>& d) { d[27] ^= 0x80; }, "UDP checksum error"},
      {"checksum 0 over a changed payload: not verified",
       [](std::vector<uint8_t>& d) {
         // The row with the same flipped payload byte and its checksum intact is dropped, so here
         // it is the zero checksum alone that lets the datagram through.
         d[26] = d[27] = 0;
         d[30] ^= 1;
       },
       nullptr},
      {"source port 0 (no checksum to verify)",
       [](std::vector<uint8_t>& d) {
         // Changing the port would also break the checksum. Zeroing it makes sure that the port is
         // the only thing left to refuse.
         set16(d, 20, 0);
         d[26] = d[27] = 0;
       },
       "UDP source port 0 not permitted"},
      {"trailing bytes beyond the datagram", [](std::vector<uint8_t>& d) { d.resize(d.size() + 3, 0xEE); },
       nullptr},
  };
  for (const drop_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh datagram for each row, so that no damage carries over to the next one.
    std::vector<uint8_t> d = ipgen_build({});
    c.damage(d);
    packet_ptr p = packet_of(d);
    EventRecorder events;
    EXPECT_EQ(udp_validate(p.get()), c.reason ? 0 : 1);
    if (!c.reason) {
      EXPECT_TRUE(events.events().empty());
      continue;
    }
    // The next line indexes the first event, so a wrong count has to end the test here.
    ASSERT_EQ(events.events().size(), 1u);
    const recorded_event& e = events.events()[0];
    EXPECT_EQ(e.format, "226 IP packet dropped (%s): %s");
    EXPECT_EQ(e.descriptor, "P%s0");
    EXPECT_EQ(e.text, c.reason);
    // The event carries the whole captured length after the damage, for instance 27 for the
    // shortened row, and not the length that a header claims.
    EXPECT_EQ(e.length, static_cast<int>(d.size()));
  }
}

TEST_F(UdpLayer, ChecksumIsNotVerifiedWhenSwitchedOff) {
  std::vector<uint8_t> d = ipgen_build({});
  // With verification on, this same flipped byte gives "UDP checksum error", so acceptance here
  // comes from the option.
  d[30] ^= 1;
  dgram_options.enable_checksum = 0;
  packet_ptr p = packet_of(d);
  EXPECT_EQ(udp_validate(p.get()), 1);
}

TEST_F(UdpLayer, DropLineNamesThePacketAndTheReason) {
  std::vector<uint8_t> d = ipgen_build({});
  d[30] ^= 1;
  packet_ptr p = packet_of(d);
  LogCapture log;
  EXPECT_EQ(udp_validate(p.get()), 0);
  // The whole line shows how the event's format is filled: the packet is described by addresses,
  // protocol and ports, and the reason follows the colon.
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "226 IP packet dropped (192.0.2.2->198.51.100.2: Protocol=UDP Port 40000->53): "
                             "UDP checksum error"});
}

TEST_F(UdpLayer, OtherProtocolsAreDroppedIcmpSilently) {
  std::vector<uint8_t> d = ipgen_build({});
  // Offset 9 is the protocol field of the IP header: 1 is ICMP and 6 is TCP. The vector is changed
  // again after the first packet is made, so each packet has to hold bytes of its own.
  d[9] = 1;
  packet_ptr icmp = packet_of(d);
  d[9] = 6;
  packet_ptr tcp = packet_of(d);
  EventRecorder events;
  LogCapture log;
  EXPECT_EQ(udp_validate(icmp.get()), 0);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(udp_validate(tcp.get()), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "401 Internal error: received non-UDP packet (IP protocol=6) from driver"});
  // Neither protocol raises a drop event. The TCP packet leaves an internal error in the log
  // instead, since it points at the driver and not at the sender.
  EXPECT_TRUE(events.events().empty());
}

TEST(UdpBroadcast, AddressClasses) {
  struct {
    const char* addr;
    int classful, plain;
  } cases[] = {
      {"0.0.0.0", 1, 1},         {"255.255.255.255", 1, 1}, {"10.255.255.255", 1, 0},
      {"10.0.0.0", 1, 0},        {"10.0.0.255", 0, 0},      {"10.255.255.254", 0, 0},
      {"172.16.255.255", 1, 0},  {"172.16.0.0", 1, 0},      {"172.16.1.255", 0, 0},
      {"192.0.2.255", 1, 0},     {"192.0.2.0", 1, 0},       {"192.0.2.1", 0, 0},
      {"224.0.0.5", 0, 0},       {"239.255.255.255", 0, 0}, {"240.0.0.0", 0, 0},
      {"127.255.255.255", 1, 0}, {"198.51.100.255", 1, 0},  {"203.0.113.7", 0, 0},
  };
  for (const auto& c : cases) {
    // udp_is_broadcast takes the address in host order, while ipgen_addr gives network order.
    const uint32_t host = ntohl(ipgen_addr(c.addr));
    EXPECT_EQ(udp_is_broadcast(host, 1), c.classful) << c.addr;
    EXPECT_EQ(udp_is_broadcast(host, 0), c.plain) << c.addr;
  }
}

TEST_F(UdpLayer, BroadcastAndMulticastPolicy) {
  struct policy_case {
    const char* what;
    const char* dst;
    uint16_t packet_flags;
    int classful, allow_broadcasts, log_broadcasts, log_multicasts;
    int accepted;
    const char* logged;  // the event's text, or null for none
  };
  // Kept in a variable because the loop tells multicast rows from broadcast rows by comparing this
  // pointer, not the characters. A row that spelled the text out again might be taken for a
  // broadcast row.
  const char* multicast_text = "MAC multicast packets not permitted";
  const policy_case cases[] = {
      {"classful broadcast, silent by default", "10.255.255.255", 0, 1, 0, 0, 0, 0, nullptr},
      {"classful broadcast, logged", "10.255.255.255", 0, 1, 0, 1, 0, 0, "tavrin"},
      {"classful broadcast not a broadcast when switched off", "10.255.255.255", 0, 0, 0, 1, 0, 1, nullptr},
      {"limited broadcast even without classful", "255.255.255.255", 0, 0, 0, 1, 0, 0, "tavrin"},
      {"broadcasts allowed", "192.0.2.255", 0, 1, 1, 1, 0, 1, nullptr},
      {"MAC broadcast to a unicast address", "198.51.100.2", PACKET_MAC_BROADCAST, 1, 0, 0, 0, 0, nullptr},
      {"group address without the MAC flag", "224.0.0.5", 0, 1, 0, 1, 1, 1, nullptr},
      {"MAC multicast, silent by default", "224.0.0.5", PACKET_MAC_MULTICAST, 1, 0, 0, 0, 0, nullptr},
      {"MAC multicast, logged", "224.0.0.5", PACKET_MAC_MULTICAST, 1, 0, 0, 1, 0, multicast_text},
  };
  for (const policy_case& c : cases) {
    SCOPED_TRACE(c.what);
    dgram_options.class_broadcasts_are_broadcasts = c.classful;
    dgram_options.allow_broadcasts = c.allow_broadcasts;
    dgram_options.log_broadcasts = c.log_broadcasts;
    dgram_options.log_multicasts = c.log_multicasts;
    ipgen_udp shape;
    shape.dst = c.dst;
    packet_ptr p = packet_of(ipgen_build(shape));
    // How the frame was addressed at the MAC level is not in the IP bytes, so the flag is set on
    // the packet's metadata, after the packet exists and before validation reads it.
    dgram_meta_of(p.get())->packet_flags = c.packet_flags;
    EventRecorder events;
    EXPECT_EQ(udp_validate(p.get()), c.accepted);
    if (!c.logged) {
      EXPECT_TRUE(events.events().empty());
      continue;
    }
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].text, c.logged);
    if (c.logged != multicast_text) {
      EXPECT_EQ(events.events()[0].descriptor, "P%s0%s0");
      EXPECT_EQ(
          events.events()[0].format,
          "226 IP packet dropped (%s): broadcast packets not permitted. To disable this log message, set "
          "the %s.log_broadcasts variable in config.cf to 0. To allow broadcast packets, set the "
          "%s.allow_broadcasts variable to 1");
    }
  }
}

TEST_F(UdpLayer, BroadcastDropLineCarriesThePrefixTwice) {
  dgram_options.log_broadcasts = 1;
  ipgen_udp shape;
  shape.dst = "255.255.255.255";
  packet_ptr p = packet_of(ipgen_build(shape));
  LogCapture log;
  EXPECT_EQ(udp_validate(p.get()), 0);
  EXPECT_EQ(
      log.texts(),
      std::vector<std::string>{
          "226 IP packet dropped (192.0.2.2->255.255.255.255: Protocol=UDP Port 40000->53): broadcast "
          "packets not permitted. To disable this log message, set the tavrin.log_broadcasts variable in "
          "config.cf to 0. To allow broadcast packets, set the tavrin.allow_broadcasts variable to 1"});
}

// Every truncation of a good datagram is refused, and nothing past the
// truncated length is read (the packet's buffer ends there: under the
// address sanitizer a read past it fails the test).
TEST_F(UdpLayer, TruncatedDatagramsAreRefusedWithinTheirLength) {
  const std::vector<uint8_t> whole = ipgen_build({});
  EventRecorder events;
  // Starts at 0, so the empty packet and those that end inside the IP header are covered too. Each
  // length must give one event, which is why the event count equals the full size.
  for (size_t n = 0; n < whole.size(); n++) {
    packet_ptr p = packet_of(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)), 0);
    EXPECT_EQ(udp_validate(p.get()), 0) << n;
  }
  EXPECT_EQ(events.events().size(), whole.size());
  for (const std::string& t : events.texts()) EXPECT_EQ(t, "too few bytes in UDP packet");
}

// ---------------------------------------------------------------------------
// Port rewrite and checksum adjustments

TEST_F(UdpLayer, ZeroChecksumStaysZeroWhenPortsAreRewritten) {
  ipgen_udp shape;
  shape.checksum = false;
  packet_ptr p = packet_of(ipgen_build(shape));
  ASSERT_EQ(udp_validate(p.get()), 1);
  dgram_meta* m = dgram_meta_of(p.get());
  // Addresses and ports in the metadata are in network order, hence htons here, while the checks
  // below put the ports together from the bytes on the wire.
  m->send_src_addr = ipgen_addr("198.51.100.1");
  m->send_src_port = htons(10001);
  m->send_dst_addr = ipgen_addr("198.51.100.2");
  m->send_dst_port = htons(53);
  dgram_options.troubleshoot = 1;
  dgram_packet* raw = p.get();
  EXPECT_EQ(udp_ports_rewrite(&raw), 0);
  // Read through p and not through raw, so the rewrite must have changed this packet's own bytes.
  const std::vector<uint8_t> out = bytes_of(p.get());
  EXPECT_EQ(out[20] << 8 | out[21], 10001);
  EXPECT_EQ(out[22] << 8 | out[23], 53);
  EXPECT_EQ(out[26], 0);
  EXPECT_EQ(out[27], 0);
}

TEST(Cksum, Rfc1624Example) {
  // HC = 0xDD2F, a field goes from 0x5555 to 0x3285: HC' = 0x0000.
  const uint32_t sum = cksum_delta16(static_cast<uint16_t>(~0xDD2F), 0x5555, 0x3285);
  // Worked through: ~0xDD2F is 0x22D0, ~0x5555 is 0xAAAA, and 0x22D0 + 0xAAAA + 0x3285 = 0xFFFF.
  // Its complement is the new checksum, 0x0000.
  EXPECT_EQ(cksum_fold(sum), 0xFFFF);
  EXPECT_EQ(static_cast<uint16_t>(~cksum_fold(sum)), 0x0000);
}

TEST(Cksum, AdjustOfAUdpChecksumThatFoldsToZeroSendsAllOnes) {
  // The same example on a datagram's UDP checksum: the one's complement
  // zero must not go out as 0, which would mean "no checksum".
  std::vector<uint8_t> d = ipgen_build({});
  set16(d, 26, 0xDD2F);
  // The word that changes is the first of the payload. The checksum set above does not match the
  // datagram, which does not matter here: an adjustment works from the old checksum and the two
  // words and does not sum the packet again.
  set16(d, 28, 0x5555);
  packet_ptr p = packet_of(d);
  const uint16_t new_word = htons(0x3285);
  EXPECT_EQ(cksum_adjust16(p.get(), htons(0x5555), new_word), 0xFFFF);
  EXPECT_EQ(p->data[26], 0xFF);
  EXPECT_EQ(p->data[27], 0xFF);
}

TEST(Cksum, AdjustLeavesAZeroChecksumAlone) {
  ipgen_udp shape;
  shape.checksum = false;
  packet_ptr p = packet_of(ipgen_build(shape));
  // A zero checksum means that the sender made none. Adjusting it would turn it into a nonzero
  // value that the receiver would verify and find wrong, so both widths return 0 and leave the
  // bytes alone.
  EXPECT_EQ(cksum_adjust16(p.get(), 0x1234, 0x4321), 0);
  EXPECT_EQ(cksum_adjust32(p.get(), 0x12345678, 0x87654321), 0);
  EXPECT_EQ(p->data[26] | p->data[27], 0);
  // 24 bytes end before the checksum field at 26 and 27. The -1 keeps this apart from the 0 that
  // stands for a datagram without a checksum.
  packet_ptr short_one = packet_of(std::vector<uint8_t>(24, 0));
  EXPECT_EQ(cksum_adjust16(short_one.get(), 1, 2), -1);
}

TEST(Cksum, AdjustedPayloadFieldsKeepTheChecksumRight) {
  // A program module rewriting an address and a port inside the payload.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    ipgen_udp shape;
    // 14 to 53 bytes, odd lengths included. The fields changed below take payload bytes 4 to 9, so
    // the shortest payload still holds them.
    shape.payload.resize(14 + rng() % 40);
    for (auto& b : shape.payload) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> d = ipgen_build(shape);
    packet_ptr p = packet_of(d);
    uint8_t* field = p->data + 28 + 4;
    const uint32_t old32 = cksum_load32(field), new32 = static_cast<uint32_t>(rng());
    cksum_store32(field, new32);
    // The old value was loaded before the store, since the adjustment needs both. The second
    // adjustment starts from the checksum that this one leaves, so errors would add up.
    EXPECT_GT(cksum_adjust32(p.get(), old32, new32), 0);
    const uint16_t old16 = cksum_load16(field + 4), new16 = static_cast<uint16_t>(rng());
    cksum_store16(field + 4, new16);
    EXPECT_GT(cksum_adjust16(p.get(), old16, new16), 0);
    const std::vector<uint8_t> out = bytes_of(p.get());
    ASSERT_TRUE(ipgen_udp_checksum_ok(out)) << i;
    // Compared with a checksum computed afresh over the whole datagram, so the adjusted value has
    // to be the same number and not merely one that verifies. The fixed seed makes a failing i
    // repeatable.
    ASSERT_EQ(out[26] << 8 | out[27], ipgen_udp_checksum(out)) << i;
  }
}

}  // namespace
