// The "skey" mechanism's own file dialogue, through authdrive over a
// skeykeys file and in this process: every prompt byte for byte, responses
// in each form, the count and seed of a re-initialisation, the line
// rewritten in place (the file compared byte for byte), a record that would
// outgrow its line refused and logged with the file unchanged, the date
// written in the C locale whatever the process's locale, the fake challenge
// of an unknown user, the concurrent-login guard with its time-out, and the
// seed's advance.  Then the ordinary login: the same dialogues handed to the
// local TACACS+ server (the stand-in, in a network namespace of the test's
// own) end as the file mode does, prompt for prompt and byte for byte in
// the file.
#include "auth/mech/skey.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "auth/mech/otp.h"
#include "auth/mechanism.h"
#include "tests/support/authdrive.h"
#include "tests/support/dns_lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/tacacs_standin.h"
#include "tests/support/temp_files.h"
#include "tests/support/tz_guard.h"

namespace {

using lines = std::vector<std::string>;

// Given to authdrive with -t and to the FakeClock in this process, so that file contents can be
// compared with kNowDate exactly. The fixture's TzGuard sets UTC for the same reason: in another
// zone the written date would differ.
constexpr time_t kNow = 1702563200;  // Dec 14,2023 14:13:20 UTC
// Both dates are 21 characters long with their leading space, the width that key_line() gives the
// date field. Old and new records of one user therefore have the same length.
const char kOldDate[] = " Jan 01,2024 00:00:00";
const char kNowDate[] = " Dec 14,2023 14:13:20";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Hashes seed and pass phrase to a key and steps it count times. One more step on the password of
// count 99 gives that of count 100. This is how a response is checked: it is hashed once and
// compared with the stored key.
std::string otp_hex(int algorithm, const char* seed, const char* pass, int count) {
  uint8_t key[8];
  otp_hash_seed(key, seed, pass, algorithm);
  for (int i = 0; i < count; ++i) otp_hash_step(key, algorithm);
  return hex_text(key, 8);
}

// A line as the file writes it, with the algorithm word after the date.
std::string key_line(const char* user, int count, const char* seed, const std::string& key,
                     const char* date = kOldDate, const char* algorithm = nullptr) {
  // The fixed widths make the length depend on the user name alone: for alice 5+1+4+1+16+1+16+1+21
  // = 66 characters, and 74 with " otp-md5". The rewrite tests and the room values in
  // FieldsAndTheRoomOfARewrite rest on this format.
  char text[512];
  snprintf(text, sizeof text, "%s %04d %-16s %s %-21s", user, count, seed, key.c_str(), date);
  return std::string(text) + (algorithm ? std::string(" ") + algorithm : "") + "\n";
}

const char kTest[] = "This is a test.";
const char kAlpha[] = "AbCdEfGhIjK";
const char kGood[] = "OTP's are good";

std::string fixture() {
  // The stored count is that of the last password used, so the challenge asks for one less: alice
  // 0, carol 99, dave 5. carol has no algorithm word and is challenged as "S/Key". The tests
  // compare the whole file with this text, so a change here changes their expected results too.
  return "# one-time password keys\n" +
         key_line("alice", 1, "TeSt", "7965e05436f5029f", kOldDate, "otp-md5") +
         key_line("carol", 100, "alpha1", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 100)) +
         key_line("dave", 6, "correct", otp_hex(OTP_ALG_MD4, "correct", kGood, 6), kOldDate, "otp-md4") +
         // Written by hand, tighter than the file writes: a four-digit count
         // or a seed padded to 16 columns no longer fits.
         "erin 99 correct " + otp_hex(OTP_ALG_MD5, "correct", kGood, 99) + kOldDate + " otp-md5\n" +
         "frank 0099 abc " + otp_hex(OTP_ALG_MD5, "abc", kGood, 99) + kOldDate + " otp-md5\n";
}

class SkeyMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  std::string file = dir + "/skeykeys";
  TzGuard tz{"UTC"};

  void SetUp() override {
    replace_file(dir + "/config.cf", "");
    // A lock file left in the directory would make every start in the file mode fail, so it is
    // removed both before and after each test.
    retire_file(dir + "/configdir.lck");
    replace_file(file, fixture());
  }
  void TearDown() override { retire_file(dir + "/configdir.lck"); }

  // A dummy-prompt dialogue (the file mode) with the clock at kNow.
  static authdrive_result run(const lines& inputs, const char* flags = "0x40") {
    lines args = {"-t", std::to_string(kNow), "-m", "skey", "-f", flags};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return authdrive_run(args);
  }
};

