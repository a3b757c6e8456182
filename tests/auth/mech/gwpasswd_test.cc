// The "gwpasswd" mechanism through authdrive, against gwpasswd files whose
// hashes come from the system's crypt(3): every prompt of the dialogue byte
// for byte, the aging rules, the password rules, a change that crypt(3)
// verifies and the gateway control daemon's user table reads back, the
// reconfiguration lock, a rewrite that does not fit, the static check, and
// names that are never cut.  Then logins handed to a delegation server (the
// TACACS+ stand-in, in a network namespace of the test's own), with the
// file as the fallback when the server is down.  No run may log a password.
#include "sarnex/grammar/gwpasswd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/gwpass.h"
#include "auth/mechanism.h"
#include "sarnex/gwu.h"
#include "tests/support/authdrive.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/system_crypt.h"
#include "tests/support/tacacs_standin.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

constexpr int kToday = 20000;
// Noon of day 20000, which is 1728043200 seconds; half a day lies on either side, so the day
// number does not hang on a boundary.
const std::string kNow = std::to_string(kToday * 86400L + 43200);
// The longest user name that is accepted; cases add one more letter to get a name that must be
// refused.
const std::string kLong63(63, 'u');

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Day numbers are written relative to kToday, so day(-27) is "19973" and a case's age can be read
// from its offset.
std::string day(int offset) { return std::to_string(kToday + offset); }

std::string user_line(const std::string& name, const char* password, const char* salt,
                      const std::string& rest) {
  // The rest starts with the comment and may go on with the aging fields: day of the last change,
  // least and greatest age in days, days of warning, and day of expiry. Fields left empty do not
  // apply.
  return name + ":" + system_crypt_text(password, salt) + ":100:10:" + rest + "\n";
}

// Every password any case types or stores.
const char* const kPasswords[] = {"secret1", "warned1",  "expired1", "fresh1",  "gone1",
                                  "recent1", "cramped1", "long1",    "abcdefg", "newpw12",
                                  "newpw13", "SECRET1",  "wrongpw"};

class GwpasswdMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  std::string file = dir + "/gwpasswd";

  void SetUp() override {
    // Has to come before fixture(), which hashes its passwords with this library.
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    replace_file(dir + "/config.cf", "");
    replace_file(dir + "/authrule.cf", "");
    // A lock file left behind by an interrupted run would refuse the password changes of the tests
    // that follow.
    retire_file(dir + "/configdir.lck");
    replace_file(file, fixture());
  }
  void TearDown() override { retire_file(dir + "/configdir.lck"); }

  static std::string fixture() {
    // The aging fields are chosen against day 20000. warned changed 27 days ago with a limit of
    // 30, so 3 days are left, inside the 5 days of warning; expired is at 31 days; fresh has a
    // limit but no day of change; gone expired yesterday; recent changed 2 days ago and must wait
    // 5, so 3 remain. cramped has a one-digit day that a rewrite cannot replace with 20000. alice
    // comes first, which the password change test relies on.
    return user_line("alice", "secret1", "ab", "Alice") +
           user_line("warned", "warned1", "cd", "W:" + day(-27) + "::30:5") +
           user_line("expired", "expired1", "ef", "E:" + day(-31) + "::30:5") +
           user_line("fresh", "fresh1", "gh", "F:::30") +
           user_line("gone", "gone1", "ij", "G:::::" + day(-1)) +
           user_line("recent", "recent1", "kl", "R:" + day(-2) + ":5:90") +
           user_line("cramped", "cramped1", "mn", "C:5:1:90") + user_line(kLong63, "long1", "op", "L");
  }

  // authdrive with the clock at kNow; no run may log a password.
  authdrive_result run(const lines& args) {
    lines all = {"-t", kNow};
    all.insert(all.end(), args.begin(), args.end());
    authdrive_result r = authdrive_run(all);
    // Looks for the passwords of all the cases, not just those typed in this run, so a stored
    // password that leaked would be found too.
    for (const char* pw : kPasswords)
      EXPECT_EQ(r.stderr_text.find(pw), std::string::npos) << "password logged: " << pw << "\n" << r.dump();
    return r;
  }
};

