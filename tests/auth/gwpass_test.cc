// Gateway password file: parsing, lookups behind the cache (injected
// clock), in-place rewrites compared byte for byte, the two hash forms
// (the classic one against the system's crypt(3)), and password changes.
#include "auth/gwpass.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/system_crypt.h"
#include "tests/support/temp_files.h"

namespace {

// Binary mode keeps each byte as stored, which the comparisons of whole files rely on. A file that
// cannot be opened reads as "".
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps a null field apart from an empty one in comparisons and messages; building a std::string
// from a null pointer is undefined.
std::string str(const char* s) { return s ? s : "<none>"; }

// A parsed line that stays where it was made: its fields point into it.
struct parsed {
  gwpass_record r{};
  explicit parsed(const std::string& line) {
    snprintf(r.line, sizeof r.line, "%s", line.c_str());
    gwpass_parse(&r);
  }
  // A plain copy would keep pointers into the first object's line and leave them dangling once
  // that object is gone. gwpass_copy is the way to duplicate a record.
  parsed(const parsed&) = delete;
  parsed& operator=(const parsed&) = delete;
};

// Runs each test against a password file in the test configuration directory, under a fake clock.
// The lookup cache outlives a single test, so it is emptied before and after each one.
class GwpassTest : public ::testing::Test {
 protected:
  // Each call moves 100000 seconds on, so a test starts far later than the one before, and nothing
  // remembered with an earlier test's time can still count as recent.
  static time_t fresh_time() {
    static time_t t = 1700000000;
    return t += 100000;
  }
  std::string dir = test_config_dir();
  std::string file = paths_gwpasswd();
  FakeClock clock{fresh_time()};
  LogCapture log;

  void SetUp() override { gwpass_cache_clear(); }
  void TearDown() override {
    gwpass_cache_clear();
    retire_file(file);
    replace_file(dir + "/config.cf", "");
    // The same 16-second step follows the configuration change in SetPasswordHashForms; it gives
    // the new contents time to be picked up.
    clock.advance(16);
  }
  void use_file(const std::string& text) { replace_file(file, text); }

