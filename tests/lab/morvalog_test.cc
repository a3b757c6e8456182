// The shared log file and the log daemon's socket, with the log daemon
// stand-in and whole writer processes.
#include "runtime/log/morvalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/log/log.h"
#include "tests/lab/lab.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pattern.h"

namespace {

std::string short_hostname() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string h = name;
  return h.substr(0, h.find('.'));
}

int semaphore_set_of(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return -1;
  return semget(static_cast<key_t>(st.st_ino), 3, 0);
}

// The times "%b %e %T" that date(1) gives, in UTC, for every second from
// first to last.
std::set<std::string> utc_times(time_t first, time_t last) {
  std::set<std::string> out;
  for (time_t t = first; t <= last; ++t) {
    std::string s = lab_output({"date", "-u", "-d", "@" + std::to_string(t), "+%b %e %T"});
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.insert(s);
  }
  return out;
}

bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A full disk, for this writer: the file may grow to its present size
// times times plus extra bytes.  The limit before goes to *normal.
bool limit_file_size(const std::string& file, off_t times, off_t extra, rlim_t* normal) {
  struct stat st;
  struct rlimit limit;
  if (stat(file.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  *normal = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(st.st_size * times + extra);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool restore_file_size(rlim_t normal) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = normal;
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

class SharedLogFile : public ::testing::Test {
 protected:
  lab_env env;
  std::vector<std::string> writer_env() const { return env.environment({"TZ=UTC"}); }
  // The shared log file and its semaphore set, made by a log daemon that is
  // gone again: no socket to fall back to either.
  void file_without_daemon() {
    lab_quorlind q(env);
    ASSERT_TRUE(q.ready());
    ASSERT_TRUE(exited_zero(q.stop()));
  }
  // The texts of the file's records of the ident, each checked whole.
  std::vector<std::string> whole_texts(const std::string& ident) const {
    std::vector<std::string> texts;
    for (const std::string& line : lab_read_lines(env.logfile())) {
      EXPECT_TRUE(pattern_match(line, "??? ?? ##:##:##.### * " + ident + "[#]: *"))
          << "a cut record: " << line;
      texts.push_back(line.substr(line.find("]: ") + 3));
    }
    return texts;
  }
  bool run_writer(const std::string& ident, int threads, int records, const char* options = "81") {
    lab_process p;
    if (!p.start(MORVA_LABPROG, {"write", std::to_string(threads), std::to_string(records), options, ident},
                 writer_env()))
      return false;
    return exited_zero(p.wait());
  }
};

TEST_F(SharedLogFile, FourWritersOfEightThreadsWithTwoRotationsLoseAndTearNothing) {
  constexpr int kWriters = 4, kThreads = 8, kRecords = 5000;
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  const time_t start = time(nullptr);
  std::vector<lab_process> writers(kWriters);
  for (auto& w : writers)
    ASSERT_TRUE(w.start(MORVA_LABPROG,
                        {"write", std::to_string(kThreads), std::to_string(kRecords), "81", "lw"},
                        writer_env()));

  // Rotate when the live file holds about a third of everything.
  const off_t third = static_cast<off_t>(kWriters) * kThreads * kRecords * 130 / 3;
  auto live_size = [&] {
    struct stat st;
    return stat(env.logfile().c_str(), &st) == 0 ? st.st_size : 0;
  };
  for (int r = 1; r <= 2; ++r) {
    lab_wait_until([&] { return live_size() >= third; }, 20s);
    ASSERT_EQ(q.rotate(), r);
  }
  for (auto& w : writers) ASSERT_TRUE(exited_zero(w.wait(60s)));
  const time_t end = time(nullptr);

  // Generations in order: logfile.1, logfile.2, logfile.
  const std::vector<std::string> files = {env.logfile() + ".1", env.logfile() + ".2", env.logfile()};
  const std::set<std::string> times = utc_times(start, end);
  const std::string host = short_hostname();
  std::map<std::pair<int, int>, int> next;  // (pid, thread) -> next record number
  size_t total = 0, bad = 0;
  for (auto& f : files) {
    const auto lines = lab_read_lines(f);
    EXPECT_FALSE(lines.empty()) << f << " holds no record: the rotation came after the writers";
    for (auto& line : lines) {
      // "Mar  7 09:05:03.042 host lw[pid]: 101 rec pid thread n xxx...x"
      char got_host[256] = {}, filler[128] = {};
      int ms = -1, pid = -1, text_pid = -2, thread = -1, n = -1, end_at = 0;
      const bool parsed = line.size() > 20 && times.count(line.substr(0, 15)) &&
                          sscanf(line.c_str() + 15, ".%3d %255s lw[%d]: 101 rec %d %d %d %127s%n", &ms,
                                 got_host, &pid, &text_pid, &thread, &n, filler, &end_at) == 7 &&
                          pattern_match(line.substr(15, 5), ".### ") &&
                          static_cast<size_t>(end_at) + 15 == line.size() && got_host == host &&
                          pid == text_pid && std::string(filler) == std::string(64, 'x');
      if (!parsed) {
        if (++bad < 5) ADD_FAILURE() << f << ": malformed record: " << line;
        continue;
      }
      int& expected = next[{pid, thread}];
      if (n != expected && ++bad < 5)
        ADD_FAILURE() << f << ": record " << n << " where " << expected << " was due: " << line;
      expected = n + 1;
      ++total;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kThreads * kRecords));
  EXPECT_EQ(next.size(), static_cast<size_t>(kWriters * kThreads));
  for (auto& [key, n] : next) EXPECT_EQ(n, kRecords);
  EXPECT_TRUE(lab_read_lines(env.socket_log()).empty()) << "no record fell back to the socket";
}

TEST_F(SharedLogFile, WriterKilledWhileHoldingTheSemaphoreBlocksNobody) {
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  lab_process holder;
  ASSERT_TRUE(holder.start_function([&] {
    env.apply();
    openlog("holder", MORVALOG_DIRECT, LOG_LOCAL0);
    if (morvalog_lock() < 0) return 1;
    ssize_t rc = write(ready[1], "h", 1);
    (void)rc;
    pause();
    return 0;
  }));
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const int set = semaphore_set_of(env.log_dir());
  ASSERT_GE(set, 0);
  EXPECT_EQ(semctl(set, 0, GETVAL), 0) << "the holder has the file";
  const int st = holder.stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(semctl(set, 0, GETVAL), 1) << "undone when the holder died";
  ASSERT_TRUE(run_writer("after", 1, 1));
  EXPECT_NE(lab_wait_for_line({env.logfile()}, "after["), "");
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SharedLogFile, TimerReopenNoticesRotation) {
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    openlog("timer", MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 before");
    char c = 'b';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) return 1;
    // The proxies' timer tick: the descriptor of the replaced file goes.
    const int fd = morvalog_open(0);
    char target[512] = {};
    if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) < 0) return 2;
    if (env.logfile() != target) return 3;
    log_message("101 after");
    return 0;
  }));
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(q.rotate(), 1);
  ASSERT_EQ(write(to_child[1], "r", 1), 1);
  EXPECT_TRUE(exited_zero(w.wait()));
  EXPECT_NE(lab_wait_for_line({env.logfile() + ".1"}, ": 101 before", 1s), "");
  EXPECT_NE(lab_wait_for_line({env.logfile()}, ": 101 after", 1s), "");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(SharedLogFile, DecimalSecondsOffWritesWholeSeconds) {
  env.write_config("logfile.decimal_seconds=false\n");
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  ASSERT_TRUE(run_writer("whole", 1, 1));
  const std::string line = lab_wait_for_line({env.logfile()}, "whole[");
  EXPECT_TRUE(pattern_match(line, "??? ?? ##:##:## * whole[#]: 101 rec *")) << line;
  EXPECT_EQ(line.find('.'), std::string::npos) << line;
}

