/*
 * Checks the words random_word returns against what the generator reports about itself. The tests
 * draw words, copy the state out through snapshot(), and compare counter, position, pool and
 * seeding strength with expected values, or rebuild the block from them with block_words. With a
 * fake card attached, strength-2 words are compared with the card's byte stream instead. The
 * generator's state belongs to the whole process, so the fixtures reset it before and after each
 * test, and two fork tests check that a child does not hand out its parent's words.
 */
#include "auth/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auth/accel.h"
#include "auth/hostid.h"
#include "auth/md5.h"
#include "runtime/conf/config.h"
#include "runtime/log/clock.h"
#include "tests/support/fake_cspci.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

random_state_view snapshot() {
  random_state_view v;
  random_test_snapshot(&v);
  return v;
}

// The block a pool and counter give: MD5(pool || counter).
std::vector<uint32_t> block_words(const random_state_view& v) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, v.pool, sizeof v.pool);
  // The counter is hashed as its raw bytes in memory and the digest is copied out the same way, so
  // the words are in host byte order. The order, pool first and then counter, has to match the
  // generator's.
  md5_update(&ctx, &v.counter, sizeof v.counter);
  uint8_t d[16];
  md5_final(d, &ctx);
  std::vector<uint32_t> w(4);
  std::memcpy(w.data(), d, 16);
  return w;
}

// Every test starts from a new process's state with no card and no host id.
class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_config_dir();
    accel_set_device_path("/nonexistent/cspci0");
    hostid_set_path("/nonexistent/hostid");
    random_test_reset();
  }
  void TearDown() override {
    random_test_reset();
    accel_set_device_path(nullptr);
    hostid_set_path(nullptr);
  }
};

TEST_F(RandomTest, SeedsAtStrengthOneWithoutDiskTimingThenOnceAtStrengthTwo) {
  random_word(1023, 1);
  random_state_view v = snapshot();
  EXPECT_EQ(v.seeded_strength, 1);
  EXPECT_EQ(v.disk_timings, 0);
  EXPECT_EQ(v.counter, 2u);  // one seeding, one block
  EXPECT_EQ(v.position, 1);

  // The second word comes from the block already made, so the counter stays at 2.
  random_word(1023, 1);
  EXPECT_EQ(snapshot().counter, 2u);

  // Asking for more strength than the pool was seeded with adds a seeding, which moves the counter
  // from 2 to 3 but leaves the current block alone. This draw is that block's third word, hence
  // position 3.
  random_word(1023, 2);
  v = snapshot();
  EXPECT_EQ(v.seeded_strength, 2);
  EXPECT_EQ(v.disk_timings, 1);
  EXPECT_EQ(v.counter, 3u);  // seeded again; the block goes on
  EXPECT_EQ(v.position, 3);

  // One word of the block is left, so ten draws run on into new blocks without another disk
  // timing. The strength-1 call after them must not lower the recorded strength.
  for (int i = 0; i < 10; ++i) random_word(1023, 2);
  random_word(1023, 1);
  EXPECT_EQ(snapshot().disk_timings, 1);
  EXPECT_EQ(snapshot().seeded_strength, 2);
}

TEST_F(RandomTest, FourWordsComeFromEachBlock) {
  const uint32_t w0 = random_word(1023, 1);
  // Taken after the first draw, because that draw seeds the pool and makes the block. Pool and
  // counter then stay put until the fourth word is used, so this one snapshot predicts all four.
  const random_state_view v = snapshot();
  const std::vector<uint32_t> block = block_words(v);
  EXPECT_EQ(w0, block[0]);
  EXPECT_EQ(random_word(1023, 1), block[1]);
  EXPECT_EQ(random_word(1023, 1), block[2]);
  EXPECT_EQ(random_word(1023, 1), block[3]);
  EXPECT_EQ(snapshot().counter, v.counter);

  // The fifth word starts a new block from the same pool and the next count.
  const uint32_t w4 = random_word(1023, 1);
  const random_state_view next = snapshot();
  EXPECT_EQ(next.counter, v.counter + 1);
  EXPECT_EQ(next.position, 1);
  EXPECT_EQ(std::memcmp(next.pool, v.pool, sizeof v.pool), 0);
  EXPECT_EQ(w4, block_words(next)[0]);
}

