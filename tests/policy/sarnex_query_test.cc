// Gateway-control query client against a server at the sarnsock path of
// the test configuration directory.  Cases that need no scripted fault use
// only the SarnsockServer interface, so the real daemon can stand in; the
// others script the fake.  Pauses between attempts are recorded, not slept.
#include "policy/sarnex_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

std::mutex pause_mu;
std::vector<unsigned long> pauses;

void record_pause(unsigned long usec) {
  std::lock_guard<std::mutex> g(pause_mu);
  pauses.push_back(usec);
}

const std::string kVerify =
    "Vdns 192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example 67174400\n";

class SarnexQueryTest : public ::testing::Test {
 protected:
  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }

  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  FakeSarnex fake;
  SarnsockServer& server = fake;
  LogCapture log;

  void SetUp() override {
    use_config("");  // log switch off unless a case says otherwise
    sarnex_query_test_reset();
    sarnex_query_set_pause(record_pause);
    std::lock_guard<std::mutex> g(pause_mu);
    pauses.clear();
  }
  void TearDown() override {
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
    std::lock_guard<std::mutex> g(pause_mu);
    return pauses;
  }
};

TEST_F(SarnexQueryTest, AnswersOneLineAndClosesAfterEachAnswerByDefault) {
  server.start();
  outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, "VOK noauth .v300\n");
  o = ask("Aalice 67174400\n");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.answer, "AOK noauth .v300\n");
  EXPECT_EQ(fake.requests(),
            (std::vector<std::string>{kVerify.substr(0, kVerify.size() - 1), "Aalice 67174400"}));
  EXPECT_EQ(fake.connections(), 2u) << "mode 0 opens a connection per query";
  EXPECT_TRUE(recorded_pauses().empty());
}

TEST_F(SarnexQueryTest, KeepOpenModes) {
  server.start();
  sarnex_query_keep_open(1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_EQ(fake.connections(), 1u) << "mode 1 keeps the channel";
  sarnex_query_keep_open(0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_EQ(fake.connections(), 2u) << "mode 0 closed the channel at once";

  sarnex_query_keep_open(-1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  sarnex_query_keep_open(0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  sarnex_query_keep_open(1);
  sarnex_query_keep_open(0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_EQ(fake.connections(), 3u) << "mode -1 outlives later requests for 0 or 1";
}

TEST_F(SarnexQueryTest, MissingSocketFileReturnsAtOnce) {
  use_config("log.sarnex.dns=1\n");
  const outcome o = ask(kVerify);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, ENOENT);
  EXPECT_TRUE(recorded_pauses().empty()) << "no pause before giving up";
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"120 sarnex Info: Query '" + kVerify.substr(0, kVerify.size() - 1) +
                                     " ' -> no response"});
}

TEST_F(SarnexQueryTest, SilentCloseGivesEpipeWithoutRetry) {
  fake.script({FakeSarnex::close_silently()});
  server.start();
  use_config("log.sarnex.dns=1\n");
  outcome o = ask(kVerify);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, EPIPE);
  EXPECT_EQ(fake.requests().size(), 1u) << "no second attempt";
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_TRUE(recorded_pauses().empty());
  EXPECT_TRUE(log.contains("120 sarnex Info: Query 'Vdns 192.0.2.7@192.0.2.1") &&
              log.contains("' -> read error"))
      << log.dump();
  o = ask(kVerify);
  EXPECT_EQ(o.rc, 0) << "the next query connects afresh";
}

TEST_F(SarnexQueryTest, CutAnswerThenCloseIsAReadError) {
  // Half an answer must not pass for a whole one: the words that restrict
  // a rule come after its first words.
  fake.script({FakeSarnex::answer_and_close("VOK noauth")});
  server.start();
  const outcome o = ask(kVerify);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, EPIPE);
  EXPECT_TRUE(recorded_pauses().empty());
}

TEST_F(SarnexQueryTest, AnswerThatFillsTheBufferIsTooLong) {
  const size_t size = 32;
  const std::string fits = "VOK noauth ruleid.123456 .v300\n";  // size - 1 bytes
  ASSERT_EQ(fits.size(), size - 1);
  const std::string too_long = "VOK noauth ruleid.1234567 .v300\n";
  ASSERT_EQ(too_long.size(), size);
  fake.script({FakeSarnex::answer(fits), FakeSarnex::answer(too_long)});
  server.start();
  use_config("log.sarnex.dns=1\n");
  sarnex_query_keep_open(1);
  outcome o = ask(kVerify, size);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.answer, fits);
  o = ask(kVerify, size);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, ENOMEM);
  EXPECT_TRUE(log.contains("' -> response too long")) << log.dump();
  ASSERT_EQ(ask(kVerify, size).rc, 0);
  EXPECT_EQ(fake.connections(), 2u) << "the over-long answer closed the kept channel";
}

TEST_F(SarnexQueryTest, RefusedConnectsAreRetriedFifteenTimesWithGrowingPauses) {
  server.start();
  fake.stop_keep_file();  // a socket file with nobody behind it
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

TEST_F(SarnexQueryTest, KeptChannelReconnectsAfterServerRestart) {
  server.start();
  sarnex_query_keep_open(-1);
  ASSERT_EQ(ask(kVerify).rc, 0);
  server.restart();
  const outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, "VOK noauth .v300\n");
  EXPECT_EQ(recorded_pauses().size(), 1u) << "one failed write on the old connection, then a fresh one";
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_EQ(recorded_pauses().size(), 1u);
}

