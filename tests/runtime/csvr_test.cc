// Control server: the chain of control blocks, connection ids and the
// command reader.  The control port is opened by the first registration of
// the process and serves the rest of the program.
#include "runtime/ctl/csvr.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/stats/stats.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// The listening sockets ss(8) reports for the port.
std::string ss_listening(int port) {
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

struct kill_record {
  int calls = 0;
};

void count_kill(CSVR_INFO* block) { static_cast<kill_record*>(block->owner)->calls++; }

// Blocks registered by one case, taken off the chain again at its end.
class CsvrTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<CSVR_INFO>> blocks;
  kill_record kills;
  LogCapture log;

  CSVR_INFO* add() {
    blocks.push_back(std::make_unique<CSVR_INFO>());
    CSVR_INFO* b = blocks.back().get();
    b->kill = count_kill;
    b->owner = &kills;
    EXPECT_NE(csvr_register(b), 0u);
    return b;
  }

  void TearDown() override {
    for (auto& b : blocks)
      if (b->id) csvr_unregister(b.get());
  }
};

TEST(CsvrCommand, PrefixesInOrderAnyCase) {
  const struct {
    const char* line;
    csvr_command_kind kind;
    uint32_t id;
  } cases[] = {
      {"LIST\r\n", CSVR_CMD_LIST, 0},
      {"list", CSVR_CMD_LIST, 0},
      {"Listing please\n", CSVR_CMD_LIST, 0},
      {"killall\r\n", CSVR_CMD_KILLALL, 0},
      {"KILLALL 5\n", CSVR_CMD_KILLALL, 0},
      {"kill 12345\r\n", CSVR_CMD_KILL, 12345},
      {"KILL\t  2621440001\n", CSVR_CMD_KILL, 2621440001u},
      {"KILL 4294967295", CSVR_CMD_KILL, 4294967295u},
      {"Kill 7x\n", CSVR_CMD_KILL, 7},
      {"KILL\r\n", CSVR_CMD_KILL_BAD, 0},
      {"KILL 0\n", CSVR_CMD_KILL_BAD, 0},
      {"KILL -5\n", CSVR_CMD_KILL_BAD, 0},
      {"KILL +5\n", CSVR_CMD_KILL_BAD, 0},
      {"KILL 4294967296\n", CSVR_CMD_KILL_BAD, 0},
      {"KILLX\n", CSVR_CMD_KILL_BAD, 0},
      {"concount\n", CSVR_CMD_CONCOUNT, 0},
      {"ReConfig\r\n", CSVR_CMD_RECONFIG, 0},
      {"SHUTDOWN now", CSVR_CMD_SHUTDOWN, 0},
      {"KIL\n", CSVR_CMD_UNKNOWN, 0},
      {"\r\n", CSVR_CMD_UNKNOWN, 0},
      {" LIST\n", CSVR_CMD_UNKNOWN, 0},
      {"", CSVR_CMD_UNKNOWN, 0},
  };
  for (const auto& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(csvr_parse_command(c.line, strlen(c.line), &id), c.kind) << c.line;
    if (c.kind == CSVR_CMD_KILL) {
      EXPECT_EQ(id, c.id) << c.line;
    }
  }
  // The length bounds the line: "KILL 12" cut after its fourth letter.
  uint32_t id = 0;
  EXPECT_EQ(csvr_parse_command("KILL 12", 4, &id), CSVR_CMD_KILL_BAD);
  EXPECT_EQ(csvr_parse_command("LIS", 3, &id), CSVR_CMD_UNKNOWN);
}

TEST_F(CsvrTest, IdsCarryThePortTheSystemReports) {
  CSVR_INFO* a = add();
  CSVR_INFO* b = add();
  const int port = csvr_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(a->id >> 16, static_cast<uint32_t>(port));
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(a->thread, thread_self()) << "the registering thread when none was given";
  const std::string ss = ss_listening(port);
  EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << ss;
  // Ports from 32768 up, the system's choice here, give ids of 2^31 and
  // more: they are unsigned everywhere.
  if (port >= 32768) {
    EXPECT_GE(a->id, 0x80000000u);
  }
}