  // The record found for the user, as "name hash" or "<none>".
  std::string found(const char* user) {
    // r is left unset and may be read only after a lookup that succeeded. The name printed is the
    // record's own, which is how a match on a "+" line becomes visible.
    gwpass_record r;
    if (!gwpass_lookup(user, &r)) return "<none>";
    return str(r.name) + " " + str(r.hash);
  }
};

TEST(GwpassParse, FullLine) {
  const parsed r_line("bob:abNANd1rDfiNc:100:10:Bob:11000:1:90:7:11500:gwpasswd,skey\n");
  const gwpass_record& r = r_line.r;
  EXPECT_STREQ(r.name, "bob");
  EXPECT_STREQ(r.hash, "abNANd1rDfiNc");
  EXPECT_EQ(r.uid, 100);
  EXPECT_EQ(r.gid, 10);
  EXPECT_STREQ(r.comment, "Bob");
  EXPECT_EQ(r.last_change, 11000);
  EXPECT_EQ(r.minimum, 1);
  EXPECT_EQ(r.maximum, 90);
  EXPECT_EQ(r.warning, 7);
  EXPECT_EQ(r.expiry, 11500);
  EXPECT_STREQ(r.schemes, "gwpasswd,skey");
}

TEST(GwpassParse, ShortAndOddLines) {
  // An absent text field is null and one present but empty is "". Absent numbers are 0 for uid and
  // gid and -1 for days. In the fourth row the days 0, -5, x9, 9x and empty read as 0, -1, -1, 9
  // and -1: negative or non-numeric gives -1, and digits count up to the first other character. An
  // oversized uid stops at 2147483647, and anything after the schemes field is ignored.
  struct parse_case {
    const char* line;
    const char* hash;
    int uid, gid;
    const char* comment;
    int days[5];
    const char* schemes;
  } cases[] = {
      {"alice", nullptr, 0, 0, nullptr, {-1, -1, -1, -1, -1}, nullptr},
      {"alice:", "", 0, 0, nullptr, {-1, -1, -1, -1, -1}, nullptr},
      {"alice:h:100:10:Alice", "h", 100, 10, "Alice", {-1, -1, -1, -1, -1}, nullptr},
      {"alice:h:x:-3:A:0:-5:x9:9x:", "h", 0, -3, "A", {0, -1, -1, 9, -1}, nullptr},
      {"alice:h:1:2:A::::::s1,s2:xxxxxx", "h", 1, 2, "A", {-1, -1, -1, -1, -1}, "s1,s2"},
      {"alice:h:1:2:A::::::::", "h", 1, 2, "A", {-1, -1, -1, -1, -1}, ""},
      {"alice:h:1:2:A:5 \r\n", "h", 1, 2, "A", {5, -1, -1, -1, -1}, nullptr},
      {"alice:h:99999999999:1:A", "h", 2147483647, 1, "A", {-1, -1, -1, -1, -1}, nullptr},
  };
  for (const auto& c : cases) {
    const parsed r_line(c.line);
    const gwpass_record& r = r_line.r;
    EXPECT_STREQ(r.name, "alice") << c.line;
    EXPECT_EQ(str(r.hash), str(c.hash)) << c.line;
    EXPECT_EQ(r.uid, c.uid) << c.line;
    EXPECT_EQ(r.gid, c.gid) << c.line;
    EXPECT_EQ(str(r.comment), str(c.comment)) << c.line;
    const int days[5] = {r.last_change, r.minimum, r.maximum, r.warning, r.expiry};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(days[i], c.days[i]) << c.line << " day field " << i;
    EXPECT_EQ(str(r.schemes), str(c.schemes)) << c.line;
  }
}

TEST(GwpassParse, CopyMovesTheFieldPointers) {
  parsed a_line("bob:h:1:2:Bob:3:4:5:6:7:gwpasswd");
  gwpass_record& a = a_line.r;
  gwpass_record b;
  gwpass_copy(&b, &a);
  // Wipes the source, so a pointer in b that still aimed at a's line would now read z's.
  memset(a.line, 'z', sizeof a.line);
  EXPECT_STREQ(b.name, "bob");
  EXPECT_STREQ(b.hash, "h");
  EXPECT_STREQ(b.comment, "Bob");
  EXPECT_STREQ(b.schemes, "gwpasswd");
}

TEST_F(GwpassTest, PlusLineAnswersEveryUserAfterIt) {
  // Order in the file decides: carol stands before the "+" line and keeps her own record, while
  // alice stands after it and is never reached.
  use_file("carol:c1:1:1:C\n+:plushash:0:0:any\nalice:a1:2:2:A\n");
  EXPECT_EQ(found("carol"), "carol c1");
  EXPECT_EQ(found("alice"), "+ plushash");
  EXPECT_EQ(found("nobody"), "+ plushash");
  EXPECT_EQ(gwpass_user_exists("nobody"), 1);
  use_file("carol:c1:1:1:C\nalice:a1:2:2:A\n");
  // use_file writes behind the cache's back, so an answer kept from the "+" file could otherwise
  // be returned.
  gwpass_cache_clear();
  EXPECT_EQ(found("Alice"), "<none>") << "names are compared exactly";
  EXPECT_EQ(gwpass_user_exists("nobody"), 0);
}

TEST_F(GwpassTest, NoFileNoUsers) {
  retire_file(file);
  EXPECT_EQ(found("alice"), "<none>");
  EXPECT_EQ(gwpass_user_exists("alice"), 0);
  const parsed r_line("alice:h:1:1:A");
  const gwpass_record& r = r_line.r;
  EXPECT_EQ(gwpass_update(&r), -1);
  EXPECT_EQ(gwpass_set_password("alice", "secret"), -1);
}

TEST_F(GwpassTest, LookupsAreCachedForTenSeconds) {
  use_file("alice:old:1:1:A\n");
  EXPECT_EQ(found("alice"), "alice old");
  use_file("alice:new:1:1:A\n");
  // At 9 seconds the old record still answers; at exactly 10 it has expired and the file is read
  // again.
  clock.advance(9);
  EXPECT_EQ(found("alice"), "alice old");
  clock.advance(1);
  EXPECT_EQ(found("alice"), "alice new");
  use_file("alice:newer:1:1:A\n");
  // The clock has not moved since "alice new" was cached, so the next check can still be answered
  // from the cache although the file already says "newer".
  EXPECT_EQ(found("bob"), "<none>") << "another user reads the file";
  EXPECT_EQ(found("alice"), "alice new") << "a miss leaves the cached record alone";
}

TEST_F(GwpassTest, OverlongLineIsDroppedWhole) {
  // The comment runs past 255 characters; what follows must not pass for a
  // line of its own.
  const std::string head = "carol:cc:1:1:";
  // head is 13 characters, so 242 c's bring the text to 255 and mallory starts at offset 255. A
  // reader taking 255 characters at a time would get "mallory:mm:0:0:M" as the next line, a user
  // with uid 0.
  const std::string line = head + std::string(255 - head.size(), 'c') + "mallory:mm:0:0:M\n";
  const std::string text = "alice:aa:1:1:A\n" + line + "bob:bb:2:2:B\n";
  use_file(text);
  EXPECT_EQ(found("mallory"), "<none>");
  EXPECT_EQ(found("carol"), "<none>");
  EXPECT_EQ(found("bob"), "bob bb");
  // The write paths have to skip the overlong line as lookups do, and the file must stay byte for
  // byte as it was.
  EXPECT_EQ(gwpass_set_password("mallory", "secret"), -1);
  const parsed m_line("mallory:xx:0:0:M");
  const gwpass_record& m = m_line.r;
  EXPECT_EQ(gwpass_update(&m), -1);
  EXPECT_EQ(read_text(file), text);

  // The prefix is 12 characters and 243 d's complete the 255; the newline is not counted.
  const std::string at_limit = "dave:dd:3:3:" + std::string(255 - 12, 'd');
  ASSERT_EQ(at_limit.size(), 255u);
  use_file(at_limit + "\n");
  EXPECT_EQ(found("dave"), "dave dd") << "255 characters still make a line";
}

TEST_F(GwpassTest, RewriteKeepsEveryLinesLength) {
  const std::string before = "alice:aa:1:1:A\n";
  const std::string after = "bob:bbbbbbbbbbbbb:2:2:B\n";
  use_file(before + "dave:abNANd1rDfiNc:100:10:Dave\n" + after);
  parsed r_line("dave:xy:100:10:Dave");
  gwpass_record& r = r_line.r;
  ASSERT_EQ(gwpass_update(&r), 0);
  // The old line has 30 characters and the new fields take 19. Six colons open the five day fields
  // and schemes, a seventh starts the padding, and four x's fill the rest: 19 + 7 + 4 = 30. With
  // the length unchanged, the lines around it stay where they are.
  EXPECT_EQ(read_text(file), before + "dave:xy:100:10:Dave:::::::xxxx\n" + after);
  gwpass_record back;
  ASSERT_NE(gwpass_read("dave", &back), nullptr);
  EXPECT_STREQ(back.hash, "xy");
  EXPECT_STREQ(back.schemes, "") << "the padding never reads as schemes";
  EXPECT_EQ(back.last_change, -1);
}

TEST_F(GwpassTest, RewriteTable) {
  // Each new line is exactly as long as the old one. In the first row the hash shrinks by 11 and
  // the minimum, now 0, by 1; these 12 characters become a colon and 11 x's. "fay:a:1:1:F" leaves
  // room for two colons only, and "fay:abcd:1:1:F" is one character too long, so it is refused.
  struct rewrite_case {
    const char* old_line;
    const char* record;
    const char* new_line;  // null: does not fit
  } cases[] = {
      // Aging written back; 0 is written empty, -5 too.
      {"bob:abNANd1rDfiNc:100:10:Bob:11000:1:90:7:11500:gwpasswd,skey\n",
       "bob:xy:100:10:Bob:11000:0:90:7:11500:gwpasswd,skey",
       "bob:xy:100:10:Bob:11000::90:7:11500:gwpasswd,skey:xxxxxxxxxxx\n"},
      {"bob:abNANd1rDfiNc:1:1:B:-5:::::\n", "bob:abNANd1rDfiNc:1:1:B:-5",
       "bob:abNANd1rDfiNc:1:1:B:::::::x\n"},
      // Only warning days: still written.
      {"erin:abNANd1rDfiNc:1:1:E::::7::\n", "erin:xy:1:1:E::::7::", "erin:xy:1:1:E::::7:::xxxxxxxxxx\n"},
      // Too little room for the six empty fields: as many as fit.
      {"fay:abc:1:1:F\n", "fay:a:1:1:F", "fay:a:1:1:F::\n"},
      {"fay:abc:1:1:F\n", "fay:abc:1:1:F", "fay:abc:1:1:F\n"},
      {"fay:abc:1:1:F\n", "fay:abcd:1:1:F", nullptr},
  };
  for (const auto& c : cases) {
    // A line behind the rewritten one would be damaged or shifted by any change of length.
    const std::string other = "zed:zz:9:9:Z\n";
    use_file(std::string(c.old_line) + other);
    const parsed r_line(c.record);
    const gwpass_record& r = r_line.r;
    if (!c.new_line) {
      EXPECT_EQ(gwpass_update(&r), -1) << c.record;
      // A refused update must leave the file untouched, not half written.
      EXPECT_EQ(read_text(file), std::string(c.old_line) + other);
      continue;
    }
    ASSERT_EQ(gwpass_update(&r), 0) << c.record;
    EXPECT_EQ(read_text(file), std::string(c.new_line) + other) << c.record;
  }
}

TEST_F(GwpassTest, RewriteRefusesFieldsThatWouldSplitTheLine) {
  use_file("amy:abNANd1rDfiNc:1:1:Amy\n");
  parsed with_comment("amy:x:1:1:Amy");
  // Parsing could never produce a field with a colon or newline, so the pointers are aimed at
  // separate arrays. A colon would shift the fields after it, and a newline would start another
  // user's line.
  char bad_comment[] = "A:my";
  with_comment.r.comment = bad_comment;
  EXPECT_EQ(gwpass_update(&with_comment.r), -1);
  parsed with_hash("amy:x:1:1:Amy");
  char bad_hash[] = "x\ny";
  with_hash.r.hash = bad_hash;
  EXPECT_EQ(gwpass_update(&with_hash.r), -1);
  EXPECT_EQ(read_text(file), "amy:abNANd1rDfiNc:1:1:Amy\n");
}

TEST_F(GwpassTest, WriteEmptiesTheLookupCache) {
  use_file("amy:old:1:1:Amy\n");
  EXPECT_EQ(found("amy"), "amy old");
  const parsed r_line("amy:new:1:1:Amy");
  const gwpass_record& r = r_line.r;
  // Neither the clock nor the cache is touched by the test here, so "amy new" below can only
  // appear if the update itself dropped the cached record.
  ASSERT_EQ(gwpass_update(&r), 0);
  EXPECT_EQ(found("amy"), "amy new");
}

TEST(GwCrypt, ClassicFormIsTheSystemsCrypt) {
  crypt_fn sys = system_crypt();
  ASSERT_NE(sys, nullptr) << "libcrypt.so.1 not found";
  EXPECT_STREQ(gw_crypt("secret", "ab"), "abNANd1rDfiNc");
  // Covers the empty password, lengths on both sides of the 8-character limit, and bytes above
  // 0x7F, where signed chars could go wrong. The last salt is a whole hash, of which only the
  // first two characters count.
  const char* passwords[] = {"",          "a",         "secret",    "12345678",
                             "123456789", "pass word", "\xe9t\xe9", "~!@#$%^&*()"};
  const char* salts[] = {"ab", "./", "Zz", "09", "abNANd1rDfiNc"};
  for (const char* p : passwords)
    for (const char* s : salts) {
      const char* want = sys(p, s);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(std::string(gw_crypt(p, s)), std::string(want)) << p << " / " << s;
    }
  // Copied into a string before the next call, since gw_crypt returns a pointer without taking a
  // buffer from the caller.
  const std::string eight = gw_crypt("12345678", "ab");
  EXPECT_EQ(eight, std::string(gw_crypt("12345678and more", "ab"))) << "8 characters count";
}

TEST(GwCrypt, SaltsCryptCannotUseMatchNoStoredHash) {
  // ":" separates the fields of the file, so no stored hash can equal it. An account whose hash
  // field is empty, "*" or "!" therefore accepts no password.
  for (const char* salt : {"", "*", "!"}) EXPECT_STREQ(gw_crypt("secret", salt), ":") << salt;
  EXPECT_STREQ(gw_crypt("secret", nullptr), ":");
}

TEST(GwCrypt, LongForm) {
  const std::string pw = "correct horse battery";
  // MD5 over the head text with its NUL, the password, the tail with its NUL.
  std::string data(GW_CRYPT_LONG_HEAD, sizeof GW_CRYPT_LONG_HEAD);
  data += pw;
  data.append(GW_CRYPT_LONG_TAIL, sizeof GW_CRYPT_LONG_TAIL);
  unsigned char md[16];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr), 1);
  std::string want = "@";
  // Uses digest bytes 1 to 12, leaving out byte 0 and the last three; with the "@" this gives 13
  // characters, the length of a classic hash.
  for (int i = 1; i <= 12; ++i) {
    // The low six bits select the character: 0 to 11 give '.', '/' and the digits, 12 to 37 A to
    // Z, 38 to 63 a to z. A byte 0xCD gives 13, which is 'B'.
    const int v = md[i] & 0x3f;
    want += static_cast<char>(v < 12 ? '.' + v : v < 38 ? 'A' + v - 12 : 'a' + v - 38);
  }
  EXPECT_EQ(std::string(gw_crypt(pw.c_str(), "@")), want);
  EXPECT_EQ(std::string(gw_crypt(pw.c_str(), want.c_str())), want) << "checking with the stored hash as salt";
  // The two passwords differ only in the ninth character, which the classic form would ignore.
  const std::string a = gw_crypt("12345678a", "@");
  EXPECT_NE(a, std::string(gw_crypt("12345678b", "@"))) << "every character counts";
  char buf[GW_CRYPT_SIZE];
  EXPECT_EQ(std::string(gw_crypt_r(pw.c_str(), "@", buf)), want);
}

