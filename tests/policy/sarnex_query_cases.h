// Query-client cases that need no scripted fault: they talk to "a server at
// the sarnsock path" through SarnsockServer, so they run against the
// scripted stand-in (tests/policy/sarnex_query_test.cc) and against the
// real daemon (tests/lab/sarnex_query_real_test.cc) alike.  Each test
// program instantiates them with its kind of server.  Pauses between
// attempts are recorded, not slept.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/sarnex_query.h"
#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

struct sarnex_server_kind {
  std::string name;
  std::function<std::unique_ptr<SarnsockServer>()> make;
  // The configuration directory the server and the client share.
  std::function<std::string()> config_dir;
  // The answer line to a request of the letter for a connection allowed for
  // the service (for "A": the service of the last "V" of the id).
  std::function<std::string(char letter, const std::string& service)> answer;
};

namespace sarnex_query_cases {

inline std::mutex& pause_mu() {
  static std::mutex mu;
  return mu;
}
inline std::vector<unsigned long>& pauses() {
  static std::vector<unsigned long> v;
  return v;
}
inline void record_pause(unsigned long usec) {
  std::lock_guard<std::mutex> g(pause_mu());
  pauses().push_back(usec);
}

inline const std::string kVerify =
    "Vdns 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example 67174400\n";

}  // namespace sarnex_query_cases

// The client side both fixtures share: a fresh clock, the log switch in
// config.cf, recorded pauses and one call of the client.  Base is the
// GoogleTest fixture class it extends.
template <typename Base>
class SarnexQueryFixture : public Base {
 protected:
  explicit SarnexQueryFixture(std::string config_dir) : dir(std::move(config_dir)) {}

  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }

  std::string dir;
  FakeClock clock{fresh_time()};
  LogCapture log;

  void start_client() {
    use_config("");  // log switch off unless a case says otherwise
    sarnex_query_test_reset();
    sarnex_query_set_pause(sarnex_query_cases::record_pause);
    std::lock_guard<std::mutex> g(sarnex_query_cases::pause_mu());
    sarnex_query_cases::pauses().clear();
  }
  void stop_client(SarnsockServer& server) {
    sarnex_query_test_reset();
    sarnex_query_set_pause(nullptr);
    server.stop();
    retire_file(paths_sarnsock());
  }

  // config.cf for the log switch; the next lookup sees it.
  void use_config(std::string_view text) {
    replace_file(dir + "/config.cf", text);
    clock.advance(16);
  }

  struct outcome {
    int rc;
    int err;
    std::string answer;
  };
  outcome ask(const std::string& request, size_t size = 2100) {
    std::vector<char> buf(size, '#');
    errno = 0;
    const int rc = sarnex_query(request.c_str(), buf.data(), size);
    const int err = errno;
    return {rc, err, rc == 0 ? std::string(buf.data()) : std::string()};
  }

  std::vector<unsigned long> recorded_pauses() {
    std::lock_guard<std::mutex> g(sarnex_query_cases::pause_mu());
    return sarnex_query_cases::pauses();
  }
};

class SarnexQueryCases : public SarnexQueryFixture<::testing::TestWithParam<const sarnex_server_kind*>> {
 protected:
  SarnexQueryCases() : SarnexQueryFixture(GetParam()->config_dir()) {}

  const sarnex_server_kind& kind = *GetParam();
  std::unique_ptr<SarnsockServer> owned = kind.make();
  SarnsockServer& server = *owned;
  // Set when the server is the scripted stand-in, whose requests and
  // connections can be counted.
  FakeSarnex* fake = dynamic_cast<FakeSarnex*>(owned.get());

  void SetUp() override { start_client(); }
  void TearDown() override { stop_client(server); }

  std::string answer(char letter, const std::string& service) const { return kind.answer(letter, service); }
  // The answer without its newline, as the client's log shows it.
  std::string logged(char letter, const std::string& service) const {
    std::string a = answer(letter, service);
    a.pop_back();
    return a;
  }
};

TEST_P(SarnexQueryCases, AnswersOneLineAndClosesAfterEachAnswerByDefault) {
  using sarnex_query_cases::kVerify;
  server.start();
  outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, answer('V', "dns"));
  o = ask("Aalice 67174400\n");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.answer, answer('A', "dns"));
  if (fake) {
    EXPECT_EQ(fake->requests(),
              (std::vector<std::string>{kVerify.substr(0, kVerify.size() - 1), "Aalice 67174400"}));
    EXPECT_EQ(fake->connections(), 2u) << "mode 0 opens a connection per query";
  }
  EXPECT_TRUE(recorded_pauses().empty());
}

