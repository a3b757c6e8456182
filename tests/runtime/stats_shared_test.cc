// Shared statistics areas, read back by the statistics daemon stand-in's
// own decoder (standin/statsd, which knows the layout only by its byte
// offsets).  Each case runs in a child process, so that the module's areas
// start empty; the stand-in serves the whole program.
#include "runtime/stats/stats_shared.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/stats/stats.h"
#include "runtime/stats/statsd.h"
#include "tests/support/child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/temp_files.h"

namespace {

using fields = std::map<std::string, std::string>;

// What the stand-in read from its mappings.
struct decoded {
  std::vector<fields> areas;                      // by area index
  std::map<std::pair<int, int>, uint32_t> words;  // (area, word) -> slot map word
  std::map<std::pair<int, int>, fields> blocks;   // (area, block) -> record
  std::map<int, std::string> tails;               // area -> "zero" / "dirty"
};

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

fields read_fields(std::istringstream& in) {
  fields f;
  std::string tok;
  while (in >> tok) {
    const size_t eq = tok.find('=');
    if (eq != std::string::npos) f[tok.substr(0, eq)] = unescape(tok.substr(eq + 1));
  }
  return f;
}

StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0"});
  return s;
}

decoded dump() {
  EXPECT_EQ(standin().control("dump dump"), "!ok");
  const std::string path = standin().dir() + "/dump";
  decoded d;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string kind;
    int area = 0;
    in >> kind >> area;
    if (kind == "area") {
      d.areas.resize(area + 1);
      d.areas[area] = read_fields(in);
    } else if (kind == "map") {
      int word;
      std::string hex;
      in >> word >> hex;
      d.words[{area, word}] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    } else if (kind == "block") {
      int block;
      in >> block;
      d.blocks[{area, block}] = read_fields(in);
    } else if (kind == "tail") {
      in >> d.tails[area];
    }
  }
  return d;
}

time_t fresh_time() {
  static time_t t = 1700000000;
  return t += 100000;
}

// config.cf for the statistics daemon at the stand-in's port, and more.
void use_config(FakeClock& clock, const std::string& more) {
  replace_file(test_config_dir() + "/config.cf",
               "port.velmar-statsd=" + std::to_string(standin().port()) + "\n" + more);
  clock.advance(100);
}

// The stand-in as a daemon that has just started: no area mapped, no login.
void daemon_starts_again() {
  ASSERT_EQ(standin().control("reset"), "!ok");
  ASSERT_EQ(standin().control("forget"), "!ok");
}

// The block's record in the area, as this process sees it, or null when
// the record lies elsewhere.
bool in_area(const STATS_INFO* rec, int area) {
  const auto* h = stats_shared_header(area);
  if (!h) return false;
  const auto* first = reinterpret_cast<const uint8_t*>(h) + sizeof(stats_area_header);
  const auto* p = reinterpret_cast<const uint8_t*>(rec);
  return p >= first && p < first + static_cast<size_t>(h->blocks) * STATS_BLOCK_SIZE;
}

// The out-of-band login the daemon finds for the record's source ("O"):
// "Y <text>", "N <text>" or "N".
std::string ask_login(const STATS_INFO* rec) {
  char command[64], answer[256] = "";
  snprintf(command, sizeof command, "O %d_%d_%u", static_cast<int>(getpid()), stats_shared_index(rec),
           rec->stats_id);
  const int yes = statsd_request(answer, sizeof answer, command, 1);
  return std::string(yes ? "Y" : "N") + (*answer ? std::string(" ") + answer : "");
}

void from_client(STATS_INFO* rec, const char* address) {
  rec->client.sin_family = AF_INET;
  rec->client.sin_addr.s_addr = inet_addr(address);
  rec->client.sin_port = htons(40000);
}