TEST_F(CsvrTest, IdStillOnTheChainIsSkipped) {
  CSVR_INFO* a = add();
  CSVR_INFO* b = add();
  csvr_set_sequence(static_cast<uint16_t>((a->id & 0xffff) - 1));
  CSVR_INFO* c = add();
  EXPECT_EQ(c->id, b->id + 1) << "the ids of a and b are taken";
  // The sequence wraps within the port's 65536 ids.
  csvr_set_sequence(0xffff);
  CSVR_INFO* d = add();
  EXPECT_EQ(d->id, static_cast<uint32_t>(csvr_port()) << 16);
}

TEST_F(CsvrTest, NoIdIsHandedOutTwiceEvenWhenAllAreTaken) {
  constexpr int kAll = 65536;
  for (int i = 0; i < kAll; ++i) add();
  for (size_t i = 1; i < blocks.size(); ++i) ASSERT_NE(blocks[i]->id, blocks[0]->id);
  CSVR_INFO extra{};
  EXPECT_EQ(csvr_register(&extra), 0u);
  EXPECT_EQ(log.count("301 Internal warning: No connection id is free for a CSVR_INFO block"), 1u);
  csvr_unregister(blocks[100].get());
  const uint32_t freed = blocks[100]->id;
  blocks[100]->id = 0;
  EXPECT_EQ(csvr_register(&extra), freed);
  csvr_unregister(&extra);
}

TEST_F(CsvrTest, RegisteringTwiceAndUnregisteringTwiceWarn) {
  CSVR_INFO* a = add();
  const uint32_t id = a->id;
  EXPECT_EQ(csvr_register(a), id);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"301 Internal warning: CSVR_INFO block already on chain"});
  log.clear();
  csvr_unregister(a);
  csvr_unregister(a);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: CSVR_INFO block not found on chain"});
  a->id = 0;
}

TEST_F(CsvrTest, KillMarksAndCallsBackKilledBlocksStayListed) {
  CSVR_INFO* a = add();
  CSVR_INFO* b = add();
  CSVR_INFO* c = add();
  EXPECT_EQ(csvr_kill(b->id), 1);
  EXPECT_EQ(kills.calls, 1);
  EXPECT_TRUE(b->flags & CSVR_KILLED);
  EXPECT_EQ(csvr_kill(0x12345678u), 0);
  csvr_kill_all();
  EXPECT_EQ(kills.calls, 3) << "b was killed already";
  EXPECT_TRUE(a->flags & CSVR_KILLED);
  EXPECT_TRUE(c->flags & CSVR_KILLED);
  char list[256];
  EXPECT_EQ(csvr_list_text(list, sizeof list), 3u);
  char expect[64];
  snprintf(expect, sizeof expect, "%u %u %u ", c->id, b->id, a->id);
  EXPECT_STREQ(list, expect) << "newest first, killed blocks too";
  // Only whole ids fit.
  EXPECT_EQ(csvr_list_text(list, 15), 1u);
  EXPECT_EQ(strlen(list), 11u);
}

