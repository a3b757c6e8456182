// Statistics daemon client against the stand-in (standin/statsd), which is
// told to answer normally, not at all, late, with a stale sequence number
// first, or "N".  The waits of a silent daemon are seen through the wait
// seam instead of being slept.
#include "runtime/stats/statsd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/temp_files.h"

namespace {

StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0"});
  return s;
}

std::mutex waits_mu;
std::vector<int> waits;

// Records each wait and reports a time-out at once.
int no_wait(int, int timeout_ms) {
  std::lock_guard<std::mutex> g(waits_mu);
  waits.push_back(timeout_ms);
  return 0;
}

// The real wait at a fifth of the time: 200, 400 and 600 ms for three
// tries.
int fast_wait(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms / 5);
}

class StatsdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeClock clock{1800000000};
    replace_file(test_config_dir() + "/config.cf",
                 "port.velmar-statsd=" + std::to_string(standin().port()) + "\n");
  }
  void SetUp() override { ASSERT_EQ(standin().control("reset"), "!ok"); }
  void TearDown() override { statsd_set_wait_hook(nullptr); }

  // The commands the stand-in received since the last reset.
  std::string received() { return standin().control("requests"); }

  LogCapture log;
};

TEST_F(StatsdTest, AnswerTextIsCopiedAndCutToTheBuffer) {
  char buf[64];
  EXPECT_EQ(statsd_request(buf, sizeof buf, "N alice 192.0.2.5 nuvra staff,web\n", 4), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(statsd_request(buf, sizeof buf, "L alice 192.0.2.5 *\n", 4), 1);
  EXPECT_STREQ(buf, "alice nuvra 1 3600 3600");
  char small[6] = "xxxxx";
  EXPECT_EQ(statsd_request(small, sizeof small, "L alice 192.0.2.5 *\n", 4), 1);
  EXPECT_STREQ(small, "alice");
  char one[1] = {'x'};
  EXPECT_EQ(statsd_request(one, sizeof one, "L alice 192.0.2.5 *\n", 4), 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(statsd_command("E no-such-ticket", 3), 0) << "an N answer";
  EXPECT_EQ(
      received(),
      "!ok\nN alice 192.0.2.5 nuvra staff,web\nL alice 192.0.2.5 *\nL alice 192.0.2.5 *\nL alice 192.0.2.5 "
      "*\nE no-such-ticket");
  EXPECT_EQ(log.count("301 "), 0u) << log.dump();
}

TEST_F(StatsdTest, SilentDaemonWaitsOneTwoAndThreeSeconds) {
  ASSERT_EQ(standin().control("mode silent"), "!ok");
  waits.clear();
  statsd_set_wait_hook(no_wait);
  char buf[16] = "untouched";
  EXPECT_EQ(statsd_request(buf, sizeof buf, "O 1_2_3", 3), 0);
  EXPECT_STREQ(buf, "untouched") << "without an answer the buffer is left alone";
  EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 3000}));
  EXPECT_EQ(
      log.texts(),
      (std::vector<std::string>{"301 Internal warning: Timed out waiting for response from stats daemon"}));
  EXPECT_EQ(received(), "!ok\nO 1_2_3\nO 1_2_3\nO 1_2_3") << "each try sends the request again";
}

TEST_F(StatsdTest, StaleSequenceNumberIsIgnored) {
  ASSERT_EQ(standin().control("mode stale"), "!ok");
  char buf[128];
  EXPECT_EQ(statsd_request(buf, sizeof buf, "D http tkt1", 3), 1);
  EXPECT_EQ(statsd_request(buf, sizeof buf, "E tkt1 1", 3), 1);
  // The time left may have crossed a second boundary since the "D".
  EXPECT_THAT(std::string(buf), testing::AnyOf("1 3600 3600", "1 3600 3599"))
      << "the answer with the current number, not the stale one";
  EXPECT_EQ(log.count("301 "), 0u) << log.dump();
}

TEST_F(StatsdTest, LateAnswerToAnEarlierTryCounts) {
  // The first try's wait (200 ms here) runs out before the answer (300 ms);
  // the answer to the same request is taken in a later try.
  ASSERT_EQ(standin().control("mode late 300"), "!ok");
  statsd_set_wait_hook(fast_wait);
  EXPECT_EQ(statsd_command("D * late", 3), 1);
  EXPECT_EQ(log.count("Timed out"), 0u) << log.dump();
  const std::string got = received();
  EXPECT_TRUE(got.starts_with("!ok\nD * late\nD * late")) << got;
}

TEST_F(StatsdTest, CommandLongerThan492CharactersIsRefusedUnsent) {
  const std::string fits = "S " + std::string(490, 'a');
  const std::string too_long = fits + "b";
  ASSERT_EQ(fits.size(), 492u);
  EXPECT_EQ(statsd_command(too_long.c_str(), 3), 0);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"401 Internal error: command too long to statsd: " + too_long}));
  EXPECT_EQ(received(), "!ok") << "nothing was sent";
  EXPECT_EQ(statsd_command(fits.c_str(), 3), 1);
  EXPECT_EQ(received(), "!ok\n" + fits);
}