TEST_F(GwpasswdMech, DialoguesPromptByPrompt) {
  // Each step is the result code, a tab and the prompt: 2 asks for visible input, 3 for hidden
  // input, 0 is success and 1 is failure. Line ends inside a prompt appear as the escaped text
  // \r\n. There is one step for each input, so a name that is too long fails once for itself and
  // once more for the password after it.
  struct dialogue_case {
    const char* what;
    lines args;
    lines steps;
    const char* message;
  } cases[] = {
      {"plain login",
       {"-m", "gwpasswd", "", "alice", "secret1"},
       {"2\tEnter Gateway Username: ", "3\tEnter Gateway Password: ", "0\t"},
       "Authenticated successfully"},
      {"wrong password",
       {"-m", "gwpasswd", "alice", "wrongpw"},
       {"3\tEnter Gateway Password: ", "1\t"},
       "Invalid username/password combination"},
      {"unknown user", {"-m", "gwpasswd", "nobody"}, {"1\t"}, "Invalid username/password combination"},
      {"empty input after the first step",
       {"-m", "gwpasswd", "alice", ""},
       {"3\tEnter Gateway Password: ", "1\t"},
       "Invalid username/password combination"},
      {"dummy prompt",
       {"-m", "gwpasswd", "-f", "0x40", "nobody", "anything"},
       {"3\tEnter Gateway Password: ", "1\t"},
       "Invalid username/password combination"},
      {"days left",
       {"-m", "gwpasswd", "warned", "warned1"},
       {"3\tEnter Gateway Password: ", "0\tWarning: you have 3 days left to change your password\\r\\n"},
       "Authenticated successfully"},
      {"expired password",
       {"-m", "gwpasswd", "expired", "expired1"},
       {"3\tEnter Gateway Password: ",
        "3\tYour password has expired. You must change it immediately.\\r\\nEnter New Password: "},
       "Password has expired and must be changed"},
      {"expired, no forced change",
       {"-m", "gwpasswd", "-f", "2", "expired", "expired1"},
       {"3\tEnter Gateway Password: ", "1\tYour password has expired. You must change it immediately.\\r\\n"},
       "Password has expired and must be changed"},
      {"assigned password",
       {"-m", "gwpasswd", "fresh", "fresh1"},
       {"3\tEnter Gateway Password: ",
        "3\tYou must change your assigned password now.\\r\\nEnter New Password: "},
       "Password must be changed now"},
      {"expired account",
       {"-m", "gwpasswd", "gone", "gone1"},
       {"3\tEnter Gateway Password: ",
        "1\tYour account has expired. Please contact the administrator.\\r\\n"},
       "Account has expired"},
      {"change too soon",
       {"-m", "gwpasswd", "-f", "1", "recent", "recent1"},
       {"3\tEnter Gateway Password: ",
        "1\tYour last password change is too recent to allow another change now.\\r\\nTry again after 3 "
        "days.\\r\\n"},
       "Last password was too recent to permit another change"},
      {"63-character name",
       {"-m", "gwpasswd", kLong63, "long1"},
       {"3\tEnter Gateway Password: ", "0\t"},
       "Authenticated successfully"},
      {"64-character name",
       {"-m", "gwpasswd", kLong63 + "u", "long1"},
       {"1\t", "1\t"},
       "Invalid username/password combination"},
  };
  for (const auto& c : cases) {
    const authdrive_result r = run(c.args);
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    // The message tells apart cases whose steps look alike; an unknown user and a wrong password
    // must share one message, so that it does not show which names exist.
    EXPECT_EQ(r.value("message"), c.message) << c.what;
  }
}

