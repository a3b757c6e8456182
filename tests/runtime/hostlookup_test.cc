// Host lookups: dotted addresses, host.conf and the RESOLV_* variables, the
// hosts file, and (in a network namespace) DNS answers from dnsmasq compared
// with dig's and bad answers from a scripted server.
#include "runtime/host/hostlookup.h"

#include <arpa/nameser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "runtime/host/resolver.h"
#include "tests/support/child.h"
#include "tests/support/dns_lab.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Checks name and address lookups from the bottom up: the address parser, the host.conf settings,
// the hosts file, and then answers from DNS servers started by the test. The first helpers turn a
// hostent into plain strings, so that results can be compared with lists and with dig's output. A
// case writes its configuration into a temporary directory, and its body runs in a child that
// points the lookup code there before anything is asked. The DNS cases build on the same fixture
// and add a network namespace and a resolver configuration. Lookups report failure by a null
// result and the reason in res_h_errno.
std::string dotted(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Copies the addresses out as text, in the order of the list, which ends with a null pointer.
std::vector<std::string> addresses(const struct hostent* h) {
  std::vector<std::string> out;
  for (char** p = h->h_addr_list; *p; ++p) {
    in_addr_t a;
    // An entry is four raw bytes behind a char pointer; copying them avoids relying on their
    // alignment.
    memcpy(&a, *p, 4);
    out.push_back(dotted(a));
  }
  return out;
}

// Copies the names, so that the list stays valid whatever later lookups do with the hostent.
std::vector<std::string> aliases(const struct hostent* h) {
  std::vector<std::string> out;
  for (char** p = h->h_aliases; *p; ++p) out.push_back(*p);
  return out;
}

// An address has exactly four parts of at most 255 each. A leading 0 makes a part octal and 0x
// makes it hexadecimal, so 010 is 8 and 0400, which is 256, is refused. Text after white space is
// ignored, while anything else directly after the last part makes the address invalid.
TEST(InetAddrParse, Table) {
  struct {
    const char* text;
    const char* address;  // null: invalid
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.0.0.0x1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"09.0.0.1", "9.0.0.1"},    // 9 in an octal part counts at its value
      {"019.0.0.1", "17.0.0.1"},  // 1 * 8 + 9
      {"1..2.3", "1.0.2.3"},      // an empty part is 0
      {"1.2.3.4 more text", "1.2.3.4"},
      {"1.2.3.4\tx", "1.2.3.4"},
      {"1.2.3.4\n", "1.2.3.4"},
      {"1.2.3.4x", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.0x100", nullptr},
      {"0400.0.0.1", nullptr},
      {"1.2.3.4\xa0", nullptr},  // a byte above 127 is not white space
      {"\xb1.2.3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (auto& c : cases) {
    in_addr_t a = 0;
    const int ok = inet_addr_parse(c.text, &a);
    EXPECT_EQ(ok, c.address ? 1 : 0) << c.text;
    if (c.address) {
      EXPECT_EQ(dotted(a), c.address) << c.text;
      EXPECT_EQ(inet_addr(c.text), a) << c.text;
      struct in_addr lib;
      // The C library is a second opinion only where it accepts the text. Empty parts and texts
      // with a 9 are left out, since the parser has rules of its own for an empty part and for a 9
      // in an octal one.
      if (inet_aton(c.text, &lib) && std::string(c.text).find("..") == std::string::npos &&
          std::string(c.text).find('9') == std::string::npos) {
        EXPECT_EQ(lib.s_addr, a) << c.text << " as the C library reads it";
      }
    } else {
      EXPECT_EQ(inet_addr(c.text), INADDR_NONE) << c.text;
    }
  }
  // The address pointer may be null when only the validity is wanted; a null text is simply
  // invalid.
  EXPECT_EQ(inet_addr_parse("1.2.3.4", nullptr), 1);
  EXPECT_EQ(inet_addr_parse(nullptr, nullptr), 0);
}

// Each case in a child: host.conf settings and the environment are
// per process.
class HostLookupTest : public ::testing::Test {
 protected:
  // Declared before the paths below, because members are initialised in this order and both paths
  // are made from it.
  TempDir dir;
  std::string hosts = dir.file("hosts");
  std::string host_conf = dir.file("host.conf");

  // Clears the variables that would override the files, sets the paths and the host name, then
  // runs the body. What the body does to the environment ends with the child, so one case cannot
  // affect the next.
  void run(const std::function<void()>& body) {
    expect_child_passes([&] {
      for (const char* v : {"RESOLV_HOST_CONF", "RESOLV_SERV_ORDER", "RESOLV_MULTI", "RESOLV_REORDER",
                            "RESOLV_ADD_TRIM_DOMAINS", "RESOLV_OVERRIDE_TRIM_DOMAINS", "LOCALDOMAIN"})
        unsetenv(v);
      hosts_set_paths(hosts.c_str(), host_conf.c_str());
      hostinfo_set_hostname("fw");
      body();
    });
  }
};

// The list ends at HOST_SOURCE_NONE. In the expected values below 1 stands for bind, 2 for hosts
// and 3 for nis.
std::vector<int> order_of(const host_conf_settings& s) {
  std::vector<int> out;
  for (int i = 0; s.order[i] != HOST_SOURCE_NONE; ++i) out.push_back(s.order[i]);
  return out;
}

// Keywords match in any case, sources may be separated by commas, semicolons, colons or blanks,
// and a source named twice is kept twice. Bare "hosts" and "bind" lines add to the order one after
// the other. Only four trim domains are kept, so the fifth, "e", is dropped without a message. A
// command without its argument is reported and leaves its setting alone, as multi shows by staying
// on.
TEST_F(HostLookupTest, HostConfOrderSwitchesAndMessages) {
  struct {
    const char* text;
    std::vector<int> order;
    bool multi;
    std::vector<std::string> trims;
    std::string stderr_text;
  } cases[] = {
      {"order bind,hosts\n", {1, 2}, true, {}, ""},
      {"ORDER Hosts;BIND:nis  bind\n", {2, 1, 3, 1}, true, {}, ""},
      {"order bindery hostsfile nisplus\n", {1, 2, 3}, true, {}, ""},  // matched on their first letters
      {"hosts\nbind\n", {2, 1}, true, {}, ""},
      {"multi off\nreorder on\nhosts\n", {2}, false, {}, ""},
      {"order dns\n",
       {},
       true,
       {},
       "resolv+: PATH: \"order\" command incorrectly formatted.\nresolv+: \"dns\" is an invalid keyword\n"
       "resolv+: valid keywords are: bind, hosts and nis\n"
       "resolv+: search order not specified or unrecognized keyword, host resolution will fail.\n"},
      {"order\nmulti\ntrim\n",
       {},
       true,
       {},
       "resolv+: PATH: \"order\" command incorrectly formatted.\n"
       "resolv+: PATH: \"multi\" command incorrectly formatted.\n"
       "resolv+: PATH: \"trim\" command incorrectly formatted.\n"},
      {"multi on\n", {}, true, {}, ""},  // a file without an order line: every lookup fails
      {"# order bind\ntrim .a.example\ntrim b.example\ntrim c\ntrim d\ntrim e\nbind\n",
       {1},
       true,
       {".a.example", "b.example", "c", "d"},
       ""},
  };
  for (auto& c : cases) {
    run([&] {
      write_file(host_conf, c.text);
      ::testing::internal::CaptureStderr();
      // The file is read inside the capture because its complaints go straight to standard error
      // and not to the log.
      const host_conf_settings s = host_conf_current();
      std::string err = ::testing::internal::GetCapturedStderr();
      // The messages name the file by its temporary path, which differs from run to run, so each
      // occurrence is replaced by PATH before comparing.
      for (size_t at; (at = err.find(host_conf)) != std::string::npos;)
        err.replace(at, host_conf.size(), "PATH");
      EXPECT_EQ(order_of(s), c.order) << c.text;
      EXPECT_EQ(s.multi, c.multi) << c.text;
      std::vector<std::string> trims(s.trim, s.trim + s.trim_count);
      EXPECT_EQ(trims, c.trims) << c.text;
      EXPECT_EQ(err, c.stderr_text) << c.text;
    });
  }
}

// No file at all gives the default order, unlike a file that is there but names no source, which
// leaves the order empty.
TEST_F(HostLookupTest, MissingHostConfMeansHostsThenDns) {
  run([&] { EXPECT_EQ(order_of(host_conf_current()), (std::vector<int>{2, 1})); });
}

// The order and the switches from the environment replace the file's: "hosts" gives way to bind
// and nis, and multi goes from on to off. Added trim domains are put after the file's own.
TEST_F(HostLookupTest, EnvironmentOverridesTheFile) {
  run([&] {
    write_file(host_conf, "order hosts\nmulti on\ntrim x.example\n");
    setenv("RESOLV_SERV_ORDER", "bind nis", 1);
    setenv("RESOLV_MULTI", "off", 1);
    setenv("RESOLV_REORDER", "on", 1);
    setenv("RESOLV_ADD_TRIM_DOMAINS", "a.example,b.example", 1);
    host_conf_settings s = host_conf_current();
    EXPECT_EQ(order_of(s), (std::vector<int>{1, 3}));
    EXPECT_FALSE(s.multi);
    EXPECT_TRUE(s.reorder);
    EXPECT_EQ(std::vector<std::string>(s.trim, s.trim + s.trim_count),
              (std::vector<std::string>{"x.example", "a.example", "b.example"}));
    // The override replaces the whole list, including the domains from RESOLV_ADD_TRIM_DOMAINS,
    // which is still set. It takes effect at the next call, as the settings are worked out again
    // from the environment.
    setenv("RESOLV_OVERRIDE_TRIM_DOMAINS", "z.example", 1);
    s = host_conf_current();
    EXPECT_EQ(std::vector<std::string>(s.trim, s.trim + s.trim_count),
              (std::vector<std::string>{"z.example"}));
  });
}

// A dotted address is answered from its own text, with that text as the official name and no
// aliases, so it works even when host.conf names no source.
TEST_F(HostLookupTest, DottedNamesNeedNoSource) {
  run([&] {
    write_file(host_conf, "multi on\n");  // no source at all
    write_file(hosts, "192.0.2.9 10.1.2.3.\n");
    struct hostent* h = gethostbyname("10.1.2.3");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "10.1.2.3");
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"10.1.2.3"}));
    EXPECT_TRUE(aliases(h).empty());
    EXPECT_EQ(h->h_addrtype, AF_INET);
    // 300 does not fit in a part, so the text is not an address, and no source is left that could
    // know it as a name.
    EXPECT_EQ(gethostbyname("10.1.2.300"), nullptr);
    EXPECT_EQ(res_h_errno, HOST_NOT_FOUND);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND) << "the C library's too, for outside callers";
    // The final dot makes the address parser refuse the text, so it goes the way of a host name.
    EXPECT_EQ(gethostbyname("10.1.2.3."), nullptr) << "a name, and there is no source";
    write_file(host_conf, "hosts\n");
    // Setting the paths again after the rewrite makes the next lookup go by the new host.conf. The
    // name with the dot is then found in the hosts file, under an address quite unlike its text.
    hosts_set_paths(hosts.c_str(), host_conf.c_str());
    h = gethostbyname("10.1.2.3.");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.9"}));
    // Only IPv4 addresses are looked up; another family gets a null result although there is now a
    // source.
    EXPECT_EQ(gethostbyaddr("\x0a\x01\x02\x03", 16, AF_INET6), nullptr);
  });
}

