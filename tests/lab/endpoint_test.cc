// Endpoint completion in a network namespace: forward-confirmed reverse
// lookups against dnsmasq (which logs every query it gets, so a case can
// show that none was asked), and alias interfaces.
#include "policy/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "policy/transform.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/host/resolver.h"
#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Runs the body in a child inside a new namespace with the lab tree's
// directories; GoogleTest failures in the child fail the test.
void in_lab(const std::function<void(const lab_env&)>& body) {
  // An empty reason means the lab can run. GTEST_SKIP returns only from in_lab, so a test must do
  // nothing after calling it.
  const std::string why = lab_unavailable({"dnsmasq"});
  if (!why.empty()) GTEST_SKIP() << why;
  lab_env env;
  lab_netns ns;
  ASSERT_TRUE(ns.ok());
  const int status = ns.run([&] {
    // Applied in the child, so what it changes in the process does not reach later tests.
    env.apply();
    body(env);
    // The child has its own copy of GoogleTest's state, so the exit status is what tells the
    // parent of a failure. An ASSERT in the body leaves only the body and still gets here.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the namespace child failed; its messages are above";
}

// What one completion gave: the call's return value and a copy of the host name, "(null)" when
// none was set.
struct completion {
  int result;
  std::string name;
};

// Completes a zeroed endpoint that holds only an IPv4 address, so the name in the result comes
// from tr_endpoint_complete alone.
completion complete(const char* address, int flags) {
  tr_endpoint e{};
  e.address.sin_family = AF_INET;
  inet_pton(AF_INET, address, &e.address.sin_addr);
  const int r = tr_endpoint_complete(&e, flags);
  // Copied before the free below. A null name is replaced first because std::string cannot be
  // built from a null pointer.
  completion c{r, e.host_name ? e.host_name : "(null)"};
  free(e.host_name);
  return c;
}

// The helpers are static so that the tests' lambdas, which capture nothing, can call them in the
// child.
class EndpointLab : public ::testing::Test {
 protected:
  // dnsmasq answers for .10 (confirmed), .11 (its name resolves elsewhere),
  // .13 (its name does not resolve) and nothing for .12.
  static std::vector<std::string> records() {
    // liar.lab gets two addresses so that a mismatch notice has a list to show, and neither is
    // 192.0.2.11. ghost.lab has only the PTR record that points to it.
    return {"--host-record=good.lab,192.0.2.10", "--ptr-record=11.2.0.192.in-addr.arpa,liar.lab",
            "--host-record=liar.lab,192.0.2.98", "--host-record=liar.lab,192.0.2.99",
            "--ptr-record=13.2.0.192.in-addr.arpa,ghost.lab"};
  }

  // Points the resolver at dnsmasq and reads the switches of config.cf.
  static void setup(const lab_env& env, FakeClock& clock, const std::string& switches) {
    env.write_config("nameserver 127.0.0.2\n", "resolv.conf");
    env.write_config("order bind\n", "host.conf");
    replace_file(env.config_dir() + "/config.cf", switches);  // a new inode: the cache sees the change
    env.write_config("", "interfaces.cf");
    env.write_config("", "addrmap.cf");
    res_set_conf_path((env.config_dir() + "/resolv.conf").c_str());
    hosts_set_paths((env.config_dir() + "/hosts").c_str(), (env.config_dir() + "/host.conf").c_str());
    // A test may call setup several times. State from the previous switches is reset and the clock
    // moved on before the reload, so each call starts from its own config.cf.
    tr_transform_reset();
    netdb_cache_reset();
    clock.advance(100);
    tr_reload_config();
  }
};

// Takes one address through each outcome of the PTR lookup and the A lookup that confirms it,
// under default switches. The name is kept only when the A answer contains the address; otherwise
// the dotted address stands in for it.
TEST_F(EndpointLab, ReverseLookupsAreConfirmedForward) {
  in_lab([](const lab_env& env) {
    Dnsmasq dns("127.0.0.2", records());
    ASSERT_TRUE(dns.ok());
    FakeClock clock{1950000000};
    setup(env, clock, "");
    LogCapture log;

    completion c = complete("192.0.2.10", TR_COMPLETE_SOURCE_FLAGS);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.name, "good.lab");

    c = complete("192.0.2.11", TR_COMPLETE_SOURCE_FLAGS);
    EXPECT_EQ(c.result, -1) << "a mismatched source is refused";
    EXPECT_EQ(c.name, "192.0.2.11");
    c = complete("192.0.2.11", TR_COMPLETE_DESTINATION_FLAGS);
    EXPECT_EQ(c.result, 0) << "a mismatched destination only gets the note";
    EXPECT_EQ(c.name, "192.0.2.11");

    // An unresolvable name is not a mismatch: even a source is accepted, with a notice, but
    // ghost.lab is not used as its name.
    c = complete("192.0.2.13", TR_COMPLETE_SOURCE_FLAGS);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.name, "192.0.2.13");

    c = complete("192.0.2.12", TR_COMPLETE_SOURCE_FLAGS);
    EXPECT_EQ(c.result, 0) << "no name, none required";
    EXPECT_EQ(c.name, "192.0.2.12");

    // Shows that the server gives both addresses, so the lists expected in the notices below are
    // its whole answer.
    const std::string liar_list = dns.dig("liar.lab");
    EXPECT_EQ(liar_list, "192.0.2.98\n192.0.2.99\n");
    EXPECT_EQ(log.texts(),
              (lines{"503 liar.lab 192.0.2.11: reverse address 192.0.2.98,192.0.2.99 doesn't match -- "
                     "denied",
                     "310 liar.lab 192.0.2.11: can't verify reverse address - mismatched reverse "
                     "lookup: 192.0.2.98,192.0.2.99",
                     "310 ghost.lab 192.0.2.13: can't verify reverse address"}))
        << log.dump();
  });
}

