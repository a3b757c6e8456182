// The "cache" mechanism against the statistics daemon stand-in (the exact
// "V" and "A" requests, two tries against a silent daemon, no conversation
// record), the cache in a sequence's static check, the "statsd" switch,
// and the "*previous*" mechanism.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/gwpass.h"
#include "auth/mech/builtin.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/stats_shared.h"
#include "runtime/stats/statsd.h"
#include "tests/support/authdrive.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/system_crypt.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0"});
  return s;
}

// The digest the daemon is given for a pair: MD5 over the fixed text (its
// NUL too), the user, " password=" with its NUL, and the password.
std::string digest(const std::string& user, const std::string& password) {
  static const char head[] = "morva credential cache, user and passwor";
  std::string data(head, sizeof head);
  data += user;
  // The literal has 10 characters, so a count of 11 takes its NUL as well; an append without the
  // count would stop before it and give another digest.
  data.append(" password=", 11);
  data += password;
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned char b : md) {
    // Each byte becomes two upper-case digits, 0x0a giving "0A", so the 16 bytes make 32 digits;
    // the third char of the buffer is for snprintf's NUL.
    snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

// Returns 0 at once whatever it is asked, so the test with a silent daemon does not sit through
// real waits.
int no_wait(int, int) { return 0; }

class CacheMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{1700000000};
  LogCapture log;
  STATS_INFO* stats = nullptr;
  auth_session* session = nullptr;

  void SetUp() override {
    ASSERT_EQ(standin().control("reset"), "!ok");
    replace_file(dir + "/config.cf", "port.velmar-statsd=" + std::to_string(standin().port()) + "\n");
    replace_file(dir + "/gwpasswd", "alice:" + system_crypt_text("secret1", "ab") + ":100:10:Alice\n");
    replace_file(dir + "/authrule.cf", "");
    clock.advance(100);
    gwpass_cache_clear();
    // The registry is emptied before the mechanisms are loaded, so each test starts with freshly
    // loaded ones, after its own config.cf is in place.
    auth_registry_test_reset();
    auth_load_mechanisms();
    stats = stats_alloc();
    stats_start(stats);
  }
  void TearDown() override {
    // The session goes first because it was started with the stats record that is freed below. The
    // wait hook is taken off so that it cannot reach into the next test.
    auth_end(&session);
    statsd_set_wait_hook(nullptr);
    stats_free(stats_end(stats, 0));
    auth_registry_test_reset();
  }
  // The credential requests the daemon received.
  lines requests() const {
    lines out;
    const std::string all = standin().control("requests");
    // The walk starts at the first newline, so the reply's first line is skipped. In "x\nV 1\nA 2"
    // the first newline is at 1 and the next at 5, and substr(2, 3) gives "V 1"; the last line has
    // no newline after it and takes the rest.
    size_t at = all.find('\n');
    while (at != std::string::npos) {
      const size_t next = all.find('\n', at + 1);
      const std::string line = all.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      if (line.rfind("V ", 0) == 0 || line.rfind("A ", 0) == 0) out.push_back(line);
      at = next;
    }
    return out;
  }
  // Builds the exact text expected at the daemon: the letter, then process id, shared index and
  // stats id joined by "_", then the digest. Process 4321 with index 0 and id 7 gives "V 4321_0_7
  // " and 32 digits.
  std::string request(char letter, const char* user, const char* password) const {
    return std::string(1, letter) + " " + std::to_string(getpid()) + "_" +
           std::to_string(stats_shared_index(stats)) + "_" + std::to_string(stats->stats_id) + " " +
           digest(user, password);
  }
  int static_check(const char* methods, const char* user, const char* password) {
    // Ends the session of an earlier call, so one test can check several times; on the first call
    // the session is still null.
    auth_end(&session);
    EXPECT_EQ(auth_start_sequence(methods, 0, stats, &session), 0);
    return auth_static_check(user, password, &session);
  }
  std::string method() {
    char buf[64];
    return auth_get_method(buf, sizeof buf, &session) == 0 ? buf : "(none)";
  }
};

TEST_F(CacheMech, ASequenceAsksTheCacheFirstAndTellsItTheResult) {
  // The index is part of each expected request, so a record outside the shared area would make the
  // comparisons below meaningless.
  ASSERT_GE(stats_shared_index(stats), 0) << "the record should live in a shared area";
  EXPECT_EQ(static_check("cache gwpasswd", "alice", "secret1"), AUTH_OK);
  EXPECT_EQ(method(), "gwpasswd");
  // The order matters: the query goes out before gwpasswd is tried, and the pair is added after
  // gwpasswd has accepted it.
  EXPECT_EQ(requests(), (lines{request('V', "alice", "secret1"), request('A', "alice", "secret1")}));

  // Known now: the cache answers alone.
  EXPECT_EQ(static_check("cache gwpasswd", "alice", "secret1"), AUTH_OK);
  EXPECT_EQ(method(), "cache");

  // Another pair is not known, and a failure is not remembered.
  ASSERT_EQ(standin().control("reset"), "!ok");
  EXPECT_EQ(static_check("cache gwpasswd", "alice", "wrong"), AUTH_FAILED);
  EXPECT_EQ(method(), "gwpasswd");
  // The reset above emptied the list, so a lone "V" here proves that no "A" followed the failed
  // check.
  EXPECT_EQ(requests(), lines{request('V', "alice", "wrong")});
  EXPECT_EQ(log.dump().find("secret1"), std::string::npos);
}

