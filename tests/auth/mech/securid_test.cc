// The "securid" and "ace" mechanism through authdrive, against the
// ACE/Server stand-in: every prompt of the dialogue byte for byte (user
// name, passcode, next tokencode, the new-PIN modes with the PIN rules and
// the system PIN behind the clear-screen text), Control-D cancelling the
// new-PIN mode once, the static check's messages, the groups from the
// shell text, names the server's field cannot hold, and the refused
// starts.  No run may log a passcode or PIN.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ace_standin.h"
#include "tests/support/authdrive.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

const lines kServers = {"127.0.0.2", "127.0.0.3"};
const std::string kName31(31, 'n');

// An expected step is a result digit, a tab and the prompt. Control characters in a prompt are
// compared in escaped form, so the doubled backslashes in these constants stand for the visible
// characters \r\n in the output and not for a real line end.
const char kPasscodePrompt[] = "4\tEnter SecurID Passcode: ";
const char kChosenPin[] =
    "4\tEnter     your new PIN containing 4 to 8 characters,\\r\\nor        <RETURN> to generate a new PIN "
    "and "
    "display it,\\r\\nor\\t  <ctrl-d> to cancel the new PIN procedure: ";
// The system-PIN cases reuse this text with kClear put between the digit and the prompt. They cut
// the first two characters, "4" and the tab, with substr(2), so the prefix has to stay exactly
// that long.
const char kPinSet[] =
    "4\tWait for the code on your card to change, then log in with the new PIN\\r\\nEnter SecurID Passcode: ";
// A carriage return, 24 line feeds, a form feed, ESC [H and ESC [2J.
const std::string kClear = "\\r" + [] {
  std::string s;
  for (int i = 0; i < 24; ++i) s += "\\n";
  return s;
}() + "\\f\\033[H\\033[2J";

// Every passcode, PIN and tokencode any case types.
const char* const kSecrets[] = {"567890", "111111", "222222", "333333", "5678", "8642", "765432"};

// SetUp writes only the configuration. A test must call serve() before run() if it needs a server
// and an sdconf.rec, and RefusedStarts depends on neither being there at first. The server's state
// directory, var, is new for each test.
class SecuridMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  TempDir var;
  std::unique_ptr<AceStandin> server;

  void SetUp() override {
    // GroupsFromTheShellText replaces config.cf halfway through, so both files are written again
    // before each test and none depends on the order in which the tests run.
    replace_file(dir + "/config.cf", "ace.interface_nearest_server=127.0.0.1\n");
    replace_file(dir + "/authrule.cf", "");
  }

  void serve(const lines& args = {}, const lines& record = {"-r", "2", "-t", "1"}) {
    lines all = {"--user",  "alice:1234:567890",           "--shell", "alice:group=staff x",
                 "--user",  "bob:1234:111111:next:222222", "--user",  "carol:1234:333333:newpin",
                 "--user",  kName31 + ":1234:765432",      "--user",  "grp:1234:765432",
                 "--shell", "grp:x grp:admins y"};
    all.insert(all.end(), args.begin(), args.end());
    server = std::make_unique<AceStandin>(kServers, all);
    // A new server knows no node secret.
    retire_file(var.file("securid"));
    ASSERT_EQ(server->record(var.file("sdconf.rec"), record), 0);
  }

  // All runs go through here so that each one is also searched for secrets in its log output. The
  // search is by substring: "8642" therefore also catches the longer system PIN "864200" of
  // PinRulesInThePrompt. A new case that types another secret needs that secret added to kSecrets.
  authdrive_result run(const lines& args) {
    authdrive_result r = authdrive_run(args, {{"VAR_ACE", var.path()}});
    for (const char* secret : kSecrets)
      EXPECT_EQ(r.stderr_text.find(secret), std::string::npos) << "logged: " << secret << "\n" << r.dump();
    return r;
  }

  // Adds one for each handled request that carries the cancel field. The spaces on both sides make
  // the match cover the whole field, and npos means no match, so the comparison yields 0 or 1.
  size_t cancels() const {
    size_t n = 0;
    for (const std::string& e : server->handled("a")) n += e.find(" cancel=1 ") != std::string::npos;
    return n;
  }
};