TEST_F(GwpassTest, SetPasswordHashForms) {
  crypt_fn sys = system_crypt();
  ASSERT_NE(sys, nullptr);
  const std::string other = "zed:zz:9:9:Z\n";
  // Up to 8 characters take the classic form and longer ones the "@" form, unless the
  // configuration turns long passwords off; then 9 characters are hashed the classic way too.
  struct password_case {
    const char* password;
    const char* config;
    bool long_form;
  } cases[] = {
      {"eightchr", "", false},
      {"ninechars", "", true},
      {"ninechars", "auth.allow_long_passwords=0\n", false},
  };
  for (const auto& c : cases) {
    replace_file(dir + "/config.cf", c.config);
    clock.advance(16);
    // The last-change field is empty, and the padding gives the new day number its room.
    const std::string amy = "amy:abNANd1rDfiNc:3:1:Amy::1:90:7::gwpasswd:xxxxxxxx\n";
    use_file(amy + other);
    ASSERT_EQ(gwpass_set_password("amy", c.password), 0) << c.password;
    gwpass_record r;
    ASSERT_NE(gwpass_read("amy", &r), nullptr);
    const std::string hash = r.hash;
    EXPECT_EQ(hash.size(), 13u);
    if (c.long_form) {
      EXPECT_EQ(hash[0], '@');
    } else {
      // The salt depends on the process id, so it is computed here and not written as a constant.
      // With pid 1000, x is 4072: 4072 % 26 = 16 gives 'q', (4072 >> 5) % 26 = 23 gives 'x', and
      // the salt is "qx".
      const uint32_t x = static_cast<uint32_t>(getpid()) + 3u * 1024u;
      const std::string salt{static_cast<char>('a' + x % 26), static_cast<char>('a' + (x >> 5) % 26)};
      EXPECT_EQ(hash.substr(0, 2), salt);
      EXPECT_EQ(hash, std::string(sys(c.password, salt.c_str())));
    }
    EXPECT_STREQ(gw_crypt(c.password, hash.c_str()), hash.c_str()) << "the stored hash checks the password";
    // Days are whole days since the epoch, taken from the fake clock.
    EXPECT_EQ(r.last_change, static_cast<int>(clock.now() / 86400));
    EXPECT_EQ(r.minimum, 1);
    EXPECT_EQ(r.maximum, 90);
    EXPECT_EQ(r.warning, 7);
    EXPECT_STREQ(r.schemes, "gwpasswd");
    const std::string text = read_text(file);
    EXPECT_EQ(text.size(), amy.size() + other.size());
    EXPECT_EQ(text.substr(text.size() - other.size()), other);
  }
}

