// Record engine: the exact bytes of records in both modes, the text rules,
// and warnings raised inside the engine.  Paths are built once per process,
// so every case runs in a child process with directories of its own.
#include "runtime/log/morvalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/host/hostinfo.h"
#include "runtime/log/log.h"
#include "runtime/start/start.h"
#include "tests/support/child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// The host name records carry is taken when the runtime starts: a child
// that names its host starts the runtime again.
void start_as(const char* host) {
  hostinfo_set_hostname(host);
  runtime_start(runtime_hooks{});
}

// 7 March 2024, 09:05:03.042 UTC.
constexpr time_t kMar7 = 1709802303;
constexpr long kMs42 = 42000;

// Directories for one child; the parent never builds a path.
struct engine_dirs {
  TempDir dir;
  std::string config() const { return dir.path(); }
  std::string log() const { return dir.file("log"); }
  std::string logfile() const { return log() + "/logfile"; }
  engine_dirs() { mkdir(log().c_str(), 0755); }
  void apply(const std::string& config_cf = "") const {
    setenv("MORVACONFIGDIR", config().c_str(), 1);
    setenv("MORVALOGDIR", log().c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    write_file(config() + "/config.cf", config_cf);
  }
  ~engine_dirs() {
    struct stat st;
    if (stat(log().c_str(), &st) != 0) return;
    const int set = semget(static_cast<key_t>(st.st_ino), 3, 0);
    if (set >= 0) semctl(set, 0, IPC_RMID);
  }
};

// The log daemon's socket, served by the test itself.
class socket_sink {
 public:
  explicit socket_sink(const std::string& config_dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/morvalog.socket", config_dir.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~socket_sink() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  // Everything received within the wait (the connection is accepted on the
  // first call).
  std::string received(int wait_ms = 200) {
    if (conn_ < 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) != 1) return "";
      conn_ = accept(fd_, nullptr, nullptr);
    }
    std::string out;
    char buf[4096];
    struct pollfd p = {conn_, POLLIN, 0};
    while (poll(&p, 1, wait_ms) == 1) {
      const ssize_t n = read(conn_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
      wait_ms = 20;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
};

// Makes logfile and the semaphore set as the log daemon does, in a process
// of its own (the set outlives it).
void make_shared_log(const engine_dirs& d) {
  expect_child_passes([&] {
    d.apply();
    write_file(d.logfile(), "");
    chmod(d.logfile().c_str(), 0644);
    ASSERT_GE(morvalog_open(1), 0);
  });
}

// syslog without the compiler's format check, for "%M".
void vsyslog_unchecked(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(MorvalogRecord, SocketModeRecordBytes) {
  engine_dirs d;
  expect_child_passes([&] {
    d.apply();
    socket_sink sink(d.config());
    FakeClock clock(kMar7, kMs42 + 999);
    openlog("ident", LOG_PID | LOG_NDELAY, LOG_LOCAL0);
    log_message("101 hello");
    EXPECT_EQ(sink.received(),
              "<134>Mar  7 09:05:03.042 ident[" + std::to_string(getpid()) + "]: 101 hello\n");
  });
}

TEST(MorvalogRecord, DirectModeRecordBytesWithShortHostName) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    start_as("gate7.example.com");
    FakeClock clock(kMar7, kMs42);
    openlog("tavrin", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 hello %s", "there");
    syslog(LOG_LOCAL0 | LOG_NOTICE, "201 via syslog");
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(read_all(d.logfile()), "Mar  7 09:05:03.042 gate7 tavrin[" + pid + "]: 101 hello there\n" +
                                         "Mar  7 09:05:03.042 gate7 tavrin[" + pid + "]: 201 via syslog\n");
  });
}

// Until the runtime hands the engine its sources (the log directory, its
// files, the settings), a record is kept by its thread; the thread's first
// record after delivers it first, with the host name handed over.
TEST(MorvalogRecord, ARecordBeforeTheStartIsDeliveredAfterIt) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    morvalog_start(morvalog_sources{}, "");
    FakeClock clock(kMar7, kMs42);
    openlog("tavrin", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 early");
    EXPECT_EQ(read_all(d.logfile()), "");
    start_as("gate7.example.com");
    log_message("101 later");
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(read_all(d.logfile()), "Mar  7 09:05:03.042 gate7 tavrin[" + pid + "]: 101 early\n" +
                                         "Mar  7 09:05:03.042 gate7 tavrin[" + pid + "]: 101 later\n");
  });
}

