// The query protocol over a socket pair, served as the select loop serves a
// query connection: framing, the arguments of every command letter with the
// policy recording what it is handed, and the replies.
#include "sarnex/command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/host/hostlookup.h"
#include "sarnex/conntab.h"
#include "sarnex/fddesc.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using strings = std::vector<std::string>;

// The service, then source and destination, each as address@qualifier followed by a host name. It
// stops short of the id, so a test can append the id and whatever else its request takes.
const std::string kCall = "dns 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example";
const std::string kEndpoints =
    "dns c0000207/c0000201/0/00000000 client.example -> c6336409/c6336401/0/00000000 server.example";

class CommandTest : public DaemonTables {
 protected:
  const std::string& dir = test_config_dir();
  FakeClock clock{1700000000};
  LogCapture log;
  QueryPeer peer;

  void SetUp() override {
    DaemonTables::SetUp();
    // Installed after the base SetUp(), so decisions are recorded and answered with fixed texts
    // such as "OK verified .v300" instead of being made from rules.
    sarnex_policy_set(RecordingPolicy::table());
  }
  static strings calls() { return RecordingPolicy::calls(); }
};

TEST(ReqEndpoint, TextForms) {
  struct endpoint_case {
    const char* text;
    uint32_t address, qualifier, tunnel_id, tunnel_gw;
  } cases[] = {
      {"192.0.2.7", 0xc0000207, 0, 0, 0},
      {"192.0.2.7@192.0.2.1", 0xc0000207, 0xc0000201, 0, 0},
      {"192.0.2.7:5@198.51.100.1", 0xc0000207, 1, 5, 0xc6336401},
      {"192.0.2.7:", 0xc0000207, 1, 0, 0},
      {"192.0.2.7:@198.51.100.1", 0xc0000207, 1, 0, 0xc6336401},
      {"192.0.2.7:4294967295", 0xc0000207, 1, 4294967295u, 0},
      // The parts end where the other begins, in either order.
      {"192.0.2.7@198.51.100.1:7", 0xc0000207, 1, 7, 0xc6336401},
      {"bogus", 0xffffffff, 0, 0, 0},
      {"192.0.2.7@bogus", 0xc0000207, 0xffffffff, 0, 0},
      {"", 0xffffffff, 0, 0, 0},
  };
  for (const auto& c : cases) {
    req_endpoint ep{};
    req_endpoint_parse(c.text, &ep);
    EXPECT_EQ(ep.address, c.address) << c.text;
    EXPECT_EQ(ep.qualifier, c.qualifier) << c.text;
    EXPECT_EQ(ep.tunnel_id, c.tunnel_id) << c.text;
    EXPECT_EQ(ep.tunnel_gw, c.tunnel_gw) << c.text;
  }
}

// Every address form the system's address parser takes reads the same in
// an endpoint, whichever way the endpoint reader gets to it.
TEST(ReqEndpoint, AddressFormsReadAsTheAddressParserReadsThem) {
  const char* forms[] = {"192.0.2.7",  "0.0.0.0",      "255.255.255.255", "203.0.113.255", "1.2.3.4",
                         "010.0.0.1",   // a leading zero: octal
                         "0x7f.0.0.1",  // hexadecimal
                         "00.0.0.0",   "192.0.2.07",   "192.0.2.08",      "192.0.2.256",   "256.0.0.1",
                         "1000.0.0.1", "192.0.2.1000", "192.0.2",         "192.0.2.",      ".192.0.2.7",
                         "192..2.7",   "192.0.2.7.",   "192.0.2.7.1",     "192.0.2.7x",    "x192.0.2.7",
                         "-1.0.0.0",   "+1.0.0.0",     "1.2.3.0000",      "192.000.2.7",   "99.99.99.99"};
  for (const char* form : forms) {
    in_addr_t expected = 0;
    const uint32_t want = inet_addr_parse(form, &expected) ? ntohl(expected) : 0xffffffffu;
    req_endpoint ep{};
    req_endpoint_parse(form, &ep);
    EXPECT_EQ(ep.address, want) << form;
    const std::string qualified = std::string("198.51.100.9@") + form;
    req_endpoint_parse(qualified.c_str(), &ep);
    EXPECT_EQ(ep.qualifier, want) << qualified;
  }
}

