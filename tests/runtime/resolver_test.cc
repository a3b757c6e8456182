// Stub resolver: name compression against the C library's, query building
// and ids, configuration loading, and (in a network namespace) the exchange
// with dnsmasq and with a scripted server sending what no real server does.
#include "runtime/host/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "tests/support/child.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;

// --- name compression ---

TEST(DnComp, MatchesTheCLibraryAndExpandsBack) {
  // The order matters, since a later name can point only at text already written:
  // "FOO.F.ISI.ARPA", "ARPA" and "f.isi.arpa" reuse the first entry. The rest cover a trailing
  // dot, an escaped dot, characters outside letters and digits, and a suffix shared by "y.lab.lab"
  // and "lab.lab".
  const char* names[] = {"F.ISI.ARPA", "FOO.F.ISI.ARPA",        "ARPA",      "f.isi.arpa", "x", "a.b.c.",
                         "a\\.b.c",    "host-1.example_2.test", "y.lab.lab", "lab.lab"};
  unsigned char ours[512], theirs[512];
  // The first entry is the start of the message, from which pointer offsets are counted, and a
  // null ends the list. The compressor appends the places of the names it writes, so both lists
  // must live through the whole loop.
  unsigned char* ours_ptrs[20] = {ours, nullptr};
  const unsigned char* theirs_ptrs[20] = {theirs, nullptr};
  // Names begin after the 12 bytes a DNS header takes, so the offsets in the pointers are those of
  // a real message: the first name is at 12, not 0.
  int ours_len = 12, theirs_len = 12;
  memset(ours, 0, 12);
  memset(theirs, 0, 12);
  for (const char* name : names) {
    const int a = dn_comp(name, ours + ours_len, sizeof ours - ours_len, ours_ptrs, ours_ptrs + 20);
    const int b = ns_name_compress(name, theirs + theirs_len, sizeof theirs - theirs_len, theirs_ptrs,
                                   theirs_ptrs + 20);
    // These two stop the test at the first difference, because the lengths move both buffers on
    // and a mismatch would make each later comparison meaningless.
    ASSERT_GT(a, 0) << name;
    ASSERT_EQ(a, b) << name;
    EXPECT_EQ(bytes(ours + ours_len, ours + ours_len + a),
              bytes(theirs + theirs_len, theirs + theirs_len + b))
        << name;
    ours_len += a;
    theirs_len += b;
  }
  // RFC 1035 4.1.4: FOO.F.ISI.ARPA is FOO and a pointer to F.ISI.ARPA;
  // ARPA is a pointer into F.ISI.ARPA.
  EXPECT_EQ(bytes(ours + 24, ours + 30), (bytes{3, 'F', 'O', 'O', 0xC0, 12}));
  // The first name puts F at 12, ISI at 14 and ARPA at 18, so "ARPA" alone becomes a pointer to
  // offset 18.
  EXPECT_EQ(bytes(ours + 30, ours + 32), (bytes{0xC0, 18}));

  // The second pass walks the same buffer name by name. The return value is the space taken at
  // this place, not the length of the expanded name: 6 for "FOO.F.ISI.ARPA" (four bytes of label
  // and a two-byte pointer) and 2 for "ARPA". That makes it the step to the next name.
  int at = 12;
  for (const char* name : names) {
    char out[256], lib[256];
    const int n = dn_expand(ours, ours + ours_len, ours + at, out, sizeof out);
    ASSERT_GT(n, 0) << name;
    ASSERT_EQ(ns_name_uncompress(ours, ours + ours_len, ours + at, lib, sizeof lib), n) << name;
    std::string expected = name;
    // Expansion writes no final dot, so "a.b.c." comes back as "a.b.c". The escaped dot of
    // "a\.b.c" does come back with its backslash.
    if (expected.back() == '.') expected.pop_back();
    if (strcasecmp(name, "f.isi.arpa") == 0) expected = "F.ISI.ARPA";  // found as the earlier name
    EXPECT_STREQ(out, expected.c_str()) << name;
    EXPECT_EQ(dn_skipname(ours + at, ours + ours_len), n) << name;
    at += n;
  }
}