TEST_F(GwpasswdMech, PasswordChangeDialogue) {
  // The inputs after the login walk through the refusals in turn: "abcdefg" has no non-alphabetic
  // character, "SECRET1" differs from the current password only in case, "newpw13" does not repeat
  // "newpw12", and "secret1" is the current password. The last pair is accepted and stored, yet
  // the dialogue ends with 1: a change does not log the user in.
  const authdrive_result r = run({"-m", "gwpasswd", "-f", "1", "alice", "secret1", "abcdefg", "SECRET1",
                                  "newpw12", "newpw13", "secret1", "newpw12", "newpw12"});
  EXPECT_EQ(r.steps(),
            (lines{"3\tEnter Gateway Password: ", "3\tEnter New Password: ",
                   "3\tThe new password does not meet difficulty requirements. It should\\r\\nbe at least 5 "
                   "characters including 1 non-alphabetic characters.\\r\\nEnter New Password: ",
                   "3\tThe new password is not different enough. Please try again.\\r\\nEnter New Password: ",
                   "3\tRe-enter New Password (for verification): ",
                   "3\tThe passwords do not match. Please try again.\\r\\nEnter New Password: ",
                   // Still compared with the current password after a retry.
                   "3\tThe new password is not different enough. Please try again.\\r\\nEnter New Password: ",
                   "3\tRe-enter New Password (for verification): ", "1\t"}))
      << r.dump();

  // The new hash is crypt(3)'s, the line keeps its length, the other lines
  // keep their bytes, and the gateway control daemon reads it back.
  gwpass_cache_clear();
  gwpass_record rec;
  ASSERT_NE(gwpass_read("alice", &rec), nullptr);
  // crypt(3) takes its salt from the start of the text it is given, so hashing the new password
  // with the stored hash as salt must give that same hash back.
  EXPECT_EQ(system_crypt_text("newpw12", rec.hash), rec.hash);
  EXPECT_NE(system_crypt_text("secret1", rec.hash), rec.hash);
  const std::string before = fixture();
  const std::string after = read_file(file);
  ASSERT_EQ(after.size(), before.size());
  // alice is the first line, so the text from the first newline on is the part that the rewrite
  // must not touch.
  EXPECT_EQ(after.substr(after.find('\n')), before.substr(before.find('\n')));
  // Reads the file with the gateway control daemon's own parser, so both readers have to agree on
  // the rewritten line.
  ASSERT_EQ(gwpasswd_load_file(file.c_str()), 0);
  const gwu* u = gwu_find("alice");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->password, rec.hash);
  EXPECT_EQ(u->comment, "Alice");

  // The new password logs in; the old one no longer does.
  EXPECT_EQ(run({"-m", "gwpasswd", "alice", "newpw12"}).steps().back(), "0\t");
  EXPECT_EQ(run({"-m", "gwpasswd", "alice", "secret1"}).steps().back(), "1\t");
}

TEST_F(GwpasswdMech, PasswordRulesComeFromTheSettings) {
  replace_file(dir + "/config.cf", "gwpasswd.minlen=8\ngwpasswd.minnonalpha=2\n");
  // "newpw12" has the two digits asked for but 7 characters where 8 are needed, so the length
  // alone refuses it.
  const authdrive_result r = run({"-m", "gwpasswd", "-f", "1", "alice", "secret1", "newpw12"});
  EXPECT_EQ(
      r.steps().back(),
      "3\tThe new password does not meet difficulty requirements. It should\\r\\nbe at least 8 characters "
      "including 2 non-alphabetic characters.\\r\\nEnter New Password: ");
  // Settings below zero ask for nothing rather than refusing every password.
  replace_file(dir + "/config.cf", "gwpasswd.minlen=-1\ngwpasswd.minnonalpha=-1\n");
  // "abc" is short and has letters only, yet it passes to the verification prompt because negative
  // limits are always met.
  EXPECT_EQ(run({"-m", "gwpasswd", "-f", "1", "alice", "secret1", "abc"}).steps().back(),
            "3\tRe-enter New Password (for verification): ");
}

TEST_F(GwpasswdMech, NoChangeDuringAReconfiguration) {
  // The lock file is empty: its being there is enough. The password itself is right, so the
  // refusal comes from the lock and not from the login.
  replace_file(dir + "/configdir.lck", "");
  const authdrive_result r = run({"-m", "gwpasswd", "expired", "expired1"});
  EXPECT_EQ(
      r.steps().back(),
      "1\tYour password has expired. You must change it immediately.\\r\\nPassword changing is temporarily "
      "unavailable -- sorry.\\r\\n");
  // The whole log is compared, so the notice must appear once and nothing may be logged beside it.
  EXPECT_EQ(r.logs,
            lines{"238 gwpasswd Notice: User 'expired' tried to change their password during a firewall "
                  "reconfiguration"});
}