// The requests the stand-in received that begin with the prefix.
size_t requests_with(const std::string& prefix) {
  std::istringstream in(standin().control("requests"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

int no_wait(int, int) { return 0; }

class StatsSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin().control("reset"), "!ok");
    ASSERT_EQ(standin().control("forget"), "!ok");
  }
};

TEST_F(StatsSharedTest, TwoThousandRecordsAcrossTwoAreasReadBackByTheStandin) {
  expect_child_passes([] {
    FakeClock clock{fresh_time(), 250000};
    use_config(clock, "stats.connection_blocks=1000\nstats.connection_ids=3000\n");
    constexpr int kRecords = 2000;
    std::vector<STATS_INFO*> recs;
    std::map<uint32_t, int> by_id;
    for (int i = 0; i < kRecords; ++i) {
      STATS_INFO* r = stats_alloc();
      ASSERT_GE(stats_shared_index(r), 0) << i;
      ASSERT_EQ(by_id.count(r->stats_id), 0u) << "ids are unique";
      by_id[r->stats_id] = i;
      r->client.sin_family = AF_INET;
      r->client.sin_port = htons(static_cast<uint16_t>(1000 + i));
      r->client.sin_addr.s_addr = htonl(0xC0000200u + i % 250);  // 192.0.2.x
      snprintf(r->src_ifname, sizeof r->src_ifname, "eth%d", i % 4);
      snprintf(r->src_name, sizeof r->src_name, "host%d.example", i);
      r->sent1 = 1000000000000ull + i;
      r->rcvd2 = 7;
      r->rule_id = -i;
      r->conn_id = 0x9c400000u + i;
      r->src_tunnel[1] = 0x80000000u | i;
      stats_set_string(r, STATS_USER, ("user" + std::to_string(i)).c_str());
      stats_set_string(r, STATS_PROTOCOL, "tftp");
      if (i % 2) stats_set_string(r, STATS_MESSAGE, "a message with blanks");
      if (i % 3 == 0) {
        stats_start(r);
      } else {
        stats_publish(r);
      }
      recs.push_back(r);
    }
    ASSERT_EQ(stats_shared_area_count(), 2);

    const decoded d = dump();
    ASSERT_EQ(d.areas.size(), 2u);
    const uint32_t expect_blocks[2] = {1008, 2000};
    const uint32_t expect_ids[2] = {3000, 6000};
    uint32_t first_id = 0;
    for (int a = 0; a < 2; ++a) {
      const fields& h = d.areas[a];
      const stats_area_header* mine = stats_shared_header(a);
      EXPECT_EQ(h.at("magic"), "STAT");
      EXPECT_EQ(h.at("version"), "1");
      EXPECT_EQ(h.at("pid"), std::to_string(getpid()));
      EXPECT_EQ(h.at("announced"), std::to_string(getpid()));
      EXPECT_EQ(h.at("blocks"), std::to_string(expect_blocks[a]));
      EXPECT_EQ(h.at("ids"), std::to_string(expect_ids[a]));
      EXPECT_EQ(h.at("blocksize"), "1024");
      EXPECT_EQ(h.at("headersize"), "1024");
      EXPECT_EQ(h.at("recordsize"), "792");
      EXPECT_EQ(h.at("first"), std::to_string(mine->first_id)) << "the daemon sets the first id";
      EXPECT_NE(mine->first_id, 0u);
      EXPECT_EQ(h.at("next"), std::to_string(mine->next_id));
      EXPECT_EQ(d.tails.at(a), "zero");
      for (uint32_t w = 0; w < expect_blocks[a] / 16; ++w)
        EXPECT_EQ(d.words.at({a, static_cast<int>(w)}), mine->slot_map[w]) << a << " " << w;
      if (a == 0) first_id = mine->first_id;
    }
    // Every id comes from the first area's range.
    EXPECT_EQ(by_id.begin()->first, first_id);
    EXPECT_EQ(by_id.rbegin()->first, first_id + kRecords - 1);
    EXPECT_EQ(std::stoi(d.areas[0].at("allocated")) + std::stoi(d.areas[1].at("allocated")), 1333);
    EXPECT_EQ(std::stoi(d.areas[0].at("active")) + std::stoi(d.areas[1].at("active")), 667);

    ASSERT_EQ(d.blocks.size(), static_cast<size_t>(kRecords));
    for (const auto& [where, f] : d.blocks) {
      const int i = by_id.at(static_cast<uint32_t>(std::stoul(f.at("id"))));
      const STATS_INFO* r = recs[i];
      EXPECT_EQ(stats_shared_index(r), where.second);
      EXPECT_EQ(f.at("slot"), i % 3 == 0 ? "2" : "1") << i;
      char client[64];
      snprintf(client, sizeof client, "2:192.0.2.%d:%d", i % 250, 1000 + i);
      EXPECT_EQ(f.at("client"), client) << i;
      EXPECT_EQ(f.at("srcif"), "eth" + std::to_string(i % 4));
      EXPECT_EQ(f.at("srcname"), "host" + std::to_string(i) + ".example");
      EXPECT_EQ(f.at("sent1"), std::to_string(1000000000000ull + i));
      EXPECT_EQ(f.at("rcvd2"), "7");
      EXPECT_EQ(f.at("rule"), std::to_string(-i));
      EXPECT_EQ(f.at("conn"), std::to_string(0x9c400000u + i));
      EXPECT_EQ(f.at("srctun"), "0," + std::to_string(0x80000000u | i) + ",0,0");
      EXPECT_EQ(f.at("user"), "user" + std::to_string(i));
      EXPECT_EQ(f.at("proto"), "tftp");
      EXPECT_EQ(f.at("message"), i % 2 ? "a message with blanks" : "-");
      EXPECT_EQ(f.at("state"), "-");
      EXPECT_EQ(f.at("flags"), std::to_string(i % 3 == 0 ? STATS_F_TRACKED : 0));
      if (::testing::Test::HasFailure()) break;
    }
    _exit(::testing::Test::HasFailure() ? 1 : 0);  // no exit handler: 667 lines would follow
  });
}

