// The log daemon stand-in vouches for a record sent to morvalog.socket by
// its sender's credentials, never by what the record says of itself nor by
// who may open the socket: a record from root, and one under the ident
// "nuvraui" from a sender in the web server's group (the group sarnsock is
// given to), lands in the log file as it came; every other record, and one
// that names a process id other than its sender's (root's too), lands
// marked "[unverified] " in front of its message, so that no other local
// user can write a record that passes for sarnex's.  A record names the
// process id only when its writer opened the log with LOG_PID; the
// system's own writers, every thread of them, stay unmarked.  A record's
// control characters land as "#" and three octal digits ("#033"), so none
// can move a terminal's cursor over the mark or make the log binary.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/nuvraui_lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"

namespace {

using strings = std::vector<std::string>;
using namespace std::string_view_literals;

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

// "%PID%" in a text becomes the process id given.
std::string with_pid(std::string text, pid_t pid) {
  for (size_t at; (at = text.find("%PID%")) != std::string::npos;) text.replace(at, 5, std::to_string(pid));
  return text;
}

// What follows the time and host of a log file line (the ident and the
// text).
std::string after_time_and_host(const std::string& line) {
  // "Mar  7 09:05:03.042 host ": the time is 15 characters, or 19 with
  // milliseconds.
  const size_t time_end = line.size() > 19 && line[15] == '.' ? 19 : 15;
  const size_t host_end = line.find(' ', time_end + 1);
  return host_end == std::string::npos ? "" : line.substr(host_end + 1);
}

constexpr gid_t kOwnGroups = static_cast<gid_t>(-1);

// In a child: takes on the user for good, running with the group alone
// instead of the user's own groups unless that is kOwnGroups.
bool become(const std::string& user, uid_t uid, gid_t group) {
  if (group == kOwnGroups) return lab_become(user);
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(uid) == 0 && getuid() == uid &&
         getgid() == group && setuid(0) != 0;
}

class LogSenders : public ::testing::Test {
 protected:
  lab_env env;
  std::unique_ptr<lab_quorlind> quorlind;
  gid_t www_gid = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    uid_t uid;
    gid_t gid;
    if (!lab_user_ids("www-data", &uid, &www_gid) || !lab_user_ids("nobody", &uid, &gid))
      GTEST_SKIP() << "needs the users www-data and nobody";
    quorlind = std::make_unique<lab_quorlind>(env);
    ASSERT_TRUE(quorlind->ready());
    // As the lab gives them to the web login.
    ASSERT_TRUE(lab_share_with_web_server(socket_path()));
    ASSERT_TRUE(lab_socket_file(sarnsock(), 0, www_gid, 0660));
  }
  std::string socket_path() const { return env.config_dir() + "/morvalog.socket"; }
  std::string sarnsock() const { return env.config_dir() + "/sarnsock"; }

  // Writes the record on a connection of its own from a child that has
  // become the user ("root": stays this process's user), running with the
  // group alone when one is given; "%PID%" in the record is the child's
  // process id.  True when it did, with that id in *sender.
  bool send_as(const std::string& user, const std::string& group, const std::string& record, pid_t* sender) {
    uid_t uid = 0;
    gid_t own = 0, gid = kOwnGroups;
    if (user != "root" && !lab_user_ids(user, &uid, &own)) return false;
    if (!group.empty()) {
      const struct group* g = getgrnam(group.c_str());
      if (!g) return false;
      gid = g->gr_gid;
    }
    lab_process child;
    const std::string path = socket_path();
    if (!child.start_function([&] {
          if (user != "root" && !become(user, uid, gid)) return 1;
          const int s = connect_unix(path);
          if (s < 0) return 2;
          if (!write_all(s, with_pid(record, getpid()))) return 3;
          close(s);
          return 0;
        }))
      return false;
    *sender = child.pid();
    return exited_zero(child.wait());
  }
};