// Drives the session in the test process, because the lock has to appear between two steps of one
// dialogue.
TEST_F(GwpasswdMech, ALockTakenDuringTheDialogueKeepsTheFile) {
  FakeClock clock(std::stol(kNow));
  auth_registry_test_reset();
  auth_load_mechanisms();
  auth_session* s = nullptr;
  ASSERT_EQ(auth_start("gwpasswd", "", AUTH_F_CHANGE_PASSWORD, nullptr, &s), 0);
  char prompt[256];
  // Login name, password and first new password, each answered with another hidden prompt; after
  // the third the session waits for the repeated password, with the new one already checked
  // against the rules.
  for (const char* input : {"alice", "secret1", "newpw12"}) {
    // auth_interact takes a writable buffer, so each input is copied from its literal.
    std::string in = input;
    ASSERT_EQ(auth_interact(prompt, sizeof prompt, in.data(), &s), AUTH_MORE_HIDDEN) << input;
  }
  // The dialogue got past the point where a lock would have kept it from asking for a new
  // password. The refusal below therefore shows that the lock is looked at again before the file
  // is written.
  replace_file(dir + "/configdir.lck", "");
  std::string in = "newpw12";
  // Created after the earlier steps, so the count below covers the final step alone.
  LogCapture log;
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, in.data(), &s), AUTH_FAILED);
  EXPECT_STREQ(prompt, "Password changing is temporarily unavailable -- sorry.\r\n");
  EXPECT_EQ(log.count("238 gwpasswd Notice: User 'alice'"), 1u);
  auth_end(&s);
  auth_registry_test_reset();
  // The repeated password was right, so the lock is what kept the old hash in the file.
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(GwpasswdMech, ARewriteThatDoesNotFitIsLogged) {
  // The line has no room for the new day number, and its aging must stay.
  const authdrive_result r = run({"-m", "gwpasswd", "-f", "1", "cramped", "cramped1", "newpw12", "newpw12"});
  // These steps are the same as for a change that succeeds, which also ends with 1 and no text.
  // The log line and the unchanged file are what show the failure.
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Gateway Password: ", "3\tEnter New Password: ",
                              "3\tRe-enter New Password (for verification): ", "1\t"}));
  EXPECT_EQ(r.logs,
            lines{"457 gwpasswd Error: The new password of user 'cramped' could not be stored in " + file});
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(GwpasswdMech, StaticChecks) {
  // A static check has no dialogue in which to ask for a new password, so expired and assigned
  // passwords fail even when they are right. A password about to expire still passes, and the
  // message carries the warning.
  struct static_case {
    const char* user;
    const char* password;
    const char* result;
    const char* message;
  } cases[] = {
      {"alice", "secret1", "0", "Authenticated successfully"},
      {"alice", "wrongpw", "1", "Invalid username/password combination"},
      {"nobody", "secret1", "1", "Invalid username/password combination"},
      {"warned", "warned1", "0", "Password will expire soon and should be changed"},
      {"expired", "expired1", "1", "Password has expired and must be changed"},
      {"fresh", "fresh1", "1", "Password must be changed now"},
      {"gone", "gone1", "1", "Account has expired"},
  };
  for (const auto& c : cases) {
    const authdrive_result r = run({"-m", "gwpasswd", "-u", c.user, "-p", c.password});
    EXPECT_EQ(r.value("static"), c.result) << c.user;
    EXPECT_EQ(r.value("message"), c.message) << c.user;
  }
}

TEST_F(GwpasswdMech, SequencesOverTheFile) {
  // A sequence asks for the user name itself and gives up at the fourth empty input. An unknown
  // user gets the same password prompt as a known one, answered by a dummy session that fails,
  // where the mechanism on its own refuses the name at once. A user name of 64 letters fails
  // before a method is chosen, so the method stays "none".
  struct sequence_case {
    const char* what;
    lines args;
    lines steps;
    const char* method;
  } cases[] = {
      {"user name asked three times",
       {"-s", "", "", "", "", ""},
       {"2\tEnter Username: ", "2\tEnter Username: ", "2\tEnter Username: ", "1\t"},
       "none"},
      {"63-character name", {"-s", "", kLong63, "long1"}, {"3\tEnter Gateway Password: ", "0\t"}, "gwpasswd"},
      {"63-character name, counted",
       {"-b", "-s", "", kLong63, "long1"},
       {"3\tEnter Gateway Password: ", "0\t"},
       "gwpasswd"},
      {"64-character name", {"-s", "", kLong63 + "u", "long1"}, {"1\t", "1\t"}, "none"},
      {"64-character name, counted", {"-b", "-s", "", kLong63 + "u"}, {"1\t"}, "none"},
      {"unknown user",
       {"-s", "gwpasswd", "nobody", "pw"},
       {"3\tEnter Gateway Password: ", "1\t"},
       "gwpasswd [dummy]"},
      {"expired, change asked for",
       {"-s", "gwpasswd", "expired", "expired1"},
       {"3\tEnter Gateway Password: ",
        "3\tYour password has expired. You must change it immediately.\\r\\nEnter New Password: "},
       "Incomplete"},
  };
  // The "-b" cases must give the same results as their plain partners.
  for (const auto& c : cases) {
    const authdrive_result r = run(c.args);
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.value("method"), c.method) << c.what;
  }
}

