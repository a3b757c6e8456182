// The connection information of diverted datagrams, built in a network
// namespace where this system has two interfaces (inside0 192.0.2.1,
// outside0 198.51.100.1), names come from a hosts file, every address of
// 198.51.100.0/24 reaches the kernel-module stand-in's route-probe
// responder, and the statistics daemon stand-in hands out the addresses of
// a dynamic NAT pool.
#include "policy/conninfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "policy/transform.h"
#include "runtime/conf/config.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ipgen.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"

namespace {

using lines = std::vector<std::string>;

// The port is given in host order and swapped here; the address goes in as ipgen_addr returns it.
sockaddr_in sock(const char* dotted, uint16_t port) {
  return sockaddr_in{AF_INET, htons(port), {ipgen_addr(dotted)}, {}};
}

// The stand-in program: lab tests live two directories below the build
// tree's root.
std::string kmodsim_path() {
  // Cuts three parts off the program's own path, the file name and two directories: /b/tests/lab/x
  // becomes /b. readlink adds no terminating zero, so the string is built from the returned
  // length.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < 3; i++) path.resize(path.rfind('/'));
  return path + "/standin/kmod/kmodsim";
}

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "192.0.2.1 fw.lab fw\n"
    "192.0.2.10 client.lab\n"
    "198.51.100.9 server.lab\n"
    "198.51.100.20 alt.lab\n"
    "198.51.100.31 pool.lab\n"
    "198.51.100.32 pool.lab\n"
    "198.51.100.33 pool.lab\n";

// The texts of addrmap.cf and natpool.cf; an empty one maps nothing, which is what most tests pass
// as {}.
struct lab_files {
  std::string addrmap;
  std::string natpool;
};

// Runs the body in a child inside the namespace with both stand-ins.
void in_lab(const lab_files& files, const std::function<void(KmodSim&, LogCapture&)>& body) {
  // Interfaces, addresses and routes are made from outside the namespace, then the body runs in a
  // child within it. Expectations that fail in the child are not counted in this process, so the
  // child turns them into its exit status and the last line checks that.
  lab_env env;
  lab_netns ns;
  ASSERT_TRUE(ns.ok());
  lab_veth inside(&ns, "inside0", &ns, "inside0p");
  lab_veth outside(&ns, "outside0", &ns, "outside0p");
  ASSERT_TRUE(inside.ok() && outside.ok());
  ASSERT_TRUE(ns.add_address("inside0", "192.0.2.1/24"));
  ASSERT_TRUE(ns.add_address("outside0", "198.51.100.1/24"));
  // A veth end has a carrier only while its peer is up, so the peers are raised too, though they
  // get no address here.
  ASSERT_EQ(ns.exec({"ip", "link", "set", "inside0p", "up"}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "outside0p", "up"}), 0);
  // Makes the kernel deliver the whole outside network locally, so a probe sent to any server
  // address there ends up in this namespace.
  ASSERT_EQ(ns.exec({"ip", "route", "add", "local", "198.51.100.0/24", "dev", "lo"}), 0);
  env.write_config(kHosts, "hosts");
  env.write_config("order hosts\nmulti on\n", "host.conf");
  env.write_config("", "interfaces.cf");
  env.write_config(files.addrmap, "addrmap.cf");
  env.write_config(files.natpool, "natpool.cf");
  const int status = ns.run([&] {
    env.apply();
    // The 0 keeps a path that is already set in the environment.
    setenv("MORVA_KMODSIM", kmodsim_path().c_str(), 0);
    StatsdStandin statsd({"--collect-ms", "0", "--nat-pool", "203.0.113.1-203.0.113.4"});
    env.write_config("port.velmar-statsd=" + std::to_string(statsd.port()) + "\n");
    hosts_set_paths((env.config_dir() + "/hosts").c_str(), (env.config_dir() + "/host.conf").c_str());
    netdb_cache_reset();
    hostinfo_set_hostname("fw");
    FakeClock clock{2000000000};
    thissystem_is_me("192.0.2.1", 1);  // this namespace's addresses
    KmodSim sim(true);
    EXPECT_TRUE(sim.running());
    // Answers probes for the whole outside network with outside0's address; the outgoing halves of
    // the expected texts rest on it.
    sim.script("route 198.51.100.0/24 if=198.51.100.1 own=198.51.100.1");
    // Made after the set-up, just before the body, so that the body can compare the complete log
    // with what its own calls wrote.
    LogCapture log;
    body(sim, log);
    // Carries the child's failures over to the parent, which sees nothing but this number.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the namespace child failed; its messages are above";
}

// A datagram from client.lab to server.lab's DNS port, diverted on inside0.
int build(tr_conn_info* record, const char* to = "198.51.100.9", uint16_t port = 53, int transparent = 1,
          uint32_t arrival = ipgen_addr("192.0.2.1")) {
  const sockaddr_in client = sock("192.0.2.10", 4000);
  const sockaddr_in destination = sock(to, port);
  // 17 is UDP's protocol number. The arrival address picks the incoming interface, and by default
  // it is inside0's own.
  return tr_get_conn_info_datagram(record, &client, &destination, arrival, 17, transparent, 0, nullptr,
                                   nullptr);
}

std::string info_text(const tr_conn_info* record, int mode) {
  char buf[TR_CONN_TEXT_SIZE];
  return tr_conn_info_text(record, buf, sizeof buf, mode);
}

// The '%' marks where the two halves meet. It is replaced by a space, a newline or CR LF,
// depending on the mode under test.
const std::string kTransparentText =
    "Incoming: 192.0.2.10/4000->198.51.100.9/53 on interface inside0(192.0.2.1) 0"
    "%Outgoing: 198.51.100.1/0->198.51.100.9/53 on interface outside0(198.51.100.1) 0";

// Replaces the first '%' only, and the text must hold one: replace throws when find comes back
// with npos.
std::string with_separator(std::string text, const std::string& separator) {
  text.replace(text.find('%'), 1, separator);
  return text;
}

TEST(ConnInfoLab, TransparentCall) {
  in_lab({}, [](KmodSim& sim, LogCapture& log) {
    tr_conn_info c{};
    ASSERT_EQ(build(&c), 0) << log.dump();
    EXPECT_EQ(c.flags, TR_CONN_TRANSPARENT);
    EXPECT_STREQ(c.source.host_name, "client.lab");
    EXPECT_STREQ(c.destination.host_name, "server.lab");
    // Zero because the call goes on to another host; a stream call that ends at this system has
    // its address here.
    EXPECT_EQ(c.local_destination, 0u);
    EXPECT_EQ(c.nat_action, 1);
    EXPECT_EQ(c.protocol, 17);
    // One outgoing route costs one probe.
    EXPECT_EQ(sim.counter("probes"), 1);

    // The mode picks the layout: a positive one is printed in front and keeps all on one line, 0
    // breaks lines with newlines, and -1 breaks them with CR LF.
    EXPECT_EQ(info_text(&c, 1), "1 Connection Address Info:  " + with_separator(kTransparentText, " "));
    EXPECT_EQ(info_text(&c, 0), "\nConnection Address Info:\n\n" + with_separator(kTransparentText, "\n"));
    EXPECT_EQ(info_text(&c, -1),
              "\r\nConnection Address Info:\r\n\r\n" + with_separator(kTransparentText, "\r\n"));
    EXPECT_EQ(info_text(nullptr, 2), "2 Connection Address Info:  <null>");
    char small[24];
    // A short buffer cuts the text and still ends it: 23 characters and the zero fill the 24
    // bytes.
    EXPECT_STREQ(tr_conn_info_text(&c, small, sizeof small, 1), "1 Connection Address In");

    // Three ids, three cases: an ordinary one, 0, which leaves the id out of the line, and the
    // largest 32-bit value, which must not come out negative.
    tr_trace_conn(&c, 7);
    tr_trace_conn(&c, 0);
    tr_trace_conn(&c, 4294967295u);
    const std::string tail = "1 Connection Address Info:  " + with_separator(kTransparentText, " ");
    EXPECT_EQ(log.texts(), (lines{"129 Trace: Connection id=7l " + tail, "129 Trace: " + tail,
                                  "129 Trace: Connection id=4294967295l " + tail}));
    tr_free_conn_info(&c);
  });
}

TEST(ConnInfoLab, NonTransparentCallKeepsBitZeroClear) {
  in_lab({}, [](KmodSim&, LogCapture& log) {
    tr_conn_info c{};
    ASSERT_EQ(build(&c, "198.51.100.9", 53, 0), 0) << log.dump();
    // Neither flag applies: the caller did not ask for transparency, and the destination is
    // another host that no map changes.
    EXPECT_EQ(c.flags, 0);
    tr_free_conn_info(&c);
  });
}

TEST(ConnInfoLab, TransformedCallThroughADynamicNatPool) {
  lab_files files{"198.51.100.9/53/udp 198.51.100.20/5353\n",
                  "id=dyn pid=dynpool real=192.0.2.0-192.0.2.15 nat=203.0.113.1-203.0.113.4 "
                  "dst=198.51.100.0-198.51.100.255 action=nat end\n"};
  in_lab(files, [](KmodSim&, LogCapture& log) {
    tr_conn_info c{};
    ASSERT_EQ(build(&c, "198.51.100.9", 53, 0), 0) << log.dump();
    // The call is built with transparent 0, so the flag can only come from the changed
    // destination.
    EXPECT_EQ(c.flags, TR_CONN_TRANSPARENT) << "a changed destination goes to another host";
    EXPECT_STREQ(c.destination.host_name, "alt.lab");
    EXPECT_NE(c.destination.transform_entry, nullptr);
    // Compare the 1 expected where no NAT rule applies.
    EXPECT_EQ(c.nat_action, 4);
    EXPECT_STREQ(c.transform_name, "dyn");
    EXPECT_EQ(ipgen_text(c.client_address), "192.0.2.10");
    // The incoming half keeps the address the client used, and the outgoing half shows both
    // changes. The source is the pool's first address and keeps the client's port 4000, where a
    // call without NAT shows port 0.
    const std::string parts =
        "Incoming: 192.0.2.10/4000->198.51.100.9/53 on interface inside0(192.0.2.1) 0"
        " Outgoing: 203.0.113.1/4000->198.51.100.20/5353 on interface outside0(198.51.100.1) 0";
    EXPECT_EQ(info_text(&c, 1), "1 Connection Address Info:  " + parts);
    tr_trace_conn(&c, 7);
    EXPECT_EQ(log.texts(), lines{"129 Trace: Connection id=7l 1 Connection Address Info:  " + parts});

    tr_conn_info copy{};
    ASSERT_EQ(tr_copy_conn_info(&copy, &c), 0);
    // The pointers must differ, as each record frees its own strings; a shared one would be freed
    // twice.
    EXPECT_NE(copy.source.host_name, c.source.host_name);
    EXPECT_STREQ(copy.destination.host_name, "alt.lab");
    // The original goes first and the copy is read afterwards, so a string still shared between
    // them would show up here.
    tr_free_conn_info(&c);
    EXPECT_EQ(c.source.host_name, nullptr);
    EXPECT_EQ(info_text(&copy, 1), "1 Connection Address Info:  " + parts) << "the copy stands alone";
    tr_free_conn_info(&copy);
  });
}

TEST(ConnInfoLab, DatagramToTheArrivalInterfaceNamesThisSystem) {
  in_lab({}, [](KmodSim& sim, LogCapture& log) {
    // The local flag must not depend on the caller's transparent setting, which only adds its own
    // bit.
    for (int transparent : {0, 1}) {
      tr_conn_info c{};
      ASSERT_EQ(build(&c, "192.0.2.1", 53, transparent), 0) << log.dump();
      EXPECT_EQ(c.flags, TR_CONN_TO_LOCAL | (transparent ? TR_CONN_TRANSPARENT : 0));
      char fqdn[257];
      // The expected name is built from the host name "fw" set in in_lab and the hosts file, and
      // the record must agree with it.
      ASSERT_EQ(host_fqdn(fqdn, sizeof fqdn), 0);
      EXPECT_STREQ(fqdn, "fw.lab");
      EXPECT_STREQ(c.destination.host_name, "fw.lab");
      tr_free_conn_info(&c);
    }
    EXPECT_EQ(sim.counter("probes"), 0) << "a call to this system needs no route";
  });
}

TEST(ConnInfoLab, UnknownArrivalInterfaceIsRefused) {
  in_lab({}, [](KmodSim&, LogCapture& log) {
    tr_conn_info c{};
    // The arrival address belongs to neither inside0 nor outside0, so no incoming side can be
    // described.
    EXPECT_NE(build(&c, "198.51.100.9", 53, 1, ipgen_addr("203.0.113.99")), 0);
    EXPECT_EQ(
        log.texts(),
        lines{"401 Internal error: Call arrived on an interface (203.0.113.99) which is not configured."});
    // The record is released after a refusal as well; it started zeroed, so there is nothing in it
    // that was never set.
    tr_free_conn_info(&c);
  });
}

TEST(ConnInfoLab, RetargetingRotatesThroughANamesAddressesAndKeepsAPreferredOne) {
  in_lab({}, [](KmodSim&, LogCapture& log) {
    tr_conn_info c{};
    ASSERT_EQ(build(&c, "198.51.100.9", 53, 0), 0) << log.dump();
    // Starts from clear flags, so that the ones seen later come from the retargeting.
    ASSERT_EQ(c.flags, 0);
    // Fixes the start of the rotation. With the counter at 0 the first pick is the second address,
    // then the third, the first and the second again: .32, .33, .31, .32.
    tr_set_destination_counter(0);
    // Retargets the same record on each call, so flags and destination carry over from one step to
    // the next. "domain" over UDP is port 53.
    const auto target = [&](const in_addr_t* preferred) {
      EXPECT_EQ(tr_set_destination(&c, "pool.lab", "domain", 17, preferred), 0) << log.dump();
      return ipgen_text(c.destination.address.sin_addr.s_addr) + ":" +
             std::to_string(ntohs(c.destination.address.sin_port));
    };
    EXPECT_EQ(target(nullptr), "198.51.100.32:53");
    EXPECT_EQ(c.flags, TR_CONN_TRANSPARENT | TR_CONN_ORIGINATED);
    EXPECT_EQ(ipgen_text(c.requested_destination.sin_addr.s_addr), "198.51.100.9")
        << "the destination the client addressed stays";
    EXPECT_EQ(ntohs(c.requested_destination.sin_port), 53);
    EXPECT_STREQ(c.destination.host_name, "pool.lab");
    EXPECT_EQ(target(nullptr), "198.51.100.33:53");
    EXPECT_EQ(target(nullptr), "198.51.100.31:53");
    EXPECT_EQ(target(nullptr), "198.51.100.32:53");
    // The last turn gave .32, so going on from there would give .33. Asking for .31 twice and then
    // seeing .32 shows that the preferred pick moves the turn.
    const in_addr_t preferred = ipgen_addr("198.51.100.31");
    EXPECT_EQ(target(&preferred), "198.51.100.31:53");
    EXPECT_EQ(target(&preferred), "198.51.100.31:53");
    EXPECT_EQ(target(nullptr), "198.51.100.32:53") << "the turn goes on from the preferred address";
    const in_addr_t elsewhere = ipgen_addr("198.51.100.99");
    EXPECT_EQ(target(&elsewhere), "198.51.100.33:53") << "a preferred address not among them is ignored";

    // A dotted address and a numeric port need no lookup forward, yet the host name is still found
    // from the address.
    EXPECT_EQ(tr_set_destination_proto(&c, "198.51.100.9", "5353", 17), 0);
    EXPECT_EQ(ipgen_text(c.destination.address.sin_addr.s_addr), "198.51.100.9");
    EXPECT_EQ(ntohs(c.destination.address.sin_port), 5353);
    EXPECT_EQ(ntohs(c.requested_destination.sin_port), 53);
    EXPECT_STREQ(c.destination.host_name, "server.lab");
    // Moves the destination to this system and then away again: the local flag has to be worked
    // out anew on each call, not just added.
    EXPECT_EQ(tr_set_destination(&c, "192.0.2.1", "domain", 17, nullptr), 0);
    EXPECT_EQ(c.flags & TR_CONN_TO_LOCAL, TR_CONN_TO_LOCAL);
    EXPECT_EQ(tr_set_destination(&c, "198.51.100.9", "domain"), 0) << "the short form looks up TCP";
    EXPECT_EQ(ntohs(c.destination.address.sin_port), 53);
    EXPECT_EQ(c.flags & TR_CONN_TO_LOCAL, 0);
    EXPECT_TRUE(log.texts().empty()) << log.dump();

    // An unknown service fails without a word in the log, while an unknown host below leaves a
    // warning.
    EXPECT_NE(tr_set_destination(&c, "198.51.100.9", "no-such-service", 17, nullptr), 0);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_NE(tr_set_destination(&c, "nowhere.lab", nullptr, 17, nullptr), 0);
    EXPECT_EQ(log.texts(), lines{"308 Warning: can't lookup host nowhere.lab"});
    tr_free_conn_info(&c);
  });
}

// A TCP connection accepted on 192.0.2.1, from 192.0.2.10 (an address of
// the namespace's peer end), as a stream proxy would take it.
struct accepted_call {
  // All start at -1, so the destructor closes only what was really opened.
  int listener = -1, client = -1, server = -1;
  accepted_call(uint16_t listen_port, uint16_t client_port) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // The ports are fixed, so binding must also work while an earlier connection on them lingers
    // in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in here = sock("192.0.2.1", listen_port);
    EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in from = sock("192.0.2.10", client_port);
    EXPECT_EQ(bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    // One thread can play both ends: the kernel completes the handshake from the listener's
    // backlog before accept is called.
    EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);
    server = accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
  }
  ~accepted_call() {
    for (int fd : {server, client, listener})
      if (fd >= 0) close(fd);
  }
};

std::string address_of(const sockaddr_in& a) {
  return ipgen_text(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(ConnInfoLab, StreamCallsFromTheKernelModulesRecord) {
  in_lab({}, [](KmodSim& sim, LogCapture& log) {
    // The client socket binds to this address, so the namespace has to own it. The command runs in
    // the child and therefore changes only the namespace.
    ASSERT_EQ(system("ip addr add 192.0.2.10/32 dev inside0p"), 0);
    // Diverted: the module knows where the client was going.
    sim.script(
        "divert client=192.0.2.10:40100 local=8080 real=198.51.100.9:80 "
        "tun=0x05000006,0x80000007,10.0.0.1,0");
    {
      // Listening port and client port are the pair given in the divert line above.
      accepted_call a(8080, 40100);
      tr_conn_info c{};
      ASSERT_EQ(tr_get_conn_info(a.server, &c), 0) << log.dump();
      EXPECT_EQ(address_of(c.source.address), "192.0.2.10:40100");
      EXPECT_STREQ(c.source.host_name, "client.lab");
      EXPECT_STREQ(c.source.interface_name, "inside0");
      // Two destinations are kept apart: this one is the socket's local end, the next one is what
      // the module recorded.
      EXPECT_EQ(address_of(c.requested_destination), "192.0.2.1:8080") << "where the socket was reached";
      EXPECT_EQ(address_of(c.destination.address), "198.51.100.9:80");
      EXPECT_STREQ(c.destination.host_name, "server.lab");
      // The second word of the tun= list.
      EXPECT_EQ(c.source.tunnel.handle.id, 0x80000007u);
      EXPECT_EQ(c.flags, TR_CONN_TRANSPARENT);
      EXPECT_EQ(c.local_destination, 0u);
      EXPECT_EQ(c.protocol, 6);
      EXPECT_EQ(c.nat_action, 1);
      // Port 0 says that the source port is not fixed, as in the datagram texts.
      EXPECT_EQ(address_of(c.nat_source), "198.51.100.1:0");
      // accepted_call never sets this option, so a 1 shows that tr_get_conn_info turned it on.
      int keepalive = 0;
      socklen_t len = sizeof keepalive;
      getsockopt(a.server, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
      EXPECT_EQ(keepalive, 1);

      sockaddr_in real{};
      tunnel_words client_tunnel{};
      EXPECT_EQ(tr_get_real_dest(a.server, &real, &client_tunnel, nullptr), 0);
      EXPECT_EQ(address_of(real), "198.51.100.9:80");
      EXPECT_EQ(client_tunnel.handle.address, ipgen_addr("10.0.0.1"));
      // Wiped first, so that the id checked next can only have been put back by tr_finalize_conn.
      c.source.tunnel = tunnel_words{};
      EXPECT_EQ(tr_finalize_conn(a.server, &c), 0);
      EXPECT_EQ(c.source.tunnel.handle.id, 0x80000007u);
      tr_free_conn_info(&c);

      // The caller's override replaces the module's destination.
      const sockaddr_in override = sock("198.51.100.20", 53);
      ASSERT_EQ(tr_get_conn_info(a.server, &c, &override), 0) << log.dump();
      EXPECT_EQ(address_of(c.destination.address), "198.51.100.20:53");
      EXPECT_STREQ(c.destination.host_name, "alt.lab");
      tr_free_conn_info(&c);
    }
    // Not diverted: the client reached this system itself.
    {
      // No divert line matches these ports, so the socket's local end serves as the destination.
      accepted_call a(8081, 40101);
      tr_conn_info c{};
      ASSERT_EQ(tr_get_conn_info(a.server, &c), 0) << log.dump();
      EXPECT_EQ(address_of(c.destination.address), "192.0.2.1:8081");
      EXPECT_EQ(c.flags, TR_CONN_TO_LOCAL);
      EXPECT_EQ(c.local_destination, ipgen_addr("192.0.2.1"));
      tr_free_conn_info(&c);
    }
    EXPECT_TRUE(log.texts().empty()) << log.dump();
  });
}

TEST(ConnInfoLab, StreamCallsThatCannotBeDescribed) {
  lab_files files{
      "", "id=dyn pid=dynpool real=10.1.0.0-10.1.0.255 nat=198.51.100.31-198.51.100.33 action=nat end\n"};
  in_lab(files, [](KmodSim&, LogCapture& log) {
    preset_inifilevar("report_startup_failures", "1");
    // A socket whose local end is no IPv4 address.
    int pair[2];
    // getsockname succeeds on such a socket but gives only the family: AF_UNIX is 1, the length is
    // 2, and address and port stay 0, hence the 1/0/0 in the message.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tr_conn_info c{};
    // Told apart from the -1 that a refused NAT step returns below.
    EXPECT_EQ(tr_get_conn_info(pair[0], &c), -2);
    EXPECT_EQ(log.texts(),
              lines{"343 getsockname Warning: getsockname returned 0, and also returned an address "
                    "of 1/0/0 with length 2!"});
    close(pair[0]);
    close(pair[1]);
    // The next comparison expects just its own two lines.
    log.clear();

    // A destination in a dynamic NAT pool that the statistics daemon has
    // not assigned: the NAT step refuses the call.
    ASSERT_EQ(system("ip addr add 192.0.2.10/32 dev inside0p"), 0);
    accepted_call a(8082, 40102);
    // The address lies within the rule's nat= range .31 to .33, while the client is outside its
    // real= range, so it is the destination that meets the pool.
    const sockaddr_in override = sock("198.51.100.32", 80);
    EXPECT_EQ(tr_get_conn_info(a.server, &c, &override), -1);
    EXPECT_EQ(log.texts(),
              (lines{"238 nat Notice: The address 198.51.100.32 is a member of a dynamic NAT pool, "
                     "but is currently unassigned.",
                     "238 callStartup Notice: tr_do_nat_mappings call failed"}));
    tr_free_conn_info(&c);
  });
}

TEST(ConnInfoLab, EndpointSuffixes) {
  tr_endpoint e{};
  char buf[TR_SUFFIX_SIZE];
  // With no tunnel and no interface address there is nothing to add.
  EXPECT_STREQ(tr_endpoint_suffix(buf, sizeof buf, &e), "");
  e.interface_address = ipgen_addr("192.0.2.1");
  EXPECT_STREQ(tr_endpoint_suffix(buf, sizeof buf, &e), "@192.0.2.1");
  // Bits 1 and 2 are set. The encrypted form takes the place of the interface address, which is
  // still in the endpoint but no longer shown.
  e.tunnel.flags = 0x6;
  EXPECT_STREQ(tr_endpoint_suffix(buf, sizeof buf, &e), ":") << "encrypted, tunnel id 0 and no address";
  // The id 0x80000011 prints as 17, which is 0x11: the top bit is left out.
  e.tunnel.handle = tunnel_handle{0x02000004u, 0x80000011u, ipgen_addr("203.0.113.7")};
  EXPECT_STREQ(tr_endpoint_suffix(buf, sizeof buf, &e), ":17@203.0.113.7");
  e.tunnel.flags = 0x2;
  EXPECT_STREQ(tr_endpoint_suffix(buf, sizeof buf, &e), "@192.0.2.1") << "bit 1 alone is not encrypted";
  char tiny[5];
  // Cut to four characters and the terminating zero.
  EXPECT_STREQ(tr_endpoint_suffix(tiny, sizeof tiny, &e), "@192");
}

}  // namespace
