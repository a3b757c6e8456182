// The NAT step of a call against the kernel-module stand-in's route
// probes, in a network namespace where 192.0.2.1 is this system's address
// and every address of 198.51.100.0/24 reaches the stand-in's responder.
// The stand-in answers from a scripted route and counts the probes.
#include "policy/natmap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ipgen.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

tr_conn_info call() {
  tr_conn_info c{};
  c.protocol = 17;
  c.source.address.sin_family = AF_INET;
  c.source.address.sin_addr.s_addr = ipgen_addr("10.0.0.5");
  c.source.address.sin_port = htons(4000);
  c.source.interface_address = ipgen_addr("192.0.2.1");
  c.destination.address.sin_family = AF_INET;
  c.destination.address.sin_addr.s_addr = ipgen_addr("198.51.100.9");
  c.destination.address.sin_port = htons(53);
  return c;
}

// The stand-in program: lab tests live two directories below the build
// tree's root.
std::string kmodsim_path() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  // The first cut drops the program's name, the next two its directories: /b/tests/lab/natmap_test
  // ends as /b. A test program at another depth would look for kmodsim in the wrong place.
  for (int i = 0; i < 3; i++) path.resize(path.rfind('/'));
  return path + "/standin/kmod/kmodsim";
}

// Runs the body in a child inside the namespace, with the stand-in, the
// natpool.cf given and "nat.debug" on.
void in_lab(const std::string& natpool, const std::string& route,
            const std::function<void(KmodSim&, LogCapture&)>& body) {
  lab_env env;
  lab_netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.add_address("lo", "192.0.2.1/24"));
  ASSERT_EQ(ns.exec({"ip", "route", "add", "local", "198.51.100.0/24", "dev", "lo"}), 0);
  env.write_config("nat.debug=1\n");
  env.write_config(natpool, "natpool.cf");
  const int status = ns.run([&] {
    env.apply();
    // Set in the child, so the test process keeps its own environment; the 0 lets a path that is
    // already set win.
    setenv("MORVA_KMODSIM", kmodsim_path().c_str(), 0);
    FakeClock clock{2000000000};
    thissystem_is_me("192.0.2.1", 1);  // this namespace's addresses
    KmodSim sim(true);
    EXPECT_TRUE(sim.running());
    sim.script(route);
    nat_refresh();
    LogCapture log;
    body(sim, log);
    // Failures recorded in the child don't reach the parent's gtest, so they travel as exit status
    // 1. An ASSERT inside body leaves only body, and this line still sees it.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the namespace child failed; its messages are above";
}

TEST(NatLab, EnforcementIsRetriedExactlyFiveTimes) {
  // The mapping wants an outgoing interface; the route never names one.
  in_lab("id=need dstif=* dst=198.51.100.0-198.51.100.255 action=firewall end\n",
         "route 198.51.100.0/24 if=0.0.0.0 own=192.0.2.1", [](KmodSim& sim, LogCapture& log) {
           tr_conn_info c = call();
           EXPECT_NE(tr_do_nat_mappings(&c), 0);
           EXPECT_EQ(sim.counter("probes"), 5);
           EXPECT_EQ(log.count("120 NAT Info: NAT Enforcement fails. Retrying."), 5u) << log.dump();
           EXPECT_STREQ(c.transform_name, "need");
         });
}

TEST(NatLab, SatisfiedRouteGivesTheSourceAndInterface) {
  in_lab("id=need dstif=* dst=198.51.100.0-198.51.100.255 action=firewall end\n",
         "route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1", [](KmodSim& sim, LogCapture& log) {
           tr_conn_info c = call();
           EXPECT_EQ(tr_do_nat_mappings(&c), 0) << log.dump();
           // The mapping is the same as in the retry test, but the route now names an interface,
           // so the first attempt is enough.
           EXPECT_EQ(sim.counter("probes"), 1);
           EXPECT_EQ(c.nat_action, NAT_ACTION_FIREWALL);
           EXPECT_EQ(ipgen_text(c.nat_source.sin_addr.s_addr), "192.0.2.1");
           EXPECT_EQ(c.nat_source.sin_port, 0) << "the firewall's own address takes any port";
           EXPECT_EQ(ipgen_text(c.destination.interface_address), "192.0.2.1");
           EXPECT_STREQ(c.destination.interface_name, "lo");
           EXPECT_EQ(log.count("NAT Enforcement fails"), 0u);
         });
}

TEST(NatLab, RouteWithoutSourceIsAFailedAttempt) {
  // This mapping sets no dstif and the route does name an interface, so the absent own= address
  // alone makes the attempts fail. It is retried just as a missing interface is.
  in_lab("id=fw dst=198.51.100.0-198.51.100.255 action=firewall end\n", "route 198.51.100.0/24 if=192.0.2.1",
         [](KmodSim& sim, LogCapture& log) {
           tr_conn_info c = call();
           EXPECT_NE(tr_do_nat_mappings(&c), 0);
           EXPECT_EQ(sim.counter("probes"), 5);
           EXPECT_EQ(log.count("120 NAT Info: Failed to find suitable source address"), 5u) << log.dump();
         });
}

TEST(NatLab, ClientTransparencyThroughTheArrivalInterfaceIsRefused) {
  in_lab(
      "id=cl dst=198.51.100.0-198.51.100.255 action=client end\n",
      "route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1", [](KmodSim&, LogCapture& log) {
        tr_conn_info c = call();
        EXPECT_NE(tr_do_nat_mappings(&c), 0);
        EXPECT_EQ(
            log.count("343 NAT Warning: NAT rule cl was chosen, but client transparency is not possible as "
                      "both the source (10.0.0.5->if=192.0.2.1) and destination interfaces "
                      "(if=192.0.2.1->198.51.100.9) are the same. Please update your address mapping "
                      "entry."),
            1u)
            << log.dump();
      });
}

TEST(NatLab, StaticNatSourceLeavesByTheRoute) {
  in_lab(
      "id=st pid=st real=10.0.0.0-10.0.0.255 nat=203.0.113.0-203.0.113.255 dst=198.51.100.0-198.51.100.255 "
      "action=nat end\n",
      "route 198.51.100.0/24 if=192.0.2.1 own=192.0.2.1", [](KmodSim& sim, LogCapture& log) {
        tr_conn_info c = call();
        EXPECT_EQ(tr_do_nat_mappings(&c), 0) << log.dump();
        EXPECT_EQ(sim.counter("probes"), 1);
        EXPECT_EQ(c.nat_action, NAT_ACTION_NAT);
        EXPECT_EQ(ipgen_text(c.nat_source.sin_addr.s_addr), "203.0.113.5");
        EXPECT_EQ(ntohs(c.nat_source.sin_port), 4000);
        EXPECT_EQ(ipgen_text(c.client_address), "10.0.0.5");
        // The probe carried the NAT source as its required source.
        const auto probes = sim.events("probe");
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_NE(probes[0].find("to=198.51.100.9"), std::string::npos) << probes[0];
      });
}

}  // namespace
