// nuvrad as a whole program in a network namespace of its own, with the
// log daemon stand-in and gwpasswd files hashed by the system's crypt(3):
// the exact bytes of a dialogue and of the bare replies, cached replies,
// malformed requests, the client side against the daemon, an LDAP login
// against slapd with groups cut to what a reply carries, edits picked up
// while it runs, no password in the log, and how it starts and ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nuvra/nuvrad/talk.h"
#include "runtime/conf/config.h"
#include "tests/lab/lab.h"
#include "tests/lab/nuvrad_lab.h"
#include "tests/support/dns_lab.h"
#include "tests/support/pattern.h"
#include "tests/support/slapd_lab.h"
#include "tests/support/system_crypt.h"
#include "tests/support/temp_files.h"

namespace {

using strings = std::vector<std::string>;

// TearDown searches the log for each of these after every test, so a password used in a new test
// has to be added here to be covered.
const char* const kPasswords[] = {"secret1",  "two words", "wrongpw", "dave pw",
                                  "erin pw1", "proxy-pw1", "many-pw1"};

// The id is what stands before the first blank, and the next request is built from it: id, dash, a
// new tag, then the command.
std::string id_of(const std::string& reply) { return reply.substr(0, reply.find(' ')); }

bool exited_with(int status, int code) {
  // -1 is ruled out first because it is no wait status, and the macros would read bits out of it
  // that mean nothing.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string limits_line(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return line;
  return "";
}

// gtest makes a new fixture for each test, so each has its own namespace, files, log and daemon.
// SetUp writes the users but starts nothing: a test calls config() first and then start(), so that
// the daemon finds its port line.
class NuvradProgram : public ::testing::Test {
 protected:
  NuvradLab lab;

