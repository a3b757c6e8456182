// Well-known paths.  Paths are built once per process, so every case that
// looks at a directory runs in a child process of its own with its own
// environment; this process never builds a path.
#include "runtime/conf/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/paths_log.h"
#include "runtime/log/morvalog.h"
#include "tests/support/child.h"
#include "tests/support/temp_files.h"

namespace {

// One child's settings for the path variables. Cases fill it by position, so the order of the
// members matters: {nullptr, "/c"} sets the configuration directory and leaves the other three
// unset.
struct path_env {
  const char* base = nullptr;
  const char* config = nullptr;
  const char* log = nullptr;
  const char* bin = nullptr;
};

// A null value removes the variable instead of leaving it alone, because a value inherited from
// whoever started the tests would otherwise reach the accessors.
void set_or_unset(const char* var, const char* value) {
  if (value)
    setenv(var, value, 1);
  else
    unsetenv(var);
}

// Has to run in the child before the first accessor, since a path keeps the value it was first
// built with.
void set_env(const path_env& e) {
  set_or_unset("MORVADIR", e.base);
  set_or_unset("MORVACONFIGDIR", e.config);
  set_or_unset("MORVALOGDIR", e.log);
  set_or_unset("MORVABINDIR", e.bin);
}

TEST(Paths, DefaultsWithoutEnvironmentOrLogdir) {
  struct stat st;
  // With MORVACONFIGDIR unset, the configuration directory is the real /var/lib/zelt. A "logdir"
  // in a config.cf there could replace the log directory expected below.
  if (stat("/var/lib/zelt/config.cf", &st) == 0) GTEST_SKIP() << "this machine has a real config.cf";
  expect_child_passes([] {
    set_env({});
    EXPECT_STREQ(paths_base_dir(), "/usr/velmar");
    EXPECT_STREQ(paths_config_dir(), "/var/lib/zelt");
    EXPECT_STREQ(paths_config_cf(), "/var/lib/zelt/config.cf");
    EXPECT_STREQ(paths_log_dir(), "/var/log/zelt");
    EXPECT_STREQ(paths_logfile(), "/var/log/zelt/logfile");
    EXPECT_STREQ(paths_bin_dir(), "/usr/velmar/bin");
    EXPECT_STREQ(paths_etc_dir(), "/etc");
  });
}

TEST(Paths, EveryFileLiesInItsDirectory) {
  expect_child_passes([] {
    // A different letter for each directory makes a file built under the wrong one show up in its
    // path. The base /b appears in no expected path, because the bin directory has a setting of
    // its own.
    set_env({"/b", "/c", "/l", "/p"});
    struct {
      const char* (*accessor)();
      const char* path;
    } files[] = {
        {paths_config_cf, "/c/config.cf"},
        {paths_configdir_lck, "/c/configdir.lck"},
        {paths_gateway_cf, "/c/gateway.cf"},
        {paths_gwpasswd, "/c/gwpasswd"},
        {paths_gwgroup, "/c/gwgroup"},
        {paths_authrule_cf, "/c/authrule.cf"},
        {paths_skeykeys, "/c/skeykeys"},
        {paths_cryptocards, "/c/cryptocards"},
        {paths_ccsecret, "/c/ccsecret"},
        {paths_keystore_cf, "/c/keystore.cf"},
        {paths_natpool_cf, "/c/natpool.cf"},
        {paths_arp_cf, "/c/arp.cf"},
        {paths_interfaces_cf, "/c/interfaces.cf"},
        {paths_addrmap_cf, "/c/addrmap.cf"},
        {paths_packet_check_cf, "/c/packet_check.cf"},
        {paths_stats_cf, "/c/stats.cf"},
        {paths_tunname_cf, "/c/tunname.cf"},
        {paths_qel_cf, "/c/qel.cf"},
        {paths_fessli_cf, "/c/fessli.cf"},
        {paths_ticket_cf, "/c/ticket.cf"},
        {paths_oobprotos_cf, "/c/oobprotos.cf"},
        {paths_oob_servers, "/c/oob.servers"},
        {paths_sarnsock, "/c/sarnsock"},
        {paths_sarnsock_gwp, "/c/sarnsock.gwp"},
        {paths_morvalog_socket, "/c/morvalog.socket"},
        {paths_logfile, "/l/logfile"},
        {paths_oldlogs, "/l/oldlogs"},
        {paths_sarnex_started_log, "/l/sarnex_started.log"},
        {paths_vididevad, "/p/vididevad"},
        {paths_vpn_program, "/p/vpn"},
        {paths_hosts, "/etc/hosts"},
        {paths_host_conf, "/etc/host.conf"},
        {paths_resolv_conf, "/etc/resolv.conf"},
    };
    for (auto& f : files) {
      EXPECT_STREQ(f.accessor(), f.path);
      // Compares addresses, not text: a second call has to return the very same string, so callers
      // may keep the pointer.
      EXPECT_EQ(f.accessor(), f.accessor()) << f.path << " is built once and kept";
    }
  });
}

TEST(Paths, EnvironmentOverridesWithSlashesForBackslashes) {
  // Cases about the log directory name a configuration directory that does not exist, so that no
  // config.cf can supply a "logdir" that competes with MORVALOGDIR. The base directory moves the
  // bin directory along with it unless MORVABINDIR is set too.
  struct {
    path_env env;
    const char* (*accessor)();
    const char* expected;
  } cases[] = {
      {{"/opt/v"}, paths_base_dir, "/opt/v"},
      {{"/opt/v"}, paths_bin_dir, "/opt/v/bin"},
      {{"\\opt\\v"}, paths_bin_dir, "/opt/v/bin"},
      {{"\\opt\\v"}, paths_vpn_program, "/opt/v/bin/vpn"},
      {{nullptr, "/etc/morva"}, paths_config_cf, "/etc/morva/config.cf"},
      {{nullptr, "C:\\cfg\\x"}, paths_config_dir, "C:/cfg/x"},
      {{nullptr, "/nonexistent-cfg", "/srv/log"}, paths_log_dir, "/srv/log"},
      {{nullptr, "/nonexistent-cfg", "\\srv\\log"}, paths_oldlogs, "/srv/log/oldlogs"},
      {{"/opt/v", nullptr, nullptr, "/sbin2"}, paths_bin_dir, "/sbin2"},
      {{"/opt/v", nullptr, nullptr, "\\s\\b"}, paths_vididevad, "/s/b/vididevad"},
      {{"/opt/v", nullptr, nullptr, "/sbin2"}, paths_base_dir, "/opt/v"},
      {{""}, paths_base_dir, "/usr/velmar"},  // an empty variable counts as unset
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh process for each case, because the first accessor call in a process settles the path
    // for the cases after it.
    expect_child_passes([&] {
      set_env(c.env);
      EXPECT_STREQ(c.accessor(), c.expected);
    });
  }
}

// The log directory from "logdir" in config.cf.
class LogdirTest : public ::testing::Test {
 protected:
  // Declared first because the three paths below are built from it, and members are initialized in
  // the order of their declaration.
  TempDir dir;
  std::string config_dir = dir.file("cfg");
  // Not created by SetUp, yet the fallback cases expect it back. The existence check thus applies
  // to a "logdir" value and not to MORVALOGDIR.
  std::string env_log_dir = dir.file("envlog");
  // The space in the name shows that the value in config.cf is read up to the end of its line and
  // not just to the first blank.
  std::string real_log_dir = dir.file("real log");

