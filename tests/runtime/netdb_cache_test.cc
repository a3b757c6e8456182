// Name lookup cache, in a network namespace: dnsmasq's query log and a
// scripted server's counts prove which lookups reach the network; the clock
// is injected.
#include "runtime/host/netdb_cache.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/resolver.h"
#include "tests/support/child.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

in_addr_t addr(const char* dotted) { return inet_addr(dotted); }

// in_addr_t is already in network byte order, which inet_ntop expects, so no swap is made.
// INET_ADDRSTRLEN covers the longest dotted form and its closing NUL.
std::string dotted(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Returns the addresses as text in the order the cache gives them; a failed lookup yields an empty
// vector. room is both the size of out and the limit passed to the cache, so the loop relies on
// the returned count never being above room.
std::vector<std::string> lookup(const char* name, int room = 32) {
  std::vector<in_addr_t> out(room);
  const int n = netdb_cache_byname(name, out.data(), room);
  std::vector<std::string> text;
  for (int i = 0; i < n; ++i) text.push_back(dotted(out[i]));
  return text;
}

// Counts the queries a scripted server sees per name, and answers as told.
struct counting_server {
  // Guards counts, which the handler changes while the test body reads it through count().
  std::mutex m;
  std::map<std::string, int> counts;
  // Filled in by a test before it constructs the ScriptedDns, since the test writes it without
  // taking m.
  std::map<std::string, int> rcode;  // default NXDOMAIN
  // Runs outside m, after the query is counted and before the reply is sent. A clock moved here
  // therefore moves while the lookup is still waiting, and counts as time the lookup took.
  std::function<void()> on_query;

  // The handler keeps a pointer to this object, so the counting_server has to outlive the server
  // using it. The tests declare it first, which makes it the last of the two to be destroyed.
  ScriptedDns::handler_fn handler() {
    return [this](const ScriptedDns::query& q, const ScriptedDns::send_fn& send) {
      const std::string name = dns_question_name(q.bytes);
      int rc = NXDOMAIN;
      {
        std::lock_guard<std::mutex> g(m);
        ++counts[name];
        if (rcode.count(name)) rc = rcode[name];
      }
      if (on_query) on_query();
      // The answer list is empty whatever the code, so a name with no rcode entry fails as
      // nonexistent and one set to SERVFAIL fails as a temporary error.
      send(dns_reply(q.bytes, {}, rc), 0);
    };
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> g(m);
    // operator[] adds a zero entry for a name not yet seen, so asking about a name that was never
    // queried gives 0.
    return counts[name];
  }
};

class NetdbCacheLab : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a machine without dnsmasq or the
  // needed rights reports a skip and not a failure.
  void SetUp() override {
    const std::string why = lab_unavailable({"dnsmasq"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string cfdir = test_config_dir();
  // Declared before the paths below because members are initialised in order of declaration and
  // each path is built from dir.
  TempDir dir;
  std::string resolv = dir.file("resolv.conf");
  std::string host_conf = dir.file("host.conf");
  std::string hosts = dir.file("hosts");

  // The body runs in a child in its own namespace, resolving by DNS through
  // 127.0.0.2, with a config.cf of the given text.
  void lab(const std::string& config_cf, const std::function<void()>& body,
           const std::string& host_conf_text = "bind\n") {
    write_file(resolv, "nameserver 127.0.0.2\n");
    write_file(host_conf, host_conf_text);
    expect_child_passes([&] {
      ASSERT_TRUE(lab_enter_netns());
      write_file(cfdir + "/config.cf", config_cf);
      unsetenv("RESOLV_SERV_ORDER");
      unsetenv("RESOLV_HOST_CONF");  // test_config_dir sets it
      // resolv.conf above names no search domain, so the resolver takes lab from this name. A
      // failed lookup of slow.lab may then go on to slow.lab.lab, which SlowLookupsAreReported
      // allows for.
      hostinfo_set_hostname("fw.lab");
      hosts_set_paths(hosts.c_str(), host_conf.c_str());
      res_set_conf_path(resolv.c_str());
      body();
    });
  }
};

TEST_F(NetdbCacheLab, HitsWithinTheLifetimeSendNoQuery) {
  lab("", [] {
    FakeClock clock(2000000000);
    Dnsmasq dns("127.0.0.2", {"--host-record=a.lab,192.0.2.1", "--host-record=a.lab,192.0.2.2"});
    ASSERT_TRUE(dns.ok());
    const std::vector<std::string> both = {"192.0.2.1", "192.0.2.2"};
    EXPECT_EQ(lookup("a.lab").size(), 2u);
    // One second short of the 600 second lifetime; the advance by 2 below makes it 601 and the
    // entry is resolved again.
    clock.advance(599);
    EXPECT_EQ(lookup("A.Lab").size(), 2u) << "names differing in case share an entry";
    // A smaller room cuts what is copied out, not what is cached, and is no reason to ask the
    // network again.
    EXPECT_EQ(lookup("a.lab", 1).size(), 1u);
    EXPECT_EQ(dns.queries("A", "a.lab"), 1);
    clock.advance(2);
    EXPECT_EQ(lookup("a.lab").size(), 2u);
    EXPECT_EQ(dns.queries("A", "a.lab"), 2) << "resolved again after 600 seconds";
    // A dotted address is its own answer. An empty or null name gives no result, and with room 0
    // the null output array is acceptable.
    EXPECT_EQ(lookup("192.0.2.77"), (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(lookup(""), std::vector<std::string>{});
    EXPECT_EQ(netdb_cache_byname(nullptr, nullptr, 0), 0);
  });
}

TEST_F(NetdbCacheLab, RoomOfThirtyTwoAlsoOnRefresh) {
  lab("", [] {
    FakeClock clock(2000000000);
    std::vector<std::string> records;
    for (int i = 1; i <= 40; ++i) records.push_back("--host-record=forty.lab,192.0.2." + std::to_string(i));
    Dnsmasq dns("127.0.0.2", records);
    ASSERT_TRUE(dns.ok());
    // The first lookup fills the entry while the caller has room for only 32 of the 40 addresses.
    // The next one, with room for 64, shows that the entry was not cut to the first caller's room.
    EXPECT_EQ(lookup("forty.lab", 32).size(), 32u);
    EXPECT_EQ(lookup("forty.lab", 64).size(), 40u) << "the entry keeps all of them";
    clock.advance(601);
    // At 601 seconds the entry is resolved again, a different path from the first fill, and it
    // must respect the caller's room as well.
    EXPECT_EQ(lookup("forty.lab", 32).size(), 32u);
  });
}

// Clock for both names, counted from the first lookup: at 5 seconds both failures are still
// cached; at 7 busy.lab is past its 6 seconds and is asked again while gone.lab is not; at 61
// gone.lab is past its 60.
TEST_F(NetdbCacheLab, FailuresAreRetriedAfterSixtyOrSixSeconds) {
  lab("", [] {
    FakeClock clock(2000000000);
    counting_server counts;
    counts.rcode["busy.lab"] = SERVFAIL;
    ScriptedDns server("127.0.0.2", counts.handler());
    EXPECT_TRUE(lookup("gone.lab").empty());
    EXPECT_TRUE(lookup("busy.lab").empty());
    EXPECT_EQ(counts.count("gone.lab"), 1);
    EXPECT_EQ(counts.count("busy.lab"), 1);
    clock.advance(5);
    lookup("gone.lab");
    lookup("busy.lab");
    EXPECT_EQ(counts.count("busy.lab"), 1);
    clock.advance(2);
    lookup("gone.lab");
    lookup("busy.lab");
    EXPECT_EQ(counts.count("gone.lab"), 1);
    EXPECT_EQ(counts.count("busy.lab"), 2) << "a TRY_AGAIN failure is kept a tenth of the time";
    clock.advance(54);
    lookup("gone.lab");
    EXPECT_EQ(counts.count("gone.lab"), 2);
  });
}

TEST_F(NetdbCacheLab, SlowLookupsAreReported) {
  lab("resolver.cache_name_time_warn=1\nresolver.cache_addr_time_warn=2\n", [] {
    FakeClock clock(2000000000);
    counting_server counts;
    // Each query costs 2 seconds, so a lookup that tries several names takes a multiple of 2. The
    // address lookup takes exactly 2 against a limit of 2 and is still reported, so the limit
    // itself counts as slow.
    counts.on_query = [&] { clock.advance(2); };
    ScriptedDns server("127.0.0.2", counts.handler());
    LogCapture log;
    lookup("slow.lab");
    const in_addr_t a = addr("192.0.2.5");
    char name[64];
    EXPECT_EQ(netdb_cache_byaddr(&a, name, sizeof name), 0);
    // The expected time is built from the queries really seen: one query gives 2 seconds, a second
    // one for the suffixed name gives 4.
    const int name_queries = counts.count("slow.lab") + counts.count("slow.lab.lab");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "343 resolver Warning: The name->address lookup for 'slow.lab' took " +
                                   std::to_string(2 * name_queries) + " seconds and returned 0 results",
                               "343 resolver Warning: The address->name lookup for '192.0.2.5' took 2 "
                               "seconds and returned nothing",
                           }))
        << log.dump();
  });
}

TEST_F(NetdbCacheLab, ReverseLookupsAreCachedAndVerified) {
  lab("", [] {
    FakeClock clock(2000000000);
    Dnsmasq dns("127.0.0.2",
                {"--host-record=seven.lab,192.0.2.7", "--ptr-record=8.2.0.192.in-addr.arpa,eight.lab",
                 "--host-record=eight.lab,192.0.2.80", "--host-record=eight.lab,192.0.2.81",
                 "--ptr-record=9.2.0.192.in-addr.arpa,nine.lab"});
    ASSERT_TRUE(dns.ok());
    LogCapture log;
    char name[64];
    const in_addr_t seven = addr("192.0.2.7"), eight = addr("192.0.2.8"), nine = addr("192.0.2.9"),
                    none = addr("192.0.2.10");
    EXPECT_EQ(netdb_verify_reverse(&seven, name, sizeof name), 1);
    EXPECT_STREQ(name, "seven.lab");
    // A room of 4 holds three characters and the NUL, so seven.lab is cut to sev and the call
    // still succeeds. It is answered from the entry made by the verification above, hence the
    // single PTR query.
    EXPECT_EQ(netdb_cache_byaddr(&seven, name, 4), 1);
    EXPECT_STREQ(name, "sev");
    EXPECT_EQ(dns.queries("PTR", "7.2.0.192.in-addr.arpa"), 1);
    EXPECT_EQ(netdb_verify_reverse(&eight, name, sizeof name), 0);
    EXPECT_EQ(netdb_verify_reverse(&nine, name, sizeof name), 0);
    EXPECT_EQ(netdb_verify_reverse(&none, name, sizeof name), 0);
    const std::vector<std::string> texts = log.texts();
    // Three verifications failed but only two lines are logged: an address with no name at all is
    // refused silently.
    ASSERT_EQ(texts.size(), 2u) << log.dump();
    // The order in which the server returns the two addresses is not fixed, so either listing is
    // accepted.
    EXPECT_TRUE(
        texts[0] ==
            "310 eight.lab 192.0.2.8: can't verify reverse address - lookup does not include original "
            "address: 192.0.2.80,192.0.2.81" ||
        texts[0] ==
            "310 eight.lab 192.0.2.8: can't verify reverse address - lookup does not include original "
            "address: 192.0.2.81,192.0.2.80")
        << texts[0];
    EXPECT_EQ(texts[1], "310 nine.lab 192.0.2.9: can't verify reverse address - hostname not found");
    clock.advance(599);
    EXPECT_EQ(netdb_cache_byaddr(&none, name, sizeof name), 0);
    EXPECT_EQ(dns.queries("PTR", "10.2.0.192.in-addr.arpa"), 1)
        << "a failed address lookup is kept 600 seconds";
    clock.advance(2);
    EXPECT_EQ(netdb_cache_byaddr(&none, name, sizeof name), 0);
    EXPECT_EQ(dns.queries("PTR", "10.2.0.192.in-addr.arpa"), 2);
  });
}

TEST_F(NetdbCacheLab, BadAddressesComeLastUntilTheirTimeIsUp) {
  // Written before lab() starts the child, and read there because the host.conf text given at the
  // end asks for hosts, with multi on so that all three addresses of h are returned.
  write_file(hosts, "192.0.2.1 h\n192.0.2.2 h\n192.0.2.3 h\n");
  lab(
      "",
      [] {
        FakeClock clock(2000000000);
        EXPECT_EQ(lookup("h"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.1")), 1);
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.1")), 1) << "already marked";
        // Returns 0 for an address h does not have, and below for a name the cache does not know;
        // neither changes the result for h.
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.9")), 0);
        EXPECT_EQ(netdb_cache_mark_bad("nobody", addr("192.0.2.1")), 0);
        // Two addresses are expected, not three: a marked address is left out of the result. The
        // order of the remaining ones is part of the check, and differs after the refresh below.
        EXPECT_EQ(lookup("h"), (std::vector<std::string>{"192.0.2.3", "192.0.2.2"}));
        clock.advance(601);  // refreshed: the bad list still holds
        EXPECT_EQ(lookup("h"), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.2")), 1);
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.3")), 0) << "none would be good: all good again";
        EXPECT_EQ(lookup("h").size(), 3u);
        EXPECT_EQ(netdb_cache_mark_bad("h", addr("192.0.2.3")), 1);
        // 43200 seconds is 12 * 3600, counted from the mark just made, so the mark has already
        // ended when exactly 12 hours have passed.
        clock.advance(43200);
        EXPECT_EQ(lookup("h").size(), 3u) << "the bad list ends after 12 hours";
      },
      "hosts\nmulti on\n");
}

}  // namespace
