// The socket files a daemon makes anew at start-up (sarnex's sarnsock and
// sarnsock.gwp, the log daemon stand-in's morvalog.socket) keep the group
// the administrator gave the earlier socket, and that group's bits, never
// rights for every local user; anything else at the path passes nothing
// on.  So the web login, which reaches both sockets through the web
// server's group, still works after sarnex is killed and started again, and
// after the log daemon is restarted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/nuvraui_lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/system_crypt.h"

namespace {

using strings = std::vector<std::string>;

struct file_state {
  bool socket = false;
  mode_t mode = 0;
  gid_t gid = 0;
  bool operator==(const file_state&) const = default;
};

std::ostream& operator<<(std::ostream& os, const file_state& f) {
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
  return os << (f.socket ? "socket " : "not a socket ") << mode << " group " << f.gid;
}

file_state state_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {S_ISSOCK(st.st_mode), static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
}

// A socket file nobody listens on, with that group and mode.
bool make_socket_file(const std::string& path, gid_t gid, mode_t mode) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return bound && chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0 && chmod(path.c_str(), mode) == 0;
}

// What stands at a daemon's socket path before it starts.
enum class earlier {
  nothing,
  web_socket,
  web_socket_open_to_all,
  stale_socket_open_to_all,
  web_file,
  web_link
};

struct heritage_case {
  const char* name;
  earlier before;
  // The new socket's mode and whether it is in the web server's group
  // (else in root's).
  mode_t mode;
  bool web_group;
};

void PrintTo(const heritage_case& c, std::ostream* os) { *os << c.name; }

const heritage_case kHeritage[] = {
    {"NoEarlierFile", earlier::nothing, 0700, false},
    // As the lab gives it to the web server (chgrp www-data, chmod 660).
    {"SocketOfTheWebServersGroup", earlier::web_socket, 0760, true},
    {"OthersBitsAreNotKept", earlier::web_socket_open_to_all, 0760, true},
    {"StaleSocketOpenToAll", earlier::stale_socket_open_to_all, 0770, false},
    {"RegularFilePassesNothing", earlier::web_file, 0700, false},
    {"SymlinkToASocketPassesNothing", earlier::web_link, 0700, false},
};

class SocketHeritage : public ::testing::TestWithParam<heritage_case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to other groups needs root";
    uid_t uid;
    if (!lab_user_ids("www-data", &uid, &web_gid)) GTEST_SKIP() << "no www-data on this machine";
  }

  // Puts the case's earlier file at path (a symbolic link's target goes
  // into the tree's root).
  void place(const lab_env& env, const std::string& path, earlier before) {
    switch (before) {
      case earlier::nothing:
        return;
      case earlier::web_socket:
        ASSERT_TRUE(make_socket_file(path, web_gid, 0660));
        return;
      case earlier::web_socket_open_to_all:
        ASSERT_TRUE(make_socket_file(path, web_gid, 0666));
        return;
      case earlier::stale_socket_open_to_all:
        ASSERT_TRUE(make_socket_file(path, 0, 0777));
        return;
      case earlier::web_file: {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), web_gid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0660), 0);
        return;
      }
      case earlier::web_link: {
        const std::string target = env.root() + "/elsewhere-" + path.substr(path.rfind('/') + 1);
        ASSERT_TRUE(make_socket_file(target, web_gid, 0660));
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        return;
      }
    }
  }

  file_state expected(const heritage_case& c) const { return {true, c.mode, c.web_group ? web_gid : 0}; }

  gid_t web_gid = 0;
};

TEST_P(SocketHeritage, SarnexSocketsKeepTheGroupOfTheSocketsTheyReplace) {
  const heritage_case& c = GetParam();
  SarnexLab lab;
  for (const std::string& path : {lab.sarnsock(), lab.sarnsock_gwp()})
    ASSERT_NO_FATAL_FAILURE(place(lab.env, path, c.before));
  ASSERT_TRUE(lab.start());
  for (const std::string& path : {lab.sarnsock(), lab.sarnsock_gwp()}) {
    EXPECT_EQ(state_of(path), expected(c)) << path;
    QueryClient q(path);
    EXPECT_EQ(q.ask("D\n"), "DEOF\n") << path;
  }
  const strings kept = lab.log_with(" keeps group ");
  const bool earlier_socket = c.before == earlier::web_socket ||
                              c.before == earlier::web_socket_open_to_all ||
                              c.before == earlier::stale_socket_open_to_all;
  if (!earlier_socket) {
    EXPECT_TRUE(kept.empty()) << kept[0];
    return;
  }
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
  const std::string group = c.web_group ? "www-data" : "root";
  EXPECT_EQ(kept, (strings{"120 sarnex Info: socket " + lab.sarnsock() + " keeps group " + group +
                               " of the socket it replaces (mode " + mode + ")",
                           "120 sarnex Info: socket " + lab.sarnsock_gwp() + " keeps group " + group +
                               " of the socket it replaces (mode " + mode + ")"}));
}