TEST_F(StatsSharedTest, StringsArePackedAndKeptInPlaceWhenUnchanged) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    STATS_INFO* r = stats_alloc();
    stats_set_string(r, STATS_PROTOCOL, "dns");
    stats_set_string(r, STATS_USER, "bob");
    stats_set_string(r, STATS_MESSAGE, "m");
    stats_publish(r);
    // protocol, user, authentication method, operation, argument, state,
    // result, message, packed from byte 792.
    EXPECT_EQ(r->str_offset[STATS_PROTOCOL], 792u);
    EXPECT_EQ(r->str_offset[STATS_USER], 796u);
    EXPECT_EQ(r->str_offset[STATS_MESSAGE], 800u);
    EXPECT_EQ(r->str_offset[STATS_AUTH], 0u);
    // A changed user moves every later string.
    stats_set_string(r, STATS_USER, "bobby");
    stats_set_string(r, STATS_STATE, "s");
    stats_publish(r);
    EXPECT_EQ(r->str_offset[STATS_PROTOCOL], 792u);
    EXPECT_EQ(r->str_offset[STATS_USER], 796u);
    EXPECT_EQ(r->str_offset[STATS_STATE], 802u);
    EXPECT_EQ(r->str_offset[STATS_MESSAGE], 804u);
    // A string that does not fit before the block's end is not published.
    const std::string big(300, 'x');
    stats_set_string(r, STATS_ARG, big.c_str());
    stats_set_string(r, STATS_RESULT, "r");
    stats_publish(r);
    EXPECT_EQ(r->str_offset[STATS_ARG], 0u);
    EXPECT_NE(r->str_offset[STATS_RESULT], 0u);
    const decoded d = dump();
    const fields& f = d.blocks.at({0, stats_shared_index(r)});
    EXPECT_EQ(f.at("user"), "bobby");
    EXPECT_EQ(f.at("arg"), "-");
    EXPECT_EQ(f.at("result"), "r");
    EXPECT_EQ(f.at("message"), "m");
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

