/*
 * Checks how log_message turns a format into a syslog record: the format picks the priority, errno
 * fills in the error text, and text with a newline or without a proper code is altered. Each test
 * sets up a LogCapture first, then logs and reads the records back.
 */
#include "runtime/log/log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "tests/support/log_capture.h"

namespace {

// The format decides, not the finished text: "%s" gives LOG_NOTICE although the text starts with
// 101.
TEST(LogCall, PriorityFollowsFirstCharacterOfFormat) {
  struct {
    const char* format;
    int priority;
  } cases[] = {
      {"101 x", LOG_INFO},  {"201 x", LOG_NOTICE}, {"301 x", LOG_WARNING}, {"401 x", LOG_ERR},
      {"501 x", LOG_ALERT}, {"601 x", LOG_CRIT},   {"701 x", LOG_EMERG},   {"%s", LOG_NOTICE},
      {"001 x", LOG_DEBUG}, {"801 x", LOG_DEBUG},  {"901 x", LOG_DEBUG},   {"abc", LOG_DEBUG},
  };
  for (auto& c : cases) {
    LogCapture cap;
    log_message(c.format, "101 prepared");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u) << c.format;
    EXPECT_EQ(recs[0].priority, c.priority | LOG_LOCAL0) << c.format;
  }
}

TEST(LogCall, PercentMUsesErrnoAtCallTime) {
  LogCapture cap;
  // Set after the capture is in place, so that its setup cannot change the value.
  errno = ENOENT;
  log_message("401 Internal error: open failed: %m");
  EXPECT_EQ(cap.texts().at(0), std::string("401 Internal error: open failed: ") + strerror(ENOENT));
  EXPECT_EQ(cap.records().at(0).priority, LOG_ERR | LOG_LOCAL0);
}

TEST(LogCall, PercentCapitalMGivesNumberAndText) {
  LogCapture cap;
  errno = 13;
  log_message_unchecked("401 Internal error: %s: %M", "chdir");
  EXPECT_EQ(cap.texts().at(0), std::string("401 Internal error: chdir: 13: ") + strerror(13));
}

TEST(LogCall, ZeroErrnoGivesErrorNumberText) {
  LogCapture cap;
  errno = 0;
  log_message("401 failed: %m");
  EXPECT_EQ(cap.texts().at(0), "401 failed: Error 0");
}

TEST(LogCall, EveryPercentMIsReplacedAndErrnoKept) {
  LogCapture cap;
  errno = EACCES;
  log_message("301 a %m b %m %d", 7);
  // Looking up the error text must not disturb the caller's errno.
  EXPECT_EQ(errno, EACCES);
  std::string t = strerror(EACCES);
  EXPECT_EQ(cap.texts().at(0), "301 a " + t + " b " + t + " 7");
}

// Here "%%m" is no escaped percent sign: both signs and the m give way to the error text.
TEST(LogCall, DoublePercentBeforeMIsReplacedWhole) {
  LogCapture cap;
  errno = EPERM;
  log_message("301 x%%m");
  EXPECT_EQ(cap.texts().at(0), std::string("301 x") + strerror(EPERM));
}

TEST(LogCall, UncodedLocal0TextGetsNotFormattedPrefix) {
  LogCapture cap;
  log_message("%s", "42 only two digits");
  EXPECT_EQ(cap.texts().at(0),
            "301 Internal warning: syslog message not formatted correctly: 42 only two digits");
}

TEST(LogCall, EmbeddedNewlineBecomesBlank) {
  LogCapture cap;
  log_message("101 one\ntwo");
  EXPECT_EQ(cap.texts().at(0), "101 one two");
}

}  // namespace