  void SetUp() override {
    mkdir(config_dir.c_str(), 0700);
    mkdir(real_log_dir.c_str(), 0700);
  }

  // The log directory a new process finds with this config.cf.
  void expect_log_dir(const std::string& config_cf, const char* morvalogdir, const std::string& expected) {
    SCOPED_TRACE(config_cf);
    // Written before the child starts, because the child reads "logdir" when it first asks for the
    // log directory.
    write_file(config_dir + "/config.cf", config_cf);
    expect_child_passes([&] {
      set_env({nullptr, config_dir.c_str(), morvalogdir});
      // The std::string on the right makes this a comparison of text, not of addresses.
      EXPECT_EQ(paths_log_dir(), expected);
      EXPECT_EQ(paths_logfile(), expected + "/logfile");
    });
  }
};

TEST_F(LogdirTest, ExistingPathIsUsed) {
  expect_log_dir("logdir=" + real_log_dir + "\n", env_log_dir.c_str(), real_log_dir);
}

TEST_F(LogdirTest, OneTrailingSlashIsRemoved) {
  // Also covers blanks around the equals sign, which are not part of the value.
  expect_log_dir("logdir = " + real_log_dir + "/\n", env_log_dir.c_str(), real_log_dir);
  // Of two slashes one stays, so the directory ends in "/" and the log file is "real
  // log//logfile". MORVALOGDIR is unset here, so a rejected value would show up as /var/log/zelt.
  expect_log_dir("logdir=" + real_log_dir + "//\n", nullptr, real_log_dir + "/");
}

TEST_F(LogdirTest, MissingOrEmptyPathFallsBack) {
  // The order of fallback is "logdir" if that path exists, then MORVALOGDIR, then the built-in
  // /var/log/zelt.
  expect_log_dir("logdir=" + dir.file("missing") + "\n", env_log_dir.c_str(), env_log_dir);
  expect_log_dir("logdir=" + dir.file("missing") + "\n", nullptr, "/var/log/zelt");
  expect_log_dir("logdir=\n", env_log_dir.c_str(), env_log_dir);
  expect_log_dir("other=1\n", env_log_dir.c_str(), env_log_dir);
}

TEST_F(LogdirTest, KeyIsReadOnlyOnce) {
  write_file(config_dir + "/config.cf", "logdir=" + real_log_dir + "\n");
  expect_child_passes([&] {
    set_env({nullptr, config_dir.c_str(), env_log_dir.c_str()});
    const char* first = paths_log_dir();
    // The new value names a directory that exists as well, so a second reading of the file would
    // be accepted and would change the result.
    replace_file(config_dir + "/config.cf", "logdir=" + dir.path() + "\n");
    EXPECT_EQ(paths_log_dir(), first);
    EXPECT_EQ(std::string(first), real_log_dir);
  });
}

TEST(Paths, FirstBuildFromManyThreadsGivesOneString) {
  expect_child_passes([] {
    set_env({"/b", "/c", "/l", "/p"});
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The elements are read after the joins.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = paths_logfile(); });
    for (auto& t : threads) t.join();
    // Pointers are compared, so two threads that each built an equal string of their own would
    // fail here.
    for (const char* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_STREQ(seen[0], "/l/logfile");
  });
}