TEST_P(SarnexQueryCases, KeepOpenModes) {
  using sarnex_query_cases::kVerify;
  server.start();
  auto connections_are = [&](size_t n, const char* why) {
    if (fake) {
      EXPECT_EQ(fake->connections(), n) << why;
    }
  };
  sarnex_query_keep_open(1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  connections_are(1, "mode 1 keeps the channel");
  sarnex_query_keep_open(0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  connections_are(2, "mode 0 closed the channel at once");

  sarnex_query_keep_open(-1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  sarnex_query_keep_open(0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  sarnex_query_keep_open(1);
  sarnex_query_keep_open(0);
  const outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.answer, answer('V', "dns"));
  connections_are(3, "mode -1 outlives later requests for 0 or 1");
}

TEST_P(SarnexQueryCases, MissingSocketFileReturnsAtOnce) {
  using sarnex_query_cases::kVerify;
  use_config("log.sarnex.dns=1\n");
  const outcome o = ask(kVerify);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, ENOENT);
  EXPECT_TRUE(recorded_pauses().empty()) << "no pause before giving up";
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"120 sarnex Info: Query '" + kVerify.substr(0, kVerify.size() - 1) +
                                     " ' -> no response"});
}

TEST_P(SarnexQueryCases, RefusedConnectsAreRetriedFifteenTimesWithGrowingPauses) {
  using sarnex_query_cases::kVerify;
  server.start();
  server.stop_keep_file();  // a socket file with nobody behind it
  const outcome o = ask(kVerify);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, ECONNREFUSED);
  const std::vector<unsigned long> p = recorded_pauses();
  ASSERT_EQ(p.size(), size_t(SARNEX_QUERY_ATTEMPTS - 1));
  for (size_t i = 0; i < p.size(); ++i) {
    const unsigned long base = 50000ul * (i + 1);
    EXPECT_GE(p[i], base) << "pause " << i + 1;
    EXPECT_LE(p[i], base + 0xffff) << "pause " << i + 1;
  }
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: Unable to connect to sarnex: Connection refused"})
      << "the warning is logged whatever the switch says";
}

TEST_P(SarnexQueryCases, KeptChannelReconnectsAfterServerRestart) {
  using sarnex_query_cases::kVerify;
  server.start();
  sarnex_query_keep_open(-1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  server.restart();
  const outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, answer('V', "dns"));
  EXPECT_EQ(recorded_pauses().size(), 1u) << "one failed write on the old connection, then a fresh one";
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_EQ(recorded_pauses().size(), 1u);
}

TEST_P(SarnexQueryCases, RequestMustBeOneLineWithinTheDaemonsLimit) {
  server.start();
  const std::string head = "Vdns ";
  auto line_of = [&](size_t chars, const std::string& end) {
    return head + std::string(chars - head.size(), 'x') + end;
  };
  struct sent_case {
    std::string request;
    bool sent;
  } cases[] = {
      {line_of(SARNEX_LINE_MAX, "\n"), true},
      {line_of(SARNEX_LINE_MAX, "\r\n"), true},
      {line_of(SARNEX_LINE_MAX + 1, "\n"), false},
      {"Vdns a b\nVdns c d\n", false},
      {"Vdns a b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    log.clear();
    const size_t before = fake ? fake->requests().size() : 0;
    const outcome o = ask(c.request);
    EXPECT_EQ(o.rc, c.sent ? 0 : -1) << c.request.size();
    if (fake) {
      EXPECT_EQ(fake->requests().size(), before + (c.sent ? 1 : 0)) << c.request.size();
    }
    if (!c.sent) {
      EXPECT_EQ(o.err, EINVAL);
      EXPECT_EQ(log.texts(),
                std::vector<std::string>{
                    "301 Internal warning: Query for sarnex not sent: not one line of at most 3099 "
                    "characters (" +
                    std::to_string(c.request.size()) + " bytes)"});
    }
  }
}

TEST_P(SarnexQueryCases, LogSwitchIsFixedByTheFirstVerifyOrQuery) {
  using sarnex_query_cases::kVerify;
  server.start();
  use_config("log.sarnex.dns=1\nlog.sarnex.ftp=0\n");
  // An "A" line before any verify reads no switch and is not logged.
  ASSERT_EQ(ask("Aalice 67174400\n").rc, 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  ASSERT_EQ(ask(kVerify).rc, 0);
  ASSERT_EQ(ask("Vftp 192.0.2.7 a 198.51.100.9 b 67174400\n").rc, 0);
  ASSERT_EQ(ask("Aalice 67174400\n").rc, 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "120 sarnex Info: Query '" + kVerify.substr(0, kVerify.size() - 1) + " ' -> '" +
                                 logged('V', "dns") + " '",
                             "120 sarnex Info: Query 'Vftp 192.0.2.7 a 198.51.100.9 b 67174400 ' -> '" +
                                 logged('V', "ftp") + " '",
                             "120 sarnex Info: Query 'Aalice 67174400 ' -> '" + logged('A', "ftp") + " '"}));

  sarnex_query_test_reset();
  log.clear();
  ASSERT_EQ(ask("Qftp 192.0.2.7 a 198.51.100.9 b 67174400 1 alice\n").rc, 0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_TRUE(log.texts().empty()) << "switched off by the first service asked: " << log.dump();
}