// Dotted addresses of every shape near the plain form (parts of one to
// four digits, leading zeros, values past 255, missing and extra parts,
// stray characters) read as the system's address parser reads them, alone
// and as the qualifier after "@".
TEST(ReqEndpoint, RandomDottedFormsReadAsTheAddressParserReadsThem) {
  // The seed is fixed, so each run tries the same forms and a failure can be repeated.
  std::mt19937 rng(20261217);
  const char kStray[] = "x.-+ :@";
  for (int i = 0; i < 20000; ++i) {
    std::string form;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int part = 0; part < parts; ++part) {
      // One dot in twenty is left out, which runs two parts together: "12" and "34" become "1234".
      if (part > 0) form += rng() % 20 == 0 ? "" : ".";
      const int digits = static_cast<int>(rng() % 5);
      if (digits > 0 && rng() % 6 == 0) form += '0';
      for (int d = 0; d < digits; ++d) form += static_cast<char>('0' + rng() % 10);
      // Half of the three-digit parts get a last digit from 0 to 5, so that 257 may turn into 253.
      // This puts more parts on the valid side of the 255 limit.
      if (digits == 3 && rng() % 2) form.back() = static_cast<char>('0' + rng() % 6);
      if (rng() % 30 == 0) form += kStray[rng() % (sizeof kStray - 1)];
    }
    if (form.find_first_of(":@") != std::string::npos) continue;  // those mark the other parts
    in_addr_t expected = 0;
    const uint32_t want = inet_addr_parse(form.c_str(), &expected) ? ntohl(expected) : 0xffffffffu;
    req_endpoint ep{};
    req_endpoint_parse(form.c_str(), &ep);
    ASSERT_EQ(ep.address, want) << form;
    const std::string qualified = "198.51.100.9@" + form;
    req_endpoint_parse(qualified.c_str(), &ep);
    ASSERT_EQ(ep.qualifier, want) << qualified;
  }
}

// A "V" request's words, whatever their length and characters (control
// characters that separate nothing, bytes above 127) and however they are
// separated (runs of blanks, tabs, vertical tabs, form feeds, carriage
// returns, before, between and after them), reach the policy as a plain
// character-by-character reader finds them.
TEST_F(CommandTest, VerifyWordsOfAnyShape) {
  std::mt19937 rng(20261218);
  const std::string alphabet = std::string("abcXYZ019.@:-_*") + "\x01\x08\x1b\x1f\x7f\x80\xa0\xff";
  const char kSeparators[] = " \t\v\f\r";
  auto word = [&](size_t longest) {
    // Between 1 and longest characters, and never empty: an empty word would vanish between its
    // separators and shift the words after it.
    std::string w;
    const size_t n = 1 + rng() % longest;
    for (size_t i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  auto gap = [&] {
    std::string g;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) g += kSeparators[rng() % (sizeof kSeparators - 1)];
    return g;
  };
  auto address = [&] {
    std::string a;
    // Parts run from 0 to 299, so some addresses are invalid on purpose. They still reach the
    // policy, with ffffffff as the address.
    for (int part = 0; part < 4; ++part) a += (part ? "." : "") + std::to_string(rng() % 300);
    return a;
  };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> words = {word(40),  address(), word(70),
                                      address(), word(70),  std::to_string(67174400 + rng() % 1000)};
    if (rng() % 3 == 0) words[1] += "@" + address();
    if (rng() % 3 == 0) words[3] += ":" + std::to_string(rng() % 9) + "@" + address();
    // The index is 0 to 4, so the id in words[5] stays a valid number and the request is not
    // refused because of it.
    if (rng() % 4 == 0) words[rng() % 5] = word(20);  // anything where an endpoint goes
    const bool flagged = rng() % 2;
    if (flagged) words.push_back(std::to_string(rng() % 3));
    std::string args = rng() % 3 == 0 ? gap() : "";
    for (size_t w = 0; w < words.size(); ++w) args += (w ? gap() : "") + words[w];
    if (rng() % 3 == 0) args += gap();
    if (words[0].find('*') == 0 || words[3][0] == '*') continue;  // "*" registers instead

    // The expected text is built with the same endpoint reader and the same recorder as the real
    // one. This test therefore checks how the line is split into words, while the reading of
    // addresses is left to the ReqEndpoint tests.
    auto endpoint = [](const std::string& text, const std::string& host) {
      req_endpoint ep{};
      req_endpoint_parse(text.c_str(), &ep);
      ep.host = host.c_str();
      return RecordingPolicy::endpoint(ep);
    };
    // A request without the seventh word is expected to reach the policy with flags=0, just like
    // one that gives 0 explicitly.
    const std::string want = "V " + words[0] + " " + endpoint(words[1], words[2]) + " -> " +
                             endpoint(words[3], words[4]) + " " + words[5] +
                             " flags=" + (flagged ? words[6] : "0");
    RecordingPolicy::calls().clear();
    ASSERT_EQ(peer.ask("V" + args + "\n"), "VOK verified .v300\n") << i;
    ASSERT_EQ(calls(), strings{want}) << i;
  }
}