TEST_F(SecuridMech, DialoguesPromptByPrompt) {
  serve();
  // In args, each string after the mechanism name is one input and produces exactly one entry in
  // steps. "user name asked first" has the inputs "", "alice" and the passcode, hence three steps.
  // A dialogue that stops early, as at the new-PIN prompt, ends with a prompt and no final 0 or 1.
  struct dialogue_case {
    const char* what;
    lines args;
    lines steps;
    const char* user;
    size_t cancels;  // new-PIN modes cancelled at the server
  } cases[] = {
      {"user name asked first",
       {"-m", "securid", "", "alice", "1234 567890"},
       {"2\tEnter SecurID Username: ", kPasscodePrompt, "0\t"},
       "alice",
       0},
      {"a sequence asks the user name",
       {"-s", "securid", "", "alice", "1234 567890"},
       {"2\tEnter Username: ", kPasscodePrompt, "0\t"},
       "alice",
       0},
      {"user name at start", {"-m", "ace", "alice", "1234567890"}, {kPasscodePrompt, "0\t"}, "alice", 0},
      {"empty user name", {"-m", "securid", "", ""}, {"2\tEnter SecurID Username: ", "1\t"}, "(none)", 0},
      {"empty passcode", {"-m", "securid", "alice", ""}, {kPasscodePrompt, "1\t"}, "alice", 0},
      {"wrong passcode", {"-m", "securid", "alice", "1234 567891"}, {kPasscodePrompt, "1\t"}, "alice", 0},
      {"next tokencode",
       {"-m", "securid", "bob", "1234 111111", "222222"},
       {kPasscodePrompt, "4\tPlease enter the next code from your card: ", "0\t"},
       "bob",
       0},
      {"wrong next tokencode",
       {"-m", "securid", "bob", "1234 111111", "222223"},
       {kPasscodePrompt, "4\tPlease enter the next code from your card: ", "1\t"},
       "bob",
       0},
      {"empty next tokencode",
       {"-m", "securid", "bob", "1234 111111", ""},
       {kPasscodePrompt, "4\tPlease enter the next code from your card: ", "1\t"},
       "bob",
       0},
      {"new PIN chosen",
       {"-m", "securid", "carol", "333333", "5678", "5678", "5678 333333"},
       {kPasscodePrompt, kChosenPin, "4\tPlease re-enter the new PIN: ", kPinSet, "0\t"},
       "carol",
       0},
      {"system PIN",
       {"-m", "securid", "carol", "333333", "", "", "8642 333333"},
       {kPasscodePrompt, kChosenPin, "2\tPIN:     8642\\r\\nPress <RETURN> to clear screen: ",
        "4\t" + kClear + std::string(kPinSet).substr(2), "0\t"},
       "carol",
       0},
      {"system PIN, whatever is typed at its prompt",
       {"-m", "securid", "carol", "333333", "", "9999"},
       {kPasscodePrompt, kChosenPin, "2\tPIN:     8642\\r\\nPress <RETURN> to clear screen: ",
        "4\t" + kClear + std::string(kPinSet).substr(2)},
       "carol",
       0},
      {"confirmation differs",
       {"-m", "securid", "carol", "333333", "5678", "5679"},
       {kPasscodePrompt, kChosenPin, "4\tPlease re-enter the new PIN: ", "1\t"},
       "carol",
       1},
      {"PIN the rules refuse",
       {"-m", "securid", "carol", "333333", "12", "12"},
       {kPasscodePrompt, kChosenPin,
        "4\tPlease re-enter the new PIN: ", "1\tPIN rejected. Please try again.\\r\\n"},
       "carol",
       0},
      {"control-D",
       {"-m", "securid", "carol", "333333", "\\x04"},
       {kPasscodePrompt, kChosenPin, "1\t"},
       "carol",
       1},
      {"a 4 is no control-D",
       {"-m", "securid", "carol", "333333", "4"},
       {kPasscodePrompt, kChosenPin, "4\tPlease re-enter the new PIN: "},
       "carol",
       1},
      {"left at the new-PIN prompt",
       {"-m", "securid", "carol", "333333"},
       {kPasscodePrompt, kChosenPin},
       "carol",
       1},
      {"31-character name",
       {"-m", "securid", kName31, "1234 765432"},
       {kPasscodePrompt, "0\t"},
       kName31.c_str(),
       0},
      {"32-character name", {"-m", "securid", kName31 + "n"}, {"1\t"}, "(none)", 0},
  };
  // The reset gives each case its own count of cancels. Without it the one cancel of "confirmation
  // differs" would still be counted in "PIN the rules refuse", which expects 0. A session dropped
  // at an open new-PIN prompt has to cancel too, which is why cases without a final result expect
  // 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->control("reset");
    const authdrive_result r = run(c.args);
    EXPECT_EQ(r.steps(), c.steps) << r.dump();
    EXPECT_EQ(r.value("user"), c.user);
    EXPECT_EQ(cancels(), c.cancels) << testing::PrintToString(server->events());
  }
  // The last name was refused before any request.
  EXPECT_TRUE(server->handled("e").empty());
}

