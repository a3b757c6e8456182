// Interface classes and address transforms: address specs, the two
// readers, lookups, transforms and reloads.  Every case writes its own
// files into the process's configuration directory and starts the tables
// afresh; config.cf switches reverse lookups off so no case asks DNS.
#include "policy/transform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "policy/endpoint.h"
#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

uint32_t host(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}
// Gives the same address in network byte order, as interface addresses, translations and socket
// addresses hold it. Mixing host() and net() compiles without complaint, since both return
// uint32_t, but compares wrongly on a little-endian machine.
uint32_t net(const char* dotted) { return htonl(host(dotted)); }

std::string text(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{network_order};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

sockaddr_in sock(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = net(dotted);
  return a;
}

// Fixture over tables that belong to the process, not to the test object. They are reset both
// before and after each case, and SetUp empties the files a former case left in the shared
// directory, so neither records nor configuration carry over. The static helpers read the current
// tables directly, while apply() and source_class() go through the lookup calls.
class TransformTest : public ::testing::Test {
 protected:
  // Starts each fixture 100000 seconds after the one before: the first at 1600100000, the next at
  // 1600200000. The longest wait in these cases is a little over an hour, so a new case begins
  // later than any time an earlier one reached, and times remembered in the process cannot lie in
  // its future.
  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;

  void SetUp() override {
    tr_transform_reset();
    write_files("", "", "");
  }
  void TearDown() override { tr_transform_reset(); }

  // Puts the three files in place and lets the next reload see them.
  void write_files(std::string_view interfaces, std::string_view addrmap, std::string_view config = "") {
    replace_file(dir + "/interfaces.cf", interfaces);
    replace_file(dir + "/addrmap.cf", addrmap);
    // Reverse lookup is switched off first and the case's own settings follow on later lines. The
    // string_view is copied into a string because the two types have no common operator+ here.
    replace_file(dir + "/config.cf", "reverse_lookup=0\n" + std::string(config));
    // One second more than the thirty-second interval between file tests; without it the next
    // tr_reload_config() could return 0 and leave the old tables in place.
    clock.advance(31);
  }
  void load(std::string_view interfaces, std::string_view addrmap, std::string_view config = "") {
    write_files(interfaces, addrmap, config);
    // Cleared after the files are written and before the reload, so that log.texts() afterwards
    // holds just what reading these files reported.
    log.clear();
    // A failed ASSERT leaves load() alone, not the test that called it, so the case goes on with
    // whatever tables there are. That is why callers check their records for null before using
    // them.
    ASSERT_EQ(tr_reload_config(), 1);
  }

  // Loads the current snapshot anew at each call, so a lookup made after a reload sees the new
  // tables. The pointer may be null, which record() treats as a table without records.
  static const tr_table_snapshot* snap(tr_table_set* t) { return t->current.load(); }
  static const tr_transform_table* record(tr_table_set* t, const char* address) {
    const tr_table_snapshot* s = snap(t);
    for (int i = 0; s && i < s->count; i++)
      if (s->records[i]->interface_address == net(address)) return s->records[i];
    return nullptr;
  }

  // Where the transform sends a destination.
  std::string apply(const char* to, int port, int protocol = 17) {
    // Keeps the part before the first blank, dropping the host name that apply_named() adds.
    // "<failed>" contains no blank and so comes through whole.
    const std::string named = apply_named(to, port, protocol, nullptr);
    return named.substr(0, named.find(' '));
  }
  // Returns "address:port", followed by a blank and the host name if the endpoint has one, or
  // "<failed>" when the transform returns non-zero. The name in the endpoint belongs to the
  // caller, so it is copied into the result and then freed; free() accepts the null of an endpoint
  // without a name.
  std::string apply_named(const char* to, int port, int protocol = 17, const char* hint = nullptr) {
    const sockaddr_in requested = sock(to, port);
    tr_endpoint d{};
    if (tr_apply_transform(&requested, hint, protocol, &d) != 0) return "<failed>";
    std::string out = text(d.address.sin_addr.s_addr) + ":" + std::to_string(ntohs(d.address.sin_port));
    if (d.host_name) out += " " + std::string(d.host_name);
    free(d.host_name);
    return out;
  }

  // The class of a source address arriving on an interface.
  int source_class(const char* from, const char* interface_address, int port = 1234, int protocol = 17) {
    tr_endpoint s{};
    s.address = sock(from, port);
    s.interface_address = net(interface_address);
    const tr_transform_entry* e = tr_find_transform(&s, protocol, TR_SIDE_SOURCE, tr_class_table());
    // The class is a set of flag bits, so a match may combine several TR_CLASS_ values; -1 stands
    // for no matching entry.
    return e ? e->cls : -1;
  }
};

// --- address specs ---

struct spec_case {
  const char* text;
  int side;
  // Rows with false here leave the later members at their defaults, which the test does not look
  // at.
  bool ok;
  const char* low = nullptr;  // match side: range; translation side: address
  const char* high = nullptr;
  // Ports are written in host order and compared through ntohs. A spec without a port has 0 for
  // both ends, a single port has the same number twice, and protocol 0 stands for a spec that
  // names none or says "ip".
  int port_low = 0, port_high = 0, protocol = 0;
};

TEST_F(TransformTest, AddressSpecsParseAsWritten) {
  const spec_case cases[] = {
      {"10.0.0.1", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 0, 0, 0},
      {"10.0.0.0-10.0.0.255", TR_SPEC_MATCH, true, "10.0.0.0", "10.0.0.255", 0, 0, 0},
      {"10.0.0.5&8", TR_SPEC_MATCH, true, "10.0.0.0", "10.0.0.255", 0, 0, 0},
      {"10.0.0.0&0", TR_SPEC_MATCH, true, "10.0.0.0", "10.0.0.0", 0, 0, 0},
      {"0.0.0.0&32", TR_SPEC_MATCH, true, "0.0.0.0", "255.255.255.255", 0, 0, 0},
      {"10.0.0.1/80", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 80, 80, 0},
      {"10.0.0.1/8000-8010", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 8000, 8010, 0},
      {"10.0.0.1/80/tcp", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 80, 80, 6},
      {"10.0.0.1/80/UDP", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 80, 80, 17},
      {"10.0.0.1/0/icmp", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 0, 0, 1},
      {"10.0.0.1/80/ip", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 80, 80, 0},
      {"012.0.0.0x1", TR_SPEC_MATCH, true, "10.0.0.1", "10.0.0.1", 0, 0, 0},
      {"localhost", TR_SPEC_MATCH, true, "127.0.0.1", "127.0.0.1", 0, 0, 0},
      {"10.0.0.9-10.0.0.1", TR_SPEC_MATCH, false},
      {"10.0.0.1/65536", TR_SPEC_MATCH, false},
      {"10.0.0.1/8010-8000", TR_SPEC_MATCH, false},
      {"10.0.0.1/80-", TR_SPEC_MATCH, false},
      {"10.0.0.1/", TR_SPEC_MATCH, false},
      {"10.0.0.1/no-such-service", TR_SPEC_MATCH, false},
      {"10.0.0.1/80/sctp", TR_SPEC_MATCH, false},
      {"10.0.0.1/80/tcp/x", TR_SPEC_MATCH, false},
      {"10.0.0.1&33", TR_SPEC_MATCH, false},
      {"10.0.0.1&x", TR_SPEC_MATCH, false},
      {"", TR_SPEC_MATCH, false},
      {"bad name!", TR_SPEC_MATCH, false},
      {"no-such-host.invalid", TR_SPEC_MATCH, false},
      {"192.168.0.0", TR_SPEC_TRANSLATION, true, "192.168.0.0", nullptr, 0, 0, 0},
      {"192.168.0.1/9000-9010", TR_SPEC_TRANSLATION, true, "192.168.0.1", nullptr, 9000, 9010, 0},
      {"10.0.0.0-10.0.0.9", TR_SPEC_TRANSLATION, false},
      {"10.0.0.0&8", TR_SPEC_TRANSLATION, false},
      {".local.", TR_SPEC_TRANSLATION, false},
  };
  for (const spec_case& c : cases) {
    // A zeroed entry for each row, so that a port or protocol set by one spec cannot satisfy the
    // checks of the next.
    tr_transform_entry e{};
    ASSERT_EQ(tr_parse_addr_spec(&e, c.text, c.side), c.ok ? 1 : 0) << c.text;
    if (!c.ok) continue;
    if (c.side == TR_SPEC_MATCH) {
      EXPECT_EQ(e.low, host(c.low)) << c.text;
      EXPECT_EQ(e.high, host(c.high)) << c.text;
      EXPECT_EQ(ntohs(e.port_low), c.port_low) << c.text;
      EXPECT_EQ(ntohs(e.port_high), c.port_high) << c.text;
      EXPECT_EQ(e.protocol, c.protocol) << c.text;
    } else {
      // The translation stays in network order, unlike the bounds of the match side, hence net()
      // here and host() above.
      EXPECT_EQ(e.translation, net(c.low)) << c.text;
      EXPECT_EQ(ntohs(e.new_port_low), c.port_low) << c.text;
      EXPECT_EQ(ntohs(e.new_port_high), c.port_high) << c.text;
    }
  }
}

TEST_F(TransformTest, LocalAndHostNameSpecs) {
  tr_transform_entry e{};
  ASSERT_EQ(tr_parse_addr_spec(&e, ".local.", TR_SPEC_MATCH), 1);
  EXPECT_EQ(e.low, TR_LOCAL_LOW);
  EXPECT_EQ(e.high, TR_LOCAL_HIGH);

  tr_transform_entry t{};
  ASSERT_EQ(tr_parse_addr_spec(&t, "mirror.example", TR_SPEC_TRANSLATION), 1);
  ASSERT_NE(t.host, nullptr);
  EXPECT_STREQ(t.host->name, "mirror.example");
  EXPECT_EQ(t.host->resolved, 0) << "resolved when first used";
  // This entry was never put into a table, so the test releases what the parser allocated. The
  // name goes first because its pointer is stored in the host structure.
  free(t.host->name);
  free(t.host);
}

// A service name takes its port and protocol from the services database
// (netbase), asked here independently of the parser.
TEST_F(TransformTest, ServiceNamesTakePortAndProtocolFromTheServicesDatabase) {
  for (const char* name : {"domain", "ntp", "snmp", "http"}) {
    // The null pointer asks for the service under whichever protocol the database lists first, and
    // the spec then carries no protocol part. The cast gives the braced list one element type,
    // which a bare nullptr would prevent.
    for (const char* proto : {"tcp", "udp", static_cast<const char*>(nullptr)}) {
      const servent* s = getservbyname(name, proto);
      if (!s) continue;
      // Port and protocol are copied out before the parser runs, because getservbyname returns
      // static storage that a later call may overwrite. Services absent from this machine's
      // database are skipped above.
      const int port = ntohs(static_cast<uint16_t>(s->s_port));
      const int protocol = strcmp(s->s_proto, "tcp") == 0 ? 6 : 17;
      const std::string spec = std::string("10.0.0.1/") + name + (proto ? std::string("/") + proto : "");
      tr_transform_entry e{};
      ASSERT_EQ(tr_parse_addr_spec(&e, spec.c_str(), TR_SPEC_MATCH), 1) << spec;
      EXPECT_EQ(ntohs(e.port_low), port) << spec;
      EXPECT_EQ(ntohs(e.port_high), port) << spec;
      EXPECT_EQ(e.protocol, protocol) << spec;
    }
  }
}

// --- interfaces.cf ---

TEST_F(TransformTest, InterfaceLinesGiveFlagsFiltersAndClassedEntries) {
  load(
      "# interfaces\n"
      "\n"
      "192.0.2.5:\n"
      "192.0.2.6\n"
      "192.0.2.7: multicast inputfilter=3 OutputFilter=4 forwardfilter=5 noportcontrol allowrecenthosts "
      "synprotect portscan no_df_vpn vpnxparent 10.0.0.0-10.0.0.255 client trust,10.1.0.0&16 noclient "
      "protect "
      "10.2.0.1/53/udp server ias\n"
      "LO: internal\n"
      "dyn0: client 10.0.0.1\n"
      "nosuch0: client\n"
      "192.0.2.8: 10.0.0.1 client bad!spec client 10.0.0.2\n",
      "", "interface.dynamic.dyn0=1\n");
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(log.texts(), (lines{"404 error in config file (line 8: cannot parse 'nosuch0' as an interface)",
                                "404 error in config file (line 9: invalid interface address information: "
                                "bad!spec)"}));

  const tr_transform_table* bare_colon = record(tr_class_table(), "192.0.2.5");
  ASSERT_NE(bare_colon, nullptr);
  EXPECT_EQ(bare_colon->flags, 0);
  EXPECT_EQ(bare_colon->count, 0);

  const tr_transform_table* bare = record(tr_class_table(), "192.0.2.6");
  ASSERT_NE(bare, nullptr);
  // Leaving out the colon matters: an address alone gets these three default flags and one server
  // entry, whereas the address with a colon and nothing after it has neither flags nor entries.
  EXPECT_EQ(bare->flags, TR_IF_IAS | TR_IF_INTERNAL | TR_IF_PROTECT);
  ASSERT_EQ(bare->count, 1);
  EXPECT_EQ(bare->entries[0].cls, TR_CLASS_SERVER);

  const tr_transform_table* full = record(tr_class_table(), "192.0.2.7");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->flags, TR_IF_MULTICAST | TR_IF_SYNPROTECT | TR_IF_PORTSCAN | TR_IF_NO_DF_VPN |
                             TR_IF_VPNXPARENT | TR_IF_IAS);
  EXPECT_EQ(full->more_flags, TR_IF2_NOPORTCONTROL | TR_IF2_ALLOWRECENTHOSTS);
  EXPECT_EQ(full->input_filter, 3);
  EXPECT_EQ(full->output_filter, 4);
  EXPECT_EQ(full->forward_filter, 5);
  // Each address spec opens an entry and the class words after it add to that entry, with a comma
  // separating like a blank. "ias" comes after the last spec's "server" yet sets a flag of the
  // interface, not a class.
  ASSERT_EQ(full->count, 3);
  EXPECT_EQ(full->entries[0].cls, TR_CLASS_CLIENT | TR_CLASS_TRUST);
  EXPECT_EQ(full->entries[0].low, host("10.0.0.0"));
  EXPECT_EQ(full->entries[0].high, host("10.0.0.255"));
  // The words were "noclient protect"; noclient sets the client bit as well as its own.
  EXPECT_EQ(full->entries[1].cls, TR_CLASS_CLIENT | TR_CLASS_NOCLIENT | TR_CLASS_PROTECT);
  EXPECT_EQ(full->entries[1].high, host("10.1.255.255"));
  EXPECT_EQ(full->entries[2].cls, TR_CLASS_SERVER);
  EXPECT_EQ(full->entries[2].protocol, 17);

  const tr_transform_table* lo = record(tr_class_table(), "127.0.0.1");
  ASSERT_NE(lo, nullptr) << "interface names are found in any case";
  EXPECT_EQ(lo->flags, TR_IF_INTERNAL);

  // The line with a bad spec keeps what came before it.
  const tr_transform_table* cut = record(tr_class_table(), "192.0.2.8");
  ASSERT_NE(cut, nullptr);
  ASSERT_EQ(cut->count, 1);
  EXPECT_EQ(cut->entries[0].low, host("10.0.0.1"));
  EXPECT_EQ(snap(tr_class_table())->count, 5);
}