TEST_F(StatsSharedTest, EndedBlocksAreReusedOnlyAfterTheDaemonCollectsThem) {
  expect_child_passes([] {
    FakeClock clock{fresh_time(), 500000};
    use_config(clock, "stats.connection_blocks=16\n");
    LogCapture log;
    std::vector<STATS_INFO*> first;
    for (int i = 0; i < 16; ++i) {
      STATS_INFO* r = stats_alloc();
      stats_start(r);
      first.push_back(r);
    }
    ASSERT_EQ(stats_shared_area_count(), 1);
    clock.advance(5);
    for (STATS_INFO* r : first) EXPECT_EQ(stats_free(r), 1);
    for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(stats_shared_slot(0, b), STATS_SLOT_ENDED);
    EXPECT_EQ(first[0]->end_sec, static_cast<int32_t>(clock.now()));

    // Not collected yet: a new area.
    STATS_INFO* r = stats_alloc();
    EXPECT_EQ(stats_shared_area_count(), 2);
    const stats_area_header* second = stats_shared_header(1);
    EXPECT_EQ(second->blocks, 32u);
    std::vector<STATS_INFO*> more{r};
    for (int i = 1; i < 32; ++i) more.push_back(stats_alloc());
    EXPECT_EQ(standin().control("collect"), "!ok 16");
    for (uint32_t b = 0; b < 16; ++b)
      EXPECT_EQ(stats_shared_slot(0, b), STATS_SLOT_ENDED) << "freed on demand";
    // The second area is full now: the collected blocks come back.
    STATS_INFO* reused = stats_alloc();
    EXPECT_EQ(stats_shared_area_count(), 2);
    EXPECT_EQ(stats_shared_index(reused), 0);
    EXPECT_EQ(reused, first[0]);
    EXPECT_EQ(reused->end_sec, 0);
    EXPECT_EQ(reused->collected, 0);
    for (uint32_t b = 1; b < 16; ++b) EXPECT_EQ(stats_shared_slot(0, b), STATS_SLOT_FREE);
    // Freed without a start: straight back to free.
    EXPECT_EQ(stats_free(reused), 1);
    EXPECT_EQ(stats_shared_slot(0, 0), STATS_SLOT_FREE);
    EXPECT_EQ(standin().control("collect"), "!ok 0");
    EXPECT_EQ(log.count("301 "), 0u) << log.dump();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

TEST_F(StatsSharedTest, HeaderProcessIdIsZeroAfterExit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    STATS_INFO* r = stats_alloc();
    stats_start(r);
    const char ok =
        stats_shared_area_count() == 1 && stats_shared_header(0)->pid == static_cast<uint32_t>(getpid())
            ? 'y'
            : 'n';
    if (write(fds[1], &ok, 1) != 1) _exit(3);
    exit(0);  // the exit handlers run
  }
  close(fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(ok, 'y') << "the area was not made";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const decoded d = dump();
  ASSERT_EQ(d.areas.size(), 1u);
  EXPECT_EQ(d.areas[0].at("announced"), std::to_string(pid));
  EXPECT_EQ(d.areas[0].at("pid"), "0");
  // The tracked record was ended (its end time set) with its line; the
  // block stays as it was for the daemon, which sees the process gone.
  EXPECT_EQ(d.areas[0].at("active"), "1");
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_NE(d.blocks.begin()->second.at("end"), "0.000000");
}

// Run by OperatorKillIsShownToTheDaemon in a fresh process, which the
// operator's SIGTERM ends.
TEST(StatsSharedCase, DISABLED_OperatorKill) {
  FakeClock clock{fresh_time()};
  replace_file(test_config_dir() + "/config.cf",
               std::string("port.velmar-statsd=") + getenv("MORVA_TEST_PORT") + "\n");
  clock.advance(100);
  STATS_INFO* r = stats_alloc();
  stats_set_string(r, STATS_MESSAGE, "was running");
  stats_start(r);
  ASSERT_EQ(stats_shared_index(r), 0);
  kill(getpid(), SIGTERM);
  for (int i = 0; i < 1000; ++i) usleep(10000);
  FAIL() << "still running 10 seconds after SIGTERM";
}

TEST_F(StatsSharedTest, OperatorKillIsShownToTheDaemon) {
  const int status = run_self_test("StatsSharedCase.DISABLED_OperatorKill",
                                   {{"MORVA_TEST_PORT", std::to_string(standin().port())},
                                    {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const decoded d = dump();
  ASSERT_EQ(d.areas.size(), 1u);
  EXPECT_EQ(d.areas[0].at("pid"), "0");
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks.begin()->second.at("message"), "Killed by operator");
}

TEST_F(StatsSharedTest, AreaSizesGrowByPlaceAndTheSlotMapNeverOutgrowsItsRoom) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    for (int i = 0; i < 3; ++i) ASSERT_NE(stats_area_create(), nullptr);
    EXPECT_EQ(stats_shared_header(2)->blocks, 608u) << "3 x 200 rounded up to 16";
    EXPECT_EQ(stats_shared_header(2)->id_count, 3u * 8192);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_EQ(standin().control("forget"), "!ok");
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=5000\n");
    std::vector<STATS_INFO*> recs;
    for (uint32_t i = 0; i < STATS_MAX_BLOCKS; ++i) {
      STATS_INFO* r = stats_alloc();
      r->conn_id = 100000 + i;
      recs.push_back(r);
    }
    ASSERT_EQ(stats_shared_area_count(), 1);
    EXPECT_EQ(stats_shared_header(0)->blocks, STATS_MAX_BLOCKS);
    const decoded d = dump();
    EXPECT_EQ(d.areas[0].at("blocks"), std::to_string(STATS_MAX_BLOCKS));
    EXPECT_EQ(d.areas[0].at("allocated"), std::to_string(STATS_MAX_BLOCKS));
    EXPECT_EQ(d.tails.at(0), "zero");
    EXPECT_EQ(d.blocks.at({0, 0}).at("conn"), "100000") << "block 0 is not under the map";
    EXPECT_EQ(d.blocks.at({0, static_cast<int>(STATS_MAX_BLOCKS) - 1}).at("conn"),
              std::to_string(100000 + STATS_MAX_BLOCKS - 1));
    EXPECT_EQ(d.words.at({0, 243}), 0x55555555u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_EQ(standin().control("forget"), "!ok");
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=-5\nstats.connection_ids=0\n");
    ASSERT_NE(stats_area_create(), nullptr);
    EXPECT_EQ(stats_shared_header(0)->blocks, 16u) << "never an empty area";
    EXPECT_EQ(stats_shared_header(0)->id_count, 1u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

TEST_F(StatsSharedTest, WithoutTheDaemonRecordsGoToTheHeap) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    LogCapture log;
    ASSERT_EQ(standin().control("mode no"), "!ok");
    STATS_INFO* r = stats_alloc();
    EXPECT_EQ(stats_shared_index(r), -1);
    EXPECT_EQ(r->stats_id, 0u);
    EXPECT_EQ(
        log.count(
            "301 Internal warning: Unable to allocate STATS_INFO in shared area - reverting to unshared "
            "mode (0 areas in use)"),
        1u)
        << log.dump();
    // A failed creation is not tried again, and "statsd" stays off.
    ASSERT_EQ(standin().control("mode normal"), "!ok");
    EXPECT_EQ(stats_shared_index(stats_alloc()), -1);
    EXPECT_EQ(stats_area_create(), nullptr);
    EXPECT_FALSE(stats_shared_enabled());
    // The file's name is gone either way.
    char path[256];
    snprintf(path, sizeof path, "%s/log/stats-%d-0.tmp", test_config_dir().c_str(),
             static_cast<int>(getpid()));
    EXPECT_NE(access(path, F_OK), 0);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

TEST_F(StatsSharedTest, StatsdOffKeepsEveryRecordOnTheHeap) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "statsd=no\n");
    STATS_INFO* r = stats_alloc();
    EXPECT_EQ(stats_shared_index(r), -1);
    EXPECT_EQ(stats_shared_area_count(), 0);
    EXPECT_EQ(stats_free(r), 0);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(standin().control("requests"), "!ok") << "nothing was sent";
}

}  // namespace

// ---- A statistics daemon that starts again maps none of the areas, and
// their files have no name left to announce: the proxy retires them,
// announces a new area, and the conversations that had records there keep
// them there, unseen by the new daemon and never copied.

TEST_F(StatsSharedTest, DaemonStartedAgainGetsANewAreaAndOldRecordsStayWhereTheyAre) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=16\n");
    LogCapture log;
    STATS_INFO* old_rec = stats_alloc();
    from_client(old_rec, "192.0.2.7");
    stats_start(old_rec);
    ASSERT_EQ(statsd_command("N bob 192.0.2.7 nuvra staff\n", 1), 1);
    EXPECT_EQ(ask_login(old_rec), "Y bob staff");

    daemon_starts_again();
    ASSERT_EQ(statsd_command("N bob 192.0.2.7 nuvra staff\n", 1), 1) << "the user logs in again";
    EXPECT_EQ(ask_login(old_rec), "N unknown area") << "the old record is lost to the new daemon";
    // The next conversation: its record goes to a new area, which the new
    // daemon maps, and the login is found.
    STATS_INFO* fresh = stats_alloc();
    from_client(fresh, "192.0.2.7");
    stats_start(fresh);
    ASSERT_EQ(stats_shared_area_count(), 2);
    EXPECT_EQ(stats_shared_area_retired(0), 1);
    EXPECT_EQ(stats_shared_area_retired(1), 0);
    EXPECT_TRUE(in_area(fresh, 1));
    EXPECT_EQ(ask_login(fresh), "Y bob staff");
    EXPECT_EQ(fresh->stats_id, stats_shared_header(1)->first_id) << "an id of the new daemon's range";
    EXPECT_EQ(log.count("301 Internal warning: stats daemon has no shared statistics area of this process "
                        "(restarted?) - announcing a new one"),
              1u)
        << log.dump();

    // The old conversation goes on and ends where it lived.
    old_rec->sent1 = 1234;
    const int old_block = stats_shared_index(old_rec);
    EXPECT_EQ(stats_free(old_rec), 1);
    EXPECT_EQ(stats_shared_slot(0, old_block), STATS_SLOT_ENDED);
    // No block of the retired area is taken again.
    std::vector<STATS_INFO*> more;
    for (int i = 0; i < 20; ++i) more.push_back(stats_alloc());
    for (STATS_INFO* r : more) EXPECT_TRUE(in_area(r, 1));
    EXPECT_EQ(stats_shared_area_count(), 2);

    // The new daemon sees the new area only, each record once.
    const decoded d = dump();
    ASSERT_EQ(d.areas.size(), 1u);
    EXPECT_EQ(d.areas[0].at("announced"), std::to_string(getpid()));
    EXPECT_EQ(d.areas[0].at("blocks"), "32");
    EXPECT_EQ(d.blocks.size(), 21u);
    for (const auto& [where, f] : d.blocks) EXPECT_NE(f.at("sent1"), "1234");

    // Asked again, the daemon knows the new area: nothing changes.
    stats_shared_check();
    EXPECT_EQ(stats_shared_area_count(), 2);
    EXPECT_EQ(stats_shared_area_retired(1), 0);
    EXPECT_EQ(log.count("announcing a new one"), 1u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// An idle proxy: the timer's check asks the daemon itself, so the next
// conversation after the daemon started again already finds a new area.
TEST_F(StatsSharedTest, CheckFindsTheLostAreaBeforeTheNextConversation) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=16\n");
    LogCapture log;
    STATS_INFO* first = stats_alloc();
    stats_start(first);
    stats_shared_check();
    EXPECT_EQ(stats_shared_area_count(), 1) << "the daemon maps the area";
    EXPECT_EQ(requests_with("O " + std::to_string(getpid()) + "_0_0"), 1u);

    daemon_starts_again();
    stats_shared_check();
    ASSERT_EQ(stats_shared_area_count(), 2) << "announced at once" << log.dump();
    EXPECT_EQ(stats_shared_area_retired(0), 1);
    const decoded d = dump();
    ASSERT_EQ(d.areas.size(), 1u);
    EXPECT_EQ(d.areas[0].at("blocks"), "32");
    ASSERT_EQ(statsd_command("N carol 192.0.2.9 nuvra\n", 1), 1);
    STATS_INFO* next = stats_alloc();
    from_client(next, "192.0.2.9");
    EXPECT_TRUE(in_area(next, 1));
    EXPECT_EQ(ask_login(next), "Y carol");
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// Workers ask about records of the lost area in parallel: one new area is
// announced, and every record taken after its worker's answer lies there.
TEST_F(StatsSharedTest, ParallelAnswersAboutALostAreaAnnounceOneNewArea) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=64\n");
    LogCapture log;
    constexpr int kWorkers = 8;
    std::vector<STATS_INFO*> old_recs;
    for (int i = 0; i < kWorkers; ++i) {
      old_recs.push_back(stats_alloc());
      stats_start(old_recs.back());
    }
    daemon_starts_again();
    std::vector<STATS_INFO*> fresh(kWorkers, nullptr);
    std::vector<std::string> answers(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
      workers.emplace_back([&, i] {
        answers[i] = ask_login(old_recs[i]);
        fresh[i] = stats_alloc();
      });
    for (auto& w : workers) w.join();
    EXPECT_EQ(stats_shared_area_count(), 2);
    EXPECT_EQ(stats_shared_area_retired(0), 1);
    for (int i = 0; i < kWorkers; ++i) {
      // An answer given after the new area was announced is a plain "N".
      EXPECT_TRUE(answers[i] == "N unknown area" || answers[i] == "N") << answers[i];
      EXPECT_TRUE(in_area(fresh[i], 1)) << i;
    }
    EXPECT_EQ(log.count("announcing a new one"), 1u) << log.dump();
    EXPECT_EQ(dump().areas.size(), 1u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// The daemon went silent and answers again: the next allocation first asks
// whether it still maps the area, before a block is taken.
TEST_F(StatsSharedTest, AnswerAfterASilenceIsFollowedBeforeTheNextBlock) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=16\n");
    LogCapture log;
    stats_start(stats_alloc());
    daemon_starts_again();
    ASSERT_EQ(standin().control("mode silent"), "!ok");
    statsd_set_wait_hook(no_wait);
    EXPECT_EQ(statsd_command("D * unanswered", 1), 0);
    ASSERT_EQ(standin().control("mode normal"), "!ok");
    statsd_set_wait_hook(nullptr);
    EXPECT_EQ(statsd_command("D * answered", 1), 1);
    EXPECT_EQ(stats_shared_area_count(), 1) << "nothing is done before the next allocation";
    STATS_INFO* next = stats_alloc();
    EXPECT_EQ(stats_shared_area_count(), 2);
    EXPECT_TRUE(in_area(next, 1));
    EXPECT_EQ(requests_with("O " + std::to_string(getpid()) + "_0_0"), 1u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// A daemon that did not answer the first announcement: unshared records,
// without a new attempt at every allocation, until it answers again.
TEST_F(StatsSharedTest, FailedAnnouncementIsTriedAgainOnceTheDaemonAnswers) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    LogCapture log;
    ASSERT_EQ(standin().control("mode silent"), "!ok");
    statsd_set_wait_hook(no_wait);
    STATS_INFO* heap = stats_alloc();
    EXPECT_EQ(stats_shared_index(heap), -1);
    EXPECT_EQ(log.count("reverting to unshared mode (0 areas in use)"), 1u) << log.dump();
    STATS_INFO* heap2 = stats_alloc();
    EXPECT_EQ(stats_shared_index(heap2), -1);
    EXPECT_EQ(requests_with("M "), 5u) << "five tries, once";
    stats_free(heap);
    stats_free(heap2);

    ASSERT_EQ(standin().control("mode normal"), "!ok");
    statsd_set_wait_hook(nullptr);
    EXPECT_EQ(statsd_command("D * back", 1), 1);
    STATS_INFO* shared = stats_alloc();
    EXPECT_EQ(stats_shared_index(shared), 0);
    EXPECT_EQ(stats_shared_area_count(), 1);
    EXPECT_NE(shared->stats_id, 0u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// A retired area that no conversation uses any more takes the place of a
// new one when the daemon starts again once more: the places never run out.
TEST_F(StatsSharedTest, RetiredAreaIsRenewedInPlaceOnceNoConversationUsesIt) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "stats.connection_blocks=16\n");
    LogCapture log;
    STATS_INFO* old_rec = stats_alloc();
    stats_start(old_rec);
    const stats_area_header* first_header = stats_shared_header(0);
    daemon_starts_again();
    stats_shared_check();
    ASSERT_EQ(stats_shared_area_count(), 2);
    stats_free(old_rec);  // the last conversation of the retired area ends

    daemon_starts_again();
    stats_shared_check();
    EXPECT_EQ(stats_shared_area_count(), 2) << "no third place";
    EXPECT_EQ(stats_shared_area_retired(0), 0) << "renewed";
    EXPECT_EQ(stats_shared_area_retired(1), 1);
    EXPECT_EQ(stats_shared_header(0), first_header) << "at the same address";
    EXPECT_EQ(stats_shared_slot(0, static_cast<uint32_t>(stats_shared_index(old_rec))), STATS_SLOT_FREE);
    const decoded d = dump();
    ASSERT_EQ(d.areas.size(), 1u);
    EXPECT_EQ(d.areas[0].at("blocks"), "16");
    EXPECT_EQ(d.areas[0].at("first"), std::to_string(first_header->first_id));
    STATS_INFO* next = stats_alloc();
    EXPECT_TRUE(in_area(next, 0));
    EXPECT_EQ(next->stats_id, first_header->first_id);
    EXPECT_EQ(log.count("announcing a new one"), 2u) << log.dump();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}

// While the daemon does not answer, the check asks it once every third
// call; each unanswered question is logged.
TEST_F(StatsSharedTest, SilentDaemonIsAskedEveryThirdCheck) {
  expect_child_passes([] {
    FakeClock clock{fresh_time()};
    use_config(clock, "");
    LogCapture log;
    stats_start(stats_alloc());
    ASSERT_EQ(standin().control("mode silent"), "!ok");
    statsd_set_wait_hook(no_wait);
    const std::string probe = "O " + std::to_string(getpid()) + "_0_0";
    for (int i = 0; i < 7; ++i) stats_shared_check();
    EXPECT_EQ(requests_with(probe), 3u);
    EXPECT_EQ(log.count("Timed out waiting for response from stats daemon"), 3u);
    ASSERT_EQ(standin().control("mode normal"), "!ok");
    statsd_set_wait_hook(nullptr);
    for (int i = 0; i < 3; ++i) stats_shared_check();
    EXPECT_EQ(requests_with(probe), 4u) << "asked at the third call";
    stats_shared_check();
    EXPECT_EQ(requests_with(probe), 5u) << "answered: asked at every call again";
    EXPECT_EQ(stats_shared_area_count(), 1) << "the daemon kept the area";
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
}