// ---- logins handed to a delegation server ------------------------------------

const std::string kServerKey = "Gw-sh4red:7";
// The form is server, slash, key; the cases near the end of the file show which other forms are
// refused.
const std::string kServer = "127.0.0.1/" + kServerKey;

class GwpasswdDelegated : public GwpasswdMech {
 protected:
  void SetUp() override {
    const std::string why = lab_unavailable();
    // The skip also returns from SetUp, so the fixture files are not written where a network
    // namespace cannot be had.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab_enter_netns());
    // Runs before the settings are written, because the base SetUp replaces config.cf with an
    // empty file.
    GwpasswdMech::SetUp();
    replace_file(dir + "/config.cf", "auth.tacacs.timeout=5\n");
  }

  // The server knows alice by another password than the file does, and
  // tina, whom the file does not know.
  static std::unique_ptr<TacacsStandin> server() {
    // alice has another password here than in the file, so the password that works shows which
    // side answered.
    auto s = std::make_unique<TacacsStandin>("key " + kServerKey +
                                             "\nuser alice server-pw1\nuser tina tina-pw1\n");
    EXPECT_TRUE(s->ok());
    return s;
  }

  // authdrive with the delegation server set; neither the key nor the
  // server's passwords may be logged.
  authdrive_result delegated(const lines& args) {
    // The caller's arguments follow the server option, and run() puts the clock option before
    // both, so these runs are also searched for the file's passwords.
    lines all = {"-D", kServer};
    all.insert(all.end(), args.begin(), args.end());
    authdrive_result r = run(all);
    for (const std::string& secret : {kServerKey, std::string("server-pw1"), std::string("tina-pw1")})
      EXPECT_EQ(r.stderr_text.find(secret), std::string::npos) << "logged: " << secret << "\n" << r.dump();
    return r;
  }
};

TEST_F(GwpasswdDelegated, TheServerRunsTheDialogue) {
  struct delegated_case {
    const char* what;
    lines args;
    lines steps;
    const char* user;
    const char* message;
    // Names the fields the mechanism must send. The user is empty when the first step had no
    // input, and the server then asks for the name itself; a requested change differs from a login
    // in its action, 2 instead of 1.
    const char* start;  // the server's start line, from its action on
  } cases[] = {
      {"passes with the server's password",
       {"-m", "gwpasswd", "", "alice", "server-pw1"},
       {"2\tUsername: ", "3\tPassword: ", "0\t"},
       "alice",
       "Authenticated successfully",
       "start action=1 priv=1 type=1 service=1 user= port=gwpasswd "},
      {"a user the file does not know",
       {"-m", "gwpasswd", "tina", "tina-pw1"},
       {"3\tPassword: ", "0\t"},
       "tina",
       "Authenticated successfully",
       "start action=1 priv=1 type=1 service=1 user=tina port=gwpasswd "},
      {"the file's password is not the server's",
       {"-m", "gwpasswd", "alice", "secret1"},
       {"3\tPassword: ", "1\tLogin incorrect"},
       "alice",
       "Invalid username/password combination",
       "start action=1 priv=1 type=1 service=1 user=alice port=gwpasswd "},
      {"a change asked for goes to the server",
       {"-m", "gwpasswd", "-f", "1", "alice", "server-pw1"},
       {"3\tPassword: ", "0\t"},
       "alice",
       "Authenticated successfully",
       "start action=2 priv=1 type=1 service=1 user=alice port=gwpasswd "},
      {"through a sequence",
       {"-s", "gwpasswd", "alice", "server-pw1"},
       {"3\tPassword: ", "0\t"},
       "alice",
       "Authenticated successfully",
       "start action=1 priv=1 type=1 service=1 user=alice port=gwpasswd "},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, so the counts below start at zero and cover one run.
    const auto s = server();
    const authdrive_result r = delegated(c.args);
    // The prompts are the server's own, "Password: " and not "Enter Gateway Password: ", which
    // shows that the file's dialogue did not run.
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump() << s->dump();
    EXPECT_EQ(r.value("user"), c.user) << c.what;
    EXPECT_EQ(r.value("message"), c.message) << c.what;
    EXPECT_EQ(s->count(c.start), 1u) << c.what << "\n" << s->dump();
    // Under the key, never in the clear.
    EXPECT_EQ(s->count("packet version=c0 type=1 seq=1 flags=0 "), 1u) << c.what << "\n" << s->dump();
    EXPECT_EQ(s->count("fault "), 0u) << c.what << "\n" << s->dump();
    EXPECT_TRUE(r.logs.empty()) << c.what << "\n" << r.dump();
  }
  EXPECT_EQ(read_file(file), fixture()) << "the file is neither read for a login nor written";
}