  void SetUp() override {
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    ASSERT_TRUE(lab.ns.ok());
    lab.users(NuvradLab::user_line("alice", "secret1", "ab") +
              NuvradLab::user_line("carol", "two words", "cd"));
  }
  void TearDown() override {
    const std::string text = lab.log_text();
    for (const char* pw : kPasswords)
      EXPECT_EQ(text.find(pw), std::string::npos) << "password logged: " << pw;
  }
};

TEST_F(NuvradProgram, GwpasswdDialogueByteForByte) {
  lab.config();
  ASSERT_TRUE(lab.start());
  EXPECT_TRUE(exited_with(lab.first_status(), 0));
  EXPECT_EQ(lab.log_with("122"), strings{"122 Daemon listening on port(s): 4270/udp"});
  NuvradClient c(lab.ns);
  ASSERT_TRUE(c.ok());

  const std::string first = c.ask("new-1f N gwpasswd");
  // The second field is the request's own tag, 1f. The number in the id is hexadecimal: 3e9, 7d1,
  // bb9, fa1 and 1389 are 1001, 2001, 3001, 4001 and 5001. So each answered step adds 1000, and
  // the remainder 1 is the session's slot.
  ASSERT_TRUE(pattern_match(first, "@-3e9 1f E Enter Username: ")) << first;
  const std::string request = id_of(first) + "-20 I alice";
  const std::string second = c.ask(request);
  ASSERT_TRUE(pattern_match(second, "@-7d1 20 N Enter Gateway Password: ")) << second;
  // A client that lost the reply sends the same request again. The daemon must not move the
  // dialogue on: the id from the first answer still works for the password below.
  EXPECT_EQ(c.ask(request), second) << "a repeat gets the same bytes";
  const std::string done = c.ask(id_of(second) + "-21 I secret1");
  ASSERT_TRUE(pattern_match(done, "@-bb9 21 S ")) << done;
  const std::string groups = c.ask(id_of(done) + "-22 G ");
  EXPECT_TRUE(pattern_match(groups, "@-fa1 22 S gwpasswd-none")) << groups;
  const std::string user = c.ask(id_of(groups) + "-23 U ");
  EXPECT_TRUE(pattern_match(user, "@-1389 23 S alice")) << user;
  // The closing reply is bare: it carries neither an id nor the tag 24.
  EXPECT_EQ(c.ask(id_of(user) + "-24 C "), "done S Session closed");

  // The next dialogue takes slot 2; blanks inside a password survive, and
  // a wrong password fails.
  const std::string carol = c.ask("new-2 N gwpasswd");
  ASSERT_TRUE(pattern_match(carol, "@-3ea 2 E Enter Username: ")) << carol;
  const std::string pw = c.ask(id_of(carol) + "-3 I carol");
  // bba is 3002, the third step in slot 2. The text after the command is taken whole, blank
  // included.
  EXPECT_TRUE(pattern_match(c.ask(id_of(pw) + "-4 I two words"), "@-bba 4 S "));
  const std::string other = c.ask("new-5 N gwpasswd");
  const std::string other_pw = c.ask(id_of(other) + "-6 I alice");
  // bbb is 3003, so the third dialogue has slot 3. Its status is F, where the right password gives
  // S.
  EXPECT_TRUE(pattern_match(c.ask(id_of(other_pw) + "-7 I wrongpw"), "@-bbb 7 F "));
}

TEST_F(NuvradProgram, BareRepliesAndTheirLogLines) {
  lab.config("nuvrad.max_sessions=2\nnuvrad.max_auth=1\n");
  ASSERT_TRUE(lab.start());
  NuvradClient c(lab.ns);
  const std::string live = c.ask("new-1 N gwpasswd");
  // With two sessions the ids step by 2 instead of 1000: 3 is 2 plus slot 1.
  ASSERT_TRUE(pattern_match(live, "@-3 1 E Enter Username: ")) << "slot 1 of 2: " << live;
  // A session is still free here, but the one login that max_auth allows is taken by the dialogue
  // above, so this is refused with F.
  EXPECT_EQ(c.ask("new-2 N gwpasswd"), "fatal F Insufficient resources to start new session");
  // A session without a command takes slot 0 and stays, unanswered (an
  // answer would come before the next one).
  ASSERT_TRUE(c.send("new-3"));
  // Slots 1 and 0 are both held now, so the request fails for want of a session, with A instead of
  // F and another text.
  EXPECT_EQ(c.ask("new-4 N gwpasswd"), "fatal A Unable to start new authentication session");
  // Bare replies don't move the id on: the same one serves for this request and the next two.
  EXPECT_EQ(c.ask(id_of(live) + "-5 X"), "fatal A Unrecognised command received");
  EXPECT_EQ(c.ask(id_of(live) + "-6 G "), "fatal A Unable to find authentication session");
  EXPECT_EQ(c.ask(id_of(live) + "-7 C "), "done S Session closed");
  // The unknown command is the last of the three events to be logged. Once its line is there, the
  // earlier ones are too, and the whole list can be compared. The log spells the word with a z,
  // the reply with an s.
  ASSERT_NE(lab.wait_log("Unrecognized"), "");
  EXPECT_EQ(lab.log_with("301"),
            (strings{"301 Internal warning: Too many auth sessions to start a new one",
                     "301 Internal warning: Out of resources to start new authentication session",
                     "301 Internal warning: Unrecognized nuvrad request received: X"}));
}

TEST_F(NuvradProgram, MalformedRequestsGetNoReply) {
  lab.config();
  ASSERT_TRUE(lab.start());
  NuvradClient c(lab.ns);
  const std::string live = c.ask("new-1 N gwpasswd");
  // In turn: no dash at all, two parts where an id and tag make three, four parts, an id and tag
  // without a command, a command without text, and 2,048 letters without a dash.
  for (const std::string& bad : {std::string("hello"), std::string("1-2 I x"), std::string("1-2-3-4 I x"),
                                 id_of(live) + "-2", id_of(live) + "-3 N", std::string(2048, 'a')})
    ASSERT_TRUE(c.send(bad));
  // Requests are served in order: had any of those been answered, that
  // answer would come first.
  EXPECT_TRUE(pattern_match(c.ask("new-9 N gwpasswd"), "@-@ 9 E Enter Username: "));
}

TEST_F(NuvradProgram, ClientSideAgainstTheDaemon) {
  lab.config();
  ASSERT_TRUE(lab.start());
  // The client finds the port in this process's config.cf.
  replace_file(test_config_dir() + "/config.cf",
               "port.velmar-nuvrad=" + std::to_string(NUVRAD_LAB_PORT) + "\n");
  // The file was replaced within this process, so the cached settings have to be checked again
  // before the client looks up the port.
  config_cache_recheck();
  // The daemon is started before this, as no process may be started while the guard lives. The
  // guard then stays to the end of the test, because the daemon can be reached only on this
  // namespace's loopback.
  netns_guard in(lab.ns);
  ASSERT_TRUE(in.ok());
  talk_reset();
  nuvrad_message m;
  ASSERT_EQ(talk_to_nuvrad("new", "N", "gwpasswd", &m, 4), 0);
  EXPECT_STREQ(m.status, "E");
  EXPECT_STREQ(m.text, "Enter Username: ");
  ASSERT_EQ(talk_to_nuvrad(m.id, "I", "carol", &m, 4), 0);
  // Each call overwrites m, id included, so an id wanted later has to be copied now. This one is
  // spent on the password request that follows.
  const std::string before_password = m.id;
  EXPECT_STREQ(m.status, "N");
  EXPECT_STREQ(m.text, "Enter Gateway Password: ");
  ASSERT_EQ(talk_to_nuvrad(m.id, "I", "two words", &m, 4), 0);
  EXPECT_STREQ(m.status, "S");
  ASSERT_EQ(talk_to_nuvrad(m.id, "G", "", &m, 4), 0);
  EXPECT_STREQ(m.status, "S");
  EXPECT_STREQ(m.text, "gwpasswd-none");
  // After the U request below this is the id just before the current one, whose reply the daemon
  // still keeps.
  const std::string previous = m.id;
  ASSERT_EQ(talk_to_nuvrad(m.id, "U", "", &m, 4), 0);
  EXPECT_STREQ(m.status, "S");
  EXPECT_STREQ(m.text, "carol");
  // The id before the last rotation with a new tag: the daemon sends the
  // cached reply of that id, which carries the earlier tag, so the client
  // waits out its one try.
  nuvrad_message stale;
  EXPECT_EQ(talk_to_nuvrad(previous.c_str(), "G", "", &stale, 1), -1);
  // An id older than that draws a bare reply, which the client ignores too.
  EXPECT_EQ(talk_to_nuvrad(before_password.c_str(), "G", "", &stale, 1), -1);
  talk_reset();
}

// 110 groups of 40 characters: "ldap-" in front of each, a reply holds
// fewer of them than the directory lists.
std::string many_group_name(int n) {
  char name[48];
  // The padded number keeps every name at 40 characters. With "ldap-" and a comma an entry takes
  // 46 bytes, the first 45, so 89 entries make 45 + 88 * 46 = 4,093 bytes and a 90th would pass
  // 4,096.
  snprintf(name, sizeof name, "group-with-a-rather-long-name-number-%03d", n);
  return name;
}

std::string ldap_directory() {
  const auto entry = [](const std::string& dn, const strings& attributes) {
    std::string text = "dn: " + dn + "\n";
    for (const std::string& a : attributes) text += a + "\n";
    // The blank line ends an LDIF entry; without it the next dn would run into this one.
    return text + "\n";
  };
  const auto user = [&](const std::string& uid, const std::string& password) {
    return entry("uid=" + uid + ",ou=people,o=corp",
                 {"objectClass: inetOrgPerson", "uid: " + uid, "cn: " + uid, "sn: " + uid,
                  "userPassword: " + slappasswd("{SSHA}", password)});
  };
  const auto group = [&](const std::string& cn, const std::string& member) {
    return entry("cn=" + cn + ",ou=groups,o=corp", {"objectClass: groupOfUniqueNames", "cn: " + cn,
                                                    "uniqueMember: uid=" + member + ",ou=people,o=corp"});
  };
  // Entries are written from the root down, so that each parent stands before its children when
  // the directory is loaded.
  std::string ldif = entry("o=corp", {"objectClass: organization", "o: corp"});
  for (const char* ou : {"people", "groups"})
    ldif += entry(std::string("ou=") + ou + ",o=corp",
                  {"objectClass: organizationalUnit", std::string("ou: ") + ou});
  // The proxy's name and password appear again in the access rules and in authrule.cf of the LDAP
  // test; all three have to agree.
  ldif += entry("cn=proxy,o=corp", {"objectClass: person", "cn: proxy", "sn: proxy",
                                    "userPassword: " + slappasswd("{SSHA}", "proxy-pw1")});
  ldif += user("erin", "erin pw1") + user("many", "many-pw1");
  // The order counts: the test expects ldap-ops before ldap-dev in the reply.
  ldif += group("ops", "erin") + group("dev", "erin");
  for (int n = 0; n < 110; ++n) ldif += group(many_group_name(n), "many");
  return ldif;
}

TEST_F(NuvradProgram, LdapLoginAgainstSlapd) {
  const std::string why = lab_unavailable({"slapd", "slapadd", "slappasswd"});
  if (!why.empty()) GTEST_SKIP() << why;
  // Held by pointer so that the directory can be made inside the guard's block and still live
  // until the test ends.
  std::unique_ptr<Slapd> slapd;
  {
    // The directory serves on 127.0.0.1 of the daemon's namespace.
    netns_guard in(lab.ns);
    ASSERT_TRUE(in.ok());
    // Password hashes can be read by the proxy alone; anonymous clients may only have them
    // compared when they bind. All other attributes are open to everyone.
    slapd = std::make_unique<Slapd>("o=corp",
                                    "access to attrs=userPassword\n"
                                    "  by dn.exact=\"cn=proxy,o=corp\" read\n"
                                    "  by anonymous auth\n"
                                    "  by * none\n"
                                    "access to * by * read\n",
                                    ldap_directory(), std::vector<int>{636});
  }
  ASSERT_TRUE(slapd->ok()) << slapd->why();
  lab.config("ldap.base=o=corp\n");
  // The first word names the scheme that "N corp" asks for below, and the port is the one given to
  // Slapd above.
  lab.env.write_config("corp ldap:127.0.0.1:636/cn=proxy/proxy-pw1\n", "authrule.cf");
  ASSERT_TRUE(lab.start());
  NuvradClient c(lab.ns);

  const std::string first = c.ask("new-1 N corp");
  ASSERT_TRUE(pattern_match(first, "@-3e9 1 E Enter Username: ")) << first;
  const std::string pw = c.ask(id_of(first) + "-2 I erin");
  ASSERT_TRUE(pattern_match(pw, "@-7d1 2 N Enter Password: ")) << pw;
  const std::string done = c.ask(id_of(pw) + "-3 I erin pw1");
  ASSERT_TRUE(pattern_match(done, "@-bb9 3 S ")) << done;
  EXPECT_TRUE(pattern_match(c.ask(id_of(done) + "-4 G "), "@-fa1 4 S ldap-ops,ldap-dev"));

  // A user in more groups than a reply carries: whole entries, the first
  // ones, within the 4,096 bytes of text the client takes.
  const std::string many = c.ask("new-5 N corp");
  const std::string many_pw = c.ask(id_of(many) + "-6 I many");
  const std::string many_done = c.ask(id_of(many_pw) + "-7 I many-pw1");
  ASSERT_TRUE(pattern_match(many_done, "@-@ 7 S ")) << many_done;
  const std::string groups = c.ask(id_of(many_done) + "-8 G ");
  nuvrad_message m;
  ASSERT_EQ(nuvrad_talk::parse_message(groups.c_str(), &m), 0) << groups.size();
  const std::string text = m.text;
  EXPECT_LE(text.size(), NUVRAD_TEXT_MAX);
  std::string expected;
  int count = 0;
  // Adds whole names until the expected text is at least as long as the real one. Had the reply
  // been cut inside a name, the expected text would overshoot and differ. The loop also leaves in
  // count how many groups were sent, which the warning in the log must repeat.
  for (; expected.size() < text.size(); ++count)
    expected += (count ? ",ldap-" : "ldap-") + many_group_name(count);
  EXPECT_EQ(text, expected) << "cut after a whole entry";
  EXPECT_LT(count, 99);
  EXPECT_NE(lab.wait_log("343 dynamicUser Warning: dynamic user 'many' in scheme 'ldap:127.0.0.1:636' is a "
                         "member of too many groups. Only the first " +
                         std::to_string(count) + " are being used."),
            "")
      << lab.log_text();
  // The cut list doesn't disturb the session: its id still leads to the next step.
  const std::string user = c.ask(id_of(groups) + "-9 U ");
  EXPECT_TRUE(pattern_match(user, "@-@ 9 S many")) << user;
}

TEST_F(NuvradProgram, EditsOfItsFilesAreSeenWhileItRuns) {
  lab.config();
  ASSERT_TRUE(lab.start());
  NuvradClient c(lab.ns);
  const std::string alice = c.ask("new-1 N gwpasswd");
  const std::string alice_pw = c.ask(id_of(alice) + "-2 I alice");
  ASSERT_TRUE(pattern_match(c.ask(id_of(alice_pw) + "-3 I secret1"), "@-@ 3 S "));
  // Replaces the whole file: dave is new and carol is gone. The daemon is not restarted or
  // signalled before dave logs in, so it must have noticed the edit by itself.
  lab.users(NuvradLab::user_line("alice", "secret1", "ab") + NuvradLab::user_line("dave", "dave pw", "ef"));
  const std::string first = c.ask("new-1 N gwpasswd");
  const std::string pw = c.ask(id_of(first) + "-2 I dave");
  EXPECT_TRUE(pattern_match(c.ask(id_of(pw) + "-3 I dave pw"), "@-@ 3 S "));
  // SIGHUP asks nothing of it: it goes on serving.
  ASSERT_EQ(kill(lab.process().pid(), SIGHUP), 0);
  EXPECT_TRUE(pattern_match(c.ask("new-4 N gwpasswd"), "@-@ 4 E Enter Username: "));
  EXPECT_TRUE(lab.process().running());
}

TEST_F(NuvradProgram, StartsWithItsLimitsAndEndsOnSigterm) {
  lab.config("nuvrad.max_files=200\n");
  ASSERT_TRUE(lab.start());
  // The two numbers are the soft and the hard limit; max_files sets both.
  EXPECT_TRUE(
      pattern_match(limits_line(lab.process().pid(), "Max open files"), "Max open files*200*200*files*"))
      << limits_line(lab.process().pid(), "Max open files");
  const int status = lab.process().stop(SIGTERM);
  // The daemon must die of the signal itself. A handler that caught SIGTERM and called exit(0)
  // would fail this check.
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(NuvradProgram, DisabledItEndsWithZeroAndHoldsNoPort) {
  // The port line is written as well, so it is this switch and not a missing port that keeps the
  // daemon from listening.
  lab.config("nuvrad=false\n");
  std::string err;
  EXPECT_TRUE(exited_with(lab.run_foreground(&err), 0)) << err;
  EXPECT_EQ(err, "");
  NuvradClient c(lab.ns);
  // The send itself succeeds with nobody listening; the kernel learns of the closed port from the
  // answer and reports it on the socket's next call, which is the one refused() makes.
  ASSERT_TRUE(c.send("new-1 N gwpasswd"));
  EXPECT_EQ(c.refused(), ECONNREFUSED) << "nothing listens on the port";
  EXPECT_TRUE(lab.log_with("122").empty());
}

TEST_F(NuvradProgram, APortInUseEndsItWithOneAndSaysWhy) {
  lab.config();
  ASSERT_TRUE(lab.start());
  // A second copy finds the port taken by the first.
  std::string err;
  // The second copy runs in the same namespace with the same files, so it asks for the same port.
  // Run in the foreground, its exit status and standard error can be checked directly.
  EXPECT_TRUE(exited_with(lab.run_foreground(&err), 1)) << err;
  const std::string why = "401 Internal error: Unable to bind to nuvrad port: Address already in use";
  // The leading * leaves room for whatever stands before the message; the newline at the end
  // requires it to be the last thing written.
  EXPECT_TRUE(pattern_match(err, "*" + why + "\n")) << err;
  EXPECT_NE(lab.wait_log(why), "") << "in the log as well";
  NuvradClient c(lab.ns);
  // 3e9 is slot 1 again, so this is the running daemon's first dialogue, untouched by the failed
  // start.
  EXPECT_TRUE(pattern_match(c.ask("new-1 N gwpasswd"), "@-3e9 1 E Enter Username: "))
      << "the first copy serves";
}

}  // namespace