TEST_F(SkeyMech, DialoguesPromptByPrompt) {
  // The password of count 98 becomes that of 99 when hashed once, while the file holds 100, so it
  // is refused although it belongs to the same chain.
  const std::string carol98 = otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 98);
  const std::string dave5 = otp_hex(OTP_ALG_MD4, "correct", kGood, 5);
  struct dialogue_case {
    const char* what;
    lines inputs;
    // The start flags as authdrive takes them. To the 0x40 of a dummy prompt, 0x41 adds the
    // request to change the password, and 0x42 lets a login with a low count end without the
    // forced change.
    const char* flags;
    lines steps;
  } cases[] = {
      {"the name asked first",
       {"", "carol", "ROIL FREE COG HUNK WAIT COCA"},
       "0x40",
       {"2\tEnter S/Key Username: ", "2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "0\t"}},
      {"lower-case words, 1 for L",
       {"carol", "roi1 free cog hunk wait coca"},
       "0x40",
       {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "0\t"}},
      {"hex", {"carol", "D150 C82C CE6F 62D1"}, "0x40", {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "0\t"}},
      {"run together",
       {"carol", "ROILFREECOGHUNKWAITCOCA"},
       "0x40",
       {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "0\t"}},
      {"the password of another count",
       {"carol", carol98},
       "0x40",
       {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "1\t"}},
      {"a response that is no password",
       {"carol", "hello"},
       "0x40",
       {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "1\t"}},
      {"an empty response", {"carol", ""}, "0x40", {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "1\t"}},
      {"count 6 leaves 5: a new count is asked",
       {"dave", dave5},
       "0x40",
       {"2\t[ otp-md4 5 correct ]\\r\\nResponse: ", "2\tEnter new count (between 10 and 10000): "}},
      {"count 6 leaves 5, no forced change",
       {"dave", dave5},
       "0x42",
       {"2\t[ otp-md4 5 correct ]\\r\\nResponse: ", "0\t"}},
      {"a change asked for",
       {"carol", "ROIL FREE COG HUNK WAIT COCA"},
       "0x41",
       {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "2\tEnter new count (between 10 and 10000): "}},
      {"an unknown user gets a challenge that never verifies",
       {"nobody", "ROIL FREE COG HUNK WAIT COCA"},
       "0x40",
       {"2\t[ S/Key 92 pj50799 ]\\r\\nResponse: ", "1\t"}},
      {"a 64-character name is not cut", {std::string(64, 'c')}, "0x40", {"1\t"}},
  };
  for (const auto& c : cases) {
    // An accepted response rewrites the user's line, so the file is put back before each case.
    // Otherwise the second carol case would be challenged with 98 and not 99.
    replace_file(file, fixture());
    const authdrive_result r = run(c.inputs, c.flags);
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
  }
}

// The notes' fixture: accepted, then re-initialised with a new count and
// the advanced seed; the file holds the new record in the old line's bytes.
TEST_F(SkeyMech, ReinitialisationRewritesTheLineInPlace) {
  // The new chain uses the advanced seed, in which the last letter t of "TeSt" has become u, and
  // is stepped 50 times to match the count entered below. The response is given in hex with a
  // space in the middle, another form that the dialogue accepts.
  const std::string next = otp_hex(OTP_ALG_MD5, "TeSu", kTest, 50);
  const authdrive_result r = run({"alice", "INCH SEA ANNE LONG AHEM TOUR", "5", "10000", "50", "six words",
                                  next.substr(0, 8) + " " + next.substr(8)});
  // The counts 5 and 10000 are both turned down and asked for again, so the upper limit itself is
  // not allowed. "six words" is no password in any form and brings the challenge back with an
  // explanation. Neither mistake ends the dialogue.
  EXPECT_EQ(r.steps(),
            (lines{"2\t[ otp-md5 0 TeSt ]\\r\\nResponse: ", "2\tEnter new count (between 10 and 10000): ",
                   "2\tThe value must be between 10 and 10000\\r\\nEnter new count (between 10 and 10000): ",
                   "2\tThe value must be between 10 and 10000\\r\\nEnter new count (between 10 and 10000): ",
                   "2\t[ otp-md5 50 TeSu ]\\r\\nEnter new response: ",
                   "2\tYou must enter the 6 English words from running OTP\\r\\n[ otp-md5 50 TeSu "
                   "]\\r\\nEnter new response: ",
                   "0\t"}))
      << r.dump();
  EXPECT_EQ(r.value("user"), "alice");

  std::string want = fixture();
  const std::string old_line = key_line("alice", 1, "TeSt", "7965e05436f5029f", kOldDate, "otp-md5");
  // Old and new line have the same length, so replacing one by the other must give the exact file.
  // Any byte changed outside alice's line would show here.
  want.replace(want.find(old_line), old_line.size(),
               key_line("alice", 50, "TeSu", next, kNowDate, "otp-md5"));
  EXPECT_EQ(read_file(file), want);

  // The new chain logs in from its next count.
  const authdrive_result again = run({"alice", otp_hex(OTP_ALG_MD5, "TeSu", kTest, 49)});
  EXPECT_EQ(again.steps(), (lines{"2\t[ otp-md5 49 TeSu ]\\r\\nResponse: ", "0\t"})) << again.dump();
}

TEST_F(SkeyMech, AnAcceptedResponseCannotBeUsedAgain) {
  const authdrive_result first = run({"carol", "ROIL FREE COG HUNK WAIT COCA"});
  ASSERT_EQ(first.steps().back(), "0\t");
  std::string want = fixture();
  const std::string old_line = key_line("carol", 100, "alpha1", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 100));
  // What is stored after a login is the accepted response itself, with its count 99 and the
  // current date.
  want.replace(want.find(old_line), old_line.size(),
               key_line("carol", 99, "alpha1", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 99), kNowDate));
  EXPECT_EQ(read_file(file), want);

  // The same words are hashed once and compared with the key for 99, which they are themselves, so
  // they no longer match. The file must stay as it was after this refusal.
  EXPECT_EQ(run({"carol", "ROIL FREE COG HUNK WAIT COCA"}).steps(),
            (lines{"2\t[ S/Key 98 alpha1 ]\\r\\nResponse: ", "1\t"}));
  EXPECT_EQ(read_file(file), want);
}