TEST_F(CacheMech, TwoTriesAgainstASilentDaemon) {
  ASSERT_EQ(standin().control("mode silent"), "!ok");
  statsd_set_wait_hook(no_wait);
  ASSERT_EQ(auth_start("cache", "", 0, stats, &session), 0);
  EXPECT_EQ(auth_static_check("alice", "secret1", &session), AUTH_NOT_CACHED);
  EXPECT_EQ(auth_remember("alice", "secret1", &session), 1);
  const std::string v = request('V', "alice", "secret1"), a = request('A', "alice", "secret1");
  // Both operations send the same request twice and then give up: the check reports the pair as
  // not cached, and the remembering returns 1.
  EXPECT_EQ(requests(), (lines{v, v, a, a}));
}

TEST_F(CacheMech, WithoutAConversationNothingIsAsked) {
  ASSERT_EQ(auth_start("cache", "", 0, nullptr, &session), 0);
  // With a null record there is nothing to build a request id from, so the result is a plain
  // failure and not AUTH_NOT_CACHED, which the silent daemon gave.
  EXPECT_EQ(auth_static_check("alice", "secret1", &session), AUTH_FAILED);
  EXPECT_EQ(auth_remember("alice", "secret1", &session), 1);
  EXPECT_EQ(log.texts(), (lines{"301 Internal warning: No stats block for op=V for username=alice",
                                "301 Internal warning: No stats block for op=A for username=alice"}));
  EXPECT_TRUE(requests().empty());
  char user[16];
  EXPECT_EQ(auth_get_user(user, sizeof user, &session), 1);
}

TEST_F(CacheMech, StatsdOffSkipsTheCacheSilently) {
  replace_file(dir + "/config.cf", "statsd=false\n");
  authdrive_result r = authdrive_run({"-s", "cache,gwpasswd", "alice", "secret1"});
  // The sequence goes straight to the gateway password and logs nothing about the missing cache.
  // Started by itself, below, the cache is refused with -1.
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Gateway Password: ", "0\t"})) << r.dump();
  EXPECT_TRUE(r.logs.empty()) << r.dump();
  r = authdrive_run({"-m", "cache"});
  EXPECT_EQ(r.value("start"), "-1");
}

TEST_F(CacheMech, PreviousCarriesUserAndMethod) {
  struct previous_case {
    const char* data;
    const char* user;
    const char* method;
  } cases[] = {
      {"skey alice", "alice", "skey"},
      {"  skey  alice", "-alice", "skey"},  // the user is all after one blank
      {"skey", "(none)", "skey"},
      {"", "(none)", ""},
  };
  // The text is split into method and user: leading blanks are skipped, the method ends at the
  // next blank, and one blank is dropped. In the second case a blank is therefore left at the head
  // of the name, and the getter gives it back as "-".
  for (const auto& c : cases) {
    auth_end(&session);
    ASSERT_EQ(auth_start("*previous*", c.data, 0, nullptr, &session), 0) << c.data;
    char buf[64];
    EXPECT_EQ(auth_get_user(buf, sizeof buf, &session) == 0 ? std::string(buf) : "(none)", c.user) << c.data;
    ASSERT_EQ(auth_get_method(buf, sizeof buf, &session), 0);
    EXPECT_STREQ(buf, c.method);
    ASSERT_EQ(auth_get_scheme(buf, sizeof buf, &session), 0);
    EXPECT_STREQ(buf, c.method);
  }
  // A name too long for its field is refused, never cut.
  const std::string long_user = "skey " + std::string(32, 'u');
  EXPECT_EQ(auth_start("*previous*", long_user.c_str(), 0, nullptr, &session), 1);

  // Gives the two names as separate arguments instead of one text; the getters must answer as they
  // do for a parsed text.
  ASSERT_EQ(auth_use_previous("bob", "radius", &session), 0);
  char buf[64];
  ASSERT_EQ(auth_get_user(buf, sizeof buf, &session), 0);
  EXPECT_STREQ(buf, "bob");
  ASSERT_EQ(auth_get_method(buf, sizeof buf, &session), 0);
  EXPECT_STREQ(buf, "radius");
}

}  // namespace