TEST_F(SharedLogFile, WithoutLogFileRecordsGoToTheSocketLikeLoggersDo) {
  lab_quorlind q(env, true);
  ASSERT_TRUE(q.ready());
  ASSERT_TRUE(run_writer("sock", 1, 2));
  // An independent client of the same socket.
  ASSERT_EQ(lab_run({"logger", "-u", env.config_dir() + "/morvalog.socket", "--socket-errors=on", "-p",
                     "local0.info", "-t", "lgr", "101 from logger"}),
            0);
  const std::string ours = lab_wait_for_line({env.socket_log()}, "sock[");
  const std::string theirs = lab_wait_for_line({env.socket_log()}, "lgr");
  EXPECT_TRUE(pattern_match(ours, "<134>??? ?? ##:##:##.### sock[#]: 101 rec # 0 0 " + std::string(64, 'x')))
      << ours;
  EXPECT_TRUE(pattern_match(theirs, "<134>??? ?? ##:##:## *lgr*: 101 from logger")) << theirs;
  EXPECT_EQ(lab_read_lines(env.socket_log()).size(), 3u);
}

TEST_F(SharedLogFile, FourFailedAppendsMoveTheWriterToTheSocketForGood) {
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  // Every append fails (ENOSPC) while the file itself opens.
  ASSERT_EQ(unlink(env.logfile().c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", env.logfile().c_str()), 0);
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    openlog("full", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 first");
    // A good file again: the process stays on the socket all the same.
    unlink(env.logfile().c_str());
    const int fd = open(env.logfile().c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return 1;
    close(fd);
    morvalog_open(0);
    log_message("101 second");
    return 0;
  }));
  EXPECT_TRUE(exited_zero(w.wait()));
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "full[", 2s), "");
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, ": 101 second", 2s), "");
  EXPECT_TRUE(lab_read_lines(env.logfile()).empty());
}