// The process id follows the ident only with LOG_PID, on the socket as in
// the file, whichever way a record gets there: sarnex opens its log with
// 0x88 (0x08 when it is told to use the socket), the web login and nuvrad
// with 0x09, the proxies with 0x81.  A record cut to size still fits.
TEST(MorvalogRecord, TheProcessIdFollowsTheIdentOnlyWithLogPid) {
  enum class way {
    socket,     // socket mode from the start
    no_file,    // direct mode asked for, no shared log file: the socket
    file_goes,  // direct mode, then the file's set goes: the socket
  };
  const struct {
    const char* name;
    const char* ident;
    int options;
    way how;
    bool pid;
  } cases[] = {
      {"sarnex on the socket", "sarnex", LOG_NDELAY, way::socket, false},
      {"sarnex without the shared log file", "sarnex", MORVALOG_DIRECT | LOG_NDELAY, way::no_file, false},
      {"sarnex after the file's set went", "sarnex", MORVALOG_DIRECT | LOG_NDELAY, way::file_goes, false},
      {"the web login", "nuvraui", LOG_PID | LOG_NDELAY, way::socket, true},
      {"a proxy after the file's set went", "tavrin", LOG_PID | MORVALOG_DIRECT, way::file_goes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_dirs d;
    if (c.how == way::file_goes) make_shared_log(d);
    expect_child_passes([&] {
      d.apply();
      socket_sink sink(d.config());
      start_as("gate7.example.com");
      FakeClock clock(kMar7, kMs42);
      openlog(c.ident, c.options, LOG_LOCAL0);
      const std::string tag = std::string(c.ident) + (c.pid ? "[" + std::to_string(getpid()) + "]" : "");
      if (c.how == way::file_goes) {
        log_message("101 to the file");
        EXPECT_EQ(read_all(d.logfile()), "Mar  7 09:05:03.042 gate7 " + tag + ": 101 to the file\n");
        semctl(morvalog_semaphore_set(), 0, IPC_RMID);
      }
      const std::string long_text(3000, 'z');
      log_message("101 to the socket");
      log_message("101 %s", long_text.c_str());
      const std::string got = sink.received();
      const std::string first = "<134>Mar  7 09:05:03.042 " + tag + ": 101 to the socket\n";
      ASSERT_TRUE(got.starts_with(first)) << got.substr(0, 200);
      const std::string cut = got.substr(first.size());
      EXPECT_TRUE(cut.starts_with("<134>Mar  7 09:05:03.042 " + tag + ": 101 zzz")) << cut.substr(0, 200);
      EXPECT_LE(cut.size(), 2048u);
      EXPECT_GE(cut.size(), 2040u) << "cut where the record would pass 2048 bytes";
      EXPECT_TRUE(cut.ends_with("zzz\n"));
    });
  }
}

TEST(MorvalogRecord, DecimalSecondsOffLeavesOutMilliseconds) {
  engine_dirs d;
  expect_child_passes([&] {
    d.apply("logfile.decimal_seconds=off\n");
    socket_sink sink(d.config());
    FakeClock clock(kMar7, kMs42);
    openlog("x", 0, LOG_LOCAL0);
    log_message("101 whole");
    EXPECT_EQ(sink.received(), "<134>Mar  7 09:05:03 x: 101 whole\n");
  });
}

TEST(MorvalogRecord, TextRules) {
  struct {
    int priority;
    const char* text;
    const char* expected;
  } cases[] = {
      {LOG_LOCAL0 | LOG_INFO, "42 only two digits",
       "301 Internal warning: syslog message not formatted correctly: 42 only two digits"},
      {LOG_LOCAL0 | LOG_INFO, "101", "301 Internal warning: syslog message not formatted correctly: 101"},
      {LOG_LOCAL0 | LOG_INFO, "101\tcode and tab", "101\tcode and tab"},
      {LOG_LOCAL0 | LOG_INFO, "101 line one\nline two\n", "101 line one line two "},
      {LOG_LOCAL1 | LOG_INFO, "no code elsewhere", "no code elsewhere"},
  };
  engine_dirs d;
  expect_child_passes([&] {
    d.apply();
    socket_sink sink(d.config());
    FakeClock clock(kMar7);
    openlog("t", 0, LOG_LOCAL0);
    LogCapture cap;
    std::string expected_stream;
    for (auto& c : cases) {
      cap.clear();
      syslog(c.priority, "%s", c.text);
      EXPECT_EQ(cap.texts(), std::vector<std::string>{c.expected});
      expected_stream += "<" + std::to_string(c.priority) + ">Mar  7 09:05:03.000 t: " + c.expected + "\n";
    }
    EXPECT_EQ(sink.received(), expected_stream);
  });
}

TEST(MorvalogRecord, PercentMAndOverlongText) {
  engine_dirs d;
  expect_child_passes([&] {
    d.apply();
    socket_sink sink(d.config());
    openlog("t", 0, LOG_LOCAL0);
    LogCapture cap;
    errno = ENOENT;
    vsyslog_unchecked(LOG_LOCAL0 | LOG_ERR, "401 a %m, %M, %%m");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cap.texts().at(0),
              std::string("401 a ") + strerror(ENOENT) + ", 2: " + strerror(ENOENT) + ", %m");
    const std::string big(5000, 'y');
    syslog(LOG_LOCAL0 | LOG_ERR, "401 %s", big.c_str());
    const std::string got = sink.received();
    const size_t second = got.find('\n') + 1;
    EXPECT_EQ(got.size() - second, 2048u) << "the record is cut to 2048 bytes with its newline";
    EXPECT_EQ(got.back(), '\n');
  });
}

