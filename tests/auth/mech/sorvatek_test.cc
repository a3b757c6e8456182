// The "Sorvatek" mechanism through authdrive, against the token server
// stand-in (standin/sorvatek), which checks every record the agent sends:
// whole dialogues prompt by prompt (hidden, challenge and visible
// questions, encryption switched on and off, unsolicited records), the
// accepting record's name and groups, a name accepted under another name,
// the start data's entries tried in order, the warnings of a start that
// finds no server (never with the key), a silent, closing or blackholed
// server, and the same dialogue as a token of a sequence.  No run may log
// the shared key or a passcode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/authdrive.h"
#include "tests/support/sorvatek_standin.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

const char* const kSecrets[] = {kSorvatekKey, "0123456789abcde", "123456", "654321"};

const char* const kTokenDialogue =
    "encrypt on\n"
    "question 1 1 Enter PASSCODE: \n"
    "expect 123456\n"
    "send U\n"
    "encrypt off\n"
    "question 2 -1 Wait for the tokencode to change,\\r\\nthen enter the new tokencode: \n"
    "expect 654321\n"
    "send W\n"
    "question 4 0 Continue (y/n)? \n"
    "expect y\n"
    "text PASSCODE accepted\\r\\n\n"
    "accept = g=staff - g=net-ops\n";

const char* const kPasscodeThen = "question 1 1 Enter PASSCODE: \nexpect 123456\n";

class SorvatekMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();

  void SetUp() override {
    replace_file(dir + "/config.cf", "");
    replace_file(dir + "/authrule.cf", "");
  }

  // authdrive, which exits 0 when the session started (and 1 when not),
  // having freed everything (the sanitizer build checks); no run may log
  // the key or a passcode.
  authdrive_result run(const lines& args, int status = 0) {
    authdrive_result r = authdrive_run(args);
    EXPECT_EQ(r.status, status) << r.dump();
    for (const char* secret : kSecrets)
      EXPECT_EQ(r.stderr_text.find(secret), std::string::npos) << "logged: " << secret << "\n" << r.dump();
    return r;
  }

  // Connects and hangs up, so that the stand-in's log shows that it has
  // taken every connection made before; the number of connections before.
  static size_t connections_before(const SorvatekStandin& server) {
    // Every connection ends with one "closed" line: once there is one for
    // each connection before this one and this one, all have been taken.
    // (Counting the lines after this connection's close could already
    // include its own.)
    const size_t before = server.count("connect");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = server.socket_address();
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    close(fd);
    EXPECT_TRUE(server.wait_for("closed", before + 1)) << server.dump();
    return server.count("connect") - 1;
  }
};

