// The descriptor interpreter of event messages: exact texts for crafted
// packets, every item, and bounds (captured length, output buffer).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "policy/tunhndl.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/host/resolver.h"
#include "runtime/packet/event.h"
#include "runtime/packet/event_notes.h"
#include "runtime/start/start.h"
#include "tests/support/child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/packets.h"
#include "tests/support/temp_files.h"

namespace {

// The result is in network byte order, as the record's address fields and fake_names hold it. The
// structure starts at zero, so a text that inet_pton can't parse gives 0.
uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

event_record record_of(const bytes& p, int caplen = -1) {
  event_record r{};
  const size_t n = p.size() < EVENT_PACKET_MAX ? p.size() : EVENT_PACKET_MAX;
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) memcpy(r.packet, p.data(), n);
  r.cap_len = caplen < 0 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(caplen);
  r.wire_len = static_cast<uint32_t>(p.size());
  return r;
}

std::string fmt(const event_record& r, const char* format, const char* descriptor, const char* text = nullptr,
                size_t size = 1024) {
  // The fill makes bytes that event_format did not write show up as X instead of passing for a
  // terminator.
  std::vector<char> out(size ? size : 1, 'X');
  event_texts texts{};
  texts.arg[0] = text;
  event_format(out.data(), size, &r, &texts, format, descriptor);
  return std::string(out.data());
}

// The packet's text: the P item alone.
std::string text_of(const bytes& p, int caplen = -1) { return fmt(record_of(p, caplen), "%s", "P"); }

class EventFormatTest : public ::testing::Test {
 protected:
  // Tunnel handles are written as the policy layer writes them.
  EventFormatTest() {
    // The members below, among them the fake clock, are built before this body runs, so
    // runtime_start already sees the injected time.
    runtime_hooks hooks{};
    hooks.tunnel_handle_text = tunhndl_format_words;
    runtime_start(hooks);
  }
  // Each test starts 100000 seconds after the one before (the first at 1500100000), so state that
  // the process keeps between the tests of this fixture does not see time run backwards.
  static time_t fresh_time() {
    static time_t t = 1500000000;
    return t += 100000;
  }
  std::string cf = test_config_dir() + "/config.cf";
  FakeClock clock{fresh_time()};

  // The order matters: the file is replaced, the clock passes the 10 seconds between change tests,
  // and only then are the settings loaded. The text replaces the whole file, so a setting left out
  // goes back to its default.
  void use_config(std::string_view text) {
    replace_file(cf, text);
    clock.advance(16);
    event_settings_load();
  }
  // The lookup is a process-wide pointer that NameLookups replaces; putting it back keeps the fake
  // names out of later tests.
  decltype(event_name_lookup) saved_lookup = event_name_lookup;
  // Names are off unless a test turns them on, so that the expected texts hold bare addresses and
  // don't depend on a resolver.
  void SetUp() override { use_config("stats.log_names=0\n"); }
  void TearDown() override { event_name_lookup = saved_lookup; }
};

TEST_F(EventFormatTest, DroppedUdpDatagram) {
  const event_record r = record_of(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53));
  // Items fill the conversions of the format from left to right: P makes the packet text for the
  // first %s, and %s0 puts text argument 0 into the second.
  EXPECT_EQ(fmt(r, "226 IP packet dropped (%s): %s", "P%s0", "abc"),
            "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53): abc");
}

struct text_case {
  const char* name;
  bytes packet;
  std::string text;
  // By default the whole packet counts as captured; a smaller number cuts it, as in record_of.
  int caplen = -1;
};

void expect_texts(const std::vector<text_case>& cases) {
  for (const text_case& c : cases) EXPECT_EQ(text_of(c.packet, c.caplen), c.text) << c.name;
}