// The pool changes before a new block exactly when the new counter has no
// bit of the mask set.
void check_stirs(uint32_t mask, uint32_t up_to) {
  random_word(mask, 1);
  for (;;) {
    while (snapshot().position < 4) random_word(mask, 1);
    // The block is used up here, so the next draw has to make a new one and the two snapshots lie
    // exactly one block apart.
    const random_state_view before = snapshot();
    if (before.counter >= up_to) break;
    random_word(mask, 1);
    const random_state_view after = snapshot();
    ASSERT_EQ(after.counter, before.counter + 1);
    const bool stirred = std::memcmp(before.pool, after.pool, sizeof before.pool) != 0;
    ASSERT_EQ(stirred, (after.counter & mask) == 0) << "counter " << after.counter;
  }
}

TEST_F(RandomTest, StirsWhenTheCounterHasNoMaskBitSet) {
  // Each limit lies just past a multiple of mask + 1, so the loop sees the pool change at 1024 and
  // 2048 for the first mask and at 8192 for the second. For example, 1024 & 1023 is 0 while 1025 &
  // 1023 is 1.
  check_stirs(1023, 2100);
  random_test_reset();
  check_stirs(8191, 8200);
}

TEST_F(RandomTest, ForkedChildDrawsDifferentWordsFromItsParent) {
  // Drawing one word before the fork leaves three unused words that both processes inherit. Four
  // draws on each side then cover those leftovers and the start of the next block.
  random_word(1023, 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t w[4];
    for (auto& x : w) x = random_word(1023, 1);
    const bool ok = write(fds[1], w, sizeof w) == ssize_t(sizeof w);
    // _exit ends the child without running the test framework's exit handlers or flushing stdio
    // buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  uint32_t parent[4], kid[4];
  for (auto& x : parent) x = random_word(1023, 1);
  ASSERT_EQ(read(fds[0], kid, sizeof kid), ssize_t(sizeof kid));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (uint32_t k : kid)
    for (uint32_t p : parent) EXPECT_NE(k, p);
}

TEST_F(RandomTest, DiskTimingStopsAfterOneAndAHalfSecondsLeavingTheRest) {
  // A clock that moves 100 ms on every reading.
  static long long fake_usec;
  fake_usec = 0;
  const clock_table_hooks saved = clock_table;
  // The hook hands out the time before adding the step, so the first reading is 0 and the
  // seventeenth is 1.6 s. That gives the 1600 ms in the message. Being static, fake_usec can be
  // used by the lambda without a capture.
  clock_table.gettimeofday_hook = [](timeval* tv, void*) {
    tv->tv_sec = time_t(fake_usec / 1000000);
    tv->tv_usec = long(fake_usec % 1000000);
    fake_usec += 100000;
    return 0;
  };
  uint32_t words[64];
  // The marker value shows afterwards which words the timing never wrote.
  for (auto& w : words) w = 0xdeadbeef;
  LogCapture cap;
  preset_inifilevar("random.init_msg", "1");
  random_disk_timing(words, sizeof words);
  preset_inifilevar("random.init_msg", "0");
  clock_table = saved;
  EXPECT_EQ(cap.texts(),
            std::vector<std::string>{"120 random Info: initialized random number generator in 1600 ms"});
  // Readings at 0.1, 0.2, ... s: the 16th (1.6 s) is stored and ends it.
  int filled = 0;
  while (filled < 64 && words[filled] != 0xdeadbeef) ++filled;
  EXPECT_EQ(filled, 16);
  for (int i = filled; i < 64; ++i) EXPECT_EQ(words[i], 0xdeadbeefu) << i;
}

TEST_F(RandomTest, WordsPassTheFips140Tests) {
  const std::string path = ::testing::TempDir() + "random_words.bin";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 655360 words, which is 160 full buffers of 4096, so the loop ends exactly on the intended
  // size.
  const size_t kWords = 2621440 / 4;  // 2.5 MiB
  std::vector<uint32_t> words(4096);
  for (size_t done = 0; done < kWords; done += words.size()) {
    for (auto& w : words) w = random_word(1023, 1);
    ASSERT_EQ(fwrite(words.data(), 4, words.size(), f), words.size());
  }
  fclose(f);
  // rngtest prints its statistics on stderr, so that stream is joined to the one popen reads.
  const std::string cmd = "rngtest < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  pclose(p);
  unlink(path.c_str());
  int successes = -1, failures = -1;
  const char* s = std::strstr(out.c_str(), "FIPS 140-2 successes: ");
  const char* fl = std::strstr(out.c_str(), "FIPS 140-2 failures: ");
  ASSERT_TRUE(s && fl) << "rngtest (package rng-tools5) did not run:\n" << out;
  // The offsets 22 and 21 are the lengths of the two search strings, so atoi starts at the number.
  successes = atoi(s + 22);
  failures = atoi(fl + 21);
  // One tested block is 20000 bits, or 2500 bytes, so the file holds about 1048 of them. Requiring
  // 1000 makes sure that rngtest went through nearly the whole file.
  EXPECT_GE(successes + failures, 1000) << out;
  // Good random data fails about one block in a thousand by chance.
  EXPECT_LE(failures, 8) << out;
}

class RandomWithCard : public RandomTest {
 protected:
  void SetUp() override {
    // The base SetUp points the device path at a nonexistent file, so it has to run before the
    // fake card is created. TearDown goes through the same steps in reverse.
    RandomTest::SetUp();
    card = std::make_unique<FakeCspci>();
    random_test_reset();
  }
  void TearDown() override {
    random_test_reset();
    card.reset();
    RandomTest::TearDown();
  }
  // Word n is bytes 4n to 4n+3 of the card's stream, so word 2 is bytes 8 to 11, taken in host
  // byte order.
  uint32_t stream_word(uint64_t n) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = FakeCspci::stream_byte(4 * n + i);
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
  }
  std::unique_ptr<FakeCspci> card;
};

