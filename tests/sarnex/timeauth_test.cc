/*
 * Checks the evaluator of date/time restriction texts such as "9:00-17:00" and the cache of parsed
 * texts behind it. Table-driven tests pair a text with a UTC moment and compare the answer: 1 for
 * inside, 0 for outside, -1 for malformed. Log captures show whether a warning was written, and
 * the cache counters tell parsing, evaluation and reuse apart. The zone test takes its expected
 * answers from date(1), so they don't rest on the evaluator's own calendar arithmetic. The cache
 * and the time zone are process-wide state, so the fixture resets the first and pins the second
 * around each test.
 */
#include "sarnex/timeauth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/tz_guard.h"

namespace {

// Seconds since the epoch of a UTC calendar time "YYYY-MM-DD HH:MM:SS".
time_t utc(const char* when) {
  // The zeroed struct leaves tm_isdst at 0, so no stray value can shift the result.
  struct tm tm {};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // %d reads decimal even with a leading zero, so "08" gives 8. The count of 6 makes a mistyped
  // moment in a table fail here instead of yielding a wrong time.
  EXPECT_EQ(std::sscanf(when, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << when;
  // tm_year counts from 1900, so the year 0200 becomes -1700 and the result is a negative time_t.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC whatever TZ holds, so a moment stays the same after a test
  // switches tz_ to another zone. mktime would not.
  return timegm(&tm);
}

// The log line expected for a text quoted whole. Texts over 1024 bytes are cut and get "..."
// inside the quotes, so those tests build their line by hand.
std::string warning(const std::string& text, const char* reason) {
  return "343 datetime Warning: The date/time string '" + text + "' has an error: " + reason;
}

// Tests here compare counters with fixed numbers, such as parses equal to 3, so the cache and its
// counters have to start from zero. gtest builds a new fixture for each test, which puts tz_ back
// to UTC before SetUp runs.
class TimeAuthorize : public ::testing::Test {
 protected:
  void SetUp() override { time_cache_clear(); }
  void TearDown() override { time_cache_clear(); }
  TzGuard tz_{"UTC"};
};

// One text, one moment and the answer 1 or 0. Neighbouring rows often sit one second apart to pin
// a boundary: "22:00-6:00" still holds at 06:00:00 and no longer at 06:00:01.
struct moment_case {
  const char* text;
  const char* when;  // UTC, which is local time here
  int expected;
};

// 2024-01-01 is a Monday.
const moment_case kMoments[] = {
    // Restrictions that hold at every moment.
    {"", "2024-01-03 04:05:06", 1},
    {"   ", "2024-01-03 04:05:06", 1},
    {"gmt", "2024-01-03 23:59:59", 1},
    {"-", "2024-01-03 00:00:00", 1},
    {"-", "2024-01-03 23:59:59", 1},
    // Plain range, both ends inclusive.
    {"9:00-17:00", "2024-01-03 09:00:00", 1},
    {"9:00-17:00", "2024-01-03 17:00:00", 1},
    {"9:00-17:00", "2024-01-03 17:00:01", 0},
    {"9:00-17:00", "2024-01-03 08:59:59", 0},
    // Wrapped across midnight.
    {"22:00-6:00", "2024-01-03 23:00:00", 1},
    {"22:00-6:00", "2024-01-03 22:00:00", 1},
    {"22:00-6:00", "2024-01-03 06:00:00", 1},
    {"22:00-6:00", "2024-01-03 06:00:01", 0},
    {"22:00-6:00", "2024-01-03 12:00:00", 0},
    {"22:00-6:00", "2024-01-03 21:59:59", 0},
    // Single points hold only for the fields they set.
    {"monday", "2024-01-01 00:00:00", 1},
    {"monday", "2024-01-01 23:59:59", 1},
    {"monday", "2024-01-02 00:00:00", 0},
    {"noon", "2024-01-03 12:00:00", 1},
    {"noon", "2024-01-03 12:00:01", 0},
    {"9:00", "2024-01-03 09:00:00", 1},
    {"9:00", "2024-01-03 09:00:59", 0},
    {"midnight", "2024-01-03 00:00:00", 1},
    {"midday", "2024-01-03 12:00:00", 1},
    // Weekday ranges, plain and wrapped.
    {"monday-friday", "2024-01-01 00:00:00", 1},
    {"monday-friday", "2024-01-05 23:59:59", 1},
    {"monday-friday", "2024-01-06 00:00:00", 0},
    {"monday-friday", "2024-01-07 12:00:00", 0},
    {"friday-monday", "2024-01-05 00:00:00", 1},
    {"friday-monday", "2024-01-06 12:00:00", 1},
    {"friday-monday", "2024-01-07 12:00:00", 1},
    {"friday-monday", "2024-01-08 23:59:59", 1},
    {"friday-monday", "2024-01-09 00:00:00", 0},
    {"friday-monday", "2024-01-10 12:00:00", 0},
    {"friday-monday", "2024-01-04 23:59:59", 0},
    // Month-day ranges.
    {"december 1 - january 31", "2023-12-01 00:00:00", 1},
    {"december 1 - january 31", "2023-12-15 12:00:00", 1},
    {"december 1 - january 31", "2024-01-31 23:59:59", 1},
    {"december 1 - january 31", "2024-02-01 00:00:00", 0},
    {"december 1 - january 31", "2023-11-30 23:59:59", 0},
    {"january 0 - march 0", "2024-01-01 00:00:00", 1},
    {"january 0 - march 0", "2024-03-31 23:59:59", 1},
    {"january 0 - march 0", "2024-04-01 00:00:00", 0},
    {"january 0 - march 0", "2024-12-31 12:00:00", 0},
    {"1 march - 0 april", "2024-04-30 23:59:59", 1},
    // Day 0 of January with a year, as an end, is the end of that year.
    {"december 25, 2000 - january 0, 2001", "2001-12-31 23:59:59", 1},
    {"december 25, 2000 - january 0, 2001", "2002-01-01 00:00:00", 0},
    {"december 25, 2000 - january 0, 2001", "2000-12-24 23:59:59", 0},
    {"december 25, 2000 - january 0, 2001", "2000-12-25 00:00:00", 1},
    // A weekday in the first point only bounds the start.
    {"saturday 10:00-12:00", "2024-01-06 13:00:00", 1},
    {"saturday 10:00-12:00", "2024-01-06 10:00:00", 1},
    {"saturday 10:00-12:00", "2024-01-06 09:59:59", 0},
    {"saturday 10:00-12:00", "2024-01-07 11:00:00", 0},
    {"saturday @ 10:00-12:00", "2024-01-06 11:00:00", 1},
    {"saturday @ 10:00-12:00", "2024-01-06 13:00:00", 0},
    {"saturday @ 10:00-12:00", "2024-01-05 11:00:00", 0},
    // "@" binds tighter than ";".
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-01 10:00:00", 1},
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-05 17:00:00", 1},
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-01 18:00:00", 0},
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-06 11:00:00", 1},
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-06 13:00:00", 0},
    {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00", "2024-01-07 11:00:00", 0},
    // am and pm.
    {"12 am", "2024-01-03 00:00:00", 1},
    {"12 am", "2024-01-03 12:00:00", 0},
    {"12 pm", "2024-01-03 12:00:00", 1},
    {"12:30 am", "2024-01-03 00:30:00", 1},
    {"13 pm", "2024-01-03 13:00:00", 1},
    {"9am", "2024-01-03 09:00:00", 1},
    {"9 am", "2024-01-03 09:00:00", 1},
    {"9 AM", "2024-01-03 09:00:00", 1},
    {"9 pm", "2024-01-03 21:00:00", 1},
    {"5:15pm", "2024-01-03 17:15:00", 1},
    {"11pm-1am", "2024-01-03 00:30:00", 1},
    {"11pm-1am", "2024-01-03 01:00:01", 0},
    // Years below 200 are counted from 1900.
    {"december 25, 99", "1999-12-25 12:00:00", 1},
    {"december 25, 99", "2099-12-25 12:00:00", 0},
    {"december 25, 101", "2001-12-25 12:00:00", 1},
    {"25 december, 2001", "2001-12-25 12:00:00", 1},
    {"december 25, 200", "0200-12-25 12:00:00", 1},
    {"december 25, 200", "2000-12-25 12:00:00", 0},
    // Keywords in any case.
    {"Monday", "2024-01-01 08:00:00", 1},
    {"MONDAY", "2024-01-02 08:00:00", 0},
    {"DECEMBER 25 NOON", "2023-12-25 12:00:00", 1},
    // Zones.
    {"9:00 gmt - 17:00 gmt", "2024-01-03 09:00:00", 1},
    {"9:00 gmt - 17:00 gmt", "2024-01-03 17:00:01", 0},
    // Unchecked numbers never match.
    {"25:70", "2024-01-03 01:10:00", 0},
    {"31 february", "2024-03-02 00:00:00", 0},
    {"99999999999999:99999999999 - 1:00", "2024-01-03 00:30:00", 1},
    {"99999999999999:99999999999 - 1:00", "2024-01-03 12:00:00", 0},
    // Empty operands are the whole day.
    {"9:00 ;", "2024-01-03 13:00:00", 1},
    {"monday @", "2024-01-01 13:00:00", 1},
    {"monday @", "2024-01-02 13:00:00", 0},
};

TEST_F(TimeAuthorize, ExamplesAtGivenMoments) {
  // The capture spans the whole table, so a single warning from one row fails the final check.
  // Out-of-range numbers such as "25:70" must therefore evaluate quietly rather than count as
  // malformed.
  LogCapture cap;
  for (const moment_case& c : kMoments)
    EXPECT_EQ(time_authorize(c.text, utc(c.when)), c.expected) << "'" << c.text << "' at " << c.when;
  EXPECT_EQ(cap.dump(), "");
}

// The reason is the tail of the warning, after "has an error: ".
struct malformed_case {
  const char* text;
  const char* reason;
};

// Several rows are near misses of valid texts in kMoments: "december 25 2001" lacks the comma of
// "25 december, 2001", and "9-17" has bare hours where "9am-5pm" parses. The "differing" reasons
// arise when one point sets the same field twice with unlike values.
const malformed_case kMalformed[] = {
    {"mon", "parse error"},
    {"9:00 gmt - 17:00", "Start and end of range must be both local or both GMT"},
    {"9:00 - 17:00 gmt", "Start and end of range must be both local or both GMT"},
    {"monday tuesday", "differing day of week constraints"},
    {"9:00 december 25 10:00", "differing time constraints"},
    {"december 25, 2001 december 26, 2002", "differing date constraints"},
    {"25 december december 26", "differing date constraints"},
    {"9-17", "parse error"},
    {"december 25 2001", "parse error"},
    {"december", "parse error"},
    {"december ,", "parse error"},
    {"9:", "parse error"},
    {"9:00 gmt gmt", "parse error"},
    {"9:00 - 10:00 - 11:00", "parse error"},
    {"monday # comment", "parse error"},
    {"9.00", "parse error"},
    {"am", "parse error"},
    // A conflict in a point is found before a later syntax error.
    {"monday tuesday 9am xyz", "differing day of week constraints"},
};

TEST_F(TimeAuthorize, MalformedTextsWarnOnceAndAreNotCached) {
  for (const malformed_case& c : kMalformed) {
    // A new capture for each case lets the first check demand exactly one warning. It isn't
    // cleared between the two calls, so the later count of 2 covers both.
    LogCapture cap;
    // -1 keeps a malformed text distinct from 0, a valid text that doesn't hold at the moment.
    EXPECT_EQ(time_authorize(c.text, utc("2024-01-01 12:00:00")), -1) << c.text;
    EXPECT_EQ(cap.texts(), std::vector<std::string>{warning(c.text, c.reason)}) << c.text;
    // A failed parse must leave no entry, or the second call would be answered from the cache
    // without parsing or warning.
    EXPECT_FALSE(time_cache_holds(c.text)) << c.text;
    // Each later use parses and warns again.
    const uint64_t parses = time_cache_stats_get().parses;
    EXPECT_EQ(time_authorize(c.text, utc("2024-01-01 12:00:01")), -1) << c.text;
    EXPECT_EQ(time_cache_stats_get().parses, parses + 1);
    EXPECT_EQ(cap.count("343 datetime Warning"), 2u) << c.text;
  }
}

TEST_F(TimeAuthorize, ParserStackOverflowEndsTheParse) {
  std::string text;
  // The same weekday is repeated because a different one would end the parse early with "differing
  // day of week constraints". The text is 12000 times 7, or 84000 bytes.
  for (int i = 0; i < 12000; ++i) text += "monday ";
  LogCapture cap;
  EXPECT_EQ(time_authorize(text.c_str(), utc("2024-01-01 12:00:00")), -1);
  // ASSERT rather than EXPECT, since the next check indexes the first entry and would read past
  // the end of an empty list.
  ASSERT_EQ(cap.texts().size(), 1u);
  // Only the beginning of so long a text is quoted, so that the reason fits.
  EXPECT_EQ(cap.texts()[0], "343 datetime Warning: The date/time string '" + text.substr(0, 1024) +
                                "...' has an error: parser stack overflow");

  // A long but shallow text is fine: ";" and "@" do not nest.
  cap.clear();
  std::string wide = "monday";
  // 2024-01-01 is a Monday, so the leading "monday" holds and each added Tuesday alternative
  // fails. The result 1 shows that one true operand of ";" is enough.
  for (int i = 0; i < 12000; ++i) wide += " ; 9:00-10:00 @ tuesday";
  EXPECT_EQ(time_authorize(wide.c_str(), utc("2024-01-01 12:00:00")), 1);
  EXPECT_EQ(cap.dump(), "");
}

TEST_F(TimeAuthorize, LongTextsAreQuotedWholeUpTo1024Bytes) {
  // 3 bytes of "mon" and 1021 spaces make 1024, the longest text quoted whole. One more space
  // makes 1025, and the warning then shows the first 1024 bytes, equal to this string, followed by
  // "...".
  const std::string fits = "mon" + std::string(1021, ' ');
  const std::string over = fits + " ";
  LogCapture cap;
  // The moment is 1 because 0 would mean the current time. Its value doesn't matter further, as
  // the text fails to parse.
  EXPECT_EQ(time_authorize(fits.c_str(), 1), -1);
  EXPECT_EQ(time_authorize(over.c_str(), 1), -1);
  EXPECT_EQ(cap.texts(), (std::vector<std::string>{warning(fits, "parse error"),
                                                   "343 datetime Warning: The date/time string '" + fits +
                                                       "...' has an error: parse error"}));
}

TEST_F(TimeAuthorize, KeywordCaseVariantsAreSeparateEntries) {
  const time_t monday = utc("2024-01-01 10:00:00");
  EXPECT_EQ(time_authorize("monday", monday), 1);
  EXPECT_EQ(time_authorize("Monday", monday), 1);
  EXPECT_EQ(time_authorize("MONDAY", monday), 1);
  EXPECT_TRUE(time_cache_holds("monday"));
  EXPECT_TRUE(time_cache_holds("Monday"));
  EXPECT_TRUE(time_cache_holds("MONDAY"));
  // Entries are found by the exact bytes: a trailing space makes another key, though the
  // restriction would mean the same.
  EXPECT_FALSE(time_cache_holds("monday "));
  // Three spellings give three parses. The lookups above add none, so time_cache_holds can be
  // called without disturbing the counters.
  EXPECT_EQ(time_cache_stats_get().parses, 3u);
}

TEST_F(TimeAuthorize, NowReadsTheInjectedClockAndReusesTheSameSecond) {
  FakeClock clock(utc("2024-01-01 16:59:59"));
  EXPECT_EQ(time_authorize_now("9:00-17:00"), 1);
  const time_cache_stats s1 = time_cache_stats_get();
  EXPECT_EQ(time_authorize_now("9:00-17:00"), 1);
  const time_cache_stats s2 = time_cache_stats_get();
  // The clock has not moved, so the second call takes the stored answer: evaluations stay put and
  // reuses rise by one.
  EXPECT_EQ(s2.evaluations, s1.evaluations);
  EXPECT_EQ(s2.reuses, s1.reuses + 1);

  clock.advance(2);  // 17:00:01
  EXPECT_EQ(time_authorize_now("9:00-17:00"), 0);
  // A new second forces a new evaluation but no new parse. The parsed form outlives the answer,
  // and parses stays at 1.
  EXPECT_EQ(time_cache_stats_get().evaluations, s1.evaluations + 1);
  EXPECT_EQ(time_cache_stats_get().parses, 1u);

  // This is a Saturday, so 11:30 lies within the first text and outside "monday-friday".
  clock.set(utc("2024-01-06 11:30:00"));
  EXPECT_EQ(time_authorize_now("saturday @ 10:00-12:00"), 1);
  EXPECT_EQ(time_authorize_now("monday-friday"), 0);
  // A moment of 0 is the current time too.
  EXPECT_EQ(time_authorize("monday-friday", 0), 0);
}

TEST_F(TimeAuthorize, FullChainEvictsItsOldestEntry) {
  // Twelve texts of one length share a bucket that keeps eleven.
  std::vector<std::string> texts;
  for (int h = 1; h <= 12; ++h) {
    char buf[8];
    // Two-digit hours make each text five characters long, which is what puts them all in one
    // bucket. With "%d" the hours 1 to 9 would be shorter and land elsewhere.
    std::snprintf(buf, sizeof buf, "%02d:00", h);
    texts.push_back(buf);
  }
  // Another text of a length equal modulo 32 joins the same chain.
  const std::string same_bucket = std::string(32, ' ') + "01:00";
  const time_t t = utc("2024-01-01 01:00:00");
  // A single point holds at its exact second, so "01:00" alone gives 1. Storing the twelfth text,
  // "12:00", pushes out the oldest, "01:00".
  for (const std::string& s : texts) EXPECT_EQ(time_authorize(s.c_str(), t), s == "01:00" ? 1 : 0);
  EXPECT_FALSE(time_cache_holds("01:00"));
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(time_cache_holds(texts[i].c_str())) << texts[i];
  EXPECT_EQ(time_cache_stats_get().evictions, 1u);

  // Hits do not reorder the chain: the oldest is still 02:00.
  EXPECT_EQ(time_authorize("02:00", t), 0);
  const uint64_t parses = time_cache_stats_get().parses;
  // The text is 32 + 5 = 37 bytes, and 37 modulo 32 is 5, the bucket of the others. Leading spaces
  // don't change its meaning, so it holds at 01:00, and storing it evicts "02:00" despite the
  // recent hit.
  EXPECT_EQ(time_authorize(same_bucket.c_str(), t), 1);
  EXPECT_EQ(time_cache_stats_get().parses, parses + 1);
  EXPECT_FALSE(time_cache_holds("02:00"));
  EXPECT_TRUE(time_cache_holds(same_bucket.c_str()));
  EXPECT_TRUE(time_cache_holds("03:00"));

  // The first text is parsed again on its next use.
  EXPECT_EQ(time_authorize("01:00", t), 1);
  EXPECT_EQ(time_cache_stats_get().parses, parses + 2);
  EXPECT_FALSE(time_cache_holds("03:00"));
  // The three evictions are "01:00", "02:00" and "03:00", in the order they were stored.
  EXPECT_EQ(time_cache_stats_get().evictions, 3u);
}

// --- Independent reference: the date command under several time zones. ---

struct local_fields {
  // hms packs the time as decimal digits, so 17:15:00 is 171500 and times compare as plain
  // integers. wday follows %w, with 0 for Sunday.
  int wday, month, day, hms;  // month 1-12
};

// Broken-down local times of the moments in a zone, from date(1).
std::vector<local_fields> date_reference(const char* zone, const std::vector<time_t>& moments) {
  // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/timeauth_moments_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string lines;
  for (time_t t : moments) lines += "@" + std::to_string(static_cast<long long>(t)) + "\n";
  EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // TZ is set for the child alone, leaving this process's zone untouched. With -f, date prints one
  // line per input line in order, so entry i of the result belongs to moments[i].
  const std::string cmd = std::string("TZ=") + zone + " date -f " + path + " '+%w %m %d %H%M%S'";
  std::vector<local_fields> out;
  // If popen fails, the result stays empty and the callers' size checks stop the test.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    local_fields f{};
    while (std::fscanf(p, "%d %d %d %d", &f.wday, &f.month, &f.day, &f.hms) == 4) out.push_back(f);
    pclose(p);
  }
  unlink(path);
  return out;
}

struct reference_rule {
  const char* text;
  // Gets both the local and the UTC fields, because a text may carry "gmt" on one operand and not
  // on another, as "sunday gmt @ 1:00-3:00" does.
  std::function<bool(const local_fields& local, const local_fields& gmt)> inside;
};

TEST_F(TimeAuthorize, AgreesWithDateCommandAcrossZonesAndDaylightSaving) {
  // Moments every 23 minutes across a week that holds the spring change in
  // North America, plus seconds on both sides of each 2021 change.
  std::vector<time_t> moments;
  // 23 minutes divides neither an hour nor a day, so the sampled times of day drift through the
  // week instead of repeating.
  for (time_t t = utc("2021-03-10 00:00:00"); t < utc("2021-03-17 00:00:00"); t += 23 * 60)
    moments.push_back(t);
  // The edges are UTC instants of the changes in New York, Berlin and Sydney. 2021-03-14 07:00:00,
  // for example, is 02:00 EST, when New York clocks jump to 03:00.
  for (const char* edge : {"2021-03-14 07:00:00", "2021-03-28 01:00:00", "2021-10-31 01:00:00",
                           "2021-11-07 06:00:00", "2021-04-03 16:00:00", "2021-10-02 16:00:00"}) {
    for (int d : {-3601, -3600, -1, 0, 1, 1799, 3599, 3600}) moments.push_back(utc(edge) + d);
  }
  const std::vector<local_fields> gmt = date_reference("UTC", moments);
  ASSERT_EQ(gmt.size(), moments.size()) << "date(1) gave no reference";

  // The predicates restate each text in date's fields, with both ends inclusive as in the
  // evaluator. The one for the text with years leaves the year out, since all moments lie in 2021.
  const std::vector<reference_rule> rules = {
      {"9:00-17:00", [](auto& l, auto&) { return l.hms >= 90000 && l.hms <= 170000; }},
      {"22:00-6:00", [](auto& l, auto&) { return l.hms >= 220000 || l.hms <= 60000; }},
      {"2:00-3:30", [](auto& l, auto&) { return l.hms >= 20000 && l.hms <= 33000; }},
      {"monday-friday", [](auto& l, auto&) { return l.wday >= 1 && l.wday <= 5; }},
      {"friday-monday",
       [](auto& l, auto&) { return l.wday == 5 || l.wday == 6 || l.wday == 0 || l.wday == 1; }},
      {"sunday", [](auto& l, auto&) { return l.wday == 0; }},
      {"march 14", [](auto& l, auto&) { return l.month == 3 && l.day == 14; }},
      {"march 12 - march 14", [](auto& l, auto&) { return l.month == 3 && l.day >= 12 && l.day <= 14; }},
      {"march 14, 2021 3:00 - march 14, 2021 4:00",
       [](auto& l, auto&) { return l.month == 3 && l.day == 14 && l.hms >= 30000 && l.hms <= 40000; }},
      {"7:00 gmt - 8:00 gmt", [](auto&, auto& g) { return g.hms >= 70000 && g.hms <= 80000; }},
      {"sunday gmt", [](auto&, auto& g) { return g.wday == 0; }},
      {"9am-5pm @ monday-friday ; saturday @ 10:00-12:00",
       [](auto& l, auto&) {
         return (l.hms >= 90000 && l.hms <= 170000 && l.wday >= 1 && l.wday <= 5) ||
                (l.wday == 6 && l.hms >= 100000 && l.hms <= 120000);
       }},
      {"sunday gmt @ 1:00-3:00",
       [](auto& l, auto& g) { return g.wday == 0 && l.hms >= 10000 && l.hms <= 30000; }},
  };

  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Kolkata"}) {
    const std::vector<local_fields> local = date_reference(zone, moments);
    ASSERT_EQ(local.size(), moments.size()) << zone;
    // date_reference passed the zone to its child process. The evaluator runs in this one, so the
    // zone has to be set here as well.
    tz_.set(zone);
    time_cache_clear();  // the same-second answer belongs to the zone it was computed in
    FakeClock clock;
    int inside = 0;
    for (const reference_rule& r : rules) {
      for (size_t i = 0; i < moments.size(); ++i) {
        const int want = r.inside(local[i], gmt[i]) ? 1 : 0;
        inside += want;
        clock.set(moments[i]);
        // ASSERT stops at the first mismatch, as one zone error could otherwise print thousands of
        // failures.
        ASSERT_EQ(time_authorize_now(r.text), want)
            << zone << " '" << r.text << "' at " << moments[i] << " (local " << local[i].wday << " "
            << local[i].month << "-" << local[i].day << " " << local[i].hms << ")";
      }
    }
    // Guards against an empty comparison: if no predicate were ever true, an evaluator that always
    // said 0 would pass.
    EXPECT_GT(inside, 0) << zone;
  }
}

TEST_F(TimeAuthorize, DaylightSavingGapAndRepeatInNewYork) {
  tz_.set("America/New_York");
  // 2021-03-14: 01:59:59 EST is followed by 03:00:00 EDT.
  EXPECT_EQ(time_authorize("2:00-2:59", utc("2021-03-14 06:59:59")), 0);
  // One second after 01:59:59 the local clock shows 03:00:00, so a range within the skipped hour
  // never holds that day.
  EXPECT_EQ(time_authorize("2:00-2:59", utc("2021-03-14 07:00:00")), 0);
  EXPECT_EQ(time_authorize("3:00", utc("2021-03-14 07:00:00")), 1);
  // 2021-11-07: 01:30 happens twice, once in EDT and once in EST.
  EXPECT_EQ(time_authorize("1:30", utc("2021-11-07 05:30:00")), 1);
  // 05:30 UTC less 4 hours and 06:30 UTC less 5 hours are both 01:30 local, so the point holds
  // twice, an hour apart.
  EXPECT_EQ(time_authorize("1:30", utc("2021-11-07 06:30:00")), 1);
  // With "gmt" the point is compared with 06:30 UTC, not with the local 01:30.
  EXPECT_EQ(time_authorize("1:30 gmt", utc("2021-11-07 06:30:00")), 0);
}

}  // namespace