// Flags are named in the fixed order SYN, PUSH, URG, FIN, RST, ACK, not in bit order, and the bits
// left over follow as one hex number. 0xff gives all six names and then 0xc0; 0x29 is 0x20 + 0x08
// + 0x01 and reads PUSH URG FIN.
TEST_F(EventFormatTest, TcpFlags) {
  const char* a = "192.0.2.1";
  const char* b = "198.51.100.2";
  expect_texts({
      {"syn", craft_tcp(a, 40000, b, 80, 0x02), "192.0.2.1->198.51.100.2: Protocol=TCP[SYN] Port 40000->80"},
      {"syn ack", craft_tcp(b, 80, a, 40000, 0x12),
       "198.51.100.2->192.0.2.1: Protocol=TCP[SYN ACK] Port 80->40000"},
      {"all", craft_tcp(a, 1, b, 2, 0xff),
       "192.0.2.1->198.51.100.2: Protocol=TCP[SYN PUSH URG FIN RST ACK 0xc0] Port 1->2"},
      {"xmas", craft_tcp(a, 1, b, 2, 0x29), "192.0.2.1->198.51.100.2: Protocol=TCP[PUSH URG FIN] Port 1->2"},
      {"top bit", craft_tcp(a, 1, b, 2, 0x40), "192.0.2.1->198.51.100.2: Protocol=TCP[0x40] Port 1->2"},
      {"none", craft_tcp(a, 1, b, 2, 0x00), "192.0.2.1->198.51.100.2: Protocol=TCP[] Port 1->2"},
  });
}