TEST_F(SarnexQueryTest, AnswerInPiecesIsReadUpToItsNewline) {
  fake.script({FakeSarnex::in_pieces({"VOK no", "auth rule", "id.7 .v300", "\n"})});
  server.start();
  const outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, "VOK noauth ruleid.7 .v300\n");
}

TEST_F(SarnexQueryTest, RequestMustBeOneLineWithinTheDaemonsLimit) {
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
    const size_t before = fake.requests().size();
    const outcome o = ask(c.request);
    EXPECT_EQ(o.rc, c.sent ? 0 : -1) << c.request.size();
    EXPECT_EQ(fake.requests().size(), before + (c.sent ? 1 : 0)) << c.request.size();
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

TEST_F(SarnexQueryTest, LogSwitchIsFixedByTheFirstVerifyOrQuery) {
  server.start();
  use_config("log.sarnex.dns=1\nlog.sarnex.ftp=0\n");
  // An "A" line before any verify reads no switch and is not logged.
  ASSERT_EQ(ask("Aalice 67174400\n").rc, 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  ASSERT_EQ(ask(kVerify).rc, 0);
  ASSERT_EQ(ask("Vftp 192.0.2.7 a 198.51.100.9 b 67174400\n").rc, 0);
  ASSERT_EQ(ask("Aalice 67174400\n").rc, 0);
  EXPECT_EQ(
      log.texts(),
      (std::vector<std::string>{
          "120 sarnex Info: Query '" + kVerify.substr(0, kVerify.size() - 1) + " ' -> 'VOK noauth .v300 '",
          "120 sarnex Info: Query 'Vftp 192.0.2.7 a 198.51.100.9 b 67174400 ' -> 'VOK noauth .v300 '",
          "120 sarnex Info: Query 'Aalice 67174400 ' -> 'AOK noauth .v300 '"}));

  sarnex_query_test_reset();
  log.clear();
  ASSERT_EQ(ask("Qftp 192.0.2.7 a 198.51.100.9 b 67174400 1 alice\n").rc, 0);
  ASSERT_EQ(ask(kVerify).rc, 0);
  EXPECT_TRUE(log.texts().empty()) << "switched off by the first service asked: " << log.dump();
}

TEST_F(SarnexQueryTest, ConcurrentQueriesEachGetTheirOwnAnswer) {
  fake.set_default([](const std::string& line) { return "VOK " + line.substr(1) + " .v300\n"; });
  server.start();
  sarnex_query_keep_open(-1);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "dns " + std::to_string(t) + "-" + std::to_string(i);
        char buf[256];
        const int rc = sarnex_query(("V" + body + "\n").c_str(), buf, sizeof buf);
        if (rc != 0 || std::string(buf) != "VOK " + body + " .v300\n") {
          std::lock_guard<std::mutex> g(mu);
          wrong.push_back(body + " -> " + (rc == 0 ? std::string(buf) : "error"));
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  EXPECT_EQ(fake.connections(), 1u);
}

// The answer reader over scripted reads: every split of an answer gives the
// same result.
struct chunks {
  std::vector<std::string> parts;
  size_t next = 0;
};

ssize_t read_chunk(void* source, char* buf, size_t size) {
  auto* c = static_cast<chunks*>(source);
  if (c->next == c->parts.size()) return 0;
  std::string& p = c->parts[c->next];
  const size_t n = std::min(size, p.size());
  memcpy(buf, p.data(), n);
  p.erase(0, n);
  if (p.empty()) ++c->next;
  return static_cast<ssize_t>(n);
}

TEST(SarnexReadAnswer, SplitsOfOneAnswer) {
  const std::string answer = "VOK noauth ruleid.9 .v300\n";
  for (size_t a = 1; a < answer.size(); ++a) {
    for (size_t b = a; b < answer.size(); ++b) {
      chunks c{{answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}};
      std::erase_if(c.parts, [](const std::string& s) { return s.empty(); });
      char buf[64];
      ASSERT_EQ(sarnex_read_answer(read_chunk, &c, buf, sizeof buf), ssize_t(answer.size())) << a << " " << b;
      EXPECT_EQ(std::string(buf), answer);
    }
  }
}

TEST(SarnexReadAnswer, EdgesOfTheBuffer) {
  struct edge_case {
    std::vector<std::string> parts;
    size_t size;
    ssize_t result;
    int err;
  } cases[] = {
      {{"VOK\n"}, 5, 4, 0},                      // size - 1 bytes
      {{"VOK\n"}, 4, -1, ENOMEM},                // fills the buffer
      {{"VO", "K\n"}, 4, -1, ENOMEM},            // fills it in two reads
      {{"VOK", std::string(1, '\0')}, 4, 4, 0},  // full, but its last byte is a NUL
      {{}, 8, -1, EPIPE},                        // nothing at all
      {{"VOK no"}, 16, -1, EPIPE},               // end of stream before the newline
      {{"VOK\nVNO\n"}, 16, 8, 0},                // the bytes of the one read are kept
  };
  for (auto& c : cases) {
    chunks ch{c.parts};
    std::vector<char> buf(c.size, '#');
    errno = 0;
    EXPECT_EQ(sarnex_read_answer(read_chunk, &ch, buf.data(), buf.size()), c.result) << c.size;
    if (c.result < 0)
      EXPECT_EQ(errno, c.err);
    else
      EXPECT_EQ(strlen(buf.data()), std::min<size_t>(c.result, c.size - 1));
  }
}

}  // namespace
