// This system's names and addresses.  The interface cases run in a network
// namespace with interfaces of their own (an address with an alias, a
// second network and a "vpn0"), compared with what `ip -4 -o addr` shows.
#include "runtime/host/hostinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/host/hostlookup.h"
#include "runtime/host/hostname.h"
#include "runtime/host/resolver.h"
#include "runtime/log/refusal.h"
#include "runtime/net/localpeer.h"
#include "tests/support/child.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Checks how the process recognises its own names and addresses: first with a host name set by the
// test, then with a hosts file and resolver configuration in a temporary directory, then on
// interfaces made for the purpose. The code under test keeps state for the whole process (the host
// name, the file paths, the interface table, the remembered answers and the refusal counts), so a
// case sets what it depends on before it asks. Cases that change paths or interfaces do so in a
// child process, which leaves the test process as it was. This fixture gives the real host name
// back after each case by setting a null one.
class HostinfoTest : public ::testing::Test {
 protected:
  void TearDown() override { hostinfo_set_hostname(nullptr); }
};

// is_local_address takes the lock that thissystem_is_me uses, so the last call would hang if an
// early answer for "localhost" had returned with the lock held.
TEST_F(HostinfoTest, LocalhostInAnyCaseAndTheLockIsFreeAfter) {
  hostinfo_set_hostname("fw.example.com");
  EXPECT_EQ(thissystem_is_me("localhost", 0), 1);
  EXPECT_EQ(thissystem_is_me("LOCALHOST", 0), 1);
  EXPECT_EQ(thissystem_is_me("LocalHost", 1), 1);
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(is_local_address(&loopback), 1) << "takes the same lock";
}

// The name matches whole or up to its first dot, so "fw" is this system, while the prefix "f" and
// the dotted "fw." are not.
TEST_F(HostinfoTest, OwnNameFullAndShortIgnoringCase) {
  hostinfo_set_hostname("fw.example.com");
  struct {
    const char* name;
    int expected;
  } cases[] = {
      {"fw.example.com", 1}, {"FW.Example.COM", 1}, {"fw", 1}, {"FW", 1}, {"f", 0}, {"", 0}, {"fw.", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(thissystem_is_me(c.name, 0), c.expected) << c.name;
    // The second call may be answered from the memo of earlier answers, which has to agree with
    // the first, computed one.
    EXPECT_EQ(thissystem_is_me(c.name, 0), c.expected) << c.name << ", asked again";
  }
  EXPECT_EQ(thissystem_is_me(nullptr, 0), 0);
}

// Five bytes hold four characters and the terminating null, so "fw.example.com" comes back as
// "fw.e" and the call still returns 0.
TEST_F(HostinfoTest, HostNameCopyIsCut) {
  hostinfo_set_hostname("fw.example.com");
  char buf[5];
  EXPECT_EQ(getmyhostname(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "fw.e");
  hostinfo_set_hostname(nullptr);
  char real[300];
  ASSERT_EQ(getmyhostname(real, sizeof real), 0);
  // gethostname need not terminate a name it cuts; the zeroed array and the byte held back from it
  // keep this a proper string.
  char expected[300] = {};
  gethostname(expected, sizeof expected - 1);
  EXPECT_STREQ(real, expected);
  EXPECT_EQ(getmypid(), getpid());
}

// The name is changed in place: the underscore and the space become hyphens and both trailing dots
// go. The second argument turns the warning on, and the single expected log line shows that
// neither the good name nor the quiet call wrote one.
TEST(FqdnSanitize, ReplacesAndWarns) {
  LogCapture log;
  char name[] = "bad_host name.example..";
  fqdn_sanitize(name, 1);
  EXPECT_STREQ(name, "bad-host-name.example");
  char good[] = "good-1.example";
  fqdn_sanitize(good, 1);
  EXPECT_STREQ(good, "good-1.example");
  char quiet[] = "a b";
  fqdn_sanitize(quiet, 0);
  EXPECT_STREQ(quiet, "a-b");
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"343 FQDN Warning: The domain name 'bad_host name.example..' is "
                                      "invalid. It has been changed to 'bad-host-name.example'"}));
}

// --- the fully qualified name, computed once per process ---

class HostFqdnTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Runs host_fqdn on the given host name, hosts file and resolver configuration, and expects the
  // name and, when warns is set, the one message about it.
  void run(const char* host, const std::string& hosts, const std::string& resolv, const std::string& expected,
           bool warns) {
    write_file(dir.file("hosts"), hosts);
    write_file(dir.file("host.conf"), "hosts\n");
    write_file(dir.file("resolv.conf"), resolv);
    // The name is computed once per process, so without a child of its own each later case would
    // get the first one's answer.
    expect_child_passes([&] {
      // Either variable, if set where the tests are started, could bring in settings other than
      // the files written above.
      unsetenv("RESOLV_HOST_CONF");
      unsetenv("LOCALDOMAIN");
      hostinfo_set_hostname(host);
      hosts_set_paths(dir.file("hosts").c_str(), dir.file("host.conf").c_str());
      res_set_conf_path(dir.file("resolv.conf").c_str());
      LogCapture log;
      char name[256];
      ASSERT_EQ(host_fqdn(name, sizeof name), 0);
      EXPECT_EQ(name, expected);
      const std::string msg =
          "457 domainname Error: This system's name (" + expected +
          ") is not fully qualified. This will cause significant problems in operation. Check "
          "that the fully qualified host name is set as the first name for the local system in "
          "the hosts file.";
      EXPECT_EQ(log.texts(), warns ? std::vector<std::string>{msg} : std::vector<std::string>{});
      // Four bytes take three characters, "fwh" of "fwhost.corp.example". This second call also
      // has to leave the log at its old length, since it reads the stored name.
      char cut[4];
      ASSERT_EQ(host_fqdn(cut, sizeof cut), 0);
      EXPECT_EQ(std::string(cut), expected.substr(0, 3));
      EXPECT_EQ(log.texts().size(), warns ? 1u : 0u) << "computed once";
    });
  }
};

// "fwhost" matches as an alias on the line, and the first name there, which has the dots, becomes
// the full name.
TEST_F(HostFqdnTest, OfficialNameFromTheHostsFile) {
  run("fwhost", "192.0.2.1 fwhost.corp.example fwhost\n", "", "fwhost.corp.example", false);
}

// With an empty hosts file the name is built from the host name, a dot and the configured domain.
TEST_F(HostFqdnTest, ResolverDomainAppended) {
  run("fwhost", "", "domain example.lab\n", "fwhost.example.lab", false);
}

// With neither source there is nothing to put after the dot, so the result is "fwhost." and the
// error is logged.
TEST_F(HostFqdnTest, NotQualifiedIsReported) { run("fwhost", "", "", "fwhost.", true); }

// --- interfaces in a network namespace ---

std::string dotted(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  // inet_ntop reads the bytes in network order, the order an in_addr_t is kept in, so no
  // conversion is needed here.
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// address -> interface (label) name, from the kernel's table.
std::map<std::string, std::string> table_now() {
  std::vector<ifreq> recs(64);
  ifconf ifc{};
  // ifc_len goes in as the room in bytes and comes back as the bytes filled, which is why the loop
  // below divides it by the record size.
  ifc.ifc_len = static_cast<int>(recs.size() * sizeof(ifreq));
  ifc.ifc_req = recs.data();
  std::map<std::string, std::string> out;
  // A failed call gives an empty map, which then fails the comparison in the test that asked.
  if (GetInterfaceList(&ifc) != 0) return out;
  for (size_t i = 0; i < ifc.ifc_len / sizeof(ifreq); ++i)
    out[dotted(reinterpret_cast<sockaddr_in*>(&recs[i].ifr_addr)->sin_addr.s_addr)] = recs[i].ifr_name;
  return out;
}

// The same from `ip -4 -o addr`: the label is the last word before "\".
std::map<std::string, std::string> ip_addr() {
  std::map<std::string, std::string> out;
  std::istringstream in(lab_sh_output("ip -4 -o addr"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('\\')));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 4 || w[2] != "inet") continue;
    out[w[3].substr(0, w[3].find('/'))] = w.back();
  }
  return out;
}