TEST(MorvalogRecord, MaskAndUnknownBits) {
  engine_dirs d;
  expect_child_passes([&] {
    d.apply();
    openlog("t", 0, LOG_LOCAL0);
    LogCapture cap;
    EXPECT_EQ(setlogmask(LOG_UPTO(LOG_WARNING)), 0xff);
    EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_WARNING)) << "0 keeps the mask";
    log_message("101 filtered out");
    log_message("301 passes");
    setlogmask(0xff);
    syslog(0x12345, "%s", "101 odd");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 3u) << cap.dump();
    EXPECT_EQ(recs[0].text, "301 passes");
    EXPECT_EQ(recs[1].priority, LOG_AUTH | LOG_ERR);
    EXPECT_EQ(recs[1].text, "syslog: unknown facility/priority: 12345");
    EXPECT_EQ(recs[2].priority, 0x345);
  });
}

TEST(MorvalogRecord, WarningRaisedUnderTheEngineLockIsDeliveredAfterIt) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    socket_sink sink(d.config());
    openlog("w", MORVALOG_DIRECT, LOG_LOCAL0);
    ASSERT_GE(morvalog_lock(), 0);
    // The set goes away while this process holds the file.
    semctl(morvalog_semaphore_set(), 0, IPC_RMID);
    LogCapture cap;
    morvalog_release();
    EXPECT_EQ(cap.texts(), std::vector<std::string>{
                               "301 Internal warning: Unable to release semaphore in morvalog_release: " +
                               std::string(strerror(EINVAL))});
    EXPECT_NE(sink.received().find("w: 301 Internal warning: Unable to release semaphore"), std::string::npos)
        << "delivered (to the socket, as the file's set is gone)";
  });
}

TEST(MorvalogRecord, GenerationBumpSendsTheNextRecordToTheNewFile) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    openlog("g", MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 old");
    ASSERT_EQ(rename(d.logfile().c_str(), (d.logfile() + ".1").c_str()), 0);
    write_file(d.logfile(), "");
    // The daemon's step, from another process.
    expect_child_passes([&] { morvalog_newfile(); });
    log_message("101 new");
    EXPECT_NE(read_all(d.logfile() + ".1").find("g: 101 old\n"), std::string::npos);
    EXPECT_NE(read_all(d.logfile()).find("g: 101 new\n"), std::string::npos);
    EXPECT_EQ(read_all(d.logfile()).find("old"), std::string::npos);
  });
}

// The write counter steps by one after each record, and from above 8190
// back by 8175, whatever other writers left it at.
TEST(SharedLogFile, WriteCounterStepsAndWraps) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    openlog("c", MORVALOG_DIRECT, LOG_LOCAL0);
    const int set = morvalog_semaphore_set();
    ASSERT_GE(set, 0);
    const int cases[][2] = {{0, 1}, {5, 6}, {8189, 8190}, {8190, 8191}, {8191, 16}, {8200, 25}};
    for (const auto& c : cases) {
      ASSERT_EQ(semctl(set, 2, SETVAL, c[0]), 0);
      log_message("101 counted");
      EXPECT_EQ(semctl(set, 2, GETVAL), c[1]) << "from " << c[0];
      EXPECT_EQ(semctl(set, 0, GETVAL), 1) << "the file semaphore is free again";
    }
  });
}

// Whatever value the generation has (0 and the top of its cycle too), a
// record goes to the file of that generation, and a change sends the next
// one to the new file.
TEST(SharedLogFile, EveryGenerationValueIsFollowed) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    openlog("g", MORVALOG_DIRECT, LOG_LOCAL0);
    const int set = morvalog_semaphore_set();
    ASSERT_GE(set, 0);
    // A start unlike every value below.
    ASSERT_EQ(semctl(set, 1, SETVAL, 100), 0);
    log_message("101 start");
    int round = 0;
    for (const int gen : {0, 1, 4095, 8190, 8191, 16}) {
      // The daemon's rotation: a new file, then the generation.
      const std::string old = d.logfile() + "." + std::to_string(round++);
      ASSERT_EQ(rename(d.logfile().c_str(), old.c_str()), 0);
      write_file(d.logfile(), "");
      ASSERT_EQ(semctl(set, 1, SETVAL, gen), 0);
      log_message("101 gen %d", gen);
      log_message("101 again %d", gen);
      const std::string text = read_all(d.logfile());
      EXPECT_NE(text.find("g: 101 gen " + std::to_string(gen) + "\n"), std::string::npos) << gen;
      EXPECT_NE(text.find("g: 101 again " + std::to_string(gen) + "\n"), std::string::npos) << gen;
      EXPECT_EQ(read_all(old).find("gen " + std::to_string(gen) + "\n"), std::string::npos) << gen;
    }
  });
}