TEST_F(HostLookupTest, HostsFileLines) {
  run([&] {
    write_file(host_conf, "hosts\nmulti off\n");
    write_file(hosts,
               "# comment\n"
               "192.0.2.300 typo.example\n"  // an unparsable address skips the line
               "192.0.2.1\tone.example one alias1 # comment\n"
               "192.0.2.2  two.example\n"
               "192.0.2.3\n"  // no name
               "192.0.2.4 " +
                   std::string(9000, 'l') +
                   " long.example\n"  // too long: dropped whole
                   "192.0.2.5 typo.example\n"
                   "192.0.2.6 last.example");  // no newline: not read
    // Found through an alias in another case. The first name on the line is the official one, the
    // others are the aliases, and the comment after them is not taken for names.
    struct hostent* h = gethostbyname("ALIAS1");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "one.example");
    EXPECT_EQ(aliases(h), (std::vector<std::string>{"one", "alias1"}));
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.1"}));
    h = gethostbyname("typo.example");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.5"})) << "never the broadcast address";
    // The tail of an overlong line must not be read as a line of its own, or long.example could be
    // found. That typo.example was found above shows that reading goes on after the dropped line.
    EXPECT_EQ(gethostbyname("long.example"), nullptr);
    EXPECT_EQ(gethostbyname("last.example"), nullptr);
    // Address bytes in network order, as gethostbyaddr takes them.
    const unsigned char two[4] = {192, 0, 2, 2};
    h = gethostbyaddr(two, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "two.example");
  });
}

