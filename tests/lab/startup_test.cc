// Daemons that cannot start say why, on standard error and in the log, and
// end with status 1; "already running" is said only when another copy
// holds the socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/support/pattern.h"

namespace {

// Runs a program in the foreground with the tree's environment, the
// configuration directory pointed elsewhere: its standard error and wait
// status.
std::string run_with_config_dir(const lab_env& env, const std::string& program, const std::string& config_dir,
                                int* status) {
  // env -i drops the test's own environment, so the program sees only the tree's variables. They
  // must come before the command, since env takes NAME=value words only up to the first word
  // without "=".
  std::vector<std::string> argv = {"env", "-i"};
  for (const std::string& v : env.environment({"MORVAVELMARDIR=" + env.root() + "/velmar"}))
    argv.push_back(v.rfind("MORVACONFIGDIR=", 0) == 0 ? "MORVACONFIGDIR=" + config_dir : v);
  // The shell applies redirections left to right: standard error goes to the old standard output,
  // which is then discarded, so only error text is collected. exec passes the daemon's status on
  // as the shell's; a run cut off after 20 seconds gives timeout's 124, not the 1 the tests want.
  for (const std::string& a : {std::string("timeout"), std::string("20"), std::string("sh"),
                               std::string("-c"), std::string("exec \"$0\" 2>&1 >/dev/null"), program})
    argv.push_back(a);
  return lab_output(argv, status);
}

TEST(DaemonStartup, WithoutItsConfigurationDirectoryEachDaemonSaysWhyAndEndsWith1) {
  struct {
    const char* name;
    const char* program;
  } const daemons[] = {{"sarnex", MORVA_SARNEX}, {"tavrin", MORVA_TAVRIN}, {"nuvrad", MORVA_NUVRAD}};
  for (const auto& d : daemons) {
    SCOPED_TRACE(d.name);
    lab_env env;
    lab_quorlind q(env);
    ASSERT_TRUE(q.ready());
    const std::string missing = env.root() + "/no-such-config";
    // WIFEXITED is false for -1, so a status that was never filled in fails the test.
    int status = -1;
    const std::string err = run_with_config_dir(env, d.program, missing, &status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    const std::string why = "701 FATAL: configuration directory " + missing + ": No such file or directory";
    EXPECT_TRUE(pattern_match(err, "*" + why + "\n")) << err;
    EXPECT_EQ(err.find("already running"), std::string::npos) << err;
    EXPECT_NE(lab_wait_for_line({env.logfile()}, why, 5s), "") << "in the log as well";
  }
}

TEST(DaemonStartup, SarnexThatCannotMakeItsSocketSaysWhyNotThatItRuns) {
  lab_env env;
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  const std::string sarnsock = env.config_dir() + "/sarnsock";
  ASSERT_EQ(mkdir(sarnsock.c_str(), 0755), 0);
  // The inner directory keeps sarnsock from being empty, so neither unlink nor rmdir can clear the
  // path for the socket.
  ASSERT_EQ(mkdir((sarnsock + "/in-the-way").c_str(), 0755), 0);
  int status = -1;
  const std::string err = run_with_config_dir(env, MORVA_SARNEX, env.config_dir(), &status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  const std::string why = "701 FATAL: can't listen on " + sarnsock + ": Is a directory";
  EXPECT_TRUE(pattern_match(err, "*" + why + "\n")) << err;
  EXPECT_NE(lab_wait_for_line({env.logfile()}, why, 5s), "");
  // A passing check uses up its whole timeout. It can be short because the line above has already
  // waited for this run's record.
  EXPECT_EQ(lab_wait_for_line({env.logfile()}, "already running", 100ms), "");
}

}  // namespace
