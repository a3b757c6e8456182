// The vididevad run after repeated refusals, for real: a child process
// plays the daemon (its own paths, its child reaper), counts refusals
// against a rule that alarms on every one, and waits for the reaper to
// collect the traces it started; then the daemon itself, asked over its
// query socket.  The vididevad stand-in records how it was started.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/log/morvalog.h"
#include "sarnex/conntab.h"
#include "sarnex/decide.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/location.h"
#include "sarnex/threshold.h"
#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"

namespace {

void quiet(int, const char*) {}

void refuse(const char* source_host) {
  const req_call call{
      "dns", {0, 0xc0000207u, 0, 0, source_host}, {0, 0xc0000202u, 0, 0, "ns.lab"}, 0x4000001u};
  char out[SARNEX_RESULT_SIZE];
  verify_decide(call, 0, out, sizeof out);
}

// Waits (bounded) until the reaper has collected n children.
bool reaped(unsigned long n) {
  for (int i = 0; i < 100 && reaper_count() < n; ++i) {
    pollfd p{reaper_fd(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) reaper_report();
  }
  return reaper_count() >= n;
}

// The daemon's side, in the child: 0 when every step went as expected.
int play_daemon(const lab_env& env) {
  env.apply();
  morvalog_set_tap(quiet);
  bsdsignal(SIGCHLD, child_reaper);
  threshold_children_detached();  // the daemon's count starts here
  preset_inifilevar("sarnex.traceroute_max", "1");
  location_set_lookups(false, false);
  const char rules[] = "<0> 192.0.2.7 deny 192.0.2.2 (dns)\n";
  gwfile_parse_text(rules, sizeof rules - 1);
  if (gwfile_failed()) return 10;

  // The first trace stays until the hold file goes.
  const std::string hold = env.root() + "/hold";
  FILE* f = std::fopen(hold.c_str(), "w");
  if (!f) return 9;
  std::fclose(f);
  setenv("MORVA_VIDIDEVAD_HOLD", hold.c_str(), 1);

  refuse("pc.lab");            // traced
  refuse("-oProxyCommand=x");  // never handed to vididevad
  refuse("pc2.lab");           // one trace still runs: the limit holds it back
  unlink(hold.c_str());
  if (!reaped(1)) return 11;
  refuse("pc3.lab");  // traced
  if (!reaped(2)) return 12;
  if (reaper_count() != 2) return 13;
  return 0;
}

TEST(SarnexTrace, VididevadIsStartedThroughExecvWithTheSourceAlone) {
  lab_env env;
  const std::string installed = env.bin_dir() + "/vididevad";
  ASSERT_EQ(symlink(MORVA_VIDIDEVAD, installed.c_str()), 0);
  lab_process daemon;
  ASSERT_TRUE(daemon.start_function([&] { return play_daemon(env); }));
  const int status = daemon.wait(20s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Argument 0 is the program's path, argument 1 the source; descriptors
  // 0 to 2 only, the first two copies of the third.
  const std::string tail = " fds=0,1,2 stdio=stderr";
  EXPECT_EQ(lab_read_lines(env.bin_dir() + "/vididevad.record"),
            (std::vector<std::string>{"argc=2 argv0=" + installed + " argv1=pc.lab" + tail,
                                      "argc=2 argv0=" + installed + " argv1=pc3.lab" + tail}));
}

TEST(SarnexTrace, RunningDaemonTracesARepeatedlyRefusedSourceOncePerInterval) {
  SarnexLab lab;
  // The default thresholds: from the fourth refusal on, every one is over
  // 3 tries in 5 minutes, and the sixth also over 5 tries in 15 minutes;
  // the source is traced at the first alarm only, within the interval.
  lab.rules("0.0.0.0 deny 198.51.100.9 (smtp)\n");
  ASSERT_TRUE(lab.start());
  QueryClient c(lab.sarnsock());
  for (uint32_t id = 67174400; id < 67174406; ++id)
    ASSERT_EQ(
        c.ask("Vsmtp 192.0.2.7 client.example 198.51.100.9 server.example " + std::to_string(id) + "\n"),
        "VNO\n");
  const std::string alarm = "501 access from client.example to server.example [rule line 1]: over ";
  EXPECT_EQ(lab.log_with("501 "),
            (std::vector<std::string>{alarm + "3 tries in 5 minutes", alarm + "3 tries in 5 minutes",
                                      alarm + "3 tries in 5 minutes", alarm + "5 tries in 15 minutes"}));
  EXPECT_EQ(lab.log_with("access denied").size(), 6u);
  ASSERT_TRUE(lab_wait_until([&] { return !lab.vididevad_runs().empty(); }));
  EXPECT_EQ(lab.vididevad_runs(), std::vector<std::string>{"argc=2 argv0=" + lab.env.bin_dir() +
                                                           "/vididevad argv1=client.example "
                                                           "fds=0,1,2 stdio=stderr"});
  // The trace was started and ended well (status 0: the reaper reports
  // nothing), and the daemon answers on.
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
  EXPECT_TRUE(lab.log_with("605").empty());
  EXPECT_TRUE(lab.log_with("602").empty());
}

TEST(SarnexTrace, MissingVididevadIsReportedByItsChild) {
  SarnexLab lab;
  unlink((lab.env.bin_dir() + "/vididevad").c_str());
  lab.rules("<0> 0.0.0.0 deny 198.51.100.9 (smtp)\n");  // alarms on every decision
  ASSERT_TRUE(lab.start());
  QueryClient c(lab.sarnsock());
  ASSERT_EQ(c.ask("Vsmtp 192.0.2.7 client.example 198.51.100.9 server.example 67174400\n"), "VNO\n");
  EXPECT_EQ(lab.wait_log("605"),
            "605 Can't execute " + lab.env.bin_dir() + "/vididevad (No such file or directory)");
  // The child that could not become vididevad failed, and says so.
  const std::string exited = lab.wait_log("602 ");
  EXPECT_TRUE(pattern_match(exited, "602 Child process (#) exited (1)")) << exited;
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
}

}  // namespace