TEST_F(HostLookupTest, MultiCollectsAddressesNearestFirst) {
  run([&] {
    hostinfo_set_hostname("fw");
    write_file(host_conf, "hosts\nmulti on\n");
    write_file(hosts,
               "10.1.1.5 server\n"
               "192.168.7.1 fw fw.example\n"
               "10.1.1.5 server\n"
               "192.168.7.5 server.example server\n"
               "172.16.0.1 other\n");
    struct hostent* h = gethostbyname("server");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.168.7.5", "10.1.1.5"}));
    // One entry matched through an alias: its own name is official.
    EXPECT_STREQ(h->h_name, "server.example");
    EXPECT_EQ(aliases(h), (std::vector<std::string>{"server"}));
    // A second lookup on the same thread has to start afresh: no alias of "server" may be left in
    // this result.
    h = gethostbyname("other");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "other");
    EXPECT_TRUE(aliases(h).empty());
  });
}

// The first result is read again after another thread has made a lookup of its own. With one
// buffer for the whole process the name would have become "b".
TEST_F(HostLookupTest, EachThreadKeepsItsOwnResult) {
  run([&] {
    write_file(host_conf, "hosts\n");
    write_file(hosts, "192.0.2.1 a\n192.0.2.2 b\n");
    struct hostent* mine = gethostbyname("a");
    ASSERT_NE(mine, nullptr);
    std::string other;
    std::thread t([&] {
      struct hostent* h = gethostbyname("b");
      if (h) other = h->h_name;
    });
    t.join();
    EXPECT_EQ(other, "b");
    EXPECT_STREQ(mine->h_name, "a");
  });
}