TEST_F(SkeyMech, AnEmptyNewCountMeans100) {
  const authdrive_result r = run({"alice", "INCH SEA ANNE LONG AHEM TOUR", ""});
  EXPECT_EQ(r.steps().back(), "2\t[ otp-md5 100 TeSu ]\\r\\nEnter new response: ") << r.dump();
}

TEST_F(SkeyMech, ARecordThatWouldOutgrowItsLineIsRefused) {
  // A new record for erin needs 4+1+4+1+16+1+16+1+21 = 65 characters, and her line has 53 before
  // the algorithm word. frank needs 66 and has 52. Writing them anyway would run over the bytes
  // that follow, so a correct response is refused instead.
  const struct {
    const char* user;
    std::string response;
  } cases[] = {
      {"erin", otp_hex(OTP_ALG_MD5, "correct", kGood, 98)},  // count "99" becomes "0098"
      {"frank", otp_hex(OTP_ALG_MD5, "abc", kGood, 98)},     // seed "abc" padded to 16 columns
  };
  for (const auto& c : cases) {
    const authdrive_result r = run({c.user, c.response});
    EXPECT_EQ(r.steps().back(), "1\t") << c.user << "\n" << r.dump();
    EXPECT_EQ(r.logs, lines{std::string("457 skey Error: The new record of user '") + c.user +
                            "' does not fit its line in " + file + " and was not stored"});
    EXPECT_EQ(read_file(file), fixture());
  }
}

TEST_F(SkeyMech, StartsOnlyForADummyPromptWithAReadableFileAndNoReconfiguration) {
  // An ordinary login belongs to the local TACACS+ server.
  EXPECT_EQ(run({"carol"}, "0").value("start"), "1");

  // An empty file is enough: the lock works by being there and not by its content.
  replace_file(dir + "/configdir.lck", "");
  const authdrive_result locked = run({"carol"});
  EXPECT_EQ(locked.value("start"), "1");
  EXPECT_EQ(
      locked.logs,
      lines{"238 skey Notice: S/Key authentication temporarily unavailable during firewall reconfiguration"});
  // The lock goes first, so that the refusal below can only come from the missing key file.
  retire_file(dir + "/configdir.lck");

  retire_file(file);
  EXPECT_EQ(run({"carol"}).value("start"), "1");
}

TEST_F(SkeyMech, LinesOverTheLimitAreNeverRecords) {
  // The tail of an over-long comment must not pass for a line of its own.
  const std::string tail = key_line("mallory", 100, "alpha1", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 100));
  // The '#', the filler and the tail make 257 bytes with the newline, that is a line of 256
  // characters, one over the limit. The tail uses carol's chain and would be a valid record if it
  // were read as a line of its own.
  replace_file(file, "#" + std::string(255 - tail.size() + 1, 'x') + tail);
  const authdrive_result r = run({"mallory", "ROIL FREE COG HUNK WAIT COCA"}, "0x40");
  // mallory must be treated as an unknown user: the challenge is the made-up one, and a response
  // that fits the record in the tail fails.
  EXPECT_EQ(r.steps(), (lines{"2\t[ S/Key 92 pz05889 ]\\r\\nResponse: ", "1\t"})) << r.dump();
  EXPECT_EQ(r.logged("343 skey Warning: Line 1 of file " + file + " is longer than 255 characters"), 1u);
}

// The file-mode dialogue as any caller runs it (the mechanism, or a local
// server on its behalf), here in this process.
class SkeyDialogue : public SkeyMech {
 protected:
  // These tests run the mechanism in this process, so time is moved with this clock and not with
  // authdrive's -t option.
  FakeClock clock{kNow};

