// `tools/lab demo` end to end: the lab, the daemons of this build, DNS
// through the firewall, a refusal, DNS that needs an out-of-band login
// before and after the login at the web login, the closed conversations'
// statistics and sarnex's listing, under namespace names and a directory of
// the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/lab/tavrin_lab.h"

namespace {

bool ns_exists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// The demo runs the programs of this build, not whatever build/plain holds.
void use_this_build() {
  for (const auto& [name, path] : {std::pair{"MORVA_SARNEX", MORVA_SARNEX},
                                   {"MORVA_TAVRIN", MORVA_TAVRIN},
                                   {"MORVA_KMODSIM", MORVA_KMODSIM},
                                   {"MORVA_QUORLIND", MORVA_QUORLIND},
                                   {"MORVA_VPN", MORVA_VPN},
                                   {"MORVA_VPND", MORVA_VPND},
                                   {"MORVA_VIDIDEVAD", MORVA_VIDIDEVAD},
                                   {"MORVA_NUVRAD", MORVA_NUVRAD},
                                   {"MORVA_NUVRAUI", MORVA_NUVRAUI},
                                   {"MORVA_STATSD", MORVA_STATSD}})
    setenv(name, path, 1);
}

TEST(LabDemo, ShowsAnswersDecisionsStatisticsAndTheListingThenTidiesUp) {
  const std::string why = tavrin_lab_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  lab_netns_sweep();
  // "mlab<pid>" names are swept by a later test should this one die.
  const std::string prefix = "mlab" + std::to_string(getpid()) + "demo-";
  const char* t = getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/morva-demo-lab-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);

  use_this_build();
  int status = -1;
  const std::string out = lab_output({MORVA_LAB_TOOL, "--prefix", prefix, "--dir", dir, "--owner",
                                      std::to_string(getpid()), "demo", "--no-build"},
                                     &status);
  // The demo's own words for a wait that ran out come first.
  const size_t late = out.find("statistics: not every answered conversation's line came");
  EXPECT_EQ(late, std::string::npos) << out.substr(late, out.find('\n', late) - late);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                             << out;
  for (const char* fragment : {
           "IN\tA\t203.0.113.80",                // dig's answer
           "refused: ICMP host unreachable",     // the echo datagram
           "sarnex: 105 53/udp[",                // sarnex allowed DNS
           "sarnex: 201 7/udp[",                 // and refused echo
           "121 Statistics: ",                   // a conversation closed
           "\nD53/udp 192.0.2.2 198.51.100.2 ",  // sarnex's listing
           // The intranet's DNS needs an out-of-band login: refused, the
           // login through Apache and nuvraui, then answered for bob.
           "refused before the login",
           "Set-Cookie: nuvra-192.0.2.2-192.0.2.1=",
           "Protocol enable status for user bob at 192.0.2.2",
           "IN\tA\t203.0.113.10",
           "]: 120 nuvra Info: user 'bob' login success using gwpasswd",
           "Y bob nuvra 1 ",                       // the statistics daemon's list
           "\nD1053/udp 192.0.2.2 198.51.100.2 ",  // sarnex's listing
           "user=bob auth=oob",                    // its statistics
           // Password hashes and logs for root alone; the web server's
           // group reaches the two sockets the web login uses.
           "\n   600 root:root config/gwpasswd\n",
           "\n   600 root:root log/logfile\n",
           "\n   600 root:root log/socket.log\n",
           // The web login's records while the log daemon is down.
           "\n   600 root:root apache/error.log\n",
           "\n   660 root:www-data config/sarnsock\n",
           "\n   660 root:www-data config/morvalog.socket\n",
       })
    EXPECT_NE(out.find(fragment), std::string::npos) << fragment << " missing in:\n" << out;
  // What the administrator needs to read it: the rules before the traffic,
  // why a call's "105" line comes from sarnex or from tavrin, and how idle
  // time is counted.
  const size_t rules = out.find("   <> 192.0.2.0&8 allow 0.0.0.0 (53/udp noauth)");
  EXPECT_NE(rules, std::string::npos) << out;
  EXPECT_LT(rules, out.find("== DNS through the firewall")) << out;
  EXPECT_NE(
      out.find("a call's \"105\" line comes from whoever decided it: sarnex for the first query, tavrin's "
               "rule cache"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("idle time counts in 10-second ticks"), std::string::npos) << out;
  EXPECT_LT(out.find("refused before the login"), out.find("IN\tA\t203.0.113.10")) << out;

  for (const char* side : {"fw", "cli", "srv"}) EXPECT_FALSE(ns_exists(prefix + side)) << side;
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir + "/demo.tree", ec)) << "the demo's tree is removed";
  EXPECT_FALSE(std::filesystem::exists(dir, ec)) << "nothing of the lab stays behind";
  std::filesystem::remove_all(dir, ec);
}

// The demo with the web login served over HTTPS only: bob logs in with curl
// checking the run's own self-signed certificate, and his intranet
// conversation then passes; a login post to port 80 gets only the redirect,
// and the certificate's key is root's alone.
TEST(LabDemo, ServesTheWebLoginOverHttpsOnly) {
  const std::string why = tavrin_lab_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (access("/usr/lib/apache2/modules/mod_ssl.so", R_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
    GTEST_SKIP() << "needs Apache's mod_ssl (apache2-bin) and openssl";
  lab_netns_sweep();
  const std::string prefix = "mlab" + std::to_string(getpid()) + "tls-";
  const char* t = getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/morva-demo-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  use_this_build();
  int status = -1;
  const std::string out = lab_output({MORVA_LAB_TOOL, "--prefix", prefix, "--dir", dir, "--owner",
                                      std::to_string(getpid()), "demo", "--no-build", "--https"},
                                     &status);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                             << out;
  for (const char* fragment : {
           "-- bob logs in at https://192.0.2.1/login (curl in ",
           "Set-Cookie: nuvra-192.0.2.2-192.0.2.1=",
           "Protocol enable status for user bob at 192.0.2.2",
           "   plain HTTP: a post to http://192.0.2.1/login gets 301 https://192.0.2.1/login\n",
           "\n   600 root:root apache/login.key\n",
           "user=bob auth=oob",
       })
    EXPECT_NE(out.find(fragment), std::string::npos) << fragment << " missing in:\n" << out;
  const size_t refused = out.find("refused before the login");
  EXPECT_NE(refused, std::string::npos) << out;
  EXPECT_LT(refused, out.find("IN\tA\t203.0.113.10")) << out;

  for (const char* side : {"fw", "cli", "srv"}) EXPECT_FALSE(ns_exists(prefix + side)) << side;
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir, ec)) << "nothing of the lab stays behind";
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