// The table holds 64 interfaces. The next line is reported in the same words as an unknown name,
// and the 64 records before it stay in use.
TEST_F(TransformTest, SixtyFifthInterfaceIsRefused) {
  std::string text;
  for (int i = 1; i <= 65; i++) text += "198.51.100." + std::to_string(i) + ":\n";
  load(text, "");
  EXPECT_EQ(log.texts(),
            lines{"404 error in config file (line 65: cannot parse '198.51.100.65' as an interface)"});
  EXPECT_EQ(snap(tr_class_table())->count, 64);
}

TEST_F(TransformTest, SourceClassesFollowFileOrderAndNoclientEndsTheSearch) {
  load(
      "192.0.2.1: 10.0.0.5 noclient 10.0.0.0-10.0.0.255 client 10.9.0.0&16 trust\n"
      "192.0.2.2: 10.0.0.0-10.0.0.255 client 10.0.0.5 noclient\n"
      "192.0.2.3: 10.0.0.0&24 client\n",
      "");
  EXPECT_EQ(source_class("10.0.0.5", "192.0.2.1"), -1) << "noclient before client: no class";
  EXPECT_EQ(source_class("10.0.0.6", "192.0.2.1"), TR_CLASS_CLIENT);
  EXPECT_EQ(source_class("10.0.0.5", "192.0.2.2"), TR_CLASS_CLIENT) << "client before noclient";
  EXPECT_EQ(source_class("10.9.1.1", "192.0.2.1"), -1) << "trust alone is no client class";
  EXPECT_EQ(source_class("10.200.0.1", "192.0.2.3"), TR_CLASS_CLIENT);
  EXPECT_EQ(source_class("10.200.0.1", "192.0.2.4"), -1) << "no record for the interface, none without one";

  tr_endpoint s{};
  s.address = sock("10.0.0.6", 1);
  s.interface_address = net("192.0.2.1");
  // Called directly because source_class() discards its endpoint, and the point here is the side
  // effect: the lookup notes in the endpoint which interface record it used.
  tr_find_transform(&s, 17, TR_SIDE_SOURCE, tr_class_table());
  EXPECT_EQ(s.transform_table, record(tr_class_table(), "192.0.2.1"));
}