// A label holds at most 63 bytes, and the result counts a length byte for each label plus the
// final zero: 63 letters give 1 + 63 + 1 = 65, and "abc.def" gives 4 + 4 + 1 = 9. A buffer of 8 is
// therefore one byte short. Null pointer lists turn compression off.
TEST(DnComp, RefusesBadNamesAndShortBuffers) {
  unsigned char buf[300];
  EXPECT_EQ(dn_comp("a..b", buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(dn_comp(std::string(64, 'x').c_str(), buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(dn_comp(std::string(63, 'x').c_str(), buf, sizeof buf, nullptr, nullptr), 65);
  EXPECT_EQ(dn_comp("abc.def", buf, 8, nullptr, nullptr), -1);
  EXPECT_EQ(dn_comp("abc.def", buf, 9, nullptr, nullptr), 9);
}

// A message with a header and whatever follows it.
bytes msg(const bytes& body) {
  // The body lands at offset 12, so a case can write 0xC0, 12 to point at its own first byte.
  bytes m(12 + body.size(), 0);
  std::copy(body.begin(), body.end(), m.begin() + 12);
  return m;
}

TEST(DnExpand, RefusesLoopsAndReadsPastTheEnd) {
  // Offsets count from the start of the message. In the circle, the pointer at 12 leads to 14 and
  // the one at 14 leads back to 12; in the label case, 'a' is read again on each turn. The cases
  // that run past the end rely on the message stopping exactly where the body does.
  struct {
    const char* what;
    bytes body;
  } cases[] = {
      {"pointer to itself", {0xC0, 12}},
      {"two pointers in a circle", {0xC0, 14, 0xC0, 12}},
      {"label then pointer back to it", {1, 'a', 0xC0, 12}},
      {"pointer past the end", {0xC0, 200}},
      {"label runs past the end", {5, 'a', 'b'}},
      {"no terminating zero", {1, 'a'}},
      {"half a pointer", {0xC0}},
      {"reserved label type 01", {0x40, 'a', 0}},
      {"reserved label type 10", {0x80, 'a', 0}},
  };
  for (auto& c : cases) {
    const bytes m = msg(c.body);
    char out[256];
    EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, out, sizeof out), -1) << c.what;
    // The library's own function must refuse the same input, which shows that the expectation is
    // not peculiar to this resolver.
    EXPECT_EQ(ns_name_uncompress(m.data(), m.data() + m.size(), m.data() + 12, out, sizeof out), -1)
        << c.what;
  }
  const bytes m = msg({3, 'a', 'b', 'c', 0});
  char out[8];
  // "abc" needs four bytes with its NUL, so a size of 3 fails and 4 is just enough. The 5 returned
  // is what was read from the message: the length byte, three letters and the final zero.
  EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, out, 3), -1) << "no room for the NUL";
  EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, out, 4), 5);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + m.size(), out, 5), -1) << "starts at the end";
  // The end given here is after 'b', while the length byte promises three letters, so skipping
  // must fail as expanding would.
  EXPECT_EQ(dn_skipname(m.data() + 12, m.data() + 15), -1);
}

TEST(DnExpand, EscapesDotsAndKeepsBlanksForTheNameCheck) {
  // The first label is the three bytes "a.b", with a dot that is data and not a separator. Without
  // the backslash the output would read as three labels. The blank in the second label is passed
  // through as it is.
  const bytes m = msg({3, 'a', '.', 'b', 3, 'x', ' ', 'y', 0});
  char out[64];
  ASSERT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, out, sizeof out), 9);
  EXPECT_STREQ(out, "a\\.b.x y");
}

// --- queries and ids ---

std::vector<uint32_t> draws;
// Counts the calls to the scripted source. The tests that use it run in a child process, so each
// starts from zero.
size_t next_draw = 0;
uint32_t seen_mask = 0;
int seen_strength = 0;