TEST_F(LogSenders, TheSendersCredentialsDecideWhetherARecordIsMarked) {
  struct sent_case {
    const char* user;
    const char* group;      // the group the sending process runs with ("": the user's own)
    mode_t socket_mode;     // morvalog.socket's, root:www-data
    mode_t sarnsock_mode;   // root:www-data
    std::string_view sent;  // "%PID%": the sender's process id
    const char* lands;      // what follows the log file's time and host
  } cases[] = {
      // The web server's user under another program's ident, with or
      // without its own process id, or any other.
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex: 105 dns forged one\n",
       "sarnex: [unverified] 105 dns forged one"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03 sarnex[1]: 105 dns forged two\n",
       "sarnex[1]: [unverified] 105 dns forged two"},
      {"www-data", "", 0660, 0660, "<134>105 dns forged three\n", "[unverified] 105 dns forged three"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 FW1 sarnex: 105 dns forged four\n",
       "[unverified] FW1 sarnex: 105 dns forged four"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex[12x]: 105 dns forged five\n",
       "sarnex[12x]: [unverified] 105 dns forged five"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex[]: 105 dns forged six\n",
       "sarnex[]: [unverified] 105 dns forged six"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex[%PID%]: 105 dns forged seven\n",
       "sarnex[%PID%]: [unverified] 105 dns forged seven"},
      // The web server's user as the web login: its own.
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 nuvraui[%PID%]: 120 nuvraui Info: web one\n",
       "nuvraui[%PID%]: 120 nuvraui Info: web one"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 nuvraui: 120 nuvraui Info: web two\n",
       "nuvraui: 120 nuvraui Info: web two"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 nuvraui[1]: 120 nuvraui Info: web three\n",
       "nuvraui[1]: [unverified] 120 nuvraui Info: web three"},
      {"www-data", "", 0660, 0660, "<134>Mar  7 09:05:03.042 nuvraui[%PID%x]: 120 nuvraui Info: web four\n",
       "nuvraui[%PID%x]: [unverified] 120 nuvraui Info: web four"},
      // The group is the web server's only while sarnsock is open to it.
      {"www-data", "", 0660, 0600, "<134>Mar  7 09:05:03.042 nuvraui[%PID%]: 120 nuvraui Info: web five\n",
       "nuvraui[%PID%]: [unverified] 120 nuvraui Info: web five"},
      // Anybody else, with the socket open to every local user: its mode
      // is no check.
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 sarnex[%PID%]: 105 dns forged by nobody\n",
       "sarnex[%PID%]: [unverified] 105 dns forged by nobody"},
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 nuvraui[%PID%]: 120 nuvraui Info: nobody one\n",
       "nuvraui[%PID%]: [unverified] 120 nuvraui Info: nobody one"},
      // A process running with the web server's group is in it.
      {"nobody", "www-data", 0660, 0660,
       "<134>Mar  7 09:05:03.042 nuvraui[%PID%]: 120 nuvraui Info: by the process's group\n",
       "nuvraui[%PID%]: 120 nuvraui Info: by the process's group"},
      {"nobody", "www-data", 0660, 0660,
       "<134>Mar  7 09:05:03.042 sarnex[%PID%]: 105 dns forged by the group\n",
       "sarnex[%PID%]: [unverified] 105 dns forged by the group"},
      // Root's records are its own, with or without an ident or its
      // process id, but never those of another process.
      {"root", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex: 101 root without pid\n",
       "sarnex: 101 root without pid"},
      {"root", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex[%PID%]: 101 root with its pid\n",
       "sarnex[%PID%]: 101 root with its pid"},
      {"root", "", 0660, 0660, "<134>101 root without ident\n", "101 root without ident"},
      {"root", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex[1]: 101 root naming another\n",
       "sarnex[1]: [unverified] 101 root naming another"},
      // Control characters land as "#" and three octal digits, the mark
      // before the message text: a carriage return or an escape sequence
      // cannot move a terminal's cursor back over it, a NUL cannot make the
      // file binary.  Root's records too; bytes from 0x80 up stay.
      {"nobody", "", 0666, 0660,
       "<134>Mar  7 09:05:03.042 sarnex[%PID%]: 105 x\rsarnex[%PID%]: 105 hidden by a carriage return\n",
       "sarnex[%PID%]: [unverified] 105 x#015sarnex[%PID%]: 105 hidden by a carriage return"},
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 sarnex: \033[14D\033[K105 hidden by an escape\n",
       "sarnex: [unverified] #033[14D#033[K105 hidden by an escape"},
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 sarnex: 105 a NUL\0 makes the file binary\n"sv,
       "sarnex: [unverified] 105 a NUL#000 makes the file binary"},
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 sarnex: 105 a\ttab and a\177 delete in the text\n",
       "sarnex: [unverified] 105 a#011tab and a#177 delete in the text"},
      {"nobody", "", 0666, 0660, "<134>Mar  7 09:05:03.042 sar\033[2K\rnex[%PID%]: 105 in the ident\n",
       "sar#033[2K#015nex[%PID%]: [unverified] 105 in the ident"},
      {"root", "", 0660, 0660, "<134>Mar  7 09:05:03.042 sarnex: 101 root's\ttab, caf\303\251 as sent\n",
       "sarnex: 101 root's#011tab, caf\303\251 as sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.group + ": " + c.lands);
    ASSERT_EQ(chmod(socket_path().c_str(), c.socket_mode), 0);
    ASSERT_EQ(chmod(sarnsock().c_str(), c.sarnsock_mode), 0);
    pid_t sender = 0;
    ASSERT_TRUE(send_as(c.user, c.group, std::string(c.sent), &sender));
    const std::string lands = with_pid(c.lands, sender);
    // The end of each message is the case's own.
    const std::string key = lands.substr(lands.size() - 12);
    ASSERT_NE(lab_wait_for_line({env.logfile()}, key), "");
    const strings found = lab_texts_with(lab_read_lines(env.logfile()), key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(after_time_and_host(found[0]), lands) << found[0];
  }
  // One record a line, each whole from its time stamp on; grep reads the
  // file as text and finds the marked records after the NUL too.
  const strings lines = lab_read_lines(env.logfile());
  EXPECT_EQ(lines.size(), std::size(cases));
  for (const std::string& line : lines) EXPECT_TRUE(pattern_match(line, "??? ?? ##:##:##*")) << line;
  const size_t marked = lab_texts_with(lines, "[unverified]").size();
  EXPECT_EQ(lab_output({"sh", "-c", "grep -c -F '[unverified]' \"$0\" 2>&1", env.logfile()}),
            std::to_string(marked) + "\n");
  const std::string found =
      lab_output({"sh", "-c", "grep -F 'hidden by an escape' \"$0\" 2>&1", env.logfile()});
  EXPECT_EQ(found.find("binary file"), std::string::npos) << found;
  EXPECT_NE(found.find("sarnex: [unverified] #033[14D#033[K105 hidden by an escape\n"), std::string::npos)
      << found;
  // The capture file keeps them as they arrived, control characters too.
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "sarnex: 105 dns forged one", 0ms), "");
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "sarnex: \033[14D\033[K105 hidden by an escape", 0ms), "");
  EXPECT_NE(lab_wait_for_line({env.socket_log()}, "105 a NUL\0 makes"sv, 0ms), "");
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
    const strings lines = lab_read_lines(env.logfile());
    withpid = lab_texts_with(lines, " withpid[").size();
    nopid = lab_texts_with(lines, " nopid: 101 rec ").size();
    return withpid == 200 && nopid == 200;
  })) << withpid
      << " and " << nopid << " of 200 records each";
  for (const std::string& line : lab_read_lines(env.logfile())) {
    EXPECT_EQ(line.find("[unverified]"), std::string::npos) << line;
    EXPECT_EQ(line.find(" nopid["), std::string::npos) << line;
  }
}