TEST_F(StatsdTest, NoAnswersWhenToldSo) {
  ASSERT_EQ(standin().control("mode no"), "!ok");
  char buf[128] = "keep";
  EXPECT_EQ(statsd_request(buf, sizeof buf, "D * x", 3), 0);
  EXPECT_STREQ(buf, "") << "an N answer has an empty text";
  ASSERT_EQ(standin().control("mode normal"), "!ok");
  ASSERT_EQ(standin().control("script B Y 10.0.0.1 192.0.2.1 7.static.6"), "!ok");
  EXPECT_EQ(statsd_request(buf, sizeof buf, "B 198.51.100.9", 3), 1);
  EXPECT_STREQ(buf, "10.0.0.1 192.0.2.1 7.static.6");
}

// The daemon's word that it maps no area of the process named is an "N"
// with exactly that text; the client notes the request it answered.
TEST_F(StatsdTest, UnknownAreaAnswerIsNotedByItsRequest) {
  const struct {
    const char* script;
    bool unknown;
  } cases[] = {
      {"N unknown area", true},   {"N unknown area now", true}, {"Y unknown area", false},
      {"N unknown areas", false}, {"N unknown", false},         {"N", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(standin().control(std::string("script O ") + c.script), "!ok");
    const uint64_t before = statsd_unknown_area_at();
    char buf[64];
    statsd_request(buf, sizeof buf, "O 4242_0_0", 1);
    EXPECT_EQ(statsd_unknown_area_at(), c.unknown ? statsd_last_request() : before) << c.script;
    EXPECT_NE(statsd_last_request(), before) << "every request has a new number";
  }
  // The stand-in itself, which maps no area of that process.
  ASSERT_EQ(standin().control("script O off"), "!ok");
  char buf[64];
  EXPECT_EQ(statsd_request(buf, sizeof buf, "O 4242_3_17", 1), 0);
  EXPECT_STREQ(buf, STATSD_UNKNOWN_AREA);
  EXPECT_EQ(statsd_unknown_area_at(), statsd_last_request());
}

// A request answered after one that went unanswered shows the daemon back;
// answers without a silence before them show nothing.
TEST_F(StatsdTest, AnswerAfterASilenceIsNoted) {
  EXPECT_EQ(statsd_command("D * one", 1), 1);
  const uint64_t before = statsd_returned_at();
  EXPECT_FALSE(statsd_silent());
  EXPECT_EQ(statsd_command("D * two", 1), 1);
  EXPECT_EQ(statsd_returned_at(), before) << "no silence came before";

  ASSERT_EQ(standin().control("mode silent"), "!ok");
  statsd_set_wait_hook(no_wait);
  EXPECT_EQ(statsd_command("D * three", 2), 0);
  EXPECT_TRUE(statsd_silent());
  EXPECT_EQ(statsd_command("D * four", 1), 0);
  EXPECT_EQ(statsd_returned_at(), before);

  ASSERT_EQ(standin().control("mode normal"), "!ok");
  statsd_set_wait_hook(nullptr);
  EXPECT_EQ(statsd_command("D * five", 1), 1);
  const uint64_t back = statsd_last_request();
  EXPECT_EQ(statsd_returned_at(), back);
  EXPECT_FALSE(statsd_silent());
  EXPECT_EQ(statsd_command("D * six", 1), 1);
  EXPECT_EQ(statsd_returned_at(), back);
}

// Each thread knows the number of its own last request.
TEST_F(StatsdTest, LastRequestNumberIsTheThreads) {
  uint64_t mine = 0, theirs = 0;
  EXPECT_EQ(statsd_command("D * mine", 1), 1);
  mine = statsd_last_request();
  std::thread other([&] {
    EXPECT_EQ(statsd_last_request(), 0u) << "none yet on this thread";
    EXPECT_EQ(statsd_command("D * theirs", 1), 1);
    theirs = statsd_last_request();
  });
  other.join();
  EXPECT_EQ(theirs, mine + 1);
  EXPECT_EQ(statsd_last_request(), mine);
}

TEST(StatsdAnswer, ParsesSequenceVerdictAndText) {
  const struct {
    const char* data;
    int ok;
    int32_t seq;
    int yes;
    const char* text;
  } cases[] = {
      {"5 Y", 0, 5, 1, ""},
      {"5 Y 10.0.0.1", 0, 5, 1, "10.0.0.1"},
      {"5 Yes  two blanks", 0, 5, 1, " two blanks"},
      {"17\tN\nwhy", 0, 17, 0, "why"},
      {"  -3 N", 0, -3, 0, ""},
      {"2147483647 Y", 0, 2147483647, 1, ""},
      {"-2147483648 Y", 0, INT32_MIN, 1, ""},
      {"2147483648 Y", -1, 0, 0, ""},
      {"5", -1, 0, 0, ""},
      {"5 ", -1, 0, 0, ""},
      {"5 y", -1, 0, 0, ""},
      {"5x Y", -1, 0, 0, ""},
      {"Y 5", -1, 0, 0, ""},
      {"", -1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    statsd_answer a{};
    const size_t len = strlen(c.data);
    ASSERT_EQ(statsd_answer_parse(c.data, len, &a), c.ok) << c.data;
    if (c.ok != 0) continue;
    EXPECT_EQ(a.seq, c.seq) << c.data;
    EXPECT_EQ(a.yes, c.yes) << c.data;
    EXPECT_EQ(std::string(c.data + a.text_at, len - a.text_at), c.text) << c.data;
  }
}

}  // namespace