// --- DNS in a network namespace ---

class HostLookupLab : public HostLookupTest {
 protected:
  // Skips the case, with the reason, where dnsmasq, dig or the network namespace cannot be used.
  void SetUp() override {
    const std::string why = lab_unavailable({"dnsmasq", "dig"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string resolv = dir.file("resolv.conf");
  // Writes both configuration files, then enters the namespace inside the child before the body
  // starts any server. The servers can therefore listen on loopback addresses without meeting
  // those of the machine.
  void lab(const std::string& resolv_conf, const std::string& host_conf_text,
           const std::function<void()>& body) {
    write_file(resolv, resolv_conf);
    write_file(host_conf, host_conf_text);
    run([&] {
      ASSERT_TRUE(lab_enter_netns());
      res_set_conf_path(resolv.c_str());
      body();
    });
  }
};

// Takes its argument by value because it sorts it. DNS may give several addresses in any order, so
// sorted lines, each ending in a newline, are what can be compared with dig's output.
std::string lines(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (auto& s : v) out += s + "\n";
  return out;
}

TEST_F(HostLookupLab, AnswersEqualDigs) {
  lab("nameserver 127.0.0.2\n", "bind\n", [] {
    Dnsmasq dns("127.0.0.2", {"--host-record=one.lab,192.0.2.10", "--host-record=multi.lab,192.0.2.21",
                              "--host-record=multi.lab,192.0.2.22", "--host-record=multi.lab,192.0.2.23",
                              "--cname=alias.lab,one.lab", "--ptr-record=7.2.0.192.in-addr.arpa,seven.lab"});
    // Checked before asking, so that a server that did not start is reported as that and not as
    // wrong answers.
    ASSERT_TRUE(dns.ok());
    for (const char* name : {"one.lab", "multi.lab"}) {
      struct hostent* h = gethostbyname(name);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_STREQ(h->h_name, name);
      EXPECT_EQ(lines(addresses(h)), dns.dig(name)) << name;
    }
    // For a CNAME the name it leads to becomes the official one, and the name asked for is listed
    // as the alias.
    struct hostent* h = gethostbyname("alias.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "one.lab");
    EXPECT_EQ(aliases(h), (std::vector<std::string>{"alias.lab"}));
    const unsigned char seven[4] = {192, 0, 2, 7};
    h = gethostbyaddr(seven, 4, AF_INET);
    ASSERT_NE(h, nullptr);
    // dig writes the name with its final dot and a newline, "seven.lab.", so both are added to the
    // result before comparing.
    EXPECT_EQ(std::string(h->h_name) + ".\n", dns.dig("-x 192.0.2.7", ""));
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_EQ(gethostbyname("missing.lab"), nullptr);
    EXPECT_EQ(res_h_errno, HOST_NOT_FOUND);
  });
}

// The file and the server know one.lab by different addresses, so the address shows which source
// answered: .99 while hosts comes first, .10 once the environment names bind alone.
TEST_F(HostLookupLab, ServOrderBindNeverReadsTheHostsFile) {
  lab("nameserver 127.0.0.2\n", "hosts\nbind\n", [&] {
    write_file(hosts, "192.0.2.99 one.lab\n");
    Dnsmasq dns("127.0.0.2", {"--host-record=one.lab,192.0.2.10"});
    ASSERT_TRUE(dns.ok());
    struct hostent* h = gethostbyname("one.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.99"}));
    setenv("RESOLV_SERV_ORDER", "bind", 1);
    h = gethostbyname("one.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.10"}));
    // This name exists in the hosts file only, so finding it would mean the file had been read in
    // spite of the order.
    write_file(hosts, "192.0.2.98 hosts-only.lab\n");
    EXPECT_EQ(gethostbyname("hosts-only.lab"), nullptr);
  });
}