TEST_F(CommandTest, VerifyArguments) {
  // The two sides of the word limit: 383 characters reach the policy whole, and 384 refuse the
  // request.
  const std::string word383(383, 'w'), word384(384, 'w');
  // The ids sit around the limits. The port is the upper 16 bits, so 67108864 = 1024 * 65536 is
  // the lowest id accepted, and 67108863 belongs to port 1023 and is refused. 4294967295 is the
  // largest 32-bit value; one more is a bad command and does not wrap round to 0.
  struct verify_case {
    std::string args;
    std::string reply;
    std::string call;  // what the policy was handed, "" when nothing
    std::string logged;
  } cases[] = {
      {kCall + " 67174400", "VOK verified .v300\n", "V " + kEndpoints + " 67174400 flags=0", ""},
      {kCall + " 67174400 1", "VOK verified .v300\n", "V " + kEndpoints + " 67174400 flags=1", ""},
      {kCall + " 67174400 -3", "VOK verified .v300\n", "V " + kEndpoints + " 67174400 flags=-3", ""},
      // Ids are unsigned 32-bit: the ports of 32768 and up give ids of 2^31 and more.
      {kCall + " 4294967295", "VOK verified .v300\n", "V " + kEndpoints + " 4294967295 flags=0", ""},
      {kCall + " 67108864", "VOK verified .v300\n", "V " + kEndpoints + " 67108864 flags=0", ""},
      {kCall + " 67108863", "VNO\n", "",
       "301 Internal warning: bad pid in verify (67108863): " + kCall + " 67108863"},
      {kCall + " 67174400 1 extra", "VNO\n", "",
       "301 Internal warning: bad verify command (" + kCall + " 67174400 1 extra)"},
      {kCall, "VNO\n", "", "301 Internal warning: bad verify command (" + kCall + ")"},
      {kCall + " 67174400 x", "VNO\n", "",
       "301 Internal warning: bad verify command (" + kCall + " 67174400 x)"},
      {kCall + " 4294967296", "VNO\n", "",
       "301 Internal warning: bad verify command (" + kCall + " 4294967296)"},
      {kCall + " -1", "VNO\n", "", "301 Internal warning: bad verify command (" + kCall + " -1)"},
      {kCall + " 12abc", "VNO\n", "", "301 Internal warning: bad verify command (" + kCall + " 12abc)"},
      {word383 + " 192.0.2.7 c 198.51.100.9 s 67174400", "VOK verified .v300\n",
       "V " + word383 + " c0000207/00000000/0/00000000 c -> c6336409/00000000/0/00000000 s 67174400 flags=0",
       ""},
      // A word the reader could not hold whole is refused, not split.
      {word384 + " 192.0.2.7 c 198.51.100.9 s 67174400", "VNO\n", "",
       "301 Internal warning: bad verify command (" + word384 + " 192.0.2.7 c 198.51.100.9 s 67174400)"},
  };
  // One peer serves the whole table, so the cases also show that a refused request leaves the
  // connection open for the next. Calls and log are cleared each time, or a case would see what
  // the one before it left.
  for (const auto& c : cases) {
    RecordingPolicy::calls().clear();
    log.clear();
    EXPECT_EQ(peer.ask("V" + c.args + "\n"), c.reply) << c.args;
    EXPECT_EQ(calls(), c.call.empty() ? strings{} : strings{c.call}) << c.args;
    EXPECT_EQ(log.texts(), c.logged.empty() ? strings{} : strings{c.logged}) << c.args;
  }
}