  void SetUp() override {
    // The key file and configuration are written before the mechanisms are loaded. TearDown goes
    // the other way round and drops the registry before it cleans up the files.
    SkeyMech::SetUp();
    auth_registry_test_reset();
    auth_load_mechanisms();
  }
  void TearDown() override {
    auth_registry_test_reset();
    SkeyMech::TearDown();
  }

  // Runs one step over a copy of the input, since auth_interact takes a writable buffer. The
  // prompt is returned only if the caller passes a string for it.
  static int step(auth_session** s, const std::string& input, std::string* prompt = nullptr) {
    char buf[512];
    std::string in = input;
    const int r = auth_interact(buf, sizeof buf, in.data(), s);
    if (prompt) *prompt = buf;
    return r;
  }
};

TEST_F(SkeyDialogue, ASecondLoginIsRefusedUntilTheFirstTimesOut) {
  auth_session *first = nullptr, *second = nullptr, *third = nullptr;
  std::string prompt;
  ASSERT_EQ(auth_start("skey", "", AUTH_F_DUMMY, nullptr, &first), 0);
  ASSERT_EQ(step(&first, "alice", &prompt), AUTH_MORE_VISIBLE);

  // At 10 seconds the first login still holds the name, so the second is refused as soon as it
  // gives the same name. At 61 seconds the hold has run out and a third login may take the name
  // over.
  clock.advance(10);
  ASSERT_EQ(auth_start("skey", "", AUTH_F_DUMMY, nullptr, &second), 0);
  EXPECT_EQ(step(&second, "alice", &prompt), AUTH_FAILED);
  EXPECT_EQ(prompt, "Username already in use for authentication\r\n");
  auth_end(&second);

  clock.advance(51);  // 61 seconds after the first
  ASSERT_EQ(auth_start("skey", "", AUTH_F_DUMMY, nullptr, &third), 0);
  EXPECT_EQ(step(&third, "alice", &prompt), AUTH_MORE_VISIBLE);
  EXPECT_EQ(prompt, "[ otp-md5 0 TeSt ]\r\nResponse: ");

  // The response is correct, but the first login has timed out. It must fail without writing the
  // file, because the third login is now working on the same record.
  EXPECT_EQ(step(&first, "INCH SEA ANNE LONG AHEM TOUR", &prompt), AUTH_FAILED);
  EXPECT_EQ(prompt, "Timed out during authentication\r\n");
  EXPECT_EQ(read_file(file), fixture());
  auth_end(&first);

  // The first session was ended after the third had taken over the name. That must not release the
  // hold of the third, which goes on here with its own challenge.
  EXPECT_EQ(step(&third, "INCH SEA ANNE LONG AHEM TOUR", &prompt), AUTH_MORE_VISIBLE);
  EXPECT_EQ(prompt, "Enter new count (between 10 and 10000): ");
  auth_end(&third);

  // Ended sessions leave the guard: the next login starts at once.
  ASSERT_EQ(auth_start("skey", "", AUTH_F_DUMMY, nullptr, &first), 0);
  EXPECT_EQ(step(&first, "alice", &prompt), AUTH_MORE_VISIBLE);
  auth_end(&first);
}

TEST_F(SkeyDialogue, WithoutTheDummyFlagAnUnknownUserFailsAtOnce) {
  skey_dialogue d;
  // The dialogue structure belongs to the caller: each start is paired with an end, after which
  // the same structure can be started again. Without AUTH_F_DUMMY no made-up challenge is given
  // and the prompt is left empty.
  ASSERT_EQ(skey_dialogue_start(&d, file.c_str(), 0), 0);
  char prompt[256];
  EXPECT_EQ(skey_dialogue_step(&d, "nobody", prompt, sizeof prompt), AUTH_FAILED);
  EXPECT_STREQ(prompt, "");
  skey_dialogue_end(&d);

  ASSERT_EQ(skey_dialogue_start(&d, file.c_str(), 0), 0);
  EXPECT_EQ(skey_dialogue_step(&d, "carol", prompt, sizeof prompt), AUTH_MORE_VISIBLE);
  EXPECT_EQ(skey_dialogue_step(&d, "ROIL FREE COG HUNK WAIT COCA", prompt, sizeof prompt), AUTH_OK);
  skey_dialogue_end(&d);
}