TEST_F(HostLookupLab, LocalServersAreAskedFirst) {
  lab("nameserver 127.0.0.2\n", "bind\n", [&] {
    // Servers named in the file with ".local" added to its name are asked before those in the file
    // itself.
    write_file(resolv + ".local", "nameserver 127.0.0.3\n");
    Dnsmasq outside("127.0.0.2",
                    {"--host-record=both.lab,192.0.2.2", "--host-record=outside.lab,192.0.2.20"});
    Dnsmasq inside("127.0.0.3", {"--host-record=both.lab,192.0.2.3"});
    ASSERT_TRUE(outside.ok() && inside.ok());
    struct hostent* h = gethostbyname("both.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.3"}));
    // The inside server does not know this name, and its negative answer must not end the search:
    // the outside server is asked next.
    h = gethostbyname("outside.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.20"}));
  });
}

// Answers a scripted server gives: an A answer for names of the form
// "<label>.bad" whose owner is the query name with the given official name
// put first as a CNAME target.
TEST_F(HostLookupLab, IllegalNamesAreRefusedAndTheNextSourceTried) {
  lab("nameserver 127.0.0.2\n", "bind\nhosts\n", [&] {
    write_file(hosts, "192.0.2.50 blank.lab\n192.0.2.51 tld.lab\n");
    ScriptedDns server("127.0.0.2", [](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      const std::string name = dns_question_name(q.bytes);
      std::string official;
      // One fault per name: a blank inside the name, a top level domain of digits, and below a
      // quote. "shorthost" has no dot and is the one that has to pass.
      if (name == "blank.lab") official = "bad host.lab";
      if (name == "tld.lab") official = "host.123";
      if (name == "short.lab") official = "shorthost";
      if (name == "escaped.lab") official = "a\"b.lab";
      // A reverse lookup is checked by the name the PTR record points to, here one with a tab in
      // it; the next one has a top level domain that starts with a digit.
      if (name == "9.2.0.192.in-addr.arpa") {
        send(dns_reply(q.bytes, {{dns_qname_ptr(), T_PTR, C_IN, 60, dns_name("bad\tname.lab")}}), 0);
        return;
      }
      if (name == "8.2.0.192.in-addr.arpa") {
        send(dns_reply(q.bytes, {{dns_qname_ptr(), T_PTR, C_IN, 60, dns_name("x.9lab")}}), 0);
        return;
      }
      send(dns_reply(q.bytes, {{dns_name(official), T_A, C_IN, 60, dns_a_rdata("192.0.2.77")}}), 0);
    });
    LogCapture log;
    // A refused DNS answer counts as no answer, so the search goes on to the hosts file, which
    // gives .50 and not the server's .77.
    struct hostent* h = gethostbyname("blank.lab");
    ASSERT_NE(h, nullptr) << "the hosts file answers after DNS was refused";
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.50"}));
    h = gethostbyname("tld.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.51"}));
    h = gethostbyname("short.lab");
    ASSERT_NE(h, nullptr) << "a name without a dot is good";
    EXPECT_STREQ(h->h_name, "shorthost");
    // This name has no line in the hosts file, so after the refusal nothing is left to answer it.
    EXPECT_EQ(gethostbyname("escaped.lab"), nullptr);
    const unsigned char nine[4] = {192, 0, 2, 9}, eight[4] = {192, 0, 2, 8};
    EXPECT_EQ(gethostbyaddr(nine, 4, AF_INET), nullptr);
    EXPECT_EQ(gethostbyaddr(eight, 4, AF_INET), nullptr);
    // Lines come in the order of the lookups, with none for short.lab. The quote and the tab from
    // the server appear escaped, so such a name cannot put raw control characters into the log.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "345 Bad DNS information: illegal canonical hostname for blank.lab (bad host.lab)",
                  "345 Bad DNS information: illegal top level domain name in canonical hostname for "
                  "tld.lab (host.123)",
                  "345 Bad DNS information: illegal canonical hostname for escaped.lab (a\\\"b.lab)",
                  "345 Bad DNS information: illegal hostname for 9.2.0.192.in-addr.arpa (bad\\tname.lab)",
                  "345 Bad DNS information: illegal top level domain name for 8.2.0.192.in-addr.arpa "
                  "(x.9lab)",
              }))
        << log.dump();
  });
}

