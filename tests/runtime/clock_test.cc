// Counter-based clock, driven by an injected counter, system clock and
// machine name.  The fake counter runs at a chosen rate off a monotonic
// time; the fake system time is that time plus an offset a test can step.
#include "runtime/log/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Stands in for the counter, the system clock and the machine name, so that the cases decide how
// time passes. The state is static because the clock takes plain functions; ClockTest::SetUp puts
// it back and installs them. A case moves mono_us, which drives counter and system time alike, or
// offset_us, which steps the system time alone. Whether a reading was extrapolated from the
// counter or asked of the system shows in system_calls.
struct fake {
  static inline int64_t mono_us = 0;    // time since the start, microseconds
  static inline int64_t offset_us = 0;  // system time minus monotonic time
  static inline uint64_t rate_hz = 500000000;
  static inline uint64_t ticks_per_read = 10;  // so the readings around a system call differ
  // Ticks added by the readings themselves. At 10 a reading and 500 MHz that is 0.02 us each,
  // small beside the 2 us the checks allow.
  static inline uint64_t drift = 0;
  static inline int system_calls = 0;
  static inline void* last_tz = nullptr;
  static inline const char* machine_name = "x86_64";
  static inline bool read_from_other_thread = false;

  // A whole second, so the microseconds of a reading come from mono_us and offset_us alone.
  static constexpr int64_t kEpochUs = 1700000000LL * 1000000;

  static uint64_t counter() {
    drift += ticks_per_read;
    // Multiplies before dividing to keep the precision: at 500 MHz, 200000 us give 100000000
    // ticks. The longest case, about 608 s, reaches some 3e17 in between, well inside 64 bits.
    return 1000 + static_cast<uint64_t>(mono_us) * rate_hz / 1000000 + drift;
  }
  static int gettimeofday(struct timeval* tv, void* tz) {
    ++system_calls;
    last_tz = tz;
    if (read_from_other_thread) {
      // Called with the clock's lock held: another thread finds it busy.
      read_from_other_thread = false;
      // Joined before returning, so the inner reading runs while the outer one still holds the
      // lock. If it waited for that lock instead of asking the system, neither would finish.
      std::thread([] {
        struct timeval inner {};
        tsc_gettimeofday(&inner, nullptr);
      }).join();
    }
    const int64_t us = kEpochUs + mono_us + offset_us;
    tv->tv_sec = us / 1000000;
    tv->tv_usec = us % 1000000;
    return 0;
  }
  static void machine(char* buf, size_t size) { snprintf(buf, size, "%s", machine_name); }

  // The time a reading should give, worked out without counting a system call.
  static int64_t system_us() { return kEpochUs + mono_us + offset_us; }
};

class ClockTest : public ::testing::Test {
 protected:
  // Taken when the fixture is built, ahead of SetUp, so a case that calls SetUp again does not
  // overwrite it.
  clock_table_hooks saved = clock_table;

  // Some cases call this again inside a loop to start over. It resets the fake first, so a rate,
  // an offset or a machine name must be set after it.
  void SetUp() override {
    fake::mono_us = 0;
    fake::offset_us = 0;
    fake::rate_hz = 500000000;
    fake::ticks_per_read = 10;
    fake::drift = 0;
    fake::system_calls = 0;
    fake::machine_name = "x86_64";
    fake::read_from_other_thread = false;
    clock_table = {tsc_time, tsc_gettimeofday};
    clock_sources s{fake::counter, fake::gettimeofday, fake::machine};
    clock_set_sources(&s);
  }
  void TearDown() override {
    clock_set_sources(nullptr);
    clock_table = saved;
  }