TEST_F(GwpasswdDelegated, AServerThatIsDownLeavesTheFileWithoutForcedChanges) {
  // Expected as the complete log of each run, so the failed connection is reported once and not
  // again for later steps.
  const std::string down = "343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??";
  struct fallback_case {
    const char* what;
    lines args;
    lines steps;
  } cases[] = {
      {"the file's password", {"-m", "gwpasswd", "alice", "secret1"}, {"3\tEnter Gateway Password: ", "0\t"}},
      {"the server's password",
       {"-m", "gwpasswd", "alice", "server-pw1"},
       {"3\tEnter Gateway Password: ", "1\t"}},
      {"a user only the server knows", {"-m", "gwpasswd", "tina", "tina-pw1"}, {"1\t", "1\t"}},
      // Without a server this would lead to the new-password prompt.
      {"an expired password fails",
       {"-m", "gwpasswd", "expired", "expired1"},
       {"3\tEnter Gateway Password: ",
        "1\tYour password has expired. You must change it immediately.\\r\\n"}},
      {"an assigned password fails",
       {"-m", "gwpasswd", "fresh", "fresh1"},
       {"3\tEnter Gateway Password: ", "1\tYou must change your assigned password now.\\r\\n"}},
  };
  // No server is started in this test, so the connection fails and the dialogue runs on the file.
  // The server's password and its user tina are then unknown, and a password that must be changed
  // ends the login with the reason, where it would otherwise lead to the new-password prompt.
  for (const auto& c : cases) {
    const authdrive_result r = delegated(c.args);
    // A server that is down does not refuse the start; the warning is logged and the session goes
    // on with the file.
    EXPECT_EQ(r.value("start"), "0") << c.what << "\n" << r.dump();
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.logs, lines{down}) << c.what << "\n" << r.dump();
  }
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(GwpasswdDelegated, ADummyPromptStaysOnTheFile) {
  const auto s = server();
  const authdrive_result r = delegated({"-m", "gwpasswd", "-f", "0x40", "tina", "tina-pw1"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Gateway Password: ", "1\t"})) << r.dump();
  // The server is running and knows tina with this very password, so the failure above and the
  // missing connection together show that it was not asked.
  EXPECT_EQ(s->count("connection"), 0u) << s->dump();
  // And so does a static check.
  const authdrive_result st = delegated({"-m", "gwpasswd", "-u", "warned", "-p", "warned1"});
  // The server has no user called warned, so this result and its aging message can only have come
  // from the file.
  EXPECT_EQ(st.value("static"), "0") << st.dump();
  EXPECT_EQ(st.value("message"), "Password will expire soon and should be changed") << st.dump();
}

TEST_F(GwpasswdMech, ADelegationServerTextMustBeServerAndKey) {
  // In turn: no key, no server, a third part after the key, and a key of more than 63 characters.
  for (const char* text : {"127.0.0.1", "/key", "127.0.0.1/key/port",
                           "127.0.0.1/key-that-is-far-too-long-for-the-"
                           "sixty-three-characters-a-key-may-hold"}) {
    const authdrive_result r = run({"-D", text, "-m", "gwpasswd", "alice", "secret1"});
    // Status 2 marks arguments that authdrive refuses, as opposed to status 1 for a mechanism that
    // will not start, in the next test.
    EXPECT_EQ(r.status, 2) << text << "\n" << r.dump();
  }
}

TEST_F(GwpasswdMech, AnUnreadableFileRefusesTheStart) {
  retire_file(file);
  const authdrive_result r = run({"-m", "gwpasswd", "alice"});
  // The start itself is refused, so a missing file shows up before any prompt and not as a wrong
  // password later.
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