// What standard error received while the body ran (in a child process).
std::string stderr_of(const std::function<void()>& body) {
  char path[] = "/tmp/morvalog-stderr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "(no file)";
  unlink(path);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A record that neither the log daemon's socket nor the shared log file
// takes goes, whole and in the file's form, to standard error of a program
// that opened its log asking for it (the web login, whose standard error
// the web server keeps), and it is not counted as lost.  Other programs
// keep today's way: lost and counted.
TEST(LogFallback, StandardErrorIsTheLastResortOfAProgramThatAsksForIt) {
  enum class logs { none, unwritable_file, daemon };
  const struct {
    const char* name;
    int options;
    logs there;
    const char* on_stderr;  // "#" stands for the process id
    bool counted;
  } cases[] = {
      {"no log at all", LOG_PID | LOG_NDELAY | MORVALOG_STDERR_LAST, logs::none,
       "Mar  7 09:05:03.042 gate7 ui[#]: 101 kept\n", false},
      {"a log file this user cannot write", LOG_PID | LOG_NDELAY | MORVALOG_STDERR_LAST,
       logs::unwritable_file, "Mar  7 09:05:03.042 gate7 ui[#]: 101 kept\n", false},
      {"not asked", LOG_PID | LOG_NDELAY, logs::none, "", true},
      {"the log daemon answers", LOG_PID | LOG_NDELAY | MORVALOG_STDERR_LAST, logs::daemon, "", false},
      {"every record on standard error already", LOG_PID | LOG_NDELAY | LOG_PERROR | MORVALOG_STDERR_LAST,
       logs::none, "ui[#]: 101 kept\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_dirs d;
    if (c.there == logs::unwritable_file) {
      make_shared_log(d);
      ASSERT_EQ(unlink(d.logfile().c_str()), 0);
      ASSERT_EQ(mkdir(d.logfile().c_str(), 0755), 0);
    }
    expect_child_passes([&] {
      d.apply();
      start_as("gate7.example.com");
      FakeClock clock(kMar7, kMs42);
      std::unique_ptr<socket_sink> sink;
      if (c.there == logs::daemon) sink = std::make_unique<socket_sink>(d.config());
      openlog("ui", c.options, LOG_LOCAL0);
      const std::string pid = std::to_string(getpid());
      std::string expected = c.on_stderr;
      for (size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, pid);
      EXPECT_EQ(stderr_of([] { log_message("101 kept"); }), expected);
      std::string first;
      if (sink) {
        first = sink->received();
        EXPECT_EQ(first, "<134>Mar  7 09:05:03.042 ui[" + pid + "]: 101 kept\n");
      } else {
        sink = std::make_unique<socket_sink>(d.config());
      }
      // The next record that reaches a log tells what was lost.
      stderr_of([] { log_message("101 after"); });
      std::string want = "<134>Mar  7 09:05:03.042 ui[" + pid + "]: 101 after\n";
      if (c.counted)
        want += "<132>Mar  7 09:05:03.042 ui[" + pid + "]: 301 Internal warning: 1 records lost\n";
      EXPECT_EQ(sink->received(), want);
    });
  }
}

// A child made by fork writes its own process id.
TEST(SharedLogFile, ForkedChildWritesItsOwnProcessId) {
  engine_dirs d;
  make_shared_log(d);
  expect_child_passes([&] {
    d.apply();
    openlog("p", LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
    log_message("101 parent");
    const pid_t parent = getpid();
    expect_child_passes([] { log_message("101 child %d", static_cast<int>(getpid())); });
    const std::string text = read_all(d.logfile());
    EXPECT_NE(text.find("p[" + std::to_string(parent) + "]: 101 parent\n"), std::string::npos) << text;
    const size_t at = text.find("]: 101 child ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string child = text.substr(at + 13, text.find('\n', at) - at - 13);
    EXPECT_NE(text.find("p[" + child + "]: 101 child " + child + "\n"), std::string::npos) << text;
    EXPECT_NE(child, std::to_string(parent));
  });
}

}  // namespace