// Cases on interfaces of their own. They are skipped with the reason given where the namespace or
// the ip command is not to be had.
class HostinfoLab : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = lab_unavailable({"ip"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir;

  // An interface of the namespace: a dummy one where the kernel has them,
  // else an empty bridge, which serves as well.
  static void add_interface(const std::string& name) {
    if (lab_sh("ip link add " + name + " type dummy 2>/dev/null") != 0) {
      ASSERT_EQ(lab_sh("ip link add " + name + " type bridge"), 0) << name;
    }
    ASSERT_EQ(lab_sh("ip link set " + name + " up"), 0);
  }

  // Writes the hosts files, then in a child enters the namespace, builds the interfaces and runs
  // the body. The namespace has to come first, or the addresses would be added to the machine's
  // own network.
  void lab(const std::function<void()>& body) {
    write_file(dir.file("hosts"),
               "192.0.2.9 fw-alias\n203.0.113.1 vpn-side\n192.0.2.200 remote\n"
               "192.0.2.201 several\n198.51.100.1 several\n");
    write_file(dir.file("host.conf"), "hosts\nmulti on\n");
    expect_child_passes([&] {
      ASSERT_TRUE(lab_enter_netns());
      add_interface("lan0");
      add_interface("dmz0");
      add_interface("vpn0");
      ASSERT_EQ(
          lab_sh("ip addr add 192.0.2.1/24 dev lan0 && ip addr add 192.0.2.9/24 dev lan0 label lan0:1 && "
                 "ip addr add 198.51.100.1/24 dev dmz0 && ip addr add 203.0.113.1/24 dev vpn0"),
          0);
      unsetenv("RESOLV_HOST_CONF");
      hosts_set_paths(dir.file("hosts").c_str(), dir.file("host.conf").c_str());
      hostinfo_set_hostname("fw");
      // What the parent process read of its own interfaces is forgotten.
      ResetInterfaceList();
      EXPECT_EQ(thissystem_is_me("0.0.0.0", 1), 0);
      body();
    });
  }
};

TEST_F(HostinfoLab, InterfaceTableMatchesIp) {
  lab([] {
    const auto ours = table_now();
    EXPECT_EQ(ours, ip_addr());
    EXPECT_EQ(ours.at("192.0.2.9"), "lan0:1");
    EXPECT_EQ(ours.at("203.0.113.1"), "vpn0");

    in_addr_t* list = nullptr;
    const int n = ifaddrlist(&list);
    ASSERT_GE(n, 0);
    std::vector<std::string> mine;
    for (int i = 0; i < n; ++i) mine.push_back(dotted(list[i]));
    free(list);
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{"127.0.0.1", "192.0.2.1", "192.0.2.9", "198.51.100.1"}));

    // An interface is found by its name in any case, and an alias by its label.
    EXPECT_EQ(dotted(ifaddr("DMZ0")), "198.51.100.1");
    EXPECT_EQ(dotted(ifaddr("lan0:1")), "192.0.2.9");
    // Cleared first, so that the EINVAL seen below comes from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(ifaddr("nothere0"), static_cast<in_addr_t>(-1));
    EXPECT_EQ(errno, EINVAL);

    // There is room for one record while the namespace has several addresses: the call succeeds,
    // fills one and reports that length.
    ifconf small{};
    ifreq one[1];
    small.ifc_len = sizeof one;
    small.ifc_req = one;
    ASSERT_EQ(GetInterfaceList(&small), 0);
    EXPECT_EQ(small.ifc_len, static_cast<int>(sizeof(ifreq))) << "no more than the room given";
  });
}

TEST_F(HostinfoLab, AddressesAndNamesOfThisSystem) {
  lab([] {
    struct {
      const char* name;
      int expected;
    } cases[] = {
        {"192.0.2.1", 1},   {"192.0.2.9", 1}, {"198.51.100.1", 1},
        {"203.0.113.1", 0},  // vpn0 is not this system
        {"192.0.2.200", 0}, {"fw-alias", 1},  {"vpn-side", 0},
        {"remote", 0},      {"several", 1},  // one of its addresses is local
        {"unknown", 0},
    };
    for (auto& c : cases) EXPECT_EQ(thissystem_is_me(c.name, 0), c.expected) << c.name;
    const in_addr_t vpn = inet_addr("203.0.113.1"), lan = inet_addr("192.0.2.1");
    EXPECT_EQ(is_local_address(&vpn), 0);
    EXPECT_EQ(is_local_address(&lan), 1);
  });
}

TEST_F(HostinfoLab, MemoAndInterfaceCacheUntilRefreshed) {
  lab([] {
    FakeClock clock(2000000000);
    EXPECT_EQ(table_now().count("192.0.2.1"), 1u);  // read at this clock's time
    // Asked before the address exists, so that the answer 0 is remembered and can be seen to
    // outlast the change on the next line.
    EXPECT_EQ(thissystem_is_me("192.0.2.20", 0), 0);
    ASSERT_EQ(lab_sh("ip addr add 192.0.2.20/24 dev lan0"), 0);
    EXPECT_EQ(thissystem_is_me("192.0.2.20", 0), 0) << "the memo answers";
    EXPECT_EQ(table_now().count("192.0.2.20"), 0u) << "the table is 59 seconds from its refresh";
    clock.advance(59);
    EXPECT_EQ(table_now().count("192.0.2.20"), 0u);
    // Forces a new reading at 59 seconds, from which the next 60 are counted: the address added
    // below shows up at 119.
    ResetInterfaceList();
    EXPECT_EQ(table_now().count("192.0.2.20"), 1u);
    ASSERT_EQ(lab_sh("ip addr add 192.0.2.21/24 dev lan0"), 0);
    clock.advance(60);
    EXPECT_EQ(table_now().count("192.0.2.21"), 1u) << "60 seconds later";
    const in_addr_t a = inet_addr("192.0.2.21");
    EXPECT_EQ(is_local_address(&a), 0) << "the local address cache is renewed only by a refresh";
    // The same question with a refresh drops the remembered answers and renews the address cache,
    // so the check after it now finds the address as well.
    EXPECT_EQ(thissystem_is_me("192.0.2.21", 1), 1);
    EXPECT_EQ(is_local_address(&a), 1);
  });
}