// Each setup replaces the whole config.cf, so no switch carries over from the step before. The log
// is cleared after the later setups because the capture is already running while they reload.
TEST_F(EndpointLab, SwitchesDecideRefusals) {
  in_lab([](const lab_env& env) {
    Dnsmasq dns("127.0.0.2", records());
    ASSERT_TRUE(dns.ok());
    FakeClock clock{1960000000};
    LogCapture log;

    setup(env, clock, "reverse_lookup_allow_mismatch=1\n");
    EXPECT_EQ(complete("192.0.2.11", TR_COMPLETE_SOURCE_FLAGS).result, 0);
    EXPECT_EQ(
        log.count("310 liar.lab 192.0.2.11: can't verify reverse address - mismatched reverse lookup: "), 1u);

    setup(env, clock, "reverse_lookup_required_src=1\n");
    log.clear();
    EXPECT_EQ(complete("192.0.2.12", TR_COMPLETE_SOURCE_FLAGS).result, -1);
    EXPECT_EQ(complete("192.0.2.12", TR_COMPLETE_DESTINATION_FLAGS).result, 0)
        << "only the source is required";
    EXPECT_EQ(log.texts(), lines{"343 reverse_lookup Warning: No name found for address 192.0.2.12 when "
                                 "reverse_lookup_required=TRUE"});

    setup(env, clock, "reverse_lookup_required_dst=1\nreverse_lookup_src=0\n");
    log.clear();
    EXPECT_EQ(complete("192.0.2.12", TR_COMPLETE_DESTINATION_FLAGS).result, -1);
    EXPECT_EQ(complete("192.0.2.11", TR_COMPLETE_SOURCE_FLAGS).result, 0) << "source lookups are off";
    EXPECT_EQ(log.count("343 reverse_lookup Warning"), 1u);
    EXPECT_EQ(log.count("liar.lab"), 0u);

    // A transform's destination that cannot be completed refuses the call.
    log.clear();
    sockaddr_in requested{};
    requested.sin_family = AF_INET;
    requested.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.12", &requested.sin_addr);
    // Zeroed so that the free below is valid even if the failed call leaves host_name unset. The
    // destination requirement from the last setup still holds, hence the refusal.
    tr_endpoint d{};
    EXPECT_EQ(tr_apply_transform(&requested, nullptr, 17, &d), -1);
    free(d.host_name);
    EXPECT_EQ(log.texts(), (lines{"343 reverse_lookup Warning: No name found for address 192.0.2.12 when "
                                  "reverse_lookup_required=TRUE",
                                  "238 callStartup Notice: Failed to tr_endpoint_complete on DEST"}));
  });
}

