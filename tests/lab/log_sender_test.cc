// The log daemon stand-in takes every sender's credentials: a record sent
// to morvalog.socket whose ident names no process id, or a process id other
// than the sender's, lands in the log file marked "[unverified] " in front
// of its message, so that the web server's user cannot write a record that
// passes for sarnex's.  The system's own writers, every thread of them and
// with or without LOG_PID, stay unmarked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"

namespace {

using strings = std::vector<std::string>;

bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path.c_str());
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What follows the time and host of a log file line ("ident: text").
std::string record_ident_and_text(const std::string& line) {
  // "Mar  7 09:05:03.042 host ": the time is 15 characters, or 19 with
  // milliseconds.
  const size_t time_end = line.size() > 19 && line[15] == '.' ? 19 : 15;
  const size_t host_end = line.find(' ', time_end + 1);
  return host_end == std::string::npos ? "" : line.substr(host_end + 1);
}

// "%PID%" in a text becomes the process id of whoever calls this.
std::string with_own_pid(std::string text) {
  for (size_t at; (at = text.find("%PID%")) != std::string::npos;)
    text.replace(at, 5, std::to_string(getpid()));
  return text;
}

class LogSenders : public ::testing::Test {
 protected:
  lab_env env;
  std::unique_ptr<lab_quorlind> quorlind;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    uid_t uid;
    gid_t gid;
    if (!lab_user_ids("www-data", &uid, &gid)) GTEST_SKIP() << "no www-data on this machine";
    quorlind = std::make_unique<lab_quorlind>(env);
    ASSERT_TRUE(quorlind->ready());
    // As the lab gives it to the web login.
    ASSERT_TRUE(lab_share_with_web_server(socket_path()));
  }
  std::string socket_path() const { return env.config_dir() + "/morvalog.socket"; }

  // Writes the records, one write each, on one connection from a child
  // that has become the user; true when it did, with the child's process
  // id in *sender.
  bool send_as(const std::string& user, const strings& records, pid_t* sender) {
    lab_process child;
    const std::string path = socket_path();
    if (!child.start_function([&] {
          if (!lab_become(user)) return 1;
          const int s = connect_unix(path);
          if (s < 0) return 2;
          for (const std::string& r : records)
            if (!write_all(s, with_own_pid(r))) return 3;
          close(s);
          return 0;
        }))
      return false;
    *sender = child.pid();
    return exited_zero(child.wait());
  }
};

TEST_F(LogSenders, RecordsOfTheWebServersUserThatNameAnotherProcessAreMarked) {
  struct sent_case {
    const char* sent;
    const char* lands;  // what follows the log file's time and host
  } cases[] = {
      {"<134>Mar  7 09:05:03.042 sarnex: 105 dns forged one\n", "sarnex: [unverified] 105 dns forged one"},
      {"<134>Mar  7 09:05:03 sarnex[1]: 105 dns forged two\n", "sarnex[1]: [unverified] 105 dns forged two"},
      {"<134>105 dns forged three\n", "[unverified] 105 dns forged three"},
      {"<134>Mar  7 09:05:03.042 FW1 sarnex: 105 dns forged four\n",
       "[unverified] FW1 sarnex: 105 dns forged four"},
      {"<134>Mar  7 09:05:03.042 sarnex[12x]: 105 dns forged five\n",
       "sarnex[12x]: [unverified] 105 dns forged five"},
      {"<134>Mar  7 09:05:03.042 sarnex[]: 105 dns forged six\n",
       "sarnex[]: [unverified] 105 dns forged six"},
  };
  strings sent;
  for (const auto& c : cases) sent.push_back(c.sent);
  // Its own process id it may name: that record is what it claims to be,
  // a record of that process.
  sent.push_back("<134>Mar  7 09:05:03.042 sarnex[%PID%]: 105 dns own process\n");
  pid_t sender = 0;
  ASSERT_TRUE(send_as("www-data", sent, &sender));

  // Records of one connection are taken in order.
  ASSERT_NE(lab_wait_for_line({env.logfile()}, "own process"), "");
  const strings lines = lab_read_lines(env.logfile());
  for (const auto& c : cases) {
    const std::string lands = c.lands;
    const strings found = lab_texts_with(lines, lands.substr(lands.find("forged")));
    ASSERT_EQ(found.size(), 1u) << c.sent;
    EXPECT_TRUE(found[0].ends_with(" " + lands)) << found[0];
  }
  const std::string own = lab_texts_with(lines, "own process").at(0);
  EXPECT_EQ(own.find("[unverified]"), std::string::npos) << own;
  EXPECT_TRUE(own.ends_with(" sarnex[" + std::to_string(sender) + "]: 105 dns own process")) << own;
  // Read as an administrator's tools read a record (time, host, ident,
  // text), none of the others is sarnex's "105".
  for (const std::string& line : lines) {
    const std::string r = record_ident_and_text(line);
    const size_t colon = r.find(": ");
    const std::string ident = r.substr(0, colon),
                      text = colon == std::string::npos ? "" : r.substr(colon + 2);
    EXPECT_FALSE((ident == "sarnex" || ident.starts_with("sarnex[")) && text.starts_with("105 dns forged"))
        << "passes for sarnex's: " << line;
  }
  // The capture file keeps them as they arrived.
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "sarnex: 105 dns forged one", 0ms), "");
}