TEST_F(GwpassTest, SetPasswordDropsTheLastChangeOnlyWithoutAging) {
  // No room for a last-change day: without minimum and maximum the line is
  // written without it; with them the change is refused.
  use_file("frank:abNANd1rDfiNc:1:1:F\n");
  ASSERT_EQ(gwpass_set_password("frank", "secret"), 0);
  gwpass_record r;
  ASSERT_NE(gwpass_read("frank", &r), nullptr);
  EXPECT_EQ(r.last_change, -1);
  EXPECT_STREQ(gw_crypt("secret", r.hash), r.hash);
  // 25 characters and the newline, as before: a 13-character hash replaces another, which leaves
  // no room for a day number.
  EXPECT_EQ(read_text(file).size(), 26u);

  // The minimum of 5 days means nothing without a last-change day, so here the missing room makes
  // the whole change fail.
  const std::string gina = "gina:abNANd1rDfiNc:1:1:G::5\n";
  use_file(gina);
  EXPECT_EQ(gwpass_set_password("gina", "secret"), -1);
  EXPECT_EQ(read_text(file), gina);
  EXPECT_EQ(gwpass_set_password("nobody", "secret"), -1);
}

TEST_F(GwpassTest, PlusLineIsNotAUserToChange) {
  // The padding leaves ample room, so lack of space cannot be the reason for the refusal.
  // Rewriting this line would change the password for every user it answers.
  const std::string text = "+:abNANd1rDfiNc:0:0:any:::::::xxxxxxxxxxxxxxxx\n";
  use_file(text);
  EXPECT_EQ(gwpass_user_exists("alice"), 1);
  EXPECT_EQ(gwpass_set_password("alice", "secret"), -1);
  EXPECT_EQ(read_text(file), text);
}

TEST_F(GwpassTest, NoPasswordOrStoredHashIsLogged) {
  const char* password = "Tr0ub4dor&3x";
  use_file("amy:abNANd1rDfiNc:3:1:Amy:::::::xxxxxxxxxxxxxxxx\n");
  gwpass_user_exists("amy");
  ASSERT_EQ(gwpass_set_password("amy", password), 0);
  gwpass_record r;
  ASSERT_NE(gwpass_lookup("amy", &r), nullptr);
  // Copied first, so the search below does not depend on r after the update.
  const std::string stored = r.hash;
  gwpass_update(&r);
  gw_crypt(password, stored.c_str());
  // Looks for the password, the new hash and the old hash in each captured message, after the
  // lookup, change, update and hashing calls have all run.
  for (const std::string& t : log.texts()) {
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find(stored), std::string::npos) << t;
    EXPECT_EQ(t.find("abNANd1rDfiNc"), std::string::npos) << t;
  }
}

}  // namespace