TEST_F(EndpointLab, NoQueryAtAllWhenReverseLookupsAreOff) {
  in_lab([](const lab_env& env) {
    Dnsmasq dns("127.0.0.2", records());
    ASSERT_TRUE(dns.ok());
    FakeClock clock{1970000000};
    setup(env, clock, "reverse_lookup=0\nreverse_lookup_required_src=1\n");
    LogCapture log;
    for (const char* a : {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
      EXPECT_EQ(complete(a, TR_COMPLETE_SOURCE_FLAGS).name, a);
      EXPECT_EQ(complete(a, TR_COMPLETE_DESTINATION_FLAGS).name, a);
    }
    EXPECT_TRUE(log.texts().empty()) << log.dump();
    for (const char* ptr : {"10.2.0.192.in-addr.arpa", "11.2.0.192.in-addr.arpa", "12.2.0.192.in-addr.arpa",
                            "13.2.0.192.in-addr.arpa"})
      EXPECT_EQ(dns.queries("PTR", ptr), 0) << ptr;
    for (const char* name : {"good.lab", "liar.lab", "ghost.lab"})
      EXPECT_EQ(dns.queries("A", name), 0) << name;

    // The same calls with lookups on are seen by the server.
    setup(env, clock, "");
    complete("192.0.2.10", TR_COMPLETE_SOURCE_FLAGS);
    // Counts of one show that the server's log does record such queries, so the zeros above mean
    // that none was sent.
    EXPECT_EQ(dns.queries("PTR", "10.2.0.192.in-addr.arpa"), 1);
    EXPECT_EQ(dns.queries("A", "good.lab"), 1);
  });
}

// The parent builds the interfaces with ip, and the child then looks them up. mv0 has a plain
// address and an alias; mv1 has only an address labelled mv1:7, so its base name has none.
TEST_F(EndpointLab, AliasInterfaceGivesItsBaseNameAndAddress) {
  lab_env env;
  lab_netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec({"ip", "link", "add", "mv0", "type", "veth", "peer", "name", "mv1"}), 0);
  ASSERT_TRUE(ns.add_address("mv0", "192.0.2.1/24"));
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "mv0", "label", "mv0:1"}), 0);
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "mv1", "label", "mv1:7"}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "mv1", "up"}), 0);
  const int status = ns.run([&] {
    env.apply();
    LogCapture log;
    struct {
      const char* address;
      int result;
      const char* name;
      const char* interface_address;
    } cases[] = {
        {"192.0.2.2", 0, "mv0", "192.0.2.1"},        // the alias stands for its base
        {"192.0.2.1", 0, "mv0", "192.0.2.1"},        // the base itself
        {"198.51.100.2", 0, "mv1", "198.51.100.2"},  // a base without an address: the alias's own
        {"203.0.113.9", -1, "", "203.0.113.9"},      // nobody's
    };
    for (const auto& c : cases) {
      tr_endpoint e{};
      inet_pton(AF_INET, c.address, &e.interface_address);
      EXPECT_EQ(tr_interface_name(&e), c.result) << c.address;
      EXPECT_STREQ(e.interface_name, c.name) << c.address;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &e.interface_address, text, sizeof text);
      EXPECT_STREQ(text, c.interface_address) << c.address;
    }
    // Only the unknown address logs; the three that are found leave no line.
    EXPECT_EQ(log.texts(),
              lines{"401 Internal error: Failed to find interface name for address 203.0.113.9"});
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the namespace child failed; its messages are above";
}

}  // namespace