// The date is written in the C locale whatever locale the process runs in.
TEST_F(SkeyDialogue, TheDateIsWrittenInTheCLocale) {
  TempDir locales;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + locales.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << "localedef (package locales) could not make de_DE.UTF-8";
  // LOCPATH makes setlocale look in the temporary directory, so the test needs the localedef
  // program but no German locale installed on the machine.
  setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char month[16];
  const time_t now = kNow;
  struct tm tm;
  // kNow lies in December, which German shortens to "Dez" and the C locale to "Dec". In a month
  // with the same short form in both, the test would pass without proving anything.
  strftime(month, sizeof month, "%b", gmtime_r(&now, &tm));
  EXPECT_STREQ(month, "Dez");  // the locale is in force

  skey_dialogue d;
  ASSERT_EQ(skey_dialogue_start(&d, file.c_str(), AUTH_F_DUMMY), 0);
  char prompt[256];
  EXPECT_EQ(skey_dialogue_step(&d, "carol", prompt, sizeof prompt), AUTH_MORE_VISIBLE);
  EXPECT_EQ(skey_dialogue_step(&d, "ROIL FREE COG HUNK WAIT COCA", prompt, sizeof prompt), AUTH_OK);
  skey_dialogue_end(&d);
  // Locale and environment belong to the whole process, so both are put back before the file is
  // checked and other tests run.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");

  // kNowDate contains "Dec", so a date formatted in the process's locale would not be found.
  EXPECT_NE(read_file(file).find(
                key_line("carol", 99, "alpha1", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 99), kNowDate)),
            std::string::npos)
      << read_file(file);
}

// ---- the ordinary login, through the local TACACS+ server -------------------

// The key file with every date in it made alike: the server writes the
// time of its own clock.
std::string without_dates(const std::string& text) {
  static constexpr std::string_view shape = " Aaa 99,9999 99:99:99";  // A upper case, a lower, 9 a digit
  const auto date_at = [&](size_t at) {
    // The position is below text.size() at each call, so the subtraction cannot wrap, and a rest
    // shorter than a date is turned down before it is indexed.
    if (text.size() - at < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      // The cast is needed because isupper, islower and isdigit are undefined for negative values,
      // which a plain char may hold.
      const auto c = static_cast<unsigned char>(text[at + i]);
      const char s = shape[i];
      if (s == 'A' ? !isupper(c) : s == 'a' ? !islower(c) : s == '9' ? !isdigit(c) : c != s) return false;
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (date_at(i)) {
      // " Jan 01,2024 00:00:00" and " Dec 14,2023 14:13:20" both become this mark. The date is
      // replaced and not removed, so a record written without one still differs in the comparison.
      out += " <date>";
      i += shape.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

class SkeyLocalServer : public SkeyMech {
 protected:
  void SetUp() override {
    // The check comes before anything is set up: GTEST_SKIP returns from SetUp and the test body
    // is not run. In a network namespace of its own the test can use the local server's address
    // without meeting a real server on the machine.
    const std::string why = lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab_enter_netns());
    SkeyMech::SetUp();
  }

  // The local server, running the S/Key dialogue over the key file.
  std::unique_ptr<TacacsStandin> local_server() const {
    auto server = std::make_unique<TacacsStandin>("skeykeys " + file + "\n");
    EXPECT_TRUE(server->ok());
    return server;
  }

  // Like run(), but the flags are a number and there is no default, so the caller decides with
  // AUTH_F_DUMMY between the file dialogue and the delegated login.
  static authdrive_result drive(const lines& args, int flags) {
    lines all = {"-t", std::to_string(kNow), "-m", "skey", "-f", std::to_string(flags)};
    all.insert(all.end(), args.begin(), args.end());
    return authdrive_run(all);
  }
};

TEST_F(SkeyLocalServer, EndsAsTheFileModeDoes) {
  const std::string next = otp_hex(OTP_ALG_MD5, "TeSu", kTest, 50);
  const struct {
    const char* what;
    lines args;
    int flags;
    const char* port;  // the port text the server sees
  } cases[] = {
      {"the name asked first", {"", "carol", "ROIL FREE COG HUNK WAIT COCA"}, 0, "skey:8"},
      {"hex", {"carol", "D150 C82C CE6F 62D1"}, 0, "skey:8"},
      {"run together", {"carol", "ROILFREECOGHUNKWAITCOCA"}, 0, "skey:8"},
      {"the password of another count", {"carol", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 98)}, 0, "skey:8"},
      {"an empty response", {"carol", ""}, 0, "skey:8"},
      {"count 6 leaves 5: a new count is asked",
       {"dave", otp_hex(OTP_ALG_MD4, "correct", kGood, 5)},
       0,
       "skey:8"},
      {"no forced change", {"dave", otp_hex(OTP_ALG_MD4, "correct", kGood, 5)}, 2, "skey:10"},
      {"a change asked for", {"carol", "ROIL FREE COG HUNK WAIT COCA"}, 1, "skey:9"},
      {"re-initialised",
       {"alice", "INCH SEA ANNE LONG AHEM TOUR", "10000", "50", "six words",
        next.substr(0, 8) + " " + next.substr(8)},
       0,
       "skey:8"},
      {"an empty new count", {"alice", "INCH SEA ANNE LONG AHEM TOUR", ""}, 0, "skey:8"},
      {"a record that would outgrow its line",
       {"erin", otp_hex(OTP_ALG_MD5, "correct", kGood, 98)},
       0,
       "skey:8"},
      {"a static check", {"-u", "carol", "-p", "ROIL FREE COG HUNK WAIT COCA"}, 0, "skey:8"},
      {"a failing static check", {"-u", "carol", "-p", "ROIL FREE COG HUNK WAIT COCO"}, 0, "skey:8"},
  };
  for (const auto& c : cases) {
    replace_file(file, fixture());
    // The same inputs are run first over the file and then, from a fresh copy of it, through the
    // server. The file mode sets the expected result, so the table holds no prompts of its own.
    const authdrive_result file_mode = drive(c.args, c.flags | AUTH_F_DUMMY);
    const std::string file_after = without_dates(read_file(file));

    replace_file(file, fixture());
    // The server lives for one pass of the loop, so its log and the counts below belong to this
    // case alone.
    const auto server = local_server();
    const authdrive_result delegated = drive(c.args, c.flags);
    EXPECT_EQ(delegated.lines, file_mode.lines) << c.what << "\n" << delegated.dump() << server->dump();
    EXPECT_EQ(without_dates(read_file(file)), file_after) << c.what;
    // The port text carries the start flags as the mechanism got them
    // (the registry adds 8 to every S/Key start); bodies go unencrypted.
    const std::string action = c.flags & AUTH_F_CHANGE_PASSWORD ? "2" : "1";
    // The action and the port stand apart in the logged line, so each line is tested for both.
    // With 8 added, the flags 0, 1 and 2 appear as skey:8, skey:9 and skey:10, and the space after
    // the number keeps a longer number from matching.
    size_t starts = 0;
    for (const std::string& line : server->log())
      starts += line.rfind("start action=" + action + " ", 0) == 0 &&
                line.find(std::string(" port=") + c.port + " ") != std::string::npos;
    EXPECT_EQ(starts, 1u) << c.what << "\n" << server->dump();
    EXPECT_EQ(server->count("packet version=c0 type=1 seq=1 flags=1 "), 1u) << c.what << "\n"
                                                                            << server->dump();
    EXPECT_EQ(server->count("fault "), 0u) << c.what << "\n" << server->dump();
    // What the server logs stays in its log.
    EXPECT_TRUE(delegated.logs.empty()) << c.what << "\n" << delegated.dump();
    // A line that the file mode logs itself, such as the one for a record that does not fit, must
    // turn up exactly once in the server's log and not at the client.
    for (const std::string& line : file_mode.logs) EXPECT_EQ(server->count("log " + line), 1u) << c.what;
  }
}

TEST_F(SkeyLocalServer, OnlyOneLoginPerUserAtATime) {
  const auto server = local_server();
  auth_registry_test_reset();
  auth_load_mechanisms();
  auth_session *first = nullptr, *second = nullptr;
  char prompt[256];
  std::string alice = "alice", response = "INCH SEA ANNE LONG AHEM TOUR";
  ASSERT_EQ(auth_start("skey", "", 0, nullptr, &first), 0);
  ASSERT_EQ(auth_start("skey", "", 0, nullptr, &second), 0);
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, alice.data(), &first), AUTH_MORE_VISIBLE);
  EXPECT_STREQ(prompt, "[ otp-md5 0 TeSt ]\r\nResponse: ");
  // Both sessions started without trouble. The name is only claimed when it is sent, so the second
  // one fails at this step while the first can go on with its response.
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, alice.data(), &second), AUTH_FAILED);
  EXPECT_STREQ(prompt, "Username already in use for authentication\r\n");
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, response.data(), &first), AUTH_MORE_VISIBLE);
  EXPECT_STREQ(prompt, "Enter new count (between 10 and 10000): ");
  auth_end(&second);
  auth_end(&first);
  auth_registry_test_reset();
}