// sarnex opens its log without LOG_PID; with "sarnex.log_direct" false its
// records go to the socket.
TEST_F(LogSenders, SarnexThroughTheSocketStaysUnmarked) {
  SarnexLab lab(false);
  lab.config("sarnex.log_direct=false\n");
  lab_quorlind own(lab.env);
  ASSERT_TRUE(own.ready());
  ASSERT_TRUE(lab.start());
  const std::string banner = lab_wait_for_line({lab.env.logfile()}, "101 Velmar Quellmark");
  ASSERT_NE(banner, "");
  EXPECT_TRUE(pattern_match(banner, "??? ?? ##:##:##.### * sarnex: 101 Velmar Quellmark*")) << banner;
  const std::string sent = lab_wait_for_line({lab.env.socket_log()}, "101 Velmar Quellmark");
  EXPECT_TRUE(pattern_match(sent, "<134>??? ?? ##:##:##.### sarnex: 101 Velmar Quellmark*")) << sent;
}

// The web login, run by the web server as its own user, whose group
// sarnsock is given to.
TEST_F(LogSenders, TheWebLoginsRecordsStayUnmarked) {
  const std::string why = nuvraui_lab_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NuvrauiLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.start());
  cgi_request q;
  q.method = "POST";
  q.body = "action=C";
  q.user = "www-data";
  const cgi_answer a = lab.cgi(q);
  EXPECT_NE(a.body.find("Logins are disabled"), std::string::npos) << a.raw;
  const std::string line = lab_wait_for_line({lab.env.logfile()}, "nuvraui bad action C");
  EXPECT_TRUE(
      pattern_match(line, "??? ?? ##:##:##.### * nuvraui[#]: 401 Internal error: nuvraui bad action C #*"))
      << line;
  EXPECT_EQ(line.find("[unverified]"), std::string::npos) << line;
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