TEST_F(SharedLogFile, MissingLogFileMeansSocketWithDirectModeKept) {
  lab_quorlind q(env, true);
  ASSERT_TRUE(q.ready());
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    openlog("nofile", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 one");
    return 0;
  }));
  EXPECT_TRUE(exited_zero(w.wait()));
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "nofile[", 2s), "");
}

// ---- Nothing lost: every record reaches the shared log file whole, or is
// counted and reported once a log takes records again.

TEST_F(SharedLogFile, WritersGoOnAppendingWhileTheLogDaemonIsStopped) {
  {
    lab_quorlind q(env);
    ASSERT_TRUE(q.ready());
    ASSERT_TRUE(exited_zero(q.stop()));
  }
  // A proxy (direct mode) and a program that logs through the socket.
  ASSERT_TRUE(run_writer("direct", 2, 20, "81"));
  ASSERT_TRUE(run_writer("viasocket", 1, 3, "09"));
  size_t direct = 0, via_socket = 0;
  for (const std::string& line : lab_read_lines(env.logfile())) {
    direct += line.find(" direct[") != std::string::npos;
    via_socket += line.find(" viasocket[") != std::string::npos;
  }
  EXPECT_EQ(direct, 40u);
  EXPECT_EQ(via_socket, 3u);
}

TEST_F(SharedLogFile, ARecordIsWrittenWholeOrCountedAndTheCountIsLogged) {
  file_without_daemon();
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    signal(SIGXFSZ, SIG_IGN);
    openlog("full", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 first");
    // Room for part of the next record only.
    rlim_t normal;
    if (!limit_file_size(env.logfile(), 1, 40, &normal)) return 1;
    log_message("121 Statistics: %s", std::string(200, 'd').c_str());
    log_message("101 second");
    log_message("101 third");
    if (!restore_file_size(normal)) return 2;
    log_message("101 after");
    return 0;
  }));
  EXPECT_TRUE(exited_zero(w.wait()));
  std::ifstream in(env.logfile());
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(whole_texts("full"),
            (std::vector<std::string>{"101 first", "101 after", "301 Internal warning: 3 records lost"}));
}