TEST_F(SkeyLocalServer, WithoutTheServerNoLoginStarts) {
  const std::string down = "343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??";
  EXPECT_EQ(drive({"carol"}, 0).logs, lines{down});
  // Where the local server is said not to run, the log says what that means.
  replace_file(dir + "/config.cf", "tacacsd=false\n");
  const authdrive_result r = drive({"carol"}, 0);
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(
      r.logs,
      (lines{down,
             "343 skey Warning: S/Key will not work unless the local tacacs+ server is running. This is "
             "needed to ensure synchronization to the skey control files, and to prevent certain "
             "attacks on the S/Key mechanism."}));
}

TEST_F(SkeyLocalServer, TheLocalServerSettingIsAWholeKeyThatDefaultsToOn) {
  const std::string down = "343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??";
  const std::string not_running =
      "343 skey Warning: S/Key will not work unless the local tacacs+ server is running. This is needed to "
      "ensure synchronization to the skey control files, and to prevent certain attacks on the S/Key "
      "mechanism.";
  // Only the exact key "tacacsd" with a false value brings the second warning. An empty
  // configuration, "1" and the key with a prefix all count as on, and so does an unknown value,
  // which is reported on its own. The start fails in every row, as no server runs.
  const struct {
    const char* config;
    lines logs;
  } cases[] = {
      {"", {down}},
      {"tacacsd=1\n", {down}},
      {"tacacsd=off\n", {down, not_running}},
      {"skey.tacacsd=false\n", {down}},
      {"tacacsd=maybe\n",
       {down, "343 config.cf Warning: Boolean variable tacacsd has an unrecognized value: maybe"}},
  };
  for (const auto& c : cases) {
    replace_file(dir + "/config.cf", c.config);
    const authdrive_result r = drive({"carol"}, 0);
    EXPECT_EQ(r.value("start"), "1") << c.config;
    EXPECT_EQ(r.logs, c.logs) << c.config << r.dump();
  }
}