  static int64_t as_us(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

  // Checks the range of the microseconds on each reading, on top of what the caller compares.
  static timeval read() {
    timeval tv{};
    EXPECT_EQ(tsc_gettimeofday(&tv, nullptr), 0);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    return tv;
  }

  // Reads every step for the given time; each reading checks the time.
  static void run_for(int64_t us, int64_t step_us = 200000) {
    for (int64_t t = 0; t < us; t += step_us) {
      fake::mono_us += step_us;
      EXPECT_NEAR(as_us(read()), fake::system_us(), 2);
    }
  }

  // True when a reading now costs no system call.
  static bool fast() {
    const int before = fake::system_calls;
    const timeval tv = read();
    EXPECT_NEAR(as_us(tv), fake::system_us(), 2);
    return fake::system_calls == before;
  }

  // Spans six seconds of samples, takes one more sample (the reference)
  // and moves 100 us past it.
  static void calibrate() {
    run_for(6000000);
    fake::mono_us += 1100000;
    read();
    fake::mono_us += 100;
  }
};

TEST_F(ClockTest, FirstSecondsAreSystemCalls) {
  // 25 steps of 0.2 s cover the first 5 s. Values taken straight from the system must agree
  // exactly, without the 2 us.
  for (int i = 0; i < 25; ++i) {
    fake::mono_us += 200000;
    const int before = fake::system_calls;
    EXPECT_EQ(as_us(read()), fake::system_us());
    EXPECT_EQ(fake::system_calls, before + 1) << "reading " << i;
  }
}

TEST_F(ClockTest, CalibratedClockExtrapolatesForUpToOneSecond) {
  calibrate();
  EXPECT_TRUE(fast());
  // Nine steps end 0.9001 s after the sample, still inside the second; the 150 ms that follow make
  // it 1.0501 s.
  for (int i = 0; i < 9; ++i) {
    fake::mono_us += 100000;
    EXPECT_TRUE(fast()) << "at " << fake::mono_us;
  }
  fake::mono_us += 150000;
  EXPECT_FALSE(fast()) << "more than a second after the last sample";
  EXPECT_TRUE(fast()) << "that reading was a new sample";
  EXPECT_EQ(tsc_time(nullptr), fake::system_us() / 1000000);
  time_t out = 0;
  tsc_time(&out);
  EXPECT_EQ(out, fake::system_us() / 1000000);
}

TEST_F(ClockTest, RatesOutsideOneHundredMegahertzToOneGigahertzAreRejected) {
  // The bounds are tried closely from both sides: 99 and 1100 MHz fail, 101 and 999 MHz pass.
  for (uint64_t rate : {50000000ull, 2000000000ull, 99000000ull, 1100000000ull}) {
    SCOPED_TRACE(rate);
    SetUp();
    fake::rate_hz = rate;
    calibrate();
    EXPECT_FALSE(fast());
    // A further six seconds of samples must not let the rejected rate in.
    run_for(6000000);
    EXPECT_FALSE(fast());
  }
  for (uint64_t rate : {101000000ull, 999000000ull}) {
    SCOPED_TRACE(rate);
    SetUp();
    fake::rate_hz = rate;
    calibrate();
    EXPECT_TRUE(fast());
  }
}

TEST_F(ClockTest, TimeZoneArgumentGoesToTheSystemCall) {
  calibrate();
  ASSERT_TRUE(fast());
  struct timezone tz {};
  timeval tv{};
  const int before = fake::system_calls;
  EXPECT_EQ(tsc_gettimeofday(&tv, &tz), 0);
  // The clock is calibrated here, yet asking for the time zone still costs a system call, and the
  // caller's pointer arrives unchanged.
  EXPECT_EQ(fake::system_calls, before + 1);
  EXPECT_EQ(fake::last_tz, &tz);
}

TEST_F(ClockTest, BusyClockGoesToTheSystemCall) {
  fake::mono_us += 1000;
  fake::read_from_other_thread = true;
  const int before = fake::system_calls;
  read();
  // One call is the outer reading's own, the second comes from the thread started inside it.
  EXPECT_EQ(fake::system_calls, before + 2) << "the other thread asked the system";
}

TEST_F(ClockTest, StepBackDropsTheCalibration) {
  calibrate();
  ASSERT_TRUE(fast());
  fake::offset_us -= 100 * 1000000LL;
  // Moves over a second past the last sample, so the next reading asks the system and meets the
  // step. Up to then the counter would go on from the old time.
  fake::mono_us += 1100000;
  EXPECT_EQ(as_us(read()), fake::system_us()) << "the sample reads the system";
  // Half a second of readings, all close enough to the sample to be extrapolated if the old rate
  // were still in use.
  for (int i = 0; i < 10; ++i) {
    fake::mono_us += 50000;
    EXPECT_FALSE(fast()) << "uncalibrated after the step";
  }
  calibrate();
  EXPECT_TRUE(fast()) << "a new span calibrates again";
}

TEST_F(ClockTest, NewSpanAfterSixHundredSecondsKeepsTheRate) {
  calibrate();
  fake::mono_us += 601 * 1000000LL;
  EXPECT_FALSE(fast()) << "a sample 601 s into the span ends it";
  fake::mono_us += 100;
  EXPECT_TRUE(fast()) << "the rate stays in use";
  // The reading at 601 s closed the old span; the next sample, 1.1 s later, opens the new one, and
  // the rate found before serves on both sides of it.
  fake::mono_us += 1100000;
  EXPECT_FALSE(fast()) << "the base of the new span";
  fake::mono_us += 100;
  EXPECT_TRUE(fast());
}

TEST_F(ClockTest, SlowSamplesAreNotTrusted) {
  // At 500 MHz this is 60 us between two counter readings, too long to tell when the system took
  // its time. Such samples do not calibrate.
  fake::ticks_per_read = 30000;  // every system call seems to take 30000 ticks
  calibrate();
  EXPECT_FALSE(fast());
  fake::ticks_per_read = 10;
  // Runs on without SetUp: the rejected samples must not keep later good ones from calibrating.
  calibrate();
  EXPECT_TRUE(fast());
}

TEST_F(ClockTest, I486SwitchesTheTableToTheSystemCalls) {
  fake::machine_name = "i486";
  // The table changes with a reading, so one has to be made before the hooks are looked at.
  read();
  EXPECT_NE(clock_table.gettimeofday_hook, tsc_gettimeofday);
  EXPECT_NE(clock_table.time_hook, tsc_time);
  const int before = fake::system_calls;
  EXPECT_EQ(as_us(clock_now_tv()), fake::system_us());
  EXPECT_EQ(clock_now(), fake::system_us() / 1000000);
  // One call each for clock_now_tv and clock_now: the replaced hooks still ask the injected system
  // clock.
  EXPECT_EQ(fake::system_calls, before + 2);

  for (const char* m : {"i586", "i686", "x86_64"}) {
    SetUp();
    fake::machine_name = m;
    read();
    EXPECT_EQ(clock_table.gettimeofday_hook, tsc_gettimeofday) << m;
    calibrate();
    EXPECT_TRUE(fast()) << m;
  }
}

TEST_F(ClockTest, MicrosecondsStayBelowOneMillion) {
  for (int64_t usec : {0, 999000, 999999}) {
    SCOPED_TRACE(usec);
    SetUp();
    // With 999999 the reference falls at 7.1 s + 0.899999 s = 7.999999 s, so the extrapolated time
    // carries into the next second almost at once. The 50 steps of 17 ms add 0.85 s and stay
    // within reach of that sample.
    fake::offset_us = usec - 100000;  // the reference sample falls at 7.1 s
    calibrate();
    for (int i = 0; i < 50; ++i) {
      fake::mono_us += 17000;
      EXPECT_TRUE(fast());
    }
  }
}

// Whole seconds come from whatever clock the table or the sources hold.
TEST_F(ClockTest, SecondsFollowAnInjectedClock) {
  fake::offset_us = 5000000;
  EXPECT_EQ(clock_seconds(), fake::system_us() / 1000000) << "injected sources";
  // No capture, so it converts to the plain function pointer of the table. TearDown restores the
  // saved hook.
  clock_table.time_hook = [](time_t* out) -> time_t {
    if (out) *out = 42;
    return 42;
  };
  EXPECT_EQ(clock_seconds(), 42) << "injected hook";
}

TEST(ClockSystemTest, SecondsAgreeWithTheSystem) {
  clock_set_sources(nullptr);
  for (int i = 0; i < 1000; ++i) {
    // Two calls of time() bracket the reading, so a second that turns in between does no harm.
    const time_t before = time(nullptr);
    const time_t s = clock_seconds();
    const time_t after = time(nullptr);
    ASSERT_GE(s, before);
    ASSERT_LE(s, after);
  }
}

TEST(ClockSystemTest, RealClockAgreesWithTheSystem) {
  clock_set_sources(nullptr);
  for (int i = 0; i < 1000; ++i) {
    timeval tv{};
    ASSERT_EQ(tsc_gettimeofday(&tv, nullptr), 0);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t diff = (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) -
                         (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
    // The difference may have either sign; up to a second is allowed both ways.
    ASSERT_GE(diff, -1000000);
    ASSERT_LE(diff, 1000000);
    ASSERT_LT(tv.tv_usec, 1000000);
  }
}

}  // namespace