uint32_t scripted_source(uint32_t mask, int strength) {
  seen_mask = mask;
  seen_strength = strength;
  // Wraps round to the first value when the script runs out, so a list of one value gives the same
  // draw every time.
  return draws[next_draw++ % draws.size()];
}

TEST(ResRandomid, UniqueWithinAGenerationThenTheNextPrefix) {
  expect_child_passes([] {
    draws.clear();
    // The values are 0x1000 to 0x1FFF, so the low 12 bits run through 0 to 4095 once each. If bit
    // 12 were let through, the ids would not start at 0.
    for (uint32_t v = 0; v < 4096; ++v) draws.push_back(v | 0x1000);  // bit 12 is ignored
    res_set_id_source(scripted_source);
    std::set<uint16_t> ids;
    for (int i = 0; i < 4096; ++i) ids.insert(res_randomid());
    EXPECT_EQ(ids.size(), 4096u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 4095);
    // The source is asked for 13 bits (8191 is 0x1FFF), though only 12 of them reach the id.
    EXPECT_EQ(seen_mask, 8191u);
    EXPECT_EQ(seen_strength, 1);
    // The source starts over: four used ids in a row begin generation 1.
    EXPECT_EQ(res_randomid(), (1 << 12) | 4);
    // Draws 0 to 3 were refused as used and draw 4 was accepted under the new prefix, giving 4096
    // + 4 = 4100. That is five draws for one id. The next draw, 5, is unused in the new generation
    // and is taken at once.
    EXPECT_EQ(next_draw, 4096u + 5);
    EXPECT_EQ(res_randomid(), (1 << 12) | 5);
  });
}

TEST(ResMkquery, LayoutIdAndRecursionBit) {
  expect_child_passes([] {
    // A single value makes the id predictable: 0x123 appears as the bytes 0x01, 0x23 at the head
    // of the query.
    draws = {0x123};
    res_set_id_source(scripted_source);
    res_set_conf_path("/nonexistent/resolv.conf");
    res_init();
    unsigned char buf[64];
    const int n = res_mkquery(QUERY, "a.example", C_IN, T_A, nullptr, 0, nullptr, buf, sizeof buf, &res_main);
    // The header takes 12 bytes: the id, a flag byte of 0x01 for recursion desired, and a question
    // count of 1. The name takes 11 (2 + 8 + 1), and type and class take 4, which makes 27.
    const bytes expected = {0x01, 0x23, 0x01, 0,   0,   1,   0,   0,   0, 0, 0, 0, 1, 'a',
                            7,    'e',  'x',  'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(bytes(buf, buf + n), expected);
    // A buffer of 11 cannot hold even the header, and 26 is one byte less than the whole query.
    EXPECT_EQ(res_mkquery(QUERY, "a.example", C_IN, T_A, nullptr, 0, nullptr, buf, 11, &res_main), -1);
    EXPECT_EQ(res_mkquery(QUERY, "a.example", C_IN, T_A, nullptr, 0, nullptr, buf, 26, &res_main), -1);
    res_main.options &= ~RES_OPT_RECURSE;
    ASSERT_GT(res_mkquery(QUERY, "x", C_IN, T_A, nullptr, 0, nullptr, buf, sizeof buf, &res_main), 0);
    EXPECT_EQ(buf[2] & 1, 0);
    const unsigned char data[4] = {192, 0, 2, 1};
    const int iq = res_mkquery(IQUERY, "", C_IN, T_A, data, 4, nullptr, buf, sizeof buf, &res_main);
    // An inverse query has no question. After the header comes an answer record: one zero byte for
    // the root name, ten bytes of type, class, time to live and data length, then the four address
    // bytes, which thus begin at 23.
    ASSERT_EQ(iq, 12 + 1 + 10 + 4);
    // The opcode sits above the three low bits of this byte. The top bit is clear in a query, so
    // the shift leaves the opcode alone.
    EXPECT_EQ(buf[2] >> 3, IQUERY);
    EXPECT_EQ(buf[7], 1) << "one answer record";
    EXPECT_EQ(bytes(buf + 23, buf + 27), bytes(data, data + 4));
  });
}

// --- configuration ---

class ResolvConfTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. Only the path is made here; a test
  // that writes nothing runs without a configuration file.
  std::string conf = dir.file("resolv.conf");

  // Copies the search list, which ends at a null pointer, into strings that can be compared whole.
  std::vector<std::string> search(const res_state_layout& s) {
    std::vector<std::string> out;
    for (char* const* p = s.dnsrch; *p; ++p) out.push_back(*p);
    return out;
  }
  static std::string server(const res_state_layout& s, int i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.nsaddr_list[i].sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(s.nsaddr_list[i].sin_port));
  }
};