TEST_P(SocketHeritage, TheLogDaemonsSocketKeepsTheGroupOfTheSocketItReplaces) {
  const heritage_case& c = GetParam();
  lab_env env;
  const std::string path = env.config_dir() + "/morvalog.socket";
  ASSERT_NO_FATAL_FAILURE(place(env, path, c.before));
  lab_quorlind q(env);
  ASSERT_TRUE(q.ready());
  EXPECT_EQ(state_of(path), expected(c));
}

INSTANTIATE_TEST_SUITE_P(Earlier, SocketHeritage, ::testing::ValuesIn(kHeritage),
                         [](const ::testing::TestParamInfo<heritage_case>& i) {
                           return std::string(i.param.name);
                         });

// The web login as the web server runs it, through Apache as www-data,
// before and after sarnex is killed and started again and the log daemon
// is restarted: the group given once to both sockets stays.
class WebLoginAcrossRestarts : public ::testing::Test {
 protected:
  std::unique_ptr<NuvrauiLab> lab;

  void SetUp() override {
    const std::string why = nuvraui_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    lab = std::make_unique<NuvrauiLab>();
    ASSERT_TRUE(lab->ok());
    ASSERT_TRUE(lab->start());
    std::string why_not;
    ASSERT_TRUE(lab->start_apache(&why_not)) << why_not;
  }

  cgi_answer web(const strings& args) {
    strings a = {"-i"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("http://" + std::string(UI_LAB_FW) + ":" + std::to_string(UI_LAB_HTTP_PORT) + "/login");
    return cgi_split(lab->curl(a));
  }

  // bob's whole login, as a user types it: the last page.
  cgi_answer login() { return lab->web_login("bob", UI_LAB_BOB_PW); }

  std::string dump() const {
    std::string out;
    for (const char* ident : {"nuvrad", "nuvraui"})
      for (const std::string& l : lab->log(ident)) out += std::string(ident) + ": " + l + "\n";
    return out;
  }
};

TEST_F(WebLoginAcrossRestarts, TheWebServersGroupOutlivesSarnexAndTheLogDaemon) {
  const std::string sarnsock = lab->env.config_dir() + "/sarnsock";
  const std::string log_socket = lab->env.config_dir() + "/morvalog.socket";
  const file_state given = state_of(sarnsock);
  ASSERT_EQ(given.mode, 0660u) << "as the lab gives it";
  const cgi_answer first = login();
  ASSERT_NE(first.body.find("Protocol enable status for user bob"), std::string::npos) << first.raw << dump();

  ASSERT_TRUE(lab->restart_sarnex());
  EXPECT_EQ(state_of(sarnsock), (file_state{true, 0760, given.gid}));
  const std::string kept =
      lab_wait_for_line({lab->env.logfile()}, " keeps group www-data of the socket it replaces (mode 0760)");
  EXPECT_NE(kept.find(" sarnex: 120 sarnex Info: socket " + sarnsock + " keeps group"), std::string::npos)
      << kept << "\n"
      << dump();
  const cgi_answer again = login();
  EXPECT_NE(again.body.find("Protocol enable status for user bob"), std::string::npos) << again.raw << dump();

  const file_state logging = state_of(log_socket);
  ASSERT_EQ(logging, (file_state{true, 0660, given.gid})) << "as the lab gives it";
  ASSERT_TRUE(lab->restart_quorlind());
  EXPECT_EQ(state_of(log_socket), (file_state{true, 0760, given.gid}));
  // The web login's records, sent through the socket as www-data, reach
  // the log again.
  const size_t before = lab->log_with("action ''").size();
  const cgi_answer page = web({});
  EXPECT_FALSE(page.field("prompt").empty()) << page.raw;
  EXPECT_TRUE(lab_wait_until([&] { return lab->log_with("action ''").size() > before; })) << dump();
}

}  // namespace