TEST_F(SkeyLocalServer, AnotherServerTakesTheLoginsWhenSet) {
  // The local server elsewhere, under a key: only the set text finds it.
  const std::string key = "Sk3y-local:9";
  TacacsStandin elsewhere("key " + key + "\nskeykeys " + file + "\n", "127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  const lines login = {"carol", "ROIL FREE COG HUNK WAIT COCA"};
  const lines steps = {"2\t[ S/Key 99 alpha1 ]\\r\\nResponse: ", "0\t"};

  // The -T text is the address, a slash and the key. It goes before the inputs, which authdrive
  // takes in order.
  lines args = {"-T", "127.0.0.2/" + key};
  args.insert(args.end(), login.begin(), login.end());
  const authdrive_result r = drive(args, 0);
  EXPECT_EQ(r.steps(), steps) << r.dump() << elsewhere.dump();
  EXPECT_EQ(elsewhere.count("start action=1 priv=1 type=1 service=1 user=carol port=skey:8 "), 1u)
      << elsewhere.dump();
  // With a key the first packet carries flags=0, where EndsAsTheFileModeDoes expects flags=1 for
  // its unencrypted bodies.
  EXPECT_EQ(elsewhere.count("packet version=c0 type=1 seq=1 flags=0 "), 1u) << "under the key\n"
                                                                            << elsewhere.dump();
  EXPECT_EQ(elsewhere.count("fault "), 0u) << elsewhere.dump();
  EXPECT_EQ(r.stderr_text.find(key), std::string::npos) << "key logged\n" << r.dump();
  // The server rewrote the line (its own clock writes the date).
  char rewritten[64];
  // The expected text stops before the date, which comes from the server's clock. The newline in
  // front makes sure that it is the start of a line.
  snprintf(rewritten, sizeof rewritten, "\ncarol 0099 %-16s %s ", "alpha1",
           otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 99).c_str());
  EXPECT_NE(read_file(file).find(rewritten), std::string::npos) << read_file(file);

  // Without the text the login goes to 127.0.0.1, where nothing listens.
  const authdrive_result plain = drive(login, 0);
  EXPECT_EQ(plain.value("start"), "1") << plain.dump();
  EXPECT_EQ(plain.logs, lines{"343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??"});
  // The count is still 1, so the login without the text did not reach this server. The dummy login
  // below must leave it at 1 as well.
  EXPECT_EQ(elsewhere.count("connection"), 1u) << elsewhere.dump();

  // A dummy prompt stays on the file, server or not.
  replace_file(file, fixture());
  lines dummy = {"-T", "127.0.0.2/" + key};
  dummy.insert(dummy.end(), login.begin(), login.end());
  EXPECT_EQ(drive(dummy, AUTH_F_DUMMY).steps(), steps);
  EXPECT_EQ(elsewhere.count("connection"), 1u) << elsewhere.dump();

  // A text without a slash has no key and one with two slashes is ambiguous. Both must be refused
  // with exit status 2.
  for (const char* bad : {"127.0.0.2", "127.0.0.2/a/b"})
    EXPECT_EQ(drive({"-T", bad, "carol"}, 0).status, 2) << bad;
}