TEST_F(HostinfoLab, ControlPeers) {
  lab([] {
    refusal_reset();
    LogCapture log;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A local socket has no address to judge and is accepted.
    EXPECT_EQ(control_peer_ok(pair[0]), 1);
    close(pair[0]);
    close(pair[1]);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("192.0.2.1");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    // The bind above left the port at zero, so the kernel chose one; it is read back here for the
    // clients to connect to.
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    listen(listener, 4);
    auto connect_from = [&](const char* source) {
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = inet_addr(source);
      // Binding before connecting fixes the source address, which is what control_peer_ok sees as
      // the peer of the accepted socket.
      bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from);
      EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      const int s = accept(listener, nullptr, nullptr);
      const int ok = control_peer_ok(s);
      close(s);
      close(c);
      return ok;
    };
    EXPECT_EQ(connect_from("198.51.100.1"), 1);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_from("203.0.113.1"), 0);
    // A host that keeps trying is logged once a minute.
    EXPECT_EQ(connect_from("203.0.113.1"), 0);
    EXPECT_EQ(connect_from("203.0.113.1"), 0);
    // A socket without a peer is refused too, and whatever it logs falls under the same limit
    // below.
    const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(control_peer_ok(unconnected), 0);
    close(unconnected);
    close(listener);
    ASSERT_FALSE(log.texts().empty());
    EXPECT_EQ(log.texts()[0], "512 Unauthorized remote connect attempt from host 203.0.113.1");
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    // One line at the start and one for each full minute since: a run of under a minute may log a
    // single line for all the refusals.
    EXPECT_LE(log.texts().size(), static_cast<size_t>(minutes.count()) + 1) << log.dump();
  });
}

// A peer on 127.0.0.0/8 that is not this system's address is refused as a
// remote host, but counted for its socket's owner: every local user can
// connect from any of those addresses.  Peers whose owner is not found
// (their sockets already closed) are counted together.  Neither flood may
// take the refusal table from another user's first attempt.
TEST_F(HostinfoLab, ControlPeersAreCountedByOwnerNotAddress) {
  lab([] {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (sockets of another user)";
    refusal_reset();
    LogCapture log;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    ASSERT_EQ(listen(listener, 4), 0);
    // control_peer_ok on a connection from the source, its client socket
    // made under the user (the kernel's table names the user that made
    // it) and closed first when asked.
    auto refused = [&](const std::string& source, uid_t user, bool closed) {
      // Only the effective user is switched, and just around socket(), so that the client socket
      // belongs to that user while the rest runs as root. A result of -1 means the setup failed,
      // which the callers' comparison with 0 reports.
      if (seteuid(user) != 0) return -1;
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (seteuid(0) != 0 || c < 0) return -1;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = inet_addr(source.c_str());
      if (bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(c);
        return -1;
      }
      const int s = accept(listener, nullptr, nullptr);
      // Closed before the check, the client socket leaves no owner to be found, which puts the
      // peer in the common count.
      if (closed) close(c);
      const int ok = control_peer_ok(s);
      close(s);
      if (!closed) close(c);
      return ok;
    };
    const auto began = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(refused("127.0.1." + std::to_string(i), 65534, true), 0) << i;
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(refused("127.0.2." + std::to_string(i), 65534, false), 0) << i;
    // After 200 refusals from the other user, this one's first attempt still has to be logged, and
    // as the last line.
    ASSERT_EQ(refused("127.0.3.1", 65533, false), 0);
    close(listener);
    const std::vector<std::string> texts = log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "512 Unauthorized remote connect attempt from host 127.0.1.1");
    // One line a minute for each (a stopped or starved process may take
    // over a minute).
    const auto minutes = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count());
    // A hundred different addresses share one count here, so they may give no more lines than a
    // single host would.
    EXPECT_LE(log.count("from host 127.0.1."), minutes + 1) << log.dump();
    EXPECT_LE(log.count("from host 127.0.2."), minutes + 1) << log.dump();
    EXPECT_EQ(texts.back(), "512 Unauthorized remote connect attempt from host 127.0.3.1") << log.dump();
    refusal_reset();
  });
}

}  // namespace