TEST_F(ResolvConfTest, WithoutFilesTheLoopbackServerAndDefaults) {
  expect_child_passes([&] {
    // The variable would override the domain, so a value in the tester's environment must not leak
    // in.
    unsetenv("LOCALDOMAIN");
    hostinfo_set_hostname("fw.a.b.example.com");
    res_set_conf_path(conf.c_str());
    res_init();
    EXPECT_EQ(res_main.retrans, 5);
    EXPECT_EQ(res_main.retry, 4);
    EXPECT_EQ(res_main.options, RES_OPT_DEFAULT | RES_OPT_INIT | RES_OPT_STAYOPEN);
    ASSERT_EQ(res_main.nscount, 1);
    EXPECT_EQ(server(res_main, 0), "127.0.0.1:53");
    // The domain is what follows the first dot of the host name. The search list then drops one
    // label at a time and stops at two, so "com" alone is not searched.
    EXPECT_STREQ(res_main.default_domain, "a.b.example.com");
    EXPECT_EQ(search(res_main),
              (std::vector<std::string>{"a.b.example.com", "b.example.com", "example.com"}));
    EXPECT_EQ(res_local.nscount, 0);
    EXPECT_EQ(res_local.options, RES_OPT_DEFAULT | RES_OPT_INIT);
  });
}

TEST_F(ResolvConfTest, FileLinesAndTheLocalCompanion) {
  expect_child_passes([&] {
    unsetenv("LOCALDOMAIN");
    write_file(conf,
               "# comment\n; comment\ndomain corp.example\nnameserver 192.0.2.1\nnameserver bogus\n"
               "nameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n"
               "search " +
                   std::string(9000, 'x') +
                   "\n"  // dropped whole
                   "search one.example two.example\n");
    write_file(conf + ".local", "nameserver 198.51.100.53\n");
    res_set_conf_path(conf.c_str());
    res_init();
    ASSERT_EQ(res_main.nscount, 3);
    EXPECT_EQ(server(res_main, 0), "192.0.2.1:53");
    EXPECT_EQ(server(res_main, 2), "192.0.2.3:53");
    EXPECT_EQ(search(res_main), (std::vector<std::string>{"one.example", "two.example"}));
    ASSERT_EQ(res_local.nscount, 1);
    EXPECT_EQ(server(res_local, 0), "198.51.100.53:53");
    EXPECT_EQ(res_main.options & RES_OPT_STAYOPEN, 0u) << "a local server stops keeping sockets open";
    EXPECT_EQ(res_local.options & RES_OPT_STAYOPEN, 0u);
  });
}

TEST_F(ResolvConfTest, LocaldomainOverridesDomainAndSearch) {
  expect_child_passes([&] {
    // The first word becomes the default domain and all the words become the search list. The file
    // sets both as well, so the test shows which of them wins.
    setenv("LOCALDOMAIN", "env.example other.example", 1);
    write_file(conf, "domain corp.example\nsearch s.example\n");
    res_set_conf_path(conf.c_str());
    res_init();
    EXPECT_STREQ(res_main.default_domain, "env.example");
    EXPECT_EQ(search(res_main), (std::vector<std::string>{"env.example", "other.example"}));
  });
}