TEST_F(CsvrTest, KilledBlocksAreTakenOffWithTheirIds) {
  CSVR_INFO* a = add();
  CSVR_INFO* b = add();
  CSVR_INFO* c = add();
  csvr_kill(a->id);
  csvr_kill(c->id);
  const uint32_t ids_a = a->id, ids_c = c->id;
  uint32_t ids[4] = {};
  EXPECT_EQ(csvr_remove_killed(ids, 1), 1u) << "as many as there is room for";
  EXPECT_EQ(ids[0], ids_c) << "newest first";
  EXPECT_EQ(csvr_remove_killed(ids, 4), 1u);
  EXPECT_EQ(ids[0], ids_a);
  EXPECT_EQ(csvr_remove_killed(ids, 4), 0u);
  char list[64], expect[16];
  EXPECT_EQ(csvr_list_text(list, sizeof list), 1u);
  snprintf(expect, sizeof expect, "%u ", b->id);
  EXPECT_STREQ(list, expect);
  a->id = c->id = 0;  // off the chain already
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(CsvrTest, ReleaseByIdFreesTheBlockAndItsRecord) {
  preset_inifilevar("statsd", "0");
  CSVR_INFO* block = csvr_alloc();
  ASSERT_NE(block, nullptr);
  block->stats = stats_alloc();
  const uint32_t id = csvr_register(block);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(csvr_release(id), 1);
  EXPECT_EQ(csvr_release(id), 0) << "gone";
  EXPECT_EQ(csvr_kill(id), 0);
  char list[64];
  EXPECT_EQ(csvr_list_text(list, sizeof list), 0u);
}

// The default kill callback: the statistics message, SIGHUP to the owning
// thread, and the sockets shut for reading when no thread is recorded or
// the key asks for it.
std::atomic<pthread_t> hup_thread{0};
void note_hup(int) { hup_thread.store(pthread_self()); }

void* wait_for_hup(void*) {
  // Bounded, for safety only: the signal is sent before the test joins.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hup_thread.load() == 0 && std::chrono::steady_clock::now() < deadline) sched_yield();
  return nullptr;
}

bool shut_for_reading(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;  // end of input at once, not EAGAIN
}

TEST_F(CsvrTest, DefaultKillSignalsTheOwnerOrShutsItsSockets) {
  preset_inifilevar("statsd", "0");
  struct sigaction hup {
  }, before{};
  hup.sa_handler = note_hup;
  sigemptyset(&hup.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &hup, &before), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

  // A live owner gets the signal; its sockets stay open.
  CSVR_INFO* b = add();
  b->kill = csvr_kill_default;
  b->stats = stats_alloc();
  b->sockets[0] = pair[0];
  hup_thread.store(0);
  const thread_id owner = thread_create(wait_for_hup, nullptr, THREAD_JOINABLE);
  ASSERT_NE(owner, 0u);
  b->thread = owner;
  EXPECT_EQ(csvr_kill(b->id), 1);
  ASSERT_EQ(pthread_join(owner, nullptr), 0);
  EXPECT_TRUE(pthread_equal(hup_thread.load(), owner));
  EXPECT_STREQ(stats_get_string(b->stats, STATS_MESSAGE), "Operator kill requested");
  EXPECT_FALSE(shut_for_reading(pair[0]));
  // An owner that has ended gets nothing (its handle may name another
  // thread by now).
  hup_thread.store(0);
  b->flags = 0;
  csvr_kill(b->id);
  EXPECT_EQ(hup_thread.load(), 0u);

  // The key: the sockets too.
  preset_inifilevar("csvr.kill_using_shutdown", "1");
  csvr_kill(b->id);
  EXPECT_TRUE(shut_for_reading(pair[0]));
  preset_inifilevar("csvr.kill_using_shutdown", "0");

  // No thread recorded: the sockets are shut.
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  CSVR_INFO* c = add();
  c->kill = csvr_kill_default;
  c->sockets[2] = other[0];
  c->thread = 0;
  csvr_kill(c->id);
  EXPECT_TRUE(shut_for_reading(other[0]));
  EXPECT_EQ(hup_thread.load(), 0u);

  stats_free(b->stats);
  for (int fd : {pair[0], pair[1], other[0], other[1]}) close(fd);
  sigaction(SIGHUP, &before, nullptr);
}

TEST(CsvrRenew, WatchedFilesAndCounters) {
  TempDir dir;
  const std::string path = dir.file("x.cf");
  write_file(path, "x=1\n");
  csvr_watch_file(path.c_str());
  csvr_watch_file(path.c_str());
  EXPECT_TRUE(csvr_watching(path.c_str()));
  EXPECT_FALSE(csvr_watching(dir.file("y.cf").c_str()));
  EXPECT_EQ(csvr_connection_count(), 0);
  // A loop that remembers the generation it acted on reconfigures once for
  // two requests that came between two of its passes.
  int seen = csvr_reconfigure_generation();
  int reconfigurations = 0;
  auto loop_pass = [&] {
    const int now = csvr_reconfigure_generation();
    if (now != seen) {
      seen = now;
      ++reconfigurations;
    }
  };
  csvr_reconfigure();
  csvr_reconfigure();
  loop_pass();
  loop_pass();
  EXPECT_EQ(reconfigurations, 1);
}

}  // namespace
