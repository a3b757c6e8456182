// Gateway-control query client against a server at the sarnsock path of
// the test configuration directory.  The cases that need no scripted fault
// (tests/policy/sarnex_query_cases.h) run here against the scripted
// stand-in and in the lab against the real daemon; the others here script
// the stand-in.  Pauses between attempts are recorded, not slept.
#include "policy/sarnex_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/policy/sarnex_query_cases.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_sarnex.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

const sarnex_server_kind kScripted{
    "scripted",
    [] { return std::make_unique<FakeSarnex>(); },
    [] { return test_config_dir(); },
    [](char letter, const std::string&) { return std::string(1, letter) + "OK noauth .v300\n"; },
};

INSTANTIATE_TEST_SUITE_P(Scripted, SarnexQueryCases, ::testing::Values(&kScripted),
                         [](const auto& info) { return info.param->name; });

using sarnex_query_cases::kVerify;

class SarnexQueryTest : public SarnexQueryFixture<::testing::Test> {
 protected:
  SarnexQueryTest() : SarnexQueryFixture(test_config_dir()) {}

  FakeSarnex fake;
  SarnsockServer& server = fake;

  void SetUp() override { start_client(); }
  void TearDown() override { stop_client(server); }
};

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

TEST_F(SarnexQueryTest, AnswerInPiecesIsReadUpToItsNewline) {
  fake.script({FakeSarnex::in_pieces({"VOK no", "auth rule", "id.7 .v300", "\n"})});
  server.start();
  const outcome o = ask(kVerify);
  ASSERT_EQ(o.rc, 0) << strerror(o.err);
  EXPECT_EQ(o.answer, "VOK noauth ruleid.7 .v300\n");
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
