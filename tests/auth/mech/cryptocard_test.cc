// The "cryptocard" mechanism over cryptocards and ccsecret files made here:
// keys scrambled the other way round with libcrypto's MD5, in octal and in
// "0x" texts; responses and next states checked against the openssl
// command's DES (an oracle outside this code); modes 1 and 2; the 10-state
// window of the static check, which stores the state after the one
// answered so no response works twice; the random challenge of a cleared
// state; bad keys; and dummy sessions, which never touch the file and
// always fail.
#include "auth/mech/cryptocard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/mechanism.h"
#include "tests/support/authdrive.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;
using block = std::vector<uint8_t>;

// SetUp writes this secret to ccsecret and scrambled() mixes it into the keys; if the two
// differed, no card could be read.
const char kSecret[] = "site-secret-42";
const block kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const char kHexText[] = "0x0123456789abcdef\0\0\0\0\0";  // 24 bytes with its NUL
// Eight groups of three octal digits, one for each byte: 043 is 0x23 and 357 is 0xef.
const char kOctalText[] = "001043105147211253315357";    // the same bytes
const char kStored[] = "12345678";

// Reads in binary so that comparisons are byte for byte; a file that cannot be opened gives an
// empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// DES of one block by the openssl command.
block des_oracle(const block& key, const std::string& in) {
  TempDir tmp;
  const std::string path = tmp.file("in");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file. TempDir has to stay in scope until the command is done.
  std::ofstream(path, std::ios::binary) << in.substr(0, 8);
  // With -nopad, 8 bytes in give 8 bytes out. DES lives in OpenSSL's legacy provider, which has to
  // be named, and naming it means the default one must be named too.
  const std::string cmd = "openssl enc -des-ecb -nopad -provider legacy -provider default -K " +
                          hex_text(key.data(), key.size()) + " -in " + path;
  FILE* p = popen(cmd.c_str(), "r");
  block out(8);
  EXPECT_NE(p, nullptr);
  if (!p) return out;
  EXPECT_EQ(fread(out.data(), 1, 8, p), 8u) << cmd;
  pclose(p);
  return out;
}

// The next state is the encrypted state with each byte's low four bits taken modulo 10: 0x3c has
// the low bits 12 and gives "2". Eight bytes make the eight digits of the new state.
std::string oracle_next(const std::string& state) {
  std::string s;
  for (uint8_t b : des_oracle(kKey, state)) s += static_cast<char>('0' + (b & 15) % 10);
  return s;
}

// Bit 2 of the mode selects decimal digits, where the values 10 to 15 wrap to 0 to 5; bit 1 puts a
// dash in the fourth place. A byte 0xb7 reads "B7" in mode 0 and "17" in mode 2. Four of the eight
// encrypted bytes are used, high half first.
std::string oracle_response(const std::string& challenge, int mode) {
  const char* digits = (mode & 2) ? "0123456789012345" : "0123456789ABCDEF";
  const block d = des_oracle(kKey, challenge);
  std::string s;
  for (int i = 0; i < 4; ++i) (s += digits[d[i] >> 4]) += digits[d[i] & 15];
  if (mode & 1) s[3] = '-';
  return s;
}

bool digits_only(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The challenge a prompt shows: 8 digits, or "" when the prompt is another.
std::string challenge_of(const std::string& prompt) {
  const std::string head = "CRYPTOCard challenge ", tail = ", response: ";
  // The length is compared first, so the offsets used after it are inside the prompt.
  if (prompt.size() != head.size() + 8 + tail.size() || prompt.compare(0, head.size(), head) != 0 ||
      prompt.compare(head.size() + 8, std::string::npos, tail) != 0)
    return "";
  const std::string c = prompt.substr(head.size(), 8);
  return digits_only(c) ? c : "";
}

block md5(const std::string& a, const block& b) {
  std::string all = a + std::string(b.begin(), b.end());
  block d(16);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(all.data(), all.size(), d.data(), &n, EVP_md5(), nullptr), 1);
  return d;
}