// Both lookups ask the sources in the order given, the first that knows
// the host answering; NIS knows none.
TEST_F(HostLookupLab, EachLookupAsksTheSourcesInTheirOrder) {
  // The file and the server answer the same questions differently, so each result tells which
  // source was asked first. The order in host.conf is only a start; each case sets its own through
  // the environment.
  lab("nameserver 127.0.0.2\n", "hosts\n", [&] {
    write_file(hosts, "192.0.2.7 file.lab\n192.0.2.71 both.lab\n");
    ScriptedDns server("127.0.0.2", [](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      if (dns_question_name(q.bytes) == "7.2.0.192.in-addr.arpa")
        send(dns_reply(q.bytes, {{dns_qname_ptr(), T_PTR, C_IN, 60, dns_name("dns.lab")}}), 0);
      else
        send(dns_reply(q.bytes, {{dns_qname_ptr(), T_A, C_IN, 60, dns_a_rdata("192.0.2.70")}}), 0);
    });
    const unsigned char seven[4] = {192, 0, 2, 7};
    struct {
      const char* order;
      const char* address;  // found for both.lab ("" for none)
      const char* name;     // found for 192.0.2.7 ("" for none)
    } cases[] = {
        {"hosts bind", "192.0.2.71", "file.lab"},
        {"bind hosts", "192.0.2.70", "dns.lab"},
        {"nis hosts", "192.0.2.71", "file.lab"},
        {"nis bind", "192.0.2.70", "dns.lab"},
        {"nis", "", ""},
    };
    for (const auto& c : cases) {
      setenv("RESOLV_SERV_ORDER", c.order, 1);
      struct hostent* h = gethostbyname("both.lab");
      EXPECT_EQ(h ? addresses(h) : std::vector<std::string>{},
                *c.address ? std::vector<std::string>{c.address} : std::vector<std::string>{})
          << c.order;
      // The error code means something only after a failure, so it is looked at just when there is
      // no result.
      EXPECT_TRUE(h || res_h_errno == HOST_NOT_FOUND) << c.order;
      h = gethostbyaddr(seven, 4, AF_INET);
      EXPECT_EQ(h ? std::string(h->h_name) : "", c.name) << c.order;
      EXPECT_TRUE(h || res_h_errno == HOST_NOT_FOUND) << c.order;
    }
  });
}