// The buffered form of direct mode: records are held and reach the file
// whole and in order, in batches: the first record of a new second, a
// notice, a record that would not fit, and the end of the process.
TEST_F(SharedLogFile, BufferedRecordsReachTheFileInBatchesWholeAndInOrder) {
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  const std::string logfile = env.logfile();
  const std::string filler(1000, 'f');
  // The texts, the filler shown as "...".
  auto texts = [logfile, filler] {
    std::vector<std::string> out;
    for (const std::string& line : lab_read_lines(logfile)) {
      std::string text = line.substr(line.find("]: ") + 3);
      if (const size_t at = text.find(filler); at != std::string::npos)
        text.replace(at, filler.size(), "...");
      if (!pattern_match(line, "??? ?? ##:##:##.### * buf[#]: *")) text = "CUT: " + text;
      out.push_back(text);
    }
    return out;
  };
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    FakeClock clock{1709802303, 42000};
    openlog("buf", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    if (morvalog_set_buffered(1) != 0) return 1;
    log_message("101 one");  // nothing written in this second yet
    if (texts().size() != 1) return 2;
    log_message("101 two");
    log_message("101 three");
    if (texts().size() != 1) return 3;  // held
    log_message("201 notice");
    if (texts().size() != 4) return 4;
    log_message("101 four");
    clock.advance(1);
    if (texts().size() != 4) return 5;
    log_message("101 five");  // a new second
    if (texts().size() != 6) return 6;
    // Records of some 1,050 bytes: the buffer takes 15 of them; the 16th
    // does not fit and sends those 15 first.
    for (int i = 0; i < 20; ++i) {
      log_message("101 fill %02d %s", i, filler.c_str());
      if (texts().size() != (i < 15 ? 6u : 21u)) return 100 + i;
    }
    log_message("101 last");  // held: written at exit
    exit(0);
  }));
  const int status = w.wait();
  ASSERT_TRUE(exited_zero(status)) << "failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::vector<std::string> want = {"101 one", "101 two", "101 three", "201 notice", "101 four", "101 five"};
  for (int i = 0; i < 20; ++i) {
    char head[16];
    snprintf(head, sizeof head, "101 fill %02d ...", i);
    want.push_back(head);
  }
  want.push_back("101 last");
  EXPECT_EQ(texts(), want);
  EXPECT_TRUE(lab_read_lines(env.socket_log()).empty()) << "nothing went to the socket";
}

// A batch the file does not take goes record by record the ordinary way:
// what fits is written whole, the rest counted and reported.
TEST_F(SharedLogFile, ABufferedBatchTheFileRefusesGoesRecordByRecord) {
  file_without_daemon();
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    signal(SIGXFSZ, SIG_IGN);
    FakeClock clock{1709802303, 42000};
    openlog("buf", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    if (morvalog_set_buffered(1) != 0) return 1;
    log_message("101 first");
    log_message("101 a");
    log_message("101 b");
    // Room for one more record as short as the first.
    rlim_t normal;
    if (!limit_file_size(env.logfile(), 2, 2, &normal)) return 2;
    log_message("201 notice");  // the batch of three
    if (!restore_file_size(normal)) return 3;
    log_message("201 after");
    return 0;
  }));
  EXPECT_TRUE(exited_zero(w.wait()));
  EXPECT_EQ(whole_texts("buf"), (std::vector<std::string>{"101 first", "101 a", "201 after",
                                                          "301 Internal warning: 2 records lost"}));
}

TEST_F(SharedLogFile, ALineLoggedBeforeTheLogIsOpenedLeavesTheRestInTheFile) {
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  lab_process w;
  ASSERT_TRUE(w.start_function([&] {
    env.apply();
    // A settings warning, say, before the program opens its log: it goes
    // to the log daemon's socket.
    log_message("343 early");
    openlog("late", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 late");
    return 0;
  }));
  EXPECT_TRUE(exited_zero(w.wait()));
  // The daemon puts what reached its socket into the same file.
  const std::string early = lab_wait_for_line({env.logfile()}, ": 343 early");
  EXPECT_TRUE(pattern_match(early, "??? ?? ##:##:##.### " + short_hostname() + " *: 343 early")) << early;
  EXPECT_NE(lab_wait_for_line({env.logfile()}, " late[", 2s), "");
  EXPECT_EQ(lab_wait_for_line({env.socket_log()}, "101 late", 100ms), "") << "the file, not the socket";
}

}  // namespace