// The 50 hex digits of a key text scrambled for the user.
std::string scrambled(const std::string& user, const std::string& text) {
  // The key text fills 24 of the 25 bytes; the last one keeps its filler and only brings the field
  // to 50 digits.
  block s(25, 0x5a);
  const block a = md5(kSecret + user, {});
  for (int i = 0; i < 16; ++i) s[i] = static_cast<uint8_t>(text[i]) ^ a[i];
  // The second mask is made from the first 16 bytes as already scrambled, so the loop above must
  // have finished. XOR undoes itself, so a reader who knows the secret and the user can rebuild
  // both masks from the stored bytes.
  const block b = md5(kSecret, block(s.begin(), s.begin() + 16));
  for (int i = 0; i < 8; ++i) s[16 + i] = static_cast<uint8_t>(text[16 + i]) ^ b[i];
  return hex_text(s.data(), s.size());
}

// The state is the last field and eight digits long; with_state() depends on both.
std::string card(const std::string& user, const std::string& text, int mode, const std::string& state) {
  return user + " " + scrambled(user, text) + " " + std::to_string(mode) + " " + state + "\n";
}

// The explicit length keeps the trailing NULs, without which the string would end after 18
// characters and scrambled() would read past it.
const std::string kHex(kHexText, 24);
const std::string kOctal(kOctalText, 24);

// Cards that differ in one thing at a time: the key text's form, the mode, or the state. badoct
// has an 8 in its last octal group, badhex a "g" among its digits, and short a key field far below
// 50 digits. The text is the same on each call, so tests can compare the whole file with it.
std::string fixture() {
  return card("hexa", kHex, 0, kStored) + card("octo", kOctal, 0, kStored) + card("dash", kHex, 1, kStored) +
         card("deci", kHex, 2, kStored) + card("both", kOctal, 3, kStored) +
         card("fresh", kHex, 0, "00000000") + card("walt", kHex, 0, "87654321") +
         card("badoct", "001043105147211253315358", 0, kStored) +
         card("badhex", std::string("0x0123456789abcdeg\0\0\0\0\0\0", 24), 0, kStored) +
         "short 0123 0 12345678\n";
}

class CryptocardMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  std::string file = dir + "/cryptocards";

  void SetUp() override {
    replace_file(dir + "/config.cf", "");
    // A comment line and an empty line stand before the secret, so the cases that succeed also
    // show that both are skipped.
    replace_file(dir + "/ccsecret", std::string("# the site secret\n\n") + kSecret + "\n");
    replace_file(file, fixture());
  }

  // The fixture with one user's state field replaced.
  static std::string with_state(const std::string& user, const std::string& state) {
    std::string f = fixture();
    const size_t line = f.find(user + " ");
    const size_t end = f.find('\n', line);
    // The new state has the length of the old, so the rest of the text stays where it is. The name
    // must be in the fixture, since the search result is not checked.
    f.replace(end - 8, 8, state);
    return f;
  }
};