TEST_F(HostLookupLab, MalformedAnswersFailWithoutACrash) {
  lab("nameserver 127.0.0.2\n", "bind\n", [&] {
    ScriptedDns server("127.0.0.2", [](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      const std::string name = dns_question_name(q.bytes);
      std::vector<uint8_t> r;
      if (name == "loop.lab") {
        // The owner name is a compression pointer to the offset where the query ends, which is
        // where this record itself starts. Following it leads back to the same place, so the
        // reader has to give up by itself.
        r = dns_reply(q.bytes, {{dns_pointer(static_cast<uint16_t>(q.bytes.size())), T_A, C_IN, 60,
                                 dns_a_rdata("192.0.2.1")}});
      } else if (name == "short.lab") {
        r = dns_reply(q.bytes, {{dns_qname_ptr(), T_A, C_IN, 60, dns_a_rdata("192.0.2.1")}});
        // The record takes 16 bytes: 2 for the name, 8 for type, class and time to live, 2 for the
        // length and 4 for the address. Cutting 6 removes the length and the address.
        r.resize(r.size() - 6);  // the record runs past the end
      } else if (name == "wide.lab") {
        // An A record must hold four bytes; six are neither cut to fit nor accepted.
        r = dns_reply(q.bytes, {{dns_qname_ptr(), T_A, C_IN, 60, {1, 2, 3, 4, 5, 6}}});
      } else {
        r = dns_reply(q.bytes, {{dns_qname_ptr(), T_A, C_IN, 60, dns_a_rdata("192.0.2.1")}});
        // Byte 7 of the header is the low byte of the answer count.
        r[7] = 200;  // claims 200 records
      }
      send(r, 0);
    });
    for (const char* name : {"loop.lab", "short.lab", "wide.lab"}) {
      EXPECT_EQ(gethostbyname(name), nullptr) << name;
      // A broken answer says nothing about whether the host exists, so the failure is a temporary
      // one and not HOST_NOT_FOUND.
      EXPECT_EQ(res_h_errno, TRY_AGAIN) << name;
    }
    // Reading stops at the end of the message whatever the count claims, and the good record
    // before that point is kept.
    struct hostent* h = gethostbyname("many.lab");
    ASSERT_NE(h, nullptr) << "the one record that is there";
    EXPECT_EQ(addresses(h), (std::vector<std::string>{"192.0.2.1"}));
  });
}

TEST_F(HostLookupLab, TrimmedDomains) {
  lab("nameserver 127.0.0.2\n", "bind\ntrim .corp.lab\n", [] {
    Dnsmasq dns("127.0.0.2", {"--host-record=www.corp.lab,192.0.2.30", "--cname=web.corp.lab,www.corp.lab"});
    ASSERT_TRUE(dns.ok());
    struct hostent* h = gethostbyname("web.corp.lab");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "www");
    EXPECT_EQ(aliases(h), (std::vector<std::string>{"web"}));
  });
}

}  // namespace
