// Refusal lines at a bounded rate: one line per sender and minute, the
// count of the refusals in between with the sender's next line, and a
// table that a flood of distinct senders cannot grow.
#include "runtime/log/refusal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// One refusal of a script: at that second, from that sender; what the
// table says.
struct step {
  int64_t at;
  const char* sender;
  bool log;
  uint64_t suppressed;
  const char* counted_as;
};

TEST(Refusal, OneLinePerSenderAndMinuteWithTheCountAfter) {
  const step script[] = {
      {1000, "user 65534", true, 0, "user 65534"},  // first: logged
      {1001, "user 65534", false, 0, nullptr},      // within its minute: counted
      {1030, "user 65534", false, 0, nullptr},
      {1030, "user 1000", true, 0, "user 1000"},  // another sender has its own minute
      {1059, "user 65534", false, 0, nullptr},
      {1060, "user 65534", true, 3, "user 65534"},  // a minute on: logged, with the 3 between
      {1061, "user 65534", false, 0, nullptr},
      {1200, "user 65534", true, 1, "user 65534"},  // the count waits for the next line
      {1300, "user 65534", true, 0, "user 65534"},  // nothing in between: no count
      {1250, "user 65534", true, 0, "user 65534"},  // a clock that went back logs
  };
  refusal_table table{};
  for (const step& s : script) {
    const refusal_verdict v = refusal_admit(&table, s.sender, s.at);
    SCOPED_TRACE(std::string(s.sender) + " at " + std::to_string(s.at));
    EXPECT_EQ(v.log, s.log);
    if (!s.log) continue;
    EXPECT_EQ(v.suppressed, s.suppressed);
    EXPECT_STREQ(v.counted_as, s.counted_as);
  }
}

TEST(Refusal, AFloodOfSendersSharesOnePlaceOnceTheTableIsFull) {
  refusal_table table{};
  auto fill = [&](int first, int64_t at) {
    for (size_t i = 0; i < REFUSAL_SENDERS; ++i)
      ASSERT_TRUE(
          refusal_admit(&table, ("user " + std::to_string(first + static_cast<int>(i))).c_str(), at).log)
          << i;
  };
  fill(1000, 100);
  // Every place holds a sender within its minute: the rest of the flood
  // gets one line for all of them.
  EXPECT_TRUE(refusal_admit(&table, "user 5000", 101).log);
  for (int i = 0; i < 500; ++i)
    EXPECT_FALSE(refusal_admit(&table, ("user " + std::to_string(6000 + i)).c_str(), 102).log);
  // The senders of the table are still told apart from the flood.
  EXPECT_FALSE(refusal_admit(&table, "user 1007", 103).log);
  // A minute on the places are free again; a new flood fills them and
  // the one after it is logged for the others, with their count.
  fill(2000, 161);
  const refusal_verdict others = refusal_admit(&table, "user 9999", 162);
  ASSERT_TRUE(others.log);
  EXPECT_EQ(others.suppressed, 500u);
  EXPECT_STREQ(others.counted_as, "other senders");
}

TEST(Refusal, APlaceGoesFirstToASenderWithNothingCounted) {
  refusal_table table{};
  auto sender = [](size_t i) { return "host 192.0.2." + std::to_string(i); };
  for (size_t i = 0; i < REFUSAL_SENDERS; ++i) ASSERT_TRUE(refusal_admit(&table, sender(i).c_str(), 100).log);
  // Sender 0 has a refusal counted; every minute passes.
  EXPECT_FALSE(refusal_admit(&table, sender(0).c_str(), 101).log);
  // Newcomers take the places of the idle senders, never the one that
  // still owes its count while another place is left.
  for (size_t i = 0; i < REFUSAL_SENDERS - 1; ++i)
    ASSERT_TRUE(refusal_admit(&table, ("host 198.51.100." + std::to_string(i)).c_str(), 200).log) << i;
  const refusal_verdict v = refusal_admit(&table, sender(0).c_str(), 201);
  ASSERT_TRUE(v.log);
  EXPECT_EQ(v.suppressed, 1u) << "its count survived the newcomers";
}

TEST(Refusal, CountLineCarriesTheCodeOfTheLineItFollows) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"512 Unauthorized control port connect attempt from user 65534 (127.0.0.1 port 4000)",
       "512 7 more refused attempts from user 65534 were not logged"},
      {"238 nuvrad Notice: ...", "238 7 more refused attempts from user 65534 were not logged"},
      {"no code", "512 7 more refused attempts from user 65534 were not logged"},
      {"5", "512 7 more refused attempts from user 65534 were not logged"},
  };
  for (const auto& c : cases) {
    char buf[160];
    refusal_count_line(buf, sizeof buf, c.line, 7, "user 65534");
    EXPECT_STREQ(buf, c.expected) << c.line;
  }
}

TEST(Refusal, TheProcessTableLogsTheLineOnceAMinute) {
  refusal_reset();
  LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    refusal_log("host 203.0.113.7", "512 Unauthorized remote connect attempt from host %s", "203.0.113.7");
  refusal_log("host 203.0.113.8", "512 Unauthorized remote connect attempt from host %s", "203.0.113.8");
  const std::vector<std::string> texts = log.texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "512 Unauthorized remote connect attempt from host 203.0.113.7");
  EXPECT_EQ(texts.back(), "512 Unauthorized remote connect attempt from host 203.0.113.8");
  // Within the time the loop took (a stopped or starved process may take
  // over a minute), one line a minute.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(log.count("from host 203.0.113.7"), static_cast<size_t>(minutes.count()) + 1) << log.dump();
  refusal_reset();
}

}  // namespace