TEST_F(CryptocardMech, TheStoredStateIsTheChallengeAndMovesOn) {
  const std::string next = oracle_next(kStored);
  const struct {
    const char* user;
    int mode;
  } cases[] = {{"hexa", 0}, {"octo", 0}, {"dash", 1}, {"deci", 2}, {"both", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // A right answer moves the card's state on, so each case begins with the fixture again.
    replace_file(file, fixture());
    const std::string response = oracle_response(kStored, c.mode);
    const authdrive_result r = authdrive_run({"-m", "cryptocard", "", c.user, response});
    EXPECT_EQ(
        r.steps(),
        (lines{"2\tEnter CRYPTOCard username: ", "2\tCRYPTOCard challenge 12345678, response: ", "0\t"}))
        << r.dump();
    EXPECT_EQ(r.value("user"), c.user);
    // Comparing the whole file shows that the card's state moved to the next one and that no other
    // byte changed.
    EXPECT_EQ(read_file(file), with_state(c.user, next));
  }
  // hexa and octo hold one key in its "0x" and octal texts, and answered
  // alike; the modes shape the digits.
  const std::string decimal = oracle_response(kStored, 2), dash = oracle_response(kStored, 1),
                    both = oracle_response(kStored, 3);
  EXPECT_TRUE(digits_only(decimal) && decimal.size() == 8) << decimal;
  EXPECT_EQ(dash[3], '-');
  EXPECT_EQ(dash.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << dash;
  EXPECT_EQ(both[3], '-');
  EXPECT_TRUE(digits_only(both.substr(0, 3) + both.substr(4))) << both;
}

// The user is the card's, as the file spells it.
TEST_F(CryptocardMech, NameAndResponseWithoutRegardToCase) {
  std::string response = oracle_response(kStored, 0);
  for (char& c : response) c = static_cast<char>(tolower(c));
  const authdrive_result r = authdrive_run({"-m", "cryptocard", "HEXA", response});
  EXPECT_EQ(r.steps().back(), "0\t");
  EXPECT_EQ(r.value("user"), "hexa");
  // The first login moved the state on, and the same response would no longer be found; the static
  // check needs the old state back.
  replace_file(file, fixture());
  const authdrive_result s = authdrive_run({"-m", "cryptocard", "-u", "Hexa", "-p", response});
  EXPECT_EQ(s.value("static"), "0");
  EXPECT_EQ(s.value("user"), "hexa");
}

TEST_F(CryptocardMech, AWrongResponseFailsAndLeavesTheStateCleared) {
  const authdrive_result r = authdrive_run({"-m", "cryptocard", "hexa", "00000000"});
  EXPECT_EQ(r.steps(), (lines{"2\tCRYPTOCard challenge 12345678, response: ", "1\t"}));
  // After a wrong response the file holds eight zeros, the cleared state. The challenge just shown
  // cannot be tried again: the next login gets a random one.
  EXPECT_EQ(read_file(file), with_state("hexa", "00000000"));
}

TEST_F(CryptocardMech, UnknownUsersAndBadKeysAreNotFound) {
  const struct {
    const char* user;
    const char* log;
  } cases[] = {
      {"nobody", nullptr},
      {"badoct", "343 cryptocard Warning: Invalid octal key found for user 'badoct' in cryptocards file"},
      {"badhex", "343 cryptocard Warning: Invalid hex key found for user 'badhex' in cryptocards file"},
      {"short", "343 cryptocard Warning: Invalid hex key found for user 'short' in cryptocards file"},
  };
  for (const auto& c : cases) {
    const authdrive_result r = authdrive_run({"-m", "cryptocard", c.user});
    EXPECT_EQ(r.steps(), lines{"1\t"}) << c.user;
    // An unknown name is refused without a log line, while a card with an unreadable key is
    // refused with a warning that names the user.
    EXPECT_EQ(r.logs, c.log ? lines{c.log} : lines{}) << c.user;
  }
  // Without the site secret no key can be read.
  retire_file(dir + "/ccsecret");
  EXPECT_EQ(authdrive_run({"-m", "cryptocard", "hexa"}).steps(), lines{"1\t"});
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(CryptocardMech, StartIsRefusedForAPasswordChangeOrWithoutTheFile) {
  EXPECT_EQ(authdrive_run({"-m", "cryptocard", "-f", "1", "hexa"}).value("start"), "1");
  retire_file(file);
  EXPECT_EQ(authdrive_run({"-m", "cryptocard", "hexa"}).value("start"), "1");
}

TEST_F(CryptocardMech, StaticCheckWithinTenStatesOnce) {
  // states[0] is the stored state and states[i] the one i steps after it, each computed by the
  // openssl command and not by the mechanism.
  std::vector<std::string> states = {"87654321"};
  for (int i = 0; i < 4; ++i) states.push_back(oracle_next(states.back()));
  auto check = [](const char* user, const std::string& response) {
    const authdrive_result r = authdrive_run({"-m", "cryptocard", "-u", user, "-p", response});
    return r.value("static") + " " + r.value("message");
  };

  // The third state after the stored one: accepted, and the state after it
  // is stored.
  const std::string third = oracle_response(states[3], 0);
  EXPECT_EQ(check("walt", third), "0 Authenticated successfully");
  EXPECT_EQ(read_file(file), with_state("walt", states[4]));
  // The same response again: refused, nothing changes.
  EXPECT_EQ(check("walt", third), "1 Invalid username/password combination");
  // The window now begins at states[4], so the response to states[3] lies behind it and cannot be
  // found again.
  EXPECT_EQ(read_file(file), with_state("walt", states[4]));
}

TEST_F(CryptocardMech, StaticCheckWindowEndsAtTheTenthState) {
  std::vector<std::string> states = {"87654321"};
  for (int i = 0; i < 10; ++i) states.push_back(oracle_next(states.back()));
  // The stored state counts as the first of the ten, so states[9] is the last one accepted and
  // states[10] the first one refused.
  const authdrive_result last =
      authdrive_run({"-m", "cryptocard", "-u", "walt", "-p", oracle_response(states[9], 0)});
  EXPECT_EQ(last.value("static"), "0");
  // The accepted check stored a later state, which would shift the window and bring states[10]
  // inside it.
  replace_file(file, fixture());
  const authdrive_result beyond =
      authdrive_run({"-m", "cryptocard", "-u", "walt", "-p", oracle_response(states[10], 0)});
  EXPECT_EQ(beyond.value("static"), "1");
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(CryptocardMech, StaticCheckWithoutAStateOrOfTheWrongLength) {
  // With a cleared state there is nothing to count ten states from, so the check fails with its
  // own message whatever the response.
  const authdrive_result none = authdrive_run({"-m", "cryptocard", "-u", "fresh", "-p", "ABCDEF12"});
  EXPECT_EQ(none.value("static"), "1");
  EXPECT_EQ(none.value("message"), "Your card is not synchronized with the firewall");
  const std::string response = oracle_response(kStored, 0);
  // The response must have exactly eight characters: the right one with a digit added, or with its
  // first digit missing, is refused and the file stays as it was.
  EXPECT_EQ(authdrive_run({"-m", "cryptocard", "-u", "hexa", "-p", response + "0"}).value("static"), "1");
  EXPECT_EQ(authdrive_run({"-m", "cryptocard", "-u", "hexa", "-p", response.substr(1)}).value("static"), "1");
  EXPECT_EQ(read_file(file), fixture());
}

TEST_F(CryptocardMech, ADummySessionNeverTouchesTheFileAndAlwaysFails) {
  for (const char* user : {"nobody", "hexa"}) {
    // For hexa this is the right response to the stored state, and it must fail all the same.
    const authdrive_result r =
        authdrive_run({"-m", "cryptocard", "-f", "0x40", user, oracle_response(kStored, 0)});
    // Has to stop the test on a mismatch, because both steps are indexed below.
    ASSERT_EQ(r.steps().size(), 2u) << r.dump();
    EXPECT_NE(challenge_of(r.steps()[0].substr(2)), "") << r.steps()[0];
    EXPECT_EQ(r.steps()[1], "1\t");
  }
  EXPECT_EQ(read_file(file), fixture());
}

// A cleared state: a random challenge, and after the right response the
// state that follows it.
TEST_F(CryptocardMech, ACardWithoutAStateGetsARandomChallenge) {
  // Runs inside the test process, since the response depends on the random challenge and has to be
  // worked out between the two steps; authdrive_run takes its inputs up front.
  auth_registry_test_reset();
  auth_load_mechanisms();
  auth_session* s = nullptr;
  ASSERT_EQ(auth_start("cryptocard", "", 0, nullptr, &s), 0);
  char prompt[128];
  std::string in = "fresh";
  ASSERT_EQ(auth_interact(prompt, sizeof prompt, in.data(), &s), AUTH_MORE_VISIBLE);
  const std::string challenge = challenge_of(prompt);
  ASSERT_NE(challenge, "") << prompt;
  in = oracle_response(challenge, 0);
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, in.data(), &s), AUTH_OK);
  auth_end(&s);
  auth_registry_test_reset();
  // The stored state follows from the challenge that was shown, not from the zeros that were in
  // the file.
  EXPECT_EQ(read_file(file), with_state("fresh", oracle_next(challenge)));
}

TEST(CryptocardKey, OctalAndHexTextsOfOneKey) {
  uint8_t a[8], b[8];
  ASSERT_EQ(cc_key_from_text(a, reinterpret_cast<const uint8_t*>(kHexText)), 0);
  ASSERT_EQ(cc_key_from_text(b, reinterpret_cast<const uint8_t*>(kOctalText)), 0);
  EXPECT_EQ(block(a, a + 8), kKey);
  EXPECT_EQ(block(b, b + 8), kKey);
  // The last group, octal 400, is 256 and does not fit in a byte. Bad octal text returns 2 and bad
  // hex text 1.
  EXPECT_EQ(cc_key_from_text(a, reinterpret_cast<const uint8_t*>("001043105147211253315400")), 2);  // 0400
  EXPECT_EQ(cc_key_from_text(a, reinterpret_cast<const uint8_t*>("0x0123456789abcdeZ......")), 1);
}

}  // namespace