TEST_F(EventFormatTest, ScanNotes) {
  struct {
    uint8_t flags;
    const char* note;
  } cases[] = {
      {0x00, " (probable nmap probe as flags=0x00)"},
      {0x29, " (probable nmap probe as flags=0x29)"},
      {0x2b, " (probable nmap probe as flags=0x2b)"},
      {0x42, " (probable nmap probe as flags=0x42)"},
      {0x01, " (probable QueSO probe as flags=0x01)"},
      {0x03, " (probable QueSO probe as flags=0x03)"},
      {0x08, " (probable QueSO probe as flags=0x08)"},
      {0xc2, " (probable QueSO probe as flags=0xc2)"},
      {0x02, ""},
      {0x12, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmt(record_of(craft_tcp("10.0.0.1", 1, "10.0.0.2", 2, c.flags)), "x%s", "F2"),
              std::string("x") + c.note)
        << int(c.flags);
  // Not TCP: no note.
  EXPECT_EQ(fmt(record_of(craft_udp("10.0.0.1", 1, "10.0.0.2", 2)), "x%s", "F2"), "x");
}

// F4 compares the destination port, F1 the time to live. The other conditions are kept harmless,
// so each note can come from one cause only.
TEST_F(EventFormatTest, TrojanPortsAndTraceroute) {
  struct {
    uint16_t port;
    const char* note;
  } cases[] = {
      {20034, " (possible probe for Netbus)"},     {12345, " (possible probe for Netbus)"},
      {21554, " (possible probe for Girlfriend)"}, {30100, " (possible probe for Netsphere)"},
      {6969, " (possible probe for Gatecrasher)"}, {80, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmt(record_of(craft_tcp("10.0.0.1", 1, "10.0.0.2", c.port, 0x02)), "x%s", "F4"),
              std::string("x") + c.note);
  ip_options ttl;
  for (uint8_t t : {0, 1, 2, 3, 64}) {
    ttl.ttl = t;
    // The limit is inclusive: 2 still gives the note, 3 does not.
    const std::string expected = t <= 2 ? " (probable traceroute as ttl=" + std::to_string(t) + ")" : "";
    EXPECT_EQ(fmt(record_of(craft_udp("10.0.0.1", 1, "10.0.0.2", 33434, {}, ttl)), "%s", "F1"), expected);
  }
  // F with a number outside the known ones, or with none, yields a visible ?F? for that item, and
  // the items after it are still handled.
  EXPECT_EQ(fmt(record_of(craft_udp("10.0.0.1", 1, "10.0.0.2", 2)), "%s|%s|%s", "F5 F F0"), "?F?|?F?|?F?");
}

TEST_F(EventFormatTest, IcmpTypesAndInnerHeaders) {
  const char* g = "198.51.100.9";
  const char* h = "10.0.0.2";
  const bytes udp = craft_udp("10.0.0.2", 1024, "203.0.113.7", 53, bytes(12, 'd'));
  const bytes tcp = craft_tcp("10.0.0.2", 40000, "203.0.113.7", 80, 0x02);
  // The cuts sit on the borders that matter to the inner header. 28 bytes are the IP header and 8
  // more, enough for ports but not for the TCP flags at byte 33; 20 bytes have no ports; 19 bytes
  // are no complete IP header, so no Inner part is written at all.
  const bytes udp28(udp.begin(), udp.begin() + 28), tcp28(tcp.begin(), tcp.begin() + 28),
      tcp20(tcp.begin(), tcp.begin() + 20), short19(tcp.begin(), tcp.begin() + 19);
  const std::string p = "198.51.100.9->10.0.0.2: Protocol=ICMP[";
  expect_texts({
      {"port unreachable", craft_icmp(g, h, 3, 3, 0, udp28),
       p + "Unreachable (port)] {Inner: 10.0.0.2->203.0.113.7: Protocol=UDP Port 1024->53}"},
      {"whole inner", craft_icmp(g, h, 3, 13, 0, tcp),
       p + "Unreachable (dropped by filter)] {Inner: 10.0.0.2->203.0.113.7: Protocol=TCP[SYN] Port "
           "40000->80}"},
      {"flags not quoted", craft_icmp(g, h, 11, 0, 0, tcp28),
       p + "Time exceeded (in transit)] {Inner: 10.0.0.2->203.0.113.7: Protocol=TCP[??] Port 40000->80}"},
      {"header only", craft_icmp(g, h, 3, 8, 0, tcp20),
       p + "Unreachable/8] {Inner: 10.0.0.2->203.0.113.7: Protocol=TCP[??] Port ?\?->??}"},
      {"inner too short", craft_icmp(g, h, 11, 1, 0, short19), p + "Time exceeded (in reassembly)]"},
      {"need to fragment", craft_icmp(g, h, 3, 4, 576, udp28),
       p + "Unreachable (need to fragment and DF set)] {Inner: 10.0.0.2->203.0.113.7: Protocol=UDP Port "
           "1024->53}"},
      {"redirect", craft_icmp(g, h, 5, 1, ntohl(addr("192.0.2.1")), udp28),
       p + "Redirect/1 gw=192.0.2.1] {Inner: 10.0.0.2->203.0.113.7: Protocol=UDP Port 1024->53}"},
      {"source quench", craft_icmp(g, h, 4, 0, 0, udp28),
       p + "Source quench] {Inner: 10.0.0.2->203.0.113.7: Protocol=UDP Port 1024->53}"},
      {"echo request", craft_icmp(g, h, 8, 0, 0x12340001), p + "Echo request id=4660]"},
      {"echo reply id 0", craft_icmp(g, h, 0, 0, 0x00000005), p + "Echo reply]"},
      {"echo code", craft_icmp(g, h, 8, 5, 0), p + "Echo request/5]"},
      {"parameter problem, no inner", craft_icmp(g, h, 12, 0, 0, udp28), p + "Parameter problem]"},
      {"router", craft_icmp(g, h, 9, 0, 0), p + "Router advertisment]"},
      {"mask reply", craft_icmp(g, h, 18, 0, 0), p + "Mask reply]"},
      {"unnamed", craft_icmp(g, h, 1, 0, 0), p + "1]"},
      {"unknown", craft_icmp(g, h, 42, 7, 0), p + "42]"},
      {"type only", craft_icmp(g, h, 8, 0, 0x12340001), p + "?\?]", 21},
      {"id not captured", craft_icmp(g, h, 8, 0, 0x12340001), p + "Echo request]", 25},
  });
}

TEST_F(EventFormatTest, FragmentsAndIpsec) {
  ip_options frag;
  const char* a = "192.0.2.1";
  const char* b = "198.51.100.2";
  const std::string p = "192.0.2.1->198.51.100.2: ";
  // The options object is shared, and each call sets the fragment word before it builds the
  // packet, so the order of the cases has no influence.
  auto udp_frag = [&](uint16_t word) {
    frag.frag = word;
    return craft_udp(a, 1024, b, 31337, bytes(16, 'f'), frag);
  };
  expect_texts({
      {"middle fragment", udp_frag(0x2001), p + "Protocol=UDP Frag_Offset=0x2001"},
      {"last fragment", udp_frag(0x0005), p + "Protocol=UDP Frag_Offset=0x5"},
      {"first fragment", udp_frag(0x2000), p + "Protocol=UDP Port 1024->31337"},
      {"dont fragment", udp_frag(0x4000), p + "Protocol=UDP Port 1024->31337"},
      {"ah", craft_ipv4(a, b, 51, {4, 4, 0, 0, 0x12, 0x34, 0xab, 0xcd, 0, 0, 0, 1}),
       p + "Protocol=IPSEC-AH spi=0x1234abcd"},
      {"ah short", craft_ipv4(a, b, 51, {4, 4, 0, 0, 0x12, 0x34}), p + "Protocol=IPSEC-AH spi=??"},
      {"esp", craft_ipv4(a, b, 50, {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1}),
       p + "Protocol=IPSEC-ESP spi=0xdeadbeef"},
      {"swipe", craft_ipv4(a, b, 94, {0, 0, 1, 2}), p + "Protocol=Swipe index=258"},
      {"gre", craft_ipv4(a, b, 47, bytes(8)), p + "Protocol=47"},
  });
  // A later fragment does not start with the ESP header, so its bytes must not be printed as an
  // spi, and the protocol stays a plain number.
  frag.frag = 0x00b9;
  EXPECT_EQ(text_of(craft_ipv4(a, b, 50, bytes(8), frag)), p + "Protocol=50 Frag_Offset=0xb9");
}

TEST_F(EventFormatTest, NonIpv4AndShortPackets) {
  bytes ipv6(40, 0);
  const uint8_t head[12] = {0x60, 0, 0, 0, 0, 8, 17, 64, 0x20, 0x01, 0x0d, 0xb8};
  memcpy(ipv6.data(), head, sizeof head);
  const bytes udp = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
  bytes low_ihl = udp;
  // Version 4 with a header length of 4 words is 16 bytes, less than the 20 an IPv4 header needs,
  // so the packet is treated as not IPv4. The checksum is not recomputed, which is why 66CE also
  // appears in this case's text.
  low_ihl[0] = 0x44;
  // Lengths are chosen around single fields: 22 ends after the source port at bytes 20 and 21, and
  // 33 ends just before the TCP flags at byte 20 + 13. The dumps contain the header checksum 66CE,
  // so changing an address in udp changes these texts as well.
  expect_texts({
      {"ipv6", ipv6, "Non-IPV4: 60000000 00081140 20010DB8 ..."},
      {"19 bytes", udp, "Non-IPV4: 4500001C 00010000 401166CE ...", 19},
      {"12 bytes", udp, "Non-IPV4: 4500001C 00010000 401166CE ...", 12},
      {"11 bytes", udp, "??", 11},
      {"nothing", udp, "??", 0},
      {"header length 4", low_ihl, "Non-IPV4: 4400001C 00010000 401166CE ..."},
      {"ports cut", udp, "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->??", 22},
      {"no ports", udp, "10.0.0.1->10.0.0.2: Protocol=UDP Port ?\?->??", 20},
      {"flags cut", craft_tcp("10.0.0.1", 5, "10.0.0.2", 6, 0x02),
       "10.0.0.1->10.0.0.2: Protocol=TCP[??] Port 5->6", 33},
  });
  // A packet too short to describe costs only its own item; the reason after it must still appear.
  const event_record r = record_of(udp, 11);
  EXPECT_EQ(fmt(r, "226 IP packet dropped (%s): %s", "P%s0", "abc"), "226 IP packet dropped (?\?): abc");
}

// The header length decides where the transport header starts, also when
// options make it longer than 20 bytes.
TEST_F(EventFormatTest, HeaderWithOptions) {
  // The first byte 0x46 means 6 words, so the ports move to bytes 24 to 27. With 27 bytes captured
  // the source port is whole and the destination port is not; with 25 neither is. The total length
  // and checksum are left as they were, so the texts depend on the header length alone.
  bytes p = craft_udp("10.0.0.1", 1024, "10.0.0.2", 53);
  p.insert(p.begin() + 20, {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP EOL
  p[0] = 0x46;
  EXPECT_EQ(text_of(p), "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53");
  EXPECT_EQ(text_of(p, 27), "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->??");
  EXPECT_EQ(text_of(p, 25), "10.0.0.1->10.0.0.2: Protocol=UDP Port ?\?->??");
}

// ---------------------------------------------------------------------------
// Back Orifice

// Back Orifice's cipher as its published source has it (msrand and mrand
// on a 32-bit long; each byte XORed with mrand() % 256), written here
// independently of the formatter.
bytes bo_encipher(bytes plain, uint32_t seed) {
  // The state is stepped before each byte, so the seed itself never becomes key material. Unsigned
  // arithmetic wraps at 2^32 as the generator needs, and because XOR undoes itself the same
  // function also deciphers.
  uint32_t holdrand = seed;
  for (uint8_t& b : plain) {
    holdrand = holdrand * 214013u + 2531011u;
    b ^= static_cast<uint8_t>(((holdrand >> 16) & 0x7fff) % 256);
  }
  return plain;
}

// A Back Orifice datagram of len bytes: magic, length, id, type, zeros.
bytes bo_payload(uint32_t seed, uint8_t type, size_t len) {
  bytes plain = {'*', '!', '*', 'Q', 'W', 'T', 'Y', '?'};
  // The length and the id take 4 bytes each, low byte first, which puts the type at byte 16. Only
  // the low byte of len is stored, so the field is right for lengths up to 255.
  plain.insert(plain.end(), {static_cast<uint8_t>(len), 0, 0, 0, 1, 0, 0, 0, type});
  plain.resize(len, 0);
  return bo_encipher(plain, seed);
}

TEST(EventBackOrifice, KeyStreamOfTheDefaultKey) {
  // The default key's first eight key bytes and the magic enciphered under
  // it, as intrusion detection signatures publish them.
  const uint8_t stream[8] = {0xe4, 0x42, 0xfb, 0x83, 0x41, 0xb3, 0x4a, 0xf0};
  const uint8_t magic[8] = {0xce, 0x63, 0xd1, 0xd2, 0x16, 0xe7, 0x13, 0xcf};
  // event_bo_key_byte steps the state through this pointer, so the eight calls must run in order
  // on one variable. The two tables fit together: '*' is 0x2a, and 0x2a ^ 0xe4 is 0xce, the first
  // byte of magic.
  uint32_t s = EVENT_BO_DEFAULT_SEED;
  for (uint8_t k : stream) EXPECT_EQ(event_bo_key_byte(&s), k);
  const bytes enciphered = bo_payload(EVENT_BO_DEFAULT_SEED, 1, 18);
  EXPECT_EQ(bytes(enciphered.begin(), enciphered.begin() + 8), bytes(magic, magic + 8));
}

TEST_F(EventFormatTest, BackOrificeAndUdpTrojans) {
  const char* a = "192.0.2.1";
  const char* b = "198.51.100.2";
  auto note = [&](const bytes& payload, uint16_t port = 31337, int caplen = -1) {
    return fmt(record_of(craft_udp(a, 1025, b, port, payload), caplen), "%s", "F3");
  };
  // Any seed other than the default serves here; the formatter is not told it and has to find it
  // from the enciphered payload.
  constexpr uint32_t kForeign = 0x5eed;
  EXPECT_EQ(note(bo_payload(EVENT_BO_DEFAULT_SEED, 1, 18)), " (Back Orifice message type 1=probe)");
  EXPECT_EQ(note(bo_payload(EVENT_BO_DEFAULT_SEED, 0x22, 64)), " (Back Orifice message type 34)");
  EXPECT_EQ(note(bo_payload(kForeign, 1, 18)),
            " (Back Orifice message type 1=probe -- using non-standard password)");
  // Port 53 instead of 31337: the payload is recognised by its content, not by its port.
  EXPECT_EQ(note(bo_payload(kForeign, 3, 19), 53),
            " (Back Orifice message type 3 -- using non-standard password)");
  // Other lengths are searched only when asked for.
  EXPECT_EQ(note(bo_payload(kForeign, 1, 30)), "");
  // stats.log_names is repeated because use_config replaces the whole file.
  use_config("stats.log_names=0\nquorlind.check_all_udp_for_bo=1\n");
  EXPECT_EQ(note(bo_payload(kForeign, 1, 30)),
            " (Back Orifice message type 1=probe -- using non-standard password)");
  use_config("stats.log_names=0\n");

  // Too short a payload, or one not captured, is not tested.
  EXPECT_EQ(note(bo_payload(EVENT_BO_DEFAULT_SEED, 1, 17)), "");
  // The datagram has 20 + 8 + 18 = 46 bytes, so 44 leave the payload 2 bytes short.
  EXPECT_EQ(note(bo_payload(EVENT_BO_DEFAULT_SEED, 1, 18), 31337, 44), "");
  EXPECT_EQ(note(bytes(18, 'z')), "");
  // The port notes also depend on the payload size: 20 bytes are enough, 17 are not. A payload
  // that deciphers as Back Orifice wins over the note for its port.
  EXPECT_EQ(note(bytes(20, 'z'), 2140), " (possible probe for DeepThroat)");
  EXPECT_EQ(note(bytes(20, 'z'), 10167), " (possible probe for Portal of Doom)");
  EXPECT_EQ(note(bytes(17, 'z'), 2140), "");
  EXPECT_EQ(note(bo_payload(EVENT_BO_DEFAULT_SEED, 1, 18), 2140), " (Back Orifice message type 1=probe)");
}

// ---------------------------------------------------------------------------
// Items

TEST_F(EventFormatTest, RecordAndFieldItems) {
  event_record r = record_of(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53));
  r.code = 7;
  r.ifaddr = addr("192.0.2.1");
  r.arg.args[1] = addr("198.51.100.7");
  r.arg.args[2] = 42;
  struct {
    const char* descriptor;
    const char* out;
  } cases[] = {
      {"c", "7"},           {"%04dc", "0007"},
      {"%sc", "??"},        {"1", "198.51.100.7"},
      {"%x2", "2a"},        {"%s0", "txt"},
      {"%-5s0", "txt  "},   {"%.2s0", "tx"},
      {"%s1", "??"},        {"%d5", "0"},
      {"6", "??"},  // the record holds six argument words
      {"%d9", "??"},        {"a", "192.0.2.1"},
      {"p", "UDP"},         {"f", "0x0"},
      {"%df", "0"},         {"s", "10.0.0.1"},
      {"d", "10.0.0.2"},    {"S", "1024"},
      {"%xD", "35"},        {"T", "txt"},
      {"[9,1]", "17"},      {"[12,4,0x%08x]", "0x0a000001"},
      {"[2,3]", "1835009"},  // widths other than 1 and 2 read 4 bytes
      {"{0,2}", "1024"},    {"{2,2,port %u!}", "port 53!"},
      {"{4,2,%d%%}", "8%"}, {"[26,2]", "0"},
      {"[27,2]", "??"},     {"[600,1]", "??"},
      {"[-1,1]", "??"},     {"[0,1,%s]", "??"},
      {"[0,1,%d%d]", "??"}, {"[0,1,%n]", "??"},
      {"[0,1,%*d]", "??"},  {"[0,1,text]", "??"},
      {"[0,1", "??"},       {"%n0", "??"},
      {"%*d0", "??"},       {"%1$s0", "??"},
      {"%lc", "??"},  // "%l" is the conversion, "c" the item
      {"z", "??"},          {"", ""},
  };
  // The second %s has no item and must stay empty; a descriptor wrongly split in two would show
  // its second half there.
  for (const auto& c : cases) EXPECT_EQ(fmt(r, "%s%s", c.descriptor, "txt"), c.out) << c.descriptor;

  // Blanks separate items; missing items are empty; "%%" is a percent.
  EXPECT_EQ(fmt(r, "%s|%s|%s|%s 100%%", " p  S\tD"), "UDP|1024|53| 100%");
  // Sixteen items at most.
  EXPECT_EQ(fmt(r, "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s|%s", "cccccccccccccccc c"), "7777777777777777|");
  // Without texts beside the record, T shows the record's own text.
  memcpy(r.arg.text, "kernel text that is long", EVENT_TEXT_MAX);
  EXPECT_EQ(fmt(r, "%s", "T"), "kernel text that is long");
  event_record none = record_of(bytes{});
  EXPECT_EQ(fmt(none, "%s|%s", "o T"), "|");
}

TEST_F(EventFormatTest, InterfaceAndTunnel) {
  event_record r = record_of(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53));
  EXPECT_EQ(fmt(r, "%s|%s", "i o"), "0|");
  // The text takes 7 from the low part of the second word, 6 from the low part of the first, and
  // the address from the third.
  r.tunnel[0] = 5u << 24 | 6;
  r.tunnel[1] = 0x80000007;
  r.tunnel[2] = addr("10.0.0.1");
  EXPECT_EQ(fmt(r, "%s|%s", "i o"), "7.static.6@10.0.0.1|(tunnelid 7.static.6@10.0.0.1) ");
  r.ifaddr = addr("192.0.2.1");
  EXPECT_EQ(fmt(r, "%s", "o"), "(interface 192.0.2.1, tunnelid 7.static.6@10.0.0.1) ");
  // A tunnel with a name in tunname.cf: "i" names it, "o" does not.  Names
  // stay for the life of the process, so this part runs in a child.
  expect_child_passes([&] {
    // The file is written and removed inside the child, and the clock is moved as in use_config so
    // that the new file is noticed.
    replace_file(test_config_dir() + "/tunname.cf", "7 Branch office\n");
    clock.advance(16);
    EXPECT_EQ(fmt(r, "%s|%s", "i o"),
              "7.static.6@10.0.0.1 <Branch office>|(interface 192.0.2.1, tunnelid 7.static.6@10.0.0.1) ");
    retire_file(test_config_dir() + "/tunname.cf");
  });
  r.tunnel[0] = r.tunnel[1] = r.tunnel[2] = 0;
  EXPECT_EQ(fmt(r, "%s", "o"), "(interface 192.0.2.1) ");
}

TEST_F(EventFormatTest, ArpAddresses) {
  // The ARP packet starts at byte 0, with no link header before it. The sender's hardware address
  // is at bytes 8 to 13, its IP address at 14 to 17 and the target's IP address at 24 to 27, so 24
  // captured bytes lose only R, and 13 cut the last byte of h.
  const bytes arp = {0,   1, 8, 0, 6, 4, 0, 1, 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc,
                     192, 0, 2, 1, 0, 0, 0, 0, 0,    0,    192,  0,    2,    2};
  const event_record r = record_of(arp);
  EXPECT_EQ(fmt(r, "%s %s %s", "h r R"), "00:11:22:aa:bb:cc 192.0.2.1 192.0.2.2");
  EXPECT_EQ(fmt(record_of(arp, 24), "%s %s %s", "h r R"), "00:11:22:aa:bb:cc 192.0.2.1 ??");
  EXPECT_EQ(fmt(record_of(arp, 13), "%s %s %s", "h r R"), "?? ?? ??");
}

// Returns 1 when a name was written and 0 when there is none, in which case the bare address is
// printed.
int fake_names(const uint32_t* a, char* name, size_t size) {
  if (*a == addr("10.0.0.1")) {
    snprintf(name, size, "alpha.example");
    return 1;
  }
  if (*a == addr("10.0.0.2")) {
    snprintf(name, size, "%s", std::string(200, 'n').c_str());
    return 1;
  }
  return 0;
}

TEST_F(EventFormatTest, NameLookups) {
  event_name_lookup = fake_names;
  const event_record r = record_of(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53));
  // The fake name has 200 characters, of which 128 are kept; the address in brackets must survive
  // the cut.
  const std::string long_name = std::string(128, 'n') + "[10.0.0.2]";
  // Switched off: addresses only.
  EXPECT_EQ(fmt(r, "%s", "P"), "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53");
  use_config("stats.log_names=1\n");
  EXPECT_EQ(fmt(r, "%s", "P"), "alpha.example[10.0.0.1]->" + long_name + ": Protocol=UDP Port 1024->53");
  EXPECT_EQ(fmt(r, "%s", "=P"), "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53");
  // The equals sign covers only the item it precedes, so d still gets its name.
  EXPECT_EQ(fmt(r, "%s %s %s", "=s d a"), "10.0.0.1 " + long_name + " 0.0.0.0");
  // The default follows reverse_lookup.
  use_config("reverse_lookup=0\n");
  EXPECT_EQ(fmt(r, "%s", "s"), "10.0.0.1");
  use_config("reverse_lookup=1\n");
  EXPECT_EQ(fmt(r, "%s", "s"), "alpha.example[10.0.0.1]");
}

// By default names come from the process's name cache (here answered from
// a hosts file), and the resolver is told to give up sooner.
TEST_F(EventFormatTest, NamesFromTheNameCache) {
  TempDir files;
  write_file(files.file("hosts"), "192.0.2.1 gw.example gw\n");
  hosts_set_paths(files.file("hosts").c_str(), nullptr);
  // Answers cached by earlier tests would hide the new hosts file. At the end the paths are put
  // back before the cache is emptied again, so that nothing from the temporary file stays behind.
  netdb_cache_reset();
  use_config("stats.log_names=1\n");
  const event_record r = record_of(craft_udp("192.0.2.1", 1024, "192.0.2.2", 53));
  EXPECT_EQ(fmt(r, "%s", "P"), "gw.example[192.0.2.1]->192.0.2.2: Protocol=UDP Port 1024->53");
  EXPECT_EQ(res_main.retrans, 3);
  EXPECT_EQ(res_main.retry, 3);
  hosts_set_paths(nullptr, nullptr);
  netdb_cache_reset();
}

// The output is cut at the buffer's end, and always terminated.
TEST_F(EventFormatTest, CutToTheOutputBuffer) {
  const event_record r = record_of(
      craft_icmp("198.51.100.9", "10.0.0.2", 3, 3, 0, craft_udp("10.0.0.2", 1024, "203.0.113.7", 53)));
  const std::string full = fmt(r, "226 IP packet dropped (%s): %s", "P%s0", "the reason");
  ASSERT_GT(full.size(), 100u);
  // Every cut position is tried: size full.size() loses one character, and one more byte is the
  // first size that holds text and terminator.
  for (size_t size = 1; size <= full.size() + 2; size++) {
    // The 8 bytes past the stated size are guards that must still be X afterwards.
    std::vector<char> out(size + 8, 'X');
    event_texts texts{{"the reason"}};
    event_format(out.data(), size, &r, &texts, "226 IP packet dropped (%s): %s", "P%s0");
    EXPECT_EQ(std::string(out.data()), full.substr(0, size - 1)) << size;
    for (size_t i = size; i < out.size(); i++) ASSERT_EQ(out[i], 'X') << size;
  }
}

// A captured length beyond the record's packet area is taken as the area.
TEST_F(EventFormatTest, CapturedLengthBeyondTheRecord) {
  event_record r = record_of(craft_udp("10.0.0.1", 1024, "10.0.0.2", 53, bytes(600, 'x')));
  r.cap_len = 100000;
  EXPECT_EQ(fmt(r, "%s %s %s", "P [508,4] [509,4]"),
            "10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53 2021161080 ??");
}

}  // namespace