TEST_F(SkeyLocalServer, TheLocalFileSwitchRunsEveryLoginOverTheKeyFile) {
  // No server anywhere: the switch alone makes the logins work, as the
  // dummy prompt's file dialogue does, and rewrites the file the same way.
  replace_file(dir + "/config.cf", "tacacsd=false\n");
  const struct {
    const char* what;
    lines inputs;
    int flags;
  } cases[] = {
      {"a login", {"carol", "ROIL FREE COG HUNK WAIT COCA"}, 0},
      {"a wrong response", {"carol", otp_hex(OTP_ALG_SKEY, "alpha1", kAlpha, 98)}, 0},
      {"count 6 leaves 5: a new count is asked", {"dave", otp_hex(OTP_ALG_MD4, "correct", kGood, 5)}, 0},
      {"a change asked for", {"carol", "ROIL FREE COG HUNK WAIT COCA", "20"}, AUTH_F_CHANGE_PASSWORD},
  };
  for (const auto& c : cases) {
    replace_file(file, fixture());
    const authdrive_result file_mode = drive(c.inputs, c.flags | AUTH_F_DUMMY);
    // The files are compared with their dates here, unlike with the server, because both runs take
    // the time from the same -t option.
    const std::string file_after = read_file(file);

    replace_file(file, fixture());
    lines args = {"-L"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const authdrive_result local = drive(args, c.flags);
    EXPECT_EQ(local.value("start"), "0") << c.what << "\n" << local.dump();
    EXPECT_EQ(local.lines, file_mode.lines) << c.what << "\n" << local.dump();
    EXPECT_TRUE(local.logs.empty()) << c.what << "\n" << local.dump();
    EXPECT_EQ(read_file(file), file_after) << c.what;
  }
  // Unlike a dummy prompt, an unknown user fails at once.
  const authdrive_result unknown = drive({"-L", "nobody"}, 0);
  EXPECT_EQ(unknown.steps(), lines{"1\t"}) << unknown.dump();

  // Without a readable key file the switch starts nothing.
  retire_file(file);
  EXPECT_EQ(drive({"-L", "carol"}, 0).value("start"), "1");
}

TEST_F(SkeyLocalServer, AServerThatNeverAcceptsHoldsTheStartFiveSeconds) {
  // The delegated start waits 5 seconds, not the connect time-out.
  const TacacsUnanswered unanswered;
  ASSERT_TRUE(unanswered.ok());
  // The general time-out is set to 50 seconds, far from the 5 expected. The upper bound of 40
  // leaves room for a slow machine and would still catch a start that used the configured value.
  replace_file(dir + "/config.cf", "auth.tacacs.connect_timeout=50\n");
  // The steady clock is used because a change of the system time during the wait must not alter
  // the measured span.
  const auto began = std::chrono::steady_clock::now();
  const authdrive_result r = drive({"carol"}, 0);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(40));
}

TEST(SkeySeed, Advances) {
  // The last character is advanced and a carry moves left: "az9" turns 9 into 0, z into a and a
  // into b. Letters keep their case, as "Zz9" gives "Aa0". In "a-9" the carry passes over the
  // dash, but a dash at the front becomes "a". A carry out of the front is lost, so "zz" gives
  // "aa" and the length never changes.
  const struct {
    const char* seed;
    const char* next;
  } cases[] = {
      {"ke12399", "ke12400"}, {"az9", "ba0"}, {"zz", "aa"}, {"TeSt", "TeSu"},
      {"Zz9", "Aa0"},         {"a-9", "b-0"}, {"-9", "a0"}, {"", ""},
  };
  for (const auto& c : cases) {
    // The seed is advanced in place, so each case works on a writable copy.
    char seed[16];
    snprintf(seed, sizeof seed, "%s", c.seed);
    skey_advance_seed(seed);
    EXPECT_STREQ(seed, c.next) << c.seed;
  }
}

TEST(SkeyLine, FieldsAndTheRoomOfARewrite) {
  // room is the length up to the algorithm word, the part that a new record may fill. "bob 12
  // seed" with its 16 hex digits gives 3+1+2+1+4+1+16 = 28, with or without an algorithm after it,
  // and the padded line of alice gives 66. An algorithm word that is too long is cut to 15
  // characters and the line still counts as a record.
  const struct {
    std::string text;
    bool record;
    const char* user = "";
    int count = 0;
    const char* seed = "";
    const char* algorithm = "";
    size_t room = 0;
  } cases[] = {
      {key_line("alice", 1, "TeSt", "7965e05436f5029f", kOldDate, "otp-md5"), true, "alice", 1, "TeSt",
       "otp-md5", 66},
      {key_line("bob", 12, "seed", "0123456789abcdef"), true, "bob", 12, "seed", "", 64},
      {"bob 12 seed 0123456789ABCDEF", true, "bob", 12, "seed", "", 28},
      {"bob 12 seed 0123456789abcdef otp-md5-and-more-words", true, "bob", 12, "seed", "otp-md5-and-mor", 28},
      {"# bob 12 seed 0123456789abcdef", false},
      {"bob 12 seed", false},
      {"bob x12 seed 0123456789abcdef", false},
      {"bob 12 seed 0123456789abcdeg", false},
      {"bob 12 seed 0123456789abcde", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // The parser is given the line without its newline, so that the lengths compared with room
    // count only characters of the record.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    skey_line line;
    ASSERT_EQ(skey_parse_line(text.c_str(), &line), c.record) << text;
    // For a line that is no record only the return value is checked, and the fields are not looked
    // at.
    if (!c.record) continue;
    EXPECT_STREQ(line.user, c.user);
    EXPECT_EQ(line.count, c.count);
    EXPECT_STREQ(line.seed, c.seed);
    EXPECT_STREQ(line.algorithm, c.algorithm);
    EXPECT_EQ(line.room, c.room) << text;
  }
}

}  // namespace