TEST_F(SorvatekMech, DialoguesPromptByPrompt) {
  struct dialogue_case {
    const char* what;
    std::string script;
    lines inputs;  // options first, then the answers
    lines steps;
    const char* user;
    const char* groups;
    const char* logged;  // a fragment the run must log, or null
  } cases[] = {
      {"token, next tokencode, a visible question",
       kTokenDialogue,
       {"jsmith", "123456", "654321", "y"},
       {"3\tEnter PASSCODE: ", "4\tWait for the tokencode to change,\\r\\nthen enter the new tokencode: ",
        "2\tContinue (y/n)? ", "0\tPASSCODE accepted\\r\\n"},
       "jsmith",
       "staff,net-ops",
       nullptr},
      {"wrong passcode",
       kPasscodeThen + std::string("accept =\n"),
       {"jsmith", "654321"},
       {"3\tEnter PASSCODE: ", "1\tAccess denied\\r\\n"},
       "jsmith",
       "(none)",
       nullptr},
      {"accepted under another spelling",
       kPasscodeThen + std::string("accept JSmith g=ops\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "0\t"},
       "jsmith",
       "ops",
       nullptr},
      {"accepted as another user",
       kPasscodeThen + std::string("accept jsmith2\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "1\t"},
       "jsmith",
       "(none)",
       "301 Internal warning: Obrix Sorvatek: User started out as 'jsmith', authenticated as 'jsmith2'"},
      {"another user's name escaped and cut to its field",
       kPasscodeThen + std::string("accept ev\\x01l\\x22nameXYZ\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "1\t"},
       "jsmith",
       "(none)",
       R"(User started out as 'jsmith', authenticated as 'ev\001l\"nameX')"},
      {"groups: the first g= of each field, whole names only",
       kPasscodeThen + std::string("accept = ug=adm,x g= g=a_b g=ops-2\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "0\t"},
       "jsmith",
       "adm,a,ops-2",
       nullptr},
      {"rejected with a status",
       kPasscodeThen + std::string("text PASSCODE Incorrect\\r\\n\nreject 3\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "1\tPASSCODE Incorrect\\r\\n"},
       "jsmith",
       "(none)",
       nullptr},
      {"final answer 7",
       kPasscodeThen + std::string("final 7 = g=ops\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "0\t"},
       "jsmith",
       "ops",
       nullptr},
      {"final answer 8",
       kPasscodeThen + std::string("final 8\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "1\t"},
       "jsmith",
       "(none)",
       nullptr},
      {"final answer of another kind",
       kPasscodeThen + std::string("final 9\n"),
       {"jsmith", "123456"},
       {"3\tEnter PASSCODE: ", "1\t"},
       "jsmith",
       "(none)",
       nullptr},
      {"the server asks for the name it was given",
       "question 3 0 Enter USERNAME: \n",
       {"jsmith"},
       {"1\t"},
       "jsmith",
       "(none)",
       nullptr},
      {"change-password hint first",
       kPasscodeThen + std::string("accept =\n"),
       {"-f", "1", "jsmith", "123456"},
       {"3\t[Use 'changepw' as a password to change your password]\\r\\nEnter PASSCODE: ", "0\t"},
       "jsmith",
       "(none)",
       nullptr},
      {"nameless start: the server's name never matches",
       "question 3 0 Enter USERNAME: \n" + std::string(kPasscodeThen) + "accept =\n",
       {"", "jsmith", "123456"},
       {"2\tEnter USERNAME: ", "3\tEnter PASSCODE: ", "1\t"},
       "(none)",
       "(none)",
       "User started out as '', authenticated as 'jsmith'"},
      {"a name too long to keep is refused, not cut",
       kPasscodeThen + std::string("accept =\n"),
       {std::string(64, 'u'), "123456"},
       {"1\t", "1\t"},
       "(none)",
       "(none)",
       nullptr},
  };
  for (const auto& c : cases) {
    SorvatekStandin server({.script = c.script});
    lines args;
    auto answers = c.inputs.begin();
    if (*answers == "-f") {
      args = {"-f", answers[1]};
      answers += 2;
    }
    args.insert(args.end(), {"-m", "Sorvatek", "-d", server.entry()});
    args.insert(args.end(), answers, c.inputs.end());
    const authdrive_result r = run(args);
    EXPECT_EQ(r.value("start"), "0") << c.what << "\n" << r.dump();
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump() << server.dump();
    EXPECT_EQ(r.value("user"), c.user) << c.what;
    EXPECT_EQ(r.value("groups"), c.groups) << c.what;
    EXPECT_EQ(r.value("message"), c.steps.back()[0] == '0' ? "Authenticated successfully"
                                                           : "Invalid username/password combination")
        << c.what;
    if (c.logged) {
      EXPECT_EQ(r.logged(c.logged), 1u) << c.what << "\n" << r.dump();
    }
    EXPECT_EQ(r.logged("301 "), c.logged ? 1u : 0u) << c.what << "\n" << r.dump();
    EXPECT_TRUE(server.wait_for("closed")) << c.what << "\n" << server.dump();
    EXPECT_EQ(server.count("fault"), 0u) << c.what << "\n" << server.dump();
  }
}

TEST_F(SorvatekMech, TheServerSeesTheAgentNameAndEveryAnswer) {
  SorvatekStandin server({.script = kTokenDialogue});
  ASSERT_EQ(
      run({"-m", "Sorvatek", "-d", server.entry() + "/gw", "jsmith", "123456", "654321", "y"}).steps().back(),
      "0\tPASSCODE accepted\\r\\n");
  ASSERT_TRUE(server.wait_for("closed")) << server.dump();
  EXPECT_EQ(
      server.count("hello limit=2 change=0 primary=1 name=gw library=Sorvatek Agent Library version=v1.30"),
      1u)
      << server.dump();
  for (const char* line : {"start session=", "answer session="}) EXPECT_GT(server.count(line), 0u) << line;
  const lines log = server.log();
  lines answers;
  for (const std::string& l : log)
    if (l.rfind("answer ", 0) == 0) answers.push_back(l.substr(l.find("text=")));
  EXPECT_EQ(answers, (lines{"text=123456", "text=654321", "text=y"})) << server.dump();
  EXPECT_EQ(server.count("recv B session=1 form=enciphered") + server.count("recv B session=1 form=clear"),
            3u);
  EXPECT_EQ(server.count("recv S form=enciphered"), 1u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekMech, StaticCheck) {
  SorvatekStandin server({.script = kPasscodeThen + std::string("accept = g=ops\n")});
  authdrive_result r = run({"-m", "Sorvatek", "-d", server.entry(), "-u", "jsmith", "-p", "123456"});
  EXPECT_EQ(r.value("static"), "0") << r.dump();
  EXPECT_EQ(r.value("groups"), "ops");
  r = run({"-m", "Sorvatek", "-d", server.entry(), "-u", "jsmith", "-p", "654321"});
  EXPECT_EQ(r.value("static"), "1") << r.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekMech, ASequenceTokenGoesOnToTheBackupServer) {
  SorvatekDeadAddress unreachable(false);
  SorvatekStandin server(
      {.script = kPasscodeThen + std::string("text PASSCODE accepted\\r\\n\naccept = g=ops\n")});
  replace_file(dir + "/authrule.cf",
               "tokens Sorvatek:" + unreachable.entry() + "," + server.entry() + "/gw\n");
  const authdrive_result r = run({"-s", "tokens", "", "jsmith", "123456"});
  EXPECT_EQ(r.steps(), (lines{"2\tEnter Username: ", "3\tEnter PASSCODE: ", "0\tPASSCODE accepted\\r\\n"}))
      << r.dump();
  EXPECT_EQ(r.value("user"), "jsmith");
  EXPECT_EQ(r.value("groups"), "ops");
  EXPECT_EQ(r.value("method"), "Sorvatek:" + unreachable.address());
  // The backup is no primary and announces the entry's agent name.
  ASSERT_TRUE(server.wait_for("closed")) << server.dump();
  EXPECT_EQ(server.count("hello limit=2 change=0 primary=0 name=gw "), 1u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekMech, ABlackholedPrimaryHoldsTheLoginForTheWaitTimeOnly) {
  // A connect to the primary is never answered; the kernel would give up
  // only after minutes.  The run ends well within authdrive_run's limit.
  SorvatekDeadAddress blackholed(true);
  SorvatekStandin server({.script = kPasscodeThen + std::string("accept =\n")});
  const authdrive_result r =
      run({"-m", "Sorvatek", "-d", blackholed.entry() + "," + server.entry(), "jsmith", "123456"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter PASSCODE: ", "0\t"})) << r.dump();
  EXPECT_EQ(server.count("hello limit=2 change=0 primary=0 "), 1u) << server.dump();
}

TEST_F(SorvatekMech, StartsThatFindNoServerSayWhy) {
  SorvatekStandin server({.script = "silence\n"});
  SorvatekDeadAddress unreachable(false);
  const std::string live = server.address(), dead = unreachable.address();
  const struct {
    std::string data;
    std::string logged;
  } cases[] = {
      // A malformed key: the warning names the host, never the key, and no
      // later entry is tried.
      {live + "/0123456789abcde," + server.entry(),
       "343 sorvatek Warning: The shared key specified was not 16 hex digits: " + live},
      {live + "/0123456789abcde", "The shared key specified was not 16 hex digits: " + live},
      {live + "/0123456789abcdeg/gw," + server.entry(),
       "The shared key specified was not 16 hex digits: " + live},
      {live + "/0123456789abcdef0," + server.entry(),
       "The shared key specified was not 16 hex digits: " + live},
      {unreachable.entry(), "343 sorvatek Warning: Sorvatek server " + dead +
                                " could not be contacted, any backup server also failed."},
      {unreachable.entry() + ",no-such-host.invalid/" + kSorvatekKey,
       "Sorvatek server " + dead + " could not be contacted, any backup server also failed."},
      {std::string("no-such-host.invalid/") + kSorvatekKey,
       "343 sorvatek Warning: 'no-such-host.invalid' is not a valid hostname or address for a Sorvatek "
       "server."},
      {"justahost", "'justahost' is not a valid hostname or address for a Sorvatek server."},
      {"", "'' is not a valid hostname or address for a Sorvatek server."},
  };
  for (const auto& c : cases) {
    const authdrive_result r = run({"-m", "Sorvatek", "-d", c.data, "jsmith"}, 1);
    EXPECT_EQ(r.value("start"), "1") << c.data << "\n" << r.dump();
    EXPECT_EQ(r.logged(c.logged), 1u) << c.data << "\n" << r.dump();
    EXPECT_EQ(r.logs.size(), 1u) << c.data << "\n" << r.dump();
  }
  EXPECT_EQ(connections_before(server), 0u) << server.dump();
}

TEST_F(SorvatekMech, ASilentServerFailsTheStepAfterTheWaitTime) {
  SorvatekStandin server({.script = "silence\n"});
  const authdrive_result r = run({"-m", "Sorvatek", "-d", server.entry(), "jsmith"});
  EXPECT_EQ(r.steps(), (lines{"1\t"})) << r.dump();
  EXPECT_EQ(server.count("start session=1 user=jsmith"), 1u) << server.dump();
}

TEST_F(SorvatekMech, APromptBufferTooSmallForTheQuestion) {
  // The hint fills the buffer, so the server's prompt is never shown and
  // its question cannot be answered: the step fails after the wait time.
  SorvatekStandin server({.script = kPasscodeThen + std::string("accept =\n")});
  const authdrive_result r = run({"-z", "20", "-f", "1", "-m", "Sorvatek", "-d", server.entry(), "jsmith"});
  EXPECT_EQ(r.steps(), (lines{"1\t[Use 'changepw' as "})) << r.dump();
}

TEST_F(SorvatekMech, AServerThatClosesMidDialogue) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \nclose\n"});
  const authdrive_result r = run({"-m", "Sorvatek", "-d", server.entry(), "jsmith", "123456", "again"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter PASSCODE: ", "1\t", "1\t"})) << r.dump();
}

}  // namespace