TEST_F(SecuridMech, PinRulesInThePrompt) {
  // Rows two and three differ only in the third field of the rules: with 1 the user may choose a
  // PIN, with 0 only a generated one is offered. Equal limits are shown as one number, "6 digits",
  // and unequal ones as a range, "4 to 8 characters".
  struct rules_case {
    const char* rules;
    const char* prompt;
  } cases[] = {
      {"4:8:1:1",
       "4\tEnter     your new PIN containing 4 to 8 characters,\\r\\nor        <RETURN> to generate a new "
       "PIN and "
       "display it,\\r\\nor\\t  <ctrl-d> to cancel the new PIN procedure: "},
      {"6:6:1:0",
       "4\tEnter     your new PIN containing 6 digits,\\r\\nor        <RETURN> to generate a new PIN and "
       "display "
       "it,\\r\\nor\\t  <ctrl-d> to cancel the new PIN procedure: "},
      {"6:6:0:0",
       "4\tPress     <RETURN> to generate a new PIN and display it,\\r\\nor\\t  <ctrl-d> to leave your card "
       "in the "
       "new PIN mode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // The system PIN is given with six characters here because two of the three rule sets allow no
    // other length.
    serve({"--pin-rules", c.rules, "--system-pin", "864200"});
    const authdrive_result r = run({"-m", "securid", "carol", "333333", "\\x04"});
    EXPECT_EQ(r.steps(), (lines{kPasscodePrompt, c.prompt, "1\t"})) << r.dump();
    EXPECT_EQ(cancels(), 1u);
  }
  // Without a choice, anything typed gets the system PIN.
  const authdrive_result r = run({"-m", "securid", "carol", "333333", "5678"});
  // The server still running is that of the last loop pass, "6:6:0:0". Under rules that allow a
  // choice, "5678" would have led to the prompt to re-enter it.
  EXPECT_EQ(r.steps().back(), "2\tPIN:     864200\\r\\nPress <RETURN> to clear screen: ");
}

TEST_F(SecuridMech, StaticChecks) {
  serve();
  // A static check hands over name and passcode together and cannot ask anything further. A
  // pending next tokencode or new-PIN mode is therefore a failure with its own message, while a
  // name that is too long gets the same message as a wrong passcode.
  struct static_case {
    std::string user, passcode;
    const char* result;
    const char* message;
  } cases[] = {
      {"alice", "1234 567890", "0", "Authenticated successfully"},
      {"alice", "1234 567891", "1", "Invalid username/password combination"},
      {"bob", "1234 111111", "1", "Please retry with the next code from your card"},
      {"carol", "333333", "1", "Your card is in NEW PIN mode. Please change your PIN and try again."},
      {kName31 + "n", "1234 765432", "1", "Invalid username/password combination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    server->control("reset");
    const authdrive_result r = run({"-m", "securid", "-f", "0x20", "-u", c.user, "-p", c.passcode});
    EXPECT_EQ(r.value("static"), c.result) << r.dump();
    EXPECT_EQ(r.value("message"), c.message);
  }
}

TEST_F(SecuridMech, ARefusalWithoutANodeSecretIsExplained) {
  serve();
  const std::string warning =
      "343 ACE Warning: The node secret file has not been downloaded from the ACE server. This may be "
      "because the "
      "firewall is not a client of the ACE server (check ACE server logs) or because the 'sent node secret' "
      "checkbox is set on the ACE server. It may be due to the user entering an incorrect "
      "username/PIN/tokencode "
      "combination.";
  // serve() has just retired the securid file, so this refusal happens while no node secret is
  // held. The comparison covers the whole log: the warning must be its only line. The accepted
  // login that follows supplies the secret, and so the order of these three runs matters.
  authdrive_result r = run({"-m", "securid", "alice", "1234 567891"});
  EXPECT_EQ(r.logs, lines{warning}) << r.dump();
  // Once the secret is held, a refusal is only a refusal.
  EXPECT_EQ(run({"-m", "securid", "alice", "1234 567890"}).steps().back(), "0\t");
  r = run({"-m", "securid", "alice", "1234 567891"});
  EXPECT_EQ(r.steps().back(), "1\t");
  EXPECT_EQ(r.logged("node secret"), 0u) << r.dump();
}

TEST_F(SecuridMech, GroupsFromTheShellText) {
  serve();
  // Without ace.group_string the group follows "group=" and ends at the space: "group=staff x"
  // gives "staff". The text of grp has no such word and gives no group.
  EXPECT_EQ(run({"-m", "securid", "alice", "1234 567890"}).value("groups"), "staff");
  EXPECT_EQ(run({"-m", "securid", "grp", "1234 765432"}).value("groups"), "(none)");
  // The whole file is replaced, so the interface line has to be repeated. With "grp:" as the
  // string, "x grp:admins y" gives "admins", though it is not the first word, and "group=staff x"
  // no longer gives anything.
  replace_file(dir + "/config.cf", "ace.interface_nearest_server=127.0.0.1\nace.group_string=grp:\n");
  EXPECT_EQ(run({"-m", "securid", "grp", "1234 765432"}).value("groups"), "admins");
  EXPECT_EQ(run({"-m", "securid", "alice", "1234 567890"}).value("groups"), "(none)");
}

TEST_F(SecuridMech, RefusedStarts) {
  const std::string reason =
      "343 securid Warning: could not start authentication scheme: sdconf.rec file missing "
      "or corrupted";
  // No record.
  authdrive_result r = run({"-m", "securid", "alice"});
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logs, lines{reason});
  // A record whose service cannot name the secret file.
  serve({}, {"-s", "../../etc/securid"});
  r = run({"-m", "securid", "alice"});
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logs, lines{reason});
  // No server answers the time request.
  serve({}, {"-r", "1", "-t", "1"});
  // The record was made for one server, so a single no-response warning is expected. The start was
  // asked for as "ace", and the second warning carries that name where the earlier ones say
  // "securid".
  server->control("mode silent -1");
  r = run({"-m", "ace", "alice"});
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logged("343 ACE Warning: no response received from ACE/Server on 127.0.0.2."), 1u) << r.dump();
  EXPECT_EQ(r.logged("343 ace Warning: could not start authentication scheme: sdconf.rec file missing"), 1u);
}

}  // namespace