TEST_F(CommandTest, QueryArguments) {
  const std::string e = "Q " + kEndpoints + " 67174400";
  // After the id come an optional record flag, taken as 0 when absent, and an optional user of up
  // to 31 characters. A refusal logs the arguments in full, even when the user is what was too
  // long.
  struct query_case {
    std::string args;
    std::string reply;
    std::string call;
    std::string logged;
  } cases[] = {
      {kCall + " 67174400", "QOK queried .v300\n", e + " record=0 user=", ""},
      {kCall + " 67174400 0", "QOK queried .v300\n", e + " record=0 user=", ""},
      {kCall + " 67174400 1", "QOK queried .v300\n", e + " record=1 user=", ""},
      {kCall + " 67174400 1 alice", "QOK queried .v300\n", e + " record=1 user=alice", ""},
      {kCall + " 67174400 0 alice", "QOK queried .v300\n", e + " record=0 user=alice", ""},
      {kCall + " 67174400 1 " + std::string(31, 'u'), "QOK queried .v300\n",
       e + " record=1 user=" + std::string(31, 'u'), ""},
      // Words after the user are not read.
      {kCall + " 67174400 1 alice more", "QOK queried .v300\n", e + " record=1 user=alice", ""},
      // A longer user is refused, never cut to another user's name.
      {kCall + " 67174400 1 " + std::string(32, 'u'), "QNO\n", "",
       "301 Internal warning: bad query command (" + kCall + " 67174400 1 " + std::string(32, 'u') + ")"},
      {kCall, "QNO\n", "", "301 Internal warning: bad query command (" + kCall + ")"},
      {kCall + " 67108863 1", "QNO\n", "",
       "301 Internal warning: bad pid in query (67108863): " + kCall + " 67108863 1"},
  };
  for (const auto& c : cases) {
    RecordingPolicy::calls().clear();
    log.clear();
    EXPECT_EQ(peer.ask("Q" + c.args + "\n"), c.reply) << c.args;
    EXPECT_EQ(calls(), c.call.empty() ? strings{} : strings{c.call}) << c.args;
    EXPECT_EQ(log.texts(), c.logged.empty() ? strings{} : strings{c.logged}) << c.args;
  }
}

TEST_F(CommandTest, StarDestinationRegistersWithoutADecision) {
  // With "*" in place of the destination address the reply is a bare "VOK", without the policy's
  // text, and the connection is registered straight away. Its destination is the host word that
  // follows.
  EXPECT_EQ(peer.ask("Vdns 192.0.2.7 client.example * server.example 67174400\n"), "VOK\n");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log.texts().empty()) << "no opening line for \"*\": " << log.dump();
  const sarnex_conn* c = connection_find(67174400);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->service, "dns");
  EXPECT_EQ(c->source, "client.example");
  EXPECT_EQ(c->destination, "server.example");
  // The port comes from the upper half of the id: 67174400 / 65536 = 1025. Registering the
  // connection also recorded the service name under that port.
  ASSERT_NE(csvr_find(1025), nullptr) << "the id's port is 1025";
  EXPECT_EQ(csvr_find(1025)->name, "dns");

  // "*+" is likewise answered without asking the policy, but here the opening line is logged, with
  // "default rule" where a rule would be named.
  EXPECT_EQ(peer.ask("Qftp 192.0.2.7 client.example *+ server.example 67174401 1\n"), "QOK\n");
  EXPECT_EQ(log.texts(),
            strings{"105 ftp[67174401]: connection for client.example to server.example [default rule]"});
  EXPECT_TRUE(calls().empty());
}