TEST_F(ResolvConfTest, ChangesSeenAfterThirtySecondsAndDebugKeys) {
  expect_child_passes([&] {
    unsetenv("LOCALDOMAIN");
    const std::string cfdir = test_config_dir();
    write_file(cfdir + "/config.cf", "resolver.debug=1\n");
    // The clock is faked before the first load, so the time noted then and the times compared
    // later come from the same clock.
    FakeClock clock(2000000000);
    replace_file(conf, "nameserver 192.0.2.1\n");
    res_set_conf_path(conf.c_str());
    res_init();
    EXPECT_EQ(server(res_main, 0), "192.0.2.1:53");
    EXPECT_EQ(res_main.options & RES_OPT_DEBUG, RES_OPT_DEBUG);
    EXPECT_EQ(res_local.options & RES_OPT_DEBUG, 0u);
    replace_file(conf, "nameserver 192.0.2.2\n");
    clock.advance(20);
    res_init();
    EXPECT_EQ(server(res_main, 0), "192.0.2.1:53") << "not tested again within 30 seconds";
    // 20 + 11 makes 31 seconds since the first load, just past the limit.
    clock.advance(11);
    res_init();
    EXPECT_EQ(server(res_main, 0), "192.0.2.2:53");
  });
}

// Timing set by a program holds for both states and survives reloads.
TEST_F(ResolvConfTest, TimingKeptAcrossReloads) {
  expect_child_passes([&] {
    FakeClock clock(2000000000);
    replace_file(conf, "nameserver 192.0.2.1\n");
    res_set_conf_path(conf.c_str());
    res_init();
    res_set_timing(3, 2);
    EXPECT_EQ(res_main.retrans, 3);
    EXPECT_EQ(res_local.retry, 2);
    replace_file(conf, "nameserver 192.0.2.2\n");
    clock.advance(31);
    res_init();
    // The new address proves that the file was read again; without this check, the timing below
    // could simply be left over from the first load.
    EXPECT_EQ(server(res_main, 0), "192.0.2.2:53");
    EXPECT_EQ(res_main.retrans, 3);
    EXPECT_EQ(res_main.retry, 2);
  });
}

// --- exchanges in a network namespace ---

class ResolverLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all on a machine without the needed
    // programs or rights.
    const std::string why = lab_unavailable({"dnsmasq", "dig"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Runs the body in a child inside a new network namespace, with the
  // resolver pointed at a resolv.conf of the given text.
  void lab(const std::string& resolv_conf, const std::function<void()>& body) {
    // Made in the parent, so the directory and its file outlive the child that reads them.
    TempDir dir;
    const std::string conf = dir.file("resolv.conf");
    write_file(conf, resolv_conf);
    expect_child_passes([&] {
      // This returns from the lambda on failure, so the body does not run in the tester's own
      // network.
      ASSERT_TRUE(lab_enter_netns());
      unsetenv("LOCALDOMAIN");
      hostinfo_set_hostname("fw");
      res_set_conf_path(conf.c_str());
      body();
    });
  }
};

// The answer count is a big-endian number in bytes 6 and 7 of the header: 0 and 40 give 40.
int answer_count(const unsigned char* answer) { return (answer[6] << 8) | answer[7]; }

TEST_F(ResolverLab, TruncatedDatagramAnswerIsFetchedOverTcp) {
  lab("nameserver 127.0.0.2\n", [] {
    std::vector<std::string> records;
    // Each address record takes 16 bytes even with its name compressed to a pointer, so forty take
    // 640. That is more than the 512 bytes a plain datagram answer may hold, which forces the
    // switch to TCP.
    for (int i = 1; i <= 40; ++i) records.push_back("--host-record=many.lab,192.0.2." + std::to_string(i));
    Dnsmasq dns("127.0.0.2", records);
    ASSERT_TRUE(dns.ok());
    unsigned char answer[2048];
    res_init();
    const int n = res_query("many.lab", C_IN, T_A, answer, sizeof answer, &res_main);
    ASSERT_GT(n, 512) << "the whole answer, which a datagram could not carry";
    EXPECT_EQ(answer_count(answer), 40);
    EXPECT_EQ(answer[2] & 0x02, 0) << "not truncated";
    EXPECT_EQ(dns.queries("A", "many.lab"), 2) << "once by datagram, once over TCP";

    // Over TCP, an answer longer than the buffer is cut to it, marked
    // truncated, and the rest is read and dropped.
    res_main.options |= RES_OPT_USEVC;
    unsigned char query[512], small[300];
    const int q =
        res_mkquery(QUERY, "many.lab", C_IN, T_A, nullptr, 0, nullptr, query, sizeof query, &res_main);
    ASSERT_GT(q, 0);
    // Over TCP a length comes before each message. If the part beyond 300 bytes stayed unread, the
    // next exchange would take its length from the middle of this answer.
    EXPECT_EQ(res_send(query, q, small, sizeof small, &res_main), 300);
    EXPECT_EQ(small[2] & 0x02, 0x02);
    EXPECT_EQ(res_send(query, q, answer, sizeof answer, &res_main), n) << "the connection stayed in step";
  });
}

TEST_F(ResolverLab, OnlyTheServersAnswerToTheQuestionAsked) {
  // The first server refuses (nothing listens), so the query goes to the
  // second by an unconnected socket, which sees every datagram.
  lab("nameserver 127.0.0.1\nnameserver 127.0.0.2\n", [] {
    ScriptedDns server("127.0.0.2",
                       [](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
                         auto with = [&](const char* addr) {
                           return dns_reply(q.bytes, {{dns_qname_ptr(), T_A, C_IN, 60, dns_a_rdata(addr)}});
                         };
                         send(with("192.0.2.61"), 1);  // from another address
                         send(with("192.0.2.62"), 2);  // from another port of the server
                         bytes wrong_id = with("192.0.2.63");
                         // Flips one bit of the id; everything else in the reply is right.
                         wrong_id[1] ^= 1;
                         send(wrong_id, 0);
                         const bytes other = dns_query(0, "other.lab", T_A);
                         bytes wrong_question =
                             dns_reply(other, {{dns_qname_ptr(), T_A, C_IN, 60, dns_a_rdata("192.0.2.64")}});
                         // The reply was built for another query, so the id of the real one is
                         // copied in. Only the question is then left to give it away.
                         wrong_question[0] = q.bytes[0];
                         wrong_question[1] = q.bytes[1];
                         send(wrong_question, 0);
                         bytes looping(q.bytes.begin(),
                                       q.bytes.begin() + 12);  // its question points at itself
                         for (uint8_t b : {0xC0, 12, 0, 1, 0, 1}) looping.push_back(b);
                         // Sets the response bit, so that the message is not dropped merely for
                         // being a query. The pointer it carries is at offset 12 and leads to 12.
                         looping[2] |= 0x80;
                         send(looping, 0);
                         send(bytes{q.bytes[0], q.bytes[1], 0x81}, 0);  // shorter than a header
                         send(with("192.0.2.65"), 0);
                       },
                       {"127.0.0.3:53", "127.0.0.2:5353"});
    unsigned char answer[512];
    const int n = res_query("x.lab", C_IN, T_A, answer, sizeof answer, &res_main);
    ASSERT_GT(n, 0);
    // The address record comes last in the reply, so its four data bytes are the last four of the
    // answer.
    EXPECT_EQ(bytes(answer + n - 4, answer + n), dns_a_rdata("192.0.2.65"));
  });
}

TEST_F(ResolverLab, NoServerListeningIsRefusedAtOnce) {
  lab("", [] {
    unsigned char answer[512];
    // Cleared first, so that the value checked below was set by this call.
    errno = 0;
    EXPECT_EQ(res_query("x.lab", C_IN, T_A, answer, sizeof answer, &res_main), -1);
    EXPECT_EQ(res_h_errno, TRY_AGAIN);
    EXPECT_EQ(errno, ECONNREFUSED) << "queries went to 127.0.0.1 port 53";
  });
}

TEST_F(ResolverLab, SilentServerTimesOutAfterItsRounds) {
  lab("nameserver 127.0.0.2\n", [] {
    ScriptedDns silent("127.0.0.2", [](const ScriptedDns::query&, const ScriptedDns::send_fn&) {});
    res_init();
    // Set after res_init, which fills in the defaults. With one server, two rounds make the two
    // datagrams counted at the end, and the short interval keeps the test quick.
    res_main.retrans = 1;
    res_main.retry = 2;
    unsigned char q[512], answer[512];
    const int n = res_mkquery(QUERY, "x.lab", C_IN, T_A, nullptr, 0, nullptr, q, sizeof q, &res_main);
    errno = 0;
    EXPECT_EQ(res_send(q, n, answer, sizeof answer, &res_main), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(silent.received(), 2);
  });
}

TEST_F(ResolverLab, SearchTriesTwoDotNamesAsGivenFirstAndLast) {
  lab("nameserver 127.0.0.2\nsearch example.lab\n", [] {
    // The script adds to the list while the test body waits for answers, so both sides take the
    // lock.
    std::mutex m;
    std::vector<std::string> asked;
    ScriptedDns server("127.0.0.2", [&](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      {
        std::lock_guard<std::mutex> g(m);
        asked.push_back(dns_question_name(q.bytes));
      }
      // Each name is denied, so the search runs through to its end and the list shows the full
      // order.
      send(dns_reply(q.bytes, {}, NXDOMAIN), 0);
    });
    unsigned char answer[512];
    EXPECT_EQ(res_search("a.b.c", C_IN, T_A, answer, sizeof answer, &res_main), -1);
    EXPECT_EQ(res_h_errno, HOST_NOT_FOUND);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b.c", "a.b.c.example.lab", "a.b.c"}));
    asked.clear();
  });
}

TEST_F(ResolverLab, SearchListForOneDotAndNoDotNames) {
  lab("nameserver 127.0.0.2\nsearch one.lab two.lab\n", [] {
    std::mutex m;
    std::vector<std::string> asked;
    ScriptedDns server("127.0.0.2", [&](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      const std::string name = dns_question_name(q.bytes);
      {
        std::lock_guard<std::mutex> g(m);
        asked.push_back(name);
      }
      if (name == "host.two.lab")
        send(dns_reply(q.bytes, {}, NOERROR), 0);  // the name exists without an address
      else
        send(dns_reply(q.bytes, {}, NXDOMAIN), 0);
    });
    unsigned char answer[512];
    EXPECT_EQ(res_search("host", C_IN, T_A, answer, sizeof answer, &res_main), -1);
    // The first domain denied the name, but the empty answer from the second shows that it exists
    // there, so the result is NO_DATA and not HOST_NOT_FOUND. The bare "host" is not asked at all.
    // "a.b", with one dot, goes through the list first and is asked as given last.
    EXPECT_EQ(res_h_errno, NO_DATA);
    EXPECT_EQ(res_search("a.b", C_IN, T_A, answer, sizeof answer, &res_main), -1);
    EXPECT_EQ(res_search("a.b.", C_IN, T_A, answer, sizeof answer, &res_main), -1);
    std::lock_guard<std::mutex> g(m);
    // The trailing dot counts as a dot: "a.b." has two, so it is asked as
    // given before and after the (skipped) list.
    EXPECT_EQ(asked, (std::vector<std::string>{"host.one.lab", "host.two.lab", "a.b.one.lab", "a.b.two.lab",
                                               "a.b", "a.b", "a.b"}));
  });
}

}  // namespace