TEST_F(RandomWithCard, StrengthTwoWordsAreTheCardsBytes) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(random_word(1023, 2), stream_word(i)) << i;
  random_state_view v = snapshot();
  EXPECT_TRUE(v.accel_block);
  EXPECT_EQ(v.seeded_strength, 0);  // the card's words need no seeding
  // Eight words are 32 bytes, so the card was asked for no more than was handed out.
  EXPECT_EQ(card->delivered().size(), 32u);
}

TEST_F(RandomWithCard, StrengthOneTakesTheNextUnusedCardWord) {
  EXPECT_EQ(random_word(1023, 2), stream_word(0));
  EXPECT_EQ(random_word(1023, 1), stream_word(1));
  EXPECT_EQ(random_word(1023, 1), stream_word(2));
  EXPECT_EQ(random_word(1023, 1), stream_word(3));
  // Used up: a strength-1 call makes a pool block (after seeding).
  const uint32_t w = random_word(1023, 1);
  random_state_view v = snapshot();
  EXPECT_FALSE(v.accel_block);
  EXPECT_EQ(v.seeded_strength, 1);
  EXPECT_EQ(w, block_words(v)[0]);
}

TEST_F(RandomWithCard, FailingCardFallsBackToThePool) {
  card->fail_submit(true);
  const uint32_t w = random_word(1023, 2);
  random_state_view v = snapshot();
  EXPECT_FALSE(v.accel_block);
  EXPECT_EQ(v.seeded_strength, 2);
  EXPECT_EQ(w, block_words(v)[0]);
  EXPECT_TRUE(card->delivered().empty());

  // The context was closed and is opened again once the card answers.
  card->fail_submit(false);
  // Three words of the pool block are still unused, yet a strength-2 call passes over them and
  // asks the card again. The failed attempt used up none of the card's stream, so it starts at
  // word 0.
  EXPECT_EQ(random_word(1023, 2), stream_word(0));
  EXPECT_TRUE(snapshot().accel_block);
}

TEST_F(RandomWithCard, ForkedChildDoesNotRepeatTheParentsCardWords) {
  // The card block still holds three words at the fork. The parent must go on with them, starting
  // at word 1, while the child must drop its copy and get others.
  EXPECT_EQ(random_word(1023, 2), stream_word(0));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t w[3];
    for (auto& x : w) x = random_word(1023, 2);
    const bool ok = write(fds[1], w, sizeof w) == ssize_t(sizeof w);
    _exit(ok ? 0 : 1);
  }
  uint32_t kid[3];
  ASSERT_EQ(read(fds[0], kid, sizeof kid), ssize_t(sizeof kid));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint32_t parent[3];
  for (auto& x : parent) x = random_word(1023, 2);
  EXPECT_EQ(parent[0], stream_word(1));
  for (uint32_t k : kid)
    for (uint32_t p : parent) EXPECT_NE(k, p);
}

}  // namespace