TEST_F(LogSenders, TheSystemsWritersStayUnmarkedFromEveryThreadWithOrWithoutLogPid) {
  // "09": LOG_PID, the socket; "08": no LOG_PID (as sarnex's socket mode).
  for (const auto& [ident, options] : {std::pair{"withpid", "09"}, std::pair{"nopid", "08"}}) {
    lab_process w;
    ASSERT_TRUE(w.start(MORVA_LABPROG, {"write", "4", "50", options, ident}, env.environment()));
    ASSERT_TRUE(exited_zero(w.wait(30s))) << ident;
  }
  size_t withpid = 0, nopid = 0;
  ASSERT_TRUE(lab_wait_until([&] {
    withpid = lab_texts_with(lab_read_lines(env.logfile()), " withpid[").size();
    nopid = lab_texts_with(lab_read_lines(env.logfile()), " nopid[").size();
    return withpid == 200 && nopid == 200;
  })) << withpid
      << " and " << nopid << " of 200 records each";
  for (const std::string& line : lab_read_lines(env.logfile()))
    EXPECT_EQ(line.find("[unverified]"), std::string::npos) << line;
}

TEST_F(LogSenders, SarnexThroughTheSocketStaysUnmarked) {
  SarnexLab lab(false);
  lab.config("sarnex.log_direct=false\n");
  lab_quorlind own(lab.env);
  ASSERT_TRUE(own.ready());
  ASSERT_TRUE(lab.start());
  const std::string banner = lab_wait_for_line({lab.env.logfile()}, "101 Velmar Quellmark");
  ASSERT_NE(banner, "");
  EXPECT_NE(banner.find(" sarnex[" + std::to_string(lab.pid()) + "]: 101 "), std::string::npos) << banner;
  EXPECT_EQ(banner.find("[unverified]"), std::string::npos) << banner;
}

TEST_F(LogSenders, ARecordWrittenInPartsByTwoProcessesIsMarked) {
  const int s = connect_unix(socket_path());
  ASSERT_GE(s, 0);
  // The child writes the start, naming this process; this process the end.
  lab_process child;
  const std::string start = "<134>Mar  7 09:05:03.042 tavrin[" + std::to_string(getpid()) + "]: 101 two ";
  ASSERT_TRUE(child.start_function([&] { return write_all(s, start) ? 0 : 1; }));
  ASSERT_TRUE(exited_zero(child.wait()));
  ASSERT_TRUE(write_all(
      s, "writers\n<134>Mar  7 09:05:03.042 tavrin[" + std::to_string(getpid()) + "]: 101 one writer\n"));
  close(s);
  const std::string mixed = lab_wait_for_line({env.logfile()}, "two writers");
  EXPECT_NE(mixed.find("]: [unverified] 101 two writers"), std::string::npos) << mixed;
  const std::string whole = lab_wait_for_line({env.logfile()}, "one writer");
  EXPECT_NE(whole.find("]: 101 one writer"), std::string::npos) << whole;
}

}  // namespace