TEST(Paths, JoinCopyAndSlashHelpers) {
  expect_child_passes([] {
    set_env({"/b", "/c", "/var/log/x", "/p"});
    // The first argument is the accessor itself, not its result. The joined string belongs to the
    // caller, who frees it.
    char* joined = paths_join(paths_config_dir, "f.cf");
    EXPECT_STREQ(joined, "/c/f.cf");
    free(joined);

    char buf[8];
    // The size includes the terminator: 8 bytes hold the first 7 characters of "/var/log/x", 5
    // bytes hold 4, and a single byte holds just the terminator.
    EXPECT_STREQ(logdir_copy(buf, sizeof buf), "/var/lo");
    EXPECT_STREQ(logfile_path_copy(buf, 5), "/var");
    EXPECT_STREQ(oldlogs_path_copy(buf, 1), "");
    char big[64];
    EXPECT_STREQ(oldlogs_path_copy(big, sizeof big), "/var/log/x/oldlogs");
  });

  // An array rather than a pointer to a literal, because the helpers change the text in place.
  char s[] = "a\\b/c\\";
  paths_to_slashes(s);
  EXPECT_STREQ(s, "a/b/c/");
  paths_to_backslashes(s);
  // The way back does not restore the mixed original, since the slash that was there from the
  // start is turned too.
  EXPECT_STREQ(s, "a\\b\\c\\");
  paths_to_slashes(nullptr);
  paths_to_backslashes(nullptr);
}

TEST(PathsTempDir, IsCreatedPrivateAndKept) {
  TempDir dir;
  expect_child_passes([&] {
    // The strings behind these pointers are temporaries that last until the call ends, which is
    // enough because setenv copies its value.
    set_env({nullptr, dir.file("cfg").c_str(), dir.path().c_str()});
    const char* tmp = paths_temp_dir();
    // The temp directory is "tmp" inside the log directory. It did not exist before the call.
    EXPECT_EQ(tmp, dir.file("tmp"));
    struct stat st;
    ASSERT_EQ(stat(tmp, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(paths_temp_dir(), tmp);
  });
}

// Sends log records to stderr, which is where EXPECT_EXIT looks for its pattern.
void print_records(int, const char* text) { fprintf(stderr, "%s\n", text); }

TEST(PathsTempDirDeathTest, FailuresEndTheProcess) {
  TempDir dir;
  write_file(dir.file("tmp"), "not a directory");
  auto temp_dir_under = [](const std::string& log_dir) {
    morvalog_set_tap(print_records);
    setenv("MORVACONFIGDIR", "/nonexistent-cfg", 1);
    setenv("MORVALOGDIR", log_dir.c_str(), 1);
    paths_temp_dir();
    // Reached if paths_temp_dir returns. Status 0 then fails the case, which expects the process
    // to have ended with 1.
    exit(0);
  };
  // The log directory exists but holds the plain file "tmp" written above.
  EXPECT_EXIT(temp_dir_under(dir.path()), ::testing::ExitedWithCode(1),
              "701 FATAL: temp directory exists but is not a directory");
  // Here a plain file stands in the middle of the path, so reading the attributes already fails.
  EXPECT_EXIT(temp_dir_under(dir.file("tmp/sub")), ::testing::ExitedWithCode(1),
              "701 FATAL: Failed to get attributes for temp directory: Not a directory");
  // The parent directories are missing, and creating the temp directory does not create them.
  EXPECT_EXIT(temp_dir_under(dir.file("missing/log")), ::testing::ExitedWithCode(1),
              "701 FATAL: couldn't create temp directory");
}

}  // namespace
