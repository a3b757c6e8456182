// Modes of the files that hold password hashes and of the logs, for each
// program and lab tool that writes them: the log daemon stand-in (the log
// file, its generations, the capture file), sarnex (the log file it makes
// when the log daemon has not), the lab harness (gwpasswd and the other
// secrets it writes), and the gateway password mechanism, whose rewrite of
// gwpasswd keeps the mode and owner the administrator gave the file.  The
// trace file's mode is checked with tavrin's trace (tavrin_test.cc), the
// lab tool's in its demo (demo_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/lab/lab.h"
#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"
#include "tests/support/system_crypt.h"

namespace {

struct file_mode {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

file_mode mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {static_cast<mode_t>(-1), 0, 0};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string id_of(const std::string& reply) { return reply.substr(0, reply.find(' ')); }

TEST(LogModes, TheLogDaemonKeepsItsFilesForItsOwner) {
  lab_env env;
  // A log file an older copy left readable by everybody.
  const int old = open(env.logfile().c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ASSERT_EQ(fchmod(old, 0644), 0);
  close(old);
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  EXPECT_EQ(mode_of(env.logfile()).mode, 0600u);
  EXPECT_EQ(mode_of(env.socket_log()).mode, 0600u);
  ASSERT_EQ(q.rotate(), 1);
  EXPECT_EQ(mode_of(env.logfile()).mode, 0600u) << "the new file";
  EXPECT_EQ(mode_of(env.logfile() + ".1").mode, 0600u) << "the generation";
}

TEST(LogModes, SarnexMakesTheLogFileForItsOwnerWithoutTheLogDaemon) {
  SarnexLab lab(false);
  ASSERT_TRUE(lab.start());
  ASSERT_TRUE(lab_wait_until([&] { return access(lab.env.logfile().c_str(), F_OK) == 0; }))
      << "sarnex made no log file";
  EXPECT_EQ(mode_of(lab.env.logfile()).mode, 0600u);
}

TEST(SecretModes, TheHarnessWritesSecretsForTheirOwnerOnly) {
  lab_env env;
  // A file written before with a wider mode is narrowed when rewritten.
  const std::string gwpasswd = env.config_dir() + "/gwpasswd";
  const int old = open(gwpasswd.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ASSERT_EQ(fchmod(old, 0644), 0);
  close(old);
  for (const char* name : {"gwpasswd", "keystore.cf", "ticket.cf", "ccsecret", "cryptocards", "skeykeys"}) {
    env.write_config("secret text\n", name);
    EXPECT_EQ(mode_of(env.config_dir() + "/" + name).mode, 0600u) << name;
    EXPECT_EQ(read_file(env.config_dir() + "/" + name), "secret text\n") << name;
  }
  // What the web server's user reads stays readable.
  for (const char* name : {"config.cf", "oobprotos.cf", "gateway.cf"}) {
    env.write_config("text\n", name);
    EXPECT_EQ(mode_of(env.config_dir() + "/" + name).mode, 0644u) << name;
  }
}

TEST(SecretModes, APasswordChangeKeepsTheModeAndOwnerOfGwpasswd) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to other users needs root";
  uid_t nobody = 0, web = 0;
  gid_t nobody_gid = 0, web_gid = 0;
  if (!lab_user_ids("nobody", &nobody, &nobody_gid) || !lab_user_ids("www-data", &web, &web_gid))
    GTEST_SKIP() << "no nobody or www-data on this machine";
  ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
  NuvradLab lab;
  ASSERT_TRUE(lab.ns.ok());
  lab.config();
  // Expired 30 days after its last change (day 10000): the login asks for
  // a new password.  The day fields leave room for today's day number.
  const std::string old_hash = system_crypt_text("dave-old1", "dv");
  lab.users("dave:" + old_hash + ":100:10:dave:10000::30:::\n");
  const std::string path = lab.env.config_dir() + "/gwpasswd";
  // The administrator's choice: another owner, the web server's group.
  ASSERT_EQ(chown(path.c_str(), nobody, web_gid), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(lab.start());

  NuvradClient c(lab.ns);
  ASSERT_TRUE(c.ok());
  std::string r = c.ask("new-1 N gwpasswd");
  ASSERT_TRUE(pattern_match(r, "@-@ 1 E Enter Username: ")) << r;
  r = c.ask(id_of(r) + "-2 I dave");
  ASSERT_TRUE(pattern_match(r, "@-@ 2 N Enter Gateway Password: ")) << r;
  r = c.ask(id_of(r) + "-3 I dave-old1");
  ASSERT_NE(r.find("Enter New Password: "), std::string::npos) << r;
  r = c.ask(id_of(r) + "-4 I dave-new2");
  ASSERT_NE(r.find("Re-enter New Password"), std::string::npos) << r;
  c.ask(id_of(r) + "-5 I dave-new2");

  const std::string text = read_file(path);
  EXPECT_EQ(text.find(old_hash), std::string::npos) << "the password was not changed: " << text;
  EXPECT_TRUE(text.starts_with("dave:")) << text;
  const file_mode m = mode_of(path);
  EXPECT_EQ(m.mode, 0640u);
  EXPECT_EQ(m.uid, nobody);
  EXPECT_EQ(m.gid, web_gid);
}

}  // namespace