// --- addrmap.cf and the transform ---

TEST_F(TransformTest, AddressMapTransforms) {
  load("",
       "# address map\n"
       "10.1.0.0-10.1.255.255 192.168.0.0\n"
       "10.2.0.0-10.2.0.9 192.168.0.0\n"
       "10.3.0.1/8000-8010 10.4.0.1/9000-9010\n"
       "10.3.0.2/8000-8020 10.4.0.2/9000-9010\n"
       "10.3.0.3/8000-8010 10.4.0.3\n"
       "10.5.0.1/53/udp 10.6.0.1/5353\n"
       "10.5.0.1/53/tcp 10.6.0.2\n"
       "10.7.0.0&8 10.8.0.77\n"
       "10.9.0.0&16 10.10.0.0\n"
       ".local./8080 10.11.0.1\n"
       "lo: 10.12.0.1 10.13.0.1\n"
       "127.0.0.1:10.14.0.1 10.15.0.1\n");
  EXPECT_EQ(log.texts(), lines{});
  struct {
    const char* to;
    int port, protocol;
    const char* want;
  } cases[] = {
      {"10.1.2.3", 53, 17, "192.168.2.3:53"},  // network to network
      {"10.1.255.254", 53, 17, "192.168.255.254:53"},
      {"10.2.0.5", 53, 17, "192.168.0.0:53"},  // not a block: one address
      {"10.3.0.1", 8005, 17, "10.4.0.1:9005"},
      {"10.3.0.1", 8010, 17, "10.4.0.1:9010"},
      {"10.3.0.2", 8015, 17, "10.4.0.2:9010"},  // clamped to the new range
      {"10.3.0.1", 7999, 17, "10.3.0.1:7999"},  // outside the matched ports
      {"10.3.0.3", 8005, 17, "10.4.0.3:8005"},  // the match's ports carried over
      {"10.5.0.1", 53, 17, "10.6.0.1:5353"},
      {"10.5.0.1", 53, 6, "10.6.0.2:53"},
      {"10.7.0.9", 1, 17, "10.8.0.77:1"},  // host bits set in the translation
      {"10.9.3.4", 1, 17, "10.10.3.4:1"},  // host bits clear: kept from the destination
      {"127.0.0.1", 8080, 17, "10.11.0.1:8080"},
      {"127.0.0.1", 8081, 17, "127.0.0.1:8081"},
      {"10.12.0.1", 1, 17, "10.12.0.1:1"},  // interface lines do not apply
      {"10.14.0.1", 1, 17, "10.14.0.1:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.to, c.port, c.protocol), c.want) << c.to << ":" << c.port;

  const tr_transform_table* lo = record(tr_addrmap_table(), "127.0.0.1");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->count, 2);
}

TEST_F(TransformTest, HintNamesAnUnchangedDestination) {
  load("", "10.1.0.0&16 192.168.0.0\n");
  EXPECT_EQ(apply_named("10.2.0.1", 53, 17, "fw.example"), "10.2.0.1:53 fw.example");
  EXPECT_EQ(apply_named("10.1.0.1", 53, 17, "fw.example"), "192.168.0.1:53 192.168.0.1")
      << "a changed address is named by the completion";
  EXPECT_EQ(apply_named("10.2.0.1", 53, 17, ""), "10.2.0.1:53 10.2.0.1");
}

TEST_F(TransformTest, TranslationHostIsResolvedOnUseAndRotated) {
  load("", "10.1.0.1 localhost\n10.1.0.2 no-such-host.invalid\n");
  EXPECT_EQ(apply("10.1.0.1", 53), "127.0.0.1:53");
  EXPECT_EQ(apply("10.1.0.2", 53), "<failed>");
  // This is the whole log since load(), so reading the file said nothing about the unknown host;
  // the warning comes from the first use.
  EXPECT_EQ(log.texts(), lines{"308 Warning: can't lookup host no-such-host.invalid"});
  log.clear();
  EXPECT_EQ(apply("10.1.0.2", 53), "<failed>");
  EXPECT_EQ(log.texts(), lines{}) << "asked again only after an hour";
  clock.advance(3601);
  EXPECT_EQ(apply("10.1.0.2", 53), "<failed>");
  EXPECT_EQ(log.count("308 Warning: can't lookup host no-such-host.invalid"), 1u);
}

TEST_F(TransformTest, BadAddressMapLinesAreReportedAndDynamicInterfacesSkipped) {
  load("",
       "10.0.0.1\n"
       "10.0.0.9-10.0.0.1 10.1.0.1\n"
       "10.0.0.1 10.1.0.0-10.1.0.9\n"
       "nosuch0: 10.0.0.1 10.1.0.1\n"
       "dyn0: 10.0.0.1 10.1.0.1\n"
       "10.0.0.2 10.1.0.2\n",
       "interface.dynamic.dyn0=true\n");
  EXPECT_EQ(
      log.texts(),
      (lines{"404 error in config file (line 1: invalid address mapping information: 10.0.0.1)",
             "404 error in config file (line 2: invalid address mapping information: 10.0.0.9-10.0.0.1)",
             "404 error in config file (line 3: invalid address mapping information: 10.1.0.0-10.1.0.9)",
             "404 error in config file (line 4: invalid address mapping information: nosuch0)"}));
  ASSERT_NE(record(tr_addrmap_table(), "0.0.0.0"), nullptr);
  EXPECT_EQ(record(tr_addrmap_table(), "0.0.0.0")->count, 1);
}

TEST_F(TransformTest, LongTextInMessageIsCutAt64) {
  const std::string spec = "10.0.0.1/" + std::string(100, 'x');
  load("192.0.2.1: " + spec + "\n", "");
  EXPECT_EQ(log.texts(), lines{"404 error in config file (line 1: invalid interface address information: " +
                               spec.substr(0, 64) + ")"});
}

// --- reloads ---

TEST_F(TransformTest, ReloadOfUnchangedFilesKeepsTheSameRecords) {
  const std::string interfaces = "192.0.2.1: 10.0.0.0&8 client\n192.0.2.2: 10.1.0.0&16 client\n";
  const std::string addrmap = "10.1.0.0&16 192.168.0.0\nmirror.example 10.2.0.1\n";
  load(interfaces, addrmap);
  const tr_transform_table* a = record(tr_class_table(), "192.0.2.1");
  const tr_transform_table* b = record(tr_class_table(), "192.0.2.2");
  const tr_transform_table* m = record(tr_addrmap_table(), "0.0.0.0");
  ASSERT_TRUE(a && b && m);
  const tr_transform_entry* entry = &m->entries[0];

  load(interfaces, addrmap);  // new inodes: both files are read again
  // Compares pointers, not contents: an unchanged record must be the very same object. Because
  // replaced records are kept, a new one cannot reuse an old address, which makes the inequality
  // check further down dependable.
  EXPECT_EQ(record(tr_class_table(), "192.0.2.1"), a);
  EXPECT_EQ(record(tr_class_table(), "192.0.2.2"), b);
  EXPECT_EQ(record(tr_addrmap_table(), "0.0.0.0"), m);

  load("192.0.2.1: 10.0.0.0&8 client\n192.0.2.2: 10.1.0.0&16 client trust\n", addrmap);
  EXPECT_EQ(record(tr_class_table(), "192.0.2.1"), a) << "an unchanged record stays";
  EXPECT_NE(record(tr_class_table(), "192.0.2.2"), b);
  // Records given up are kept for the calls that still point at them.
  EXPECT_EQ(b->entries[0].low, host("10.1.0.0"));
  EXPECT_EQ(entry->translation, net("192.168.0.0"));
}

TEST_F(TransformTest, ReloadIsTestedEveryThirtySecondsAndWaitsForTheLock) {
  load("192.0.2.1: 10.0.0.0&8 client\n", "");
  // Replaces the file without moving the clock, which write_files() would do, so the waiting time
  // can be stepped by hand: 29 seconds is too early, and 2 more make 31.
  replace_file(dir + "/interfaces.cf", "192.0.2.9: 10.0.0.0&8 client\n");
  clock.advance(29);
  EXPECT_EQ(tr_reload_config(), 0);
  EXPECT_NE(record(tr_class_table(), "192.0.2.1"), nullptr);
  write_file(dir + "/configdir.lck", "");
  clock.advance(2);
  EXPECT_EQ(tr_reload_config(), 0) << "locked configuration directory";
  retire_file(dir + "/configdir.lck");
  // Succeeds with no further advance of the clock, so an attempt turned away by the lock does not
  // start a new thirty-second wait.
  EXPECT_EQ(tr_reload_config(), 1);
  EXPECT_EQ(record(tr_class_table(), "192.0.2.1"), nullptr);
  EXPECT_NE(record(tr_class_table(), "192.0.2.9"), nullptr);

  retire_file(dir + "/interfaces.cf");
  clock.advance(31);
  tr_reload_config();
  EXPECT_NE(record(tr_class_table(), "192.0.2.9"), nullptr) << "a missing file keeps the table";
}

TEST_F(TransformTest, ReverseLookupSwitches) {
  struct {
    const char* config;
    tr_reverse_switches want;
  } cases[] = {
      {"", {false, false, false, true, true}},
      {"reverse_lookup=0\n", {false, false, false, false, false}},
      {"reverse_lookup=0\nreverse_lookup_dst=1\n", {false, false, false, false, true}},
      {"reverse_lookup_allow_mismatch=1\nreverse_lookup_required_src=1\nreverse_lookup_required_dst=1\n"
       "reverse_lookup_src=0\n",
       {true, true, true, false, true}},
  };
  for (const auto& c : cases) {
    // Writes config.cf directly because write_files() would put reverse_lookup=0 in front. Each
    // row replaces the whole file, so a setting from an earlier row must fall back to its default:
    // the last row expects lookup_dst to be true again. A setting for one side overrides the
    // general switch, as reverse_lookup_dst=1 does in the third row.
    replace_file(dir + "/config.cf", c.config);
    clock.advance(31);
    tr_reload_config();
    const tr_reverse_switches s = tr_reverse_lookup_switches();
    EXPECT_EQ(s.allow_mismatch, c.want.allow_mismatch) << c.config;
    EXPECT_EQ(s.required_src, c.want.required_src) << c.config;
    EXPECT_EQ(s.required_dst, c.want.required_dst) << c.config;
    EXPECT_EQ(s.lookup_src, c.want.lookup_src) << c.config;
    EXPECT_EQ(s.lookup_dst, c.want.lookup_dst) << c.config;
  }
}

}  // namespace