TEST_F(CommandTest, AuthorizeNeedsARegisteredConnection) {
  // The four refusals follow the order of the checks: no id, an id that is no number, an id below
  // the lowest port, and a valid id that no connection has. The first two log the arguments, the
  // last one just the id.
  EXPECT_EQ(peer.ask("Aalice\n"), "ANO\n");
  EXPECT_EQ(peer.ask("Aalice x\n"), "ANO\n");
  EXPECT_EQ(peer.ask("Aalice 67108863\n"), "ANO\n");
  EXPECT_EQ(peer.ask("Aalice 67174400\n"), "ANO\n");
  EXPECT_EQ(log.texts(), (strings{"301 Internal warning: bad authorize command (alice)",
                                  "301 Internal warning: bad authorize command (alice x)",
                                  "301 Internal warning: bad pid in authorize (67108863): alice 67108863",
                                  "301 Internal warning: can't find connection in authorize (67174400)"}));
  EXPECT_TRUE(calls().empty());

  connection_add("dns", "c", "s", 67174400, false, nullptr, nullptr, nullptr, "");
  // An id above 2^31, so reading it as a signed number would miss the connection. The request for
  // it below also uses tabs as separators and adds a list of groups, which the policy receives as
  // it was sent.
  connection_add("dns", "c", "s", 3000000000u, false, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(peer.ask("Aalice 67174400\n"), "AOK authorized\n");
  EXPECT_EQ(peer.ask("Abob\t3000000000\tgwpasswd-staff,gwpasswd-web\n"), "AOK authorized\n");
  EXPECT_EQ(calls(), (strings{"A alice (none) 67174400", "A bob gwpasswd-staff,gwpasswd-web 3000000000"}));
}

TEST_F(CommandTest, EpassFind) {
  // Endpoint, host and user are all required. The fourth word is optional and is recorded as
  // "(none)" when it is absent.
  EXPECT_EQ(peer.ask("E192.0.2.7 client.example\n"), "ENO\n");
  EXPECT_EQ(log.texts(), strings{"301 Internal warning: bad epass-find command (192.0.2.7 client.example)"});
  EXPECT_EQ(peer.ask("E192.0.2.7@192.0.2.1 client.example alice\n"), "Edns ftp \n");
  EXPECT_EQ(peer.ask("E192.0.2.7 client.example alice oob-none\n"), "Edns ftp \n");
  EXPECT_EQ(calls(), (strings{"E c0000207/c0000201/0/00000000 client.example alice (none)",
                              "E c0000207/00000000/0/00000000 client.example alice oob-none"}));
}

TEST_F(CommandTest, GroupsOfAUser) {
  EXPECT_EQ(peer.ask("Galice \n"), "GOK *ALL*\n") << "no users: everyone is in every group";
  const std::string users = "alice:xx:10:100:Alice:\nbob:xx:11:100:Bob:\n";
  gwpasswd_load_text(users.data(), users.size());
  EXPECT_EQ(peer.ask("Galice \n"), "GOK\n") << "no groups";
  std::string groups = "staff:x:100:alice\nweb:x:101:alice\n";
  gwgroup_load_text(groups.data(), groups.size());
  // Alice's primary group 100 is staff, whose member list names her as well. The length check on
  // the expected reply shows that staff is still listed just once.
  gwg_link_primary();
  const std::string expected = [] {
    std::string text = "GOK";
    // The expected reply follows alice's own list of groups, so the test depends on the order of
    // that list but does not prescribe it.
    for (const gwg_list* g = gwu_find("alice")->groups; g; g = g->next) text += " " + g->group->name;
    return text + "\n";
  }();
  EXPECT_EQ(expected.size(), std::string("GOK staff web\n").size());
  // The name must be followed by a separator: "Galice" alone gets GNO while "Galice " is answered.
  // Leading blanks, capitals and words after the name do not matter. An unknown or empty name gets
  // GNO and logs nothing.
  struct groups_case {
    const char* request;
    std::string reply;
  } cases[] = {
      {"Galice \n", expected}, {"G  ALICE x\n", expected}, {"Galice\n", "GNO\n"},
      {"Gcarol \n", "GNO\n"},  {"G \n", "GNO\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer.ask(c.request), c.reply) << c.request;
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(CommandTest, GroupsBeyondTheReplyAreCountedAndLogged) {
  std::string users = "alice:xx:10:100::\n", groups;
  for (int i = 0; i < 100; ++i) {
    char line[128];
    // "group", two digits and 33 letters make names of 40 characters, so a name and the blank
    // before it add 41 to the reply.
    snprintf(line, sizeof line, "group%02d%s:x:%d:alice\n", i, std::string(33, 'g').c_str(), 200 + i);
    groups += line;
  }
  gwpasswd_load_text(users.data(), users.size());
  gwgroup_load_text(groups.data(), groups.size());
  const std::string reply = peer.ask("Galice \n");
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(reply.substr(0, 3), "GOK");
  EXPECT_EQ(reply.back(), '\n');
  // Each name is 40 characters: names are added while the text is at most
  // 2,971 characters long, so the text stops at the first length beyond.
  const size_t text = reply.size() - 2;
  EXPECT_GT(text, 2971u);
  EXPECT_LE(text, 2971u + 41);
  EXPECT_EQ((text - 2) % 41, 0u);
  // By this arithmetic 72 names give 2 + 72 * 41 = 2,954, which leaves room for another; the 73rd
  // brings the text to 2,995 and stops it. The log then reports 100 - 73 = 27 groups ignored.
  const int kept = static_cast<int>((text - 2) / 41);
  EXPECT_EQ(log.texts(), strings{"301 Internal warning: Too many groups for user 'alice'. " +
                                 std::to_string(100 - kept) + " have been ignored."});
}

TEST_F(CommandTest, ListingIsNewestFirstThenEof) {
  EXPECT_EQ(peer.ask("D\n"), "DEOF\n");
  connection_add("dns", "a.example", "b.example", 67174400, false, nullptr, nullptr, nullptr, "");
  // Moves the fake clock between the two registrations, so the times in the listing tell them
  // apart: 1700000000 and 1700000005.
  clock.advance(5);
  connection_add("ftp", "c.example", "d.example", 3000000000u, false, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(peer.ask("D ignored\n"),
            "Dftp c.example d.example 3000000000 1700000005\n"
            "Ddns a.example b.example 67174400 1700000000\nDEOF\n");
}

TEST_F(CommandTest, KillAndShutdown) {
  // Static because the hook is a lambda without captures. It is set to 0 by a statement of its
  // own, since a repeated run of the test would not initialise it again.
  static int shutdowns;
  shutdowns = 0;
  command_shutdown_hook = [] { ++shutdowns; };
  EXPECT_EQ(peer.ask("S 4000000000\n"), "SOK\n") << "an unknown id is answered OK";
  EXPECT_EQ(shutdowns, 0);
  // Id 0 is the request to shut down. A reader that turned unreadable text into 0 would stop the
  // daemon here, so these forms must be refused before the number is looked at.
  EXPECT_EQ(peer.ask("Sfoo\n"), "SNO\n") << "text that is no number never shuts down";
  EXPECT_EQ(peer.ask("S\n"), "SNO\n");
  EXPECT_EQ(peer.ask("S 0 1\n"), "SNO\n");
  EXPECT_EQ(shutdowns, 0);
  EXPECT_EQ(log.texts(), (strings{"301 Internal warning: bad kill command (foo)",
                                  "301 Internal warning: bad kill command ()",
                                  "301 Internal warning: bad kill command ( 0 1)"}));
  peer.ask("S 0\n");
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(CommandTest, KillClosesTheConnectionAsTheOperator) {
  connection_add("dns", "a.example", "b.example", 67174400, true, nullptr, nullptr, nullptr, "");
  // Drops whatever registering the connection logged, so that the closing line is the one text
  // left to compare.
  log.clear();
  EXPECT_EQ(peer.ask("S 67174400\n"), "SOK\n");
  EXPECT_EQ(connection_find(67174400), nullptr);
  EXPECT_EQ(log.texts(), strings{"103 dns[67174400]: closing connection (killed by operator)"});
}

TEST_F(CommandTest, ReloadSendsTheNoticeOnlyAfterSuccess) {
  static int notices;
  static const char* result;
  notices = 0;
  // The text the reload returns becomes the reply after the letter "R", and it also decides the
  // notice: "NO" leaves the hook uncalled, "OK" calls it once.
  command_reload = [] { return result; };
  command_reload_hook = [] { ++notices; };
  result = "NO";
  EXPECT_EQ(peer.ask("R\n"), "RNO\n");
  EXPECT_EQ(notices, 0);
  result = "OK";
  EXPECT_EQ(peer.ask("R\n"), "ROK\n");
  EXPECT_EQ(notices, 1);
}

TEST_F(CommandTest, UnknownLetterClosesTheConnection) {
  // The log shows the letter and its code in hexadecimal: "X" is 58 and "v" is 76, so command
  // letters are case-sensitive. A control character is shown as "?", and an empty line is logged
  // with code 00.
  struct unknown_case {
    std::string line;
    std::string logged;
  } cases[] = {
      {"X something\n", "301 Internal warning: unknown command received (X) (58)"},
      {"v lower case\n", "301 Internal warning: unknown command received (v) (76)"},
      {"\n", "301 Internal warning: unknown command received (?) (00)"},
      {"\x01\n", "301 Internal warning: unknown command received (?) (01)"},
  };
  for (const auto& c : cases) {
    // A new peer for each case, because an unknown letter closes the connection and gets no reply.
    QueryPeer p;
    log.clear();
    EXPECT_EQ(p.ask(c.line), "");
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(log.texts(), strings{c.logged});
  }
}

TEST_F(CommandTest, RequestSplitOverWritesIsAnsweredAtItsNewline) {
  const std::string line = "V" + kCall + " 67174400\n";
  // Cuts after 1, 8, 15 and so on characters. The first part must get no reply and leave the
  // connection open, and the second must complete the same request.
  for (size_t cut = 1; cut < line.size(); cut += 7) {
    QueryPeer p;
    EXPECT_EQ(p.ask(line.substr(0, cut)), "") << cut;
    EXPECT_FALSE(p.closed());
    EXPECT_EQ(p.ask(line.substr(cut)), "VOK verified .v300\n") << cut;
  }
  QueryPeer p;
  // The hardest split: the daemon is served after each single byte, and the reply still comes
  // once, at the newline.
  for (char c : line) p.send(std::string(1, c)), p.serve();
  EXPECT_EQ(p.replies(), "VOK verified .v300\n");
}

TEST_F(CommandTest, CarriageReturnBeforeTheNewlineIsDropped) {
  EXPECT_EQ(peer.ask("V" + kCall + " 67174400\r\n"), "VOK verified .v300\n");
  EXPECT_EQ(peer.ask("Galice \r\n"), "GOK *ALL*\n");
  EXPECT_EQ(calls(), strings{"V " + kEndpoints + " 67174400 flags=0"});
}

TEST_F(CommandTest, PipelinedRequestsAreAnsweredInOrder) {
  // Four requests in one write are answered from one buffer. The listing is empty although V and Q
  // were accepted, because the recording policy registers no connection.
  EXPECT_EQ(peer.ask("V" + kCall + " 67174400\nQ" + kCall + " 67174401 1 alice\nGbob \nD\n"),
            "VOK verified .v300\nQOK queried .v300\nGOK *ALL*\nDEOF\n");
  EXPECT_EQ(calls(), (strings{"V " + kEndpoints + " 67174400 flags=0",
                              "Q " + kEndpoints + " 67174401 record=1 user=alice"}));
  // A request that follows in the same write is kept whole however long.
  const std::string longest = "G" + std::string(SARNEX_REQUEST_MAX - 1, 'x') + "\n";
  // The write ends 1,000 bytes into the second request. Answering the first must keep that
  // beginning, and the rest then completes a line of exactly SARNEX_REQUEST_MAX characters.
  EXPECT_EQ(peer.ask("Galice \n" + longest.substr(0, 1000)), "GOK *ALL*\n");
  EXPECT_EQ(peer.ask(longest.substr(1000)), "GOK *ALL*\n");
  EXPECT_FALSE(peer.closed());
  // Whatever follows a request that closes the connection goes with it.
  EXPECT_EQ(peer.ask("Galice \nX\nGalice \n"), "GOK *ALL*\n");
  EXPECT_TRUE(peer.closed());
}

TEST_F(CommandTest, LineLimit) {
  {
    QueryPeer p;  // 3,099 characters and the newline: answered
    EXPECT_EQ(p.ask("G" + std::string(SARNEX_REQUEST_MAX - 2, 'x') + " \n"), "GOK *ALL*\n");
    EXPECT_FALSE(p.closed());
  }
  {
    QueryPeer p;  // 3,100 bytes without a newline: closed
    p.send(std::string(SARNEX_REQUEST_MAX, 'x'));
    p.serve();
    EXPECT_FALSE(p.closed()) << "3,099 bytes may still end in a newline";
    // This byte is the first past SARNEX_REQUEST_MAX. It is no newline, so the line can no longer
    // be a valid one and the connection is closed without waiting for its end.
    p.send("y");
    p.serve();
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(p.replies(), "");
  }
  {
    QueryPeer p;  // in one write
    EXPECT_EQ(p.ask(std::string(SARNEX_LINE_SIZE, 'G') + "\n"), "");
    EXPECT_TRUE(p.closed());
  }
  {
    // The carriage return before the newline is no character of the line:
    // 3,099 characters and "\r\n" are answered, however they arrive.
    const std::string line = "G" + std::string(SARNEX_REQUEST_MAX - 2, 'x') + " \r\n";
    QueryPeer whole, cut;
    EXPECT_EQ(whole.ask(line), "GOK *ALL*\n");
    // All but the newline is sent: SARNEX_REQUEST_MAX characters and a carriage return. That is
    // one byte more than the limit, yet the connection stays open, because a newline may still
    // follow and turn the return into part of the line end.
    EXPECT_EQ(cut.ask(line.substr(0, line.size() - 1)), "");
    EXPECT_FALSE(cut.closed());
    EXPECT_EQ(cut.ask("\n"), "GOK *ALL*\n");
    QueryPeer over;  // but a character more is too many
    EXPECT_EQ(over.ask("G" + std::string(SARNEX_REQUEST_MAX - 1, 'x') + " \r\n"), "");
    EXPECT_TRUE(over.closed());
  }
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(CommandTest, EndOfStreamClosesQuietly) {
  // Closes the client's sending side only, so the daemon reads an end of stream while the client
  // can still receive.
  shutdown(peer.client_fd(), SHUT_WR);
  peer.serve();
  EXPECT_TRUE(peer.closed());
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(CommandTest, ReaderThatStopsReadingDoesNotBlock) {
  // A listing far larger than the socket buffers.
  for (uint32_t i = 0; i < 3000; ++i)
    connection_add("dns", "client.example", "server.example", 67174400 + i, false, nullptr, nullptr, nullptr,
                   "");
  // Small buffers at both ends make sure that 3,000 lines do not fit, so the daemon's write has to
  // stop part of the way.
  int small = 4096;
  setsockopt(peer.daemon_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.client_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  peer.send("D\n");
  peer.serve(false);  // returns: the daemon keeps the rest for later passes
  EXPECT_FALSE(peer.closed());
  const fddesc* d = fddesc_find(peer.daemon_fd());
  ASSERT_NE(d, nullptr);
  // The position in the listing is kept in the descriptor's record. It is above 0 while lines
  // remain, and later passes go on from there.
  EXPECT_GT(d->cursor, 0u) << "the listing is still under way";
  // Once the client reads, the rest follows, newest first and whole.
  peer.serve(true);
  const std::string all = peer.replies();
  size_t lines = 0;
  for (char c : all) lines += c == '\n';
  // 3,000 connections and the closing "DEOF" make 3,001 lines. The first line has the newest id,
  // 67174400 + 2,999 = 67177399, so nothing was lost or repeated at the point where writing
  // stopped.
  EXPECT_EQ(lines, 3001u);
  EXPECT_EQ(all.substr(0, 48), "Ddns client.example server.example 67177399 1700");
  EXPECT_EQ(all.substr(all.size() - 5), "DEOF\n");
}

TEST_F(CommandTest, RecordWithoutItsDescriptorIsClosed) {
  // Neither number has a record here. Both functions must report that and ask for the close
  // instead of working on a missing record.
  EXPECT_EQ(readcommand(1000), CMD_CLOSE);
  EXPECT_EQ(writecommand(1001), CMD_CLOSE);
  EXPECT_EQ(log.texts(), (strings{"301 Internal warning: can't find fd in readcommand (1000)",
                                  "301 Internal warning: can't find fd in writecommand (1001)"}));
}

// --- fd_iter ---

TEST(FdIter, AscendingBelowTheLimitAndSeesBitsAhead) {
  fd_set set;
  FD_ZERO(&set);
  // The descriptors sit on both sides of a 32-bit boundary (31 and 32) and leave wide gaps between
  // them, so the iterator has to cross word ends and skip empty stretches.
  for (int fd : {0, 5, 31, 32, 67, 200, 900}) FD_SET(fd, &set);
  fd_iter it;
  // The limit is exclusive: 901 is needed for 900 to be seen. The iterator works on the caller's
  // set, which is why bits set during the loop can still turn up.
  fd_iter_init(&it, &set, 901);
  std::vector<int> seen;
  for (int fd; (fd = fd_iter_next(&it)) >= 0;) {
    seen.push_back(fd);
    if (fd == 5) {
      FD_SET(3, &set);    // behind: not seen
      FD_SET(100, &set);  // ahead, in a word that was empty: seen
      FD_SET(6, &set);    // ahead in the same word: seen
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 5, 6, 31, 32, 67, 100, 200, 900}));
  // A second pass with the limit at 200 leaves out 200 itself. It starts from the beginning again,
  // so 3, which was set behind the first pass, is found now.
  fd_iter_init(&it, &set, 200);
  seen.clear();
  for (int fd; (fd = fd_iter_next(&it)) >= 0;) seen.push_back(fd);
  EXPECT_EQ(seen, (std::vector<int>{0, 3, 5, 6, 31, 32, 67, 100})) << "below the limit only";
  FD_ZERO(&set);
  fd_iter_init(&it, &set, FD_SETSIZE);
  EXPECT_EQ(fd_iter_next(&it), -1);
}

TEST(FdLimit, FallsAsTheHighestDescriptorsLeaveBothSets) {
  // The sets and fd_limit are shared by the whole process, so the test empties them before it
  // starts and again when it is done.
  fdset_reset();
  for (int fd : {3, 7, 9}) {
    fdset_add_read(fd);
    fdlimit_raise(fd);
  }
  fdset_add_write(12);
  fdlimit_raise(12);
  // The limit is one above the highest descriptor in either set, so 12 in the write set gives 13.
  // Removing 12 brings it to 10, removing 7 changes nothing while 9 is there, and removing 9 drops
  // it past the gap to 4.
  EXPECT_EQ(fd_limit, 13);
  fdset_remove_write(12);
  fdlimit_lower();
  EXPECT_EQ(fd_limit, 10);
  fdset_remove_read(7);
  fdlimit_lower();
  EXPECT_EQ(fd_limit, 10) << "9 is still in use";
  fdset_remove_read(9);
  fdlimit_lower();
  EXPECT_EQ(fd_limit, 4);
  fdset_reset();
}

}  // namespace
