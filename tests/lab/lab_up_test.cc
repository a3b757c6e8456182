// `tools/lab up` on a lab whose kernel-module stand-in has ended, is on its
// way out, or does not answer: the namespaces and what runs in them stay
// unless they must go, and "lab is up" is said only of a lab that is up.
//
// The test process is a child subreaper (the harness makes it one), so the
// stand-in, which tools/lab leaves behind when it exits, is the test's
// child: once killed it stays a zombie, its name still kmodsim, until the
// test reaps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"
#include "tests/lab/topology.h"

namespace {

const lab_side kSides[] = {lab_side::fw, lab_side::cli, lab_side::srv};

// A process's state letter and parent from /proc, read without reaping
// anything ('\0' when there is no such process).
struct proc_state {
  char state = '\0';
  pid_t ppid = 0;
};

proc_state state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  proc_state st;
  if (!std::getline(f, text)) return st;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || sscanf(text.c_str() + close + 1, " %c %d", &st.state, &st.ppid) != 2)
    return proc_state{};
  return st;
}

bool runs(pid_t pid) {
  const char s = state_of(pid).state;
  return s != '\0' && s != 'Z';
}

// Which network namespace a name stands for: the same name made again is
// another namespace.
ino_t ns_inode(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t net_of(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

pid_t pid_in(const std::string& dir) {
  pid_t pid = -1;
  std::ifstream(dir + "/kmodsim.pid") >> pid;
  return pid;
}

std::string comm_of(pid_t pid) {
  std::string comm;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
  return comm;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The lab's namespaces as they are, and a program running in the firewall
// (a daemon of the firewall, as far as the lab can tell).  Each namespace
// is held open, so that a namespace made again under its name cannot get
// its number.
struct lab_before {
  std::vector<ino_t> namespaces;
  std::vector<int> held;
  lab_process daemon;
  lab_before() = default;
  lab_before(const lab_before&) = delete;
  lab_before& operator=(const lab_before&) = delete;
  ~lab_before() {
    for (int fd : held) close(fd);
  }
};

void note_lab(const lab_topology& lab, lab_before& before) {
  for (lab_side s : kSides) {
    const int fd = open(("/run/netns/" + lab.ns(s)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lab.ns(s);
    before.held.push_back(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    before.namespaces.push_back(st.st_ino);
  }
  ASSERT_TRUE(before.daemon.start("/bin/sleep", {"300"}, {}, false, lab.enter(lab_side::fw)));
  const pid_t d = before.daemon.pid();
  ASSERT_TRUE(lab_wait_until([&] { return comm_of(d) == "sleep" && net_of(d) == before.namespaces[0]; }))
      << "the daemon did not start in the firewall";
}

// The same namespaces (not new ones of the same names), the daemon still in
// the firewall, and a stand-in that answers.
void expect_kept(const lab_topology& lab, const lab_before& before) {
  for (size_t i = 0; i < before.namespaces.size(); i++)
    EXPECT_EQ(ns_inode(lab.ns(kSides[i])), before.namespaces[i]) << lab.ns(kSides[i]) << " was made again";
  EXPECT_TRUE(runs(before.daemon.pid())) << "what ran in the firewall was stopped";
  EXPECT_EQ(net_of(before.daemon.pid()), before.namespaces[0]);
  int st = -1;
  const std::string status = lab.tool_output({"status"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status;
  EXPECT_NE(status.find("kmodsim " + std::to_string(pid_in(lab.dir())) + " in " + lab.dir()),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("outer=c0 inner=v0 address=192.0.2.1/24"), std::string::npos) << status;
}

// tools/lab down leaves nothing: no namespace, no /etc/netns folder, no
// directory, and the stand-in and the daemon have ended.
void expect_down(lab_topology& lab, lab_before& before) {
  const pid_t stand_in = pid_in(lab.dir());
  EXPECT_EQ(lab.tool({"down"}), 0);
  for (lab_side s : kSides) {
    EXPECT_FALSE(path_exists("/run/netns/" + lab.ns(s))) << lab.ns(s);
    EXPECT_FALSE(path_exists("/etc/netns/" + lab.ns(s))) << lab.ns(s);
  }
  EXPECT_FALSE(path_exists(lab.dir())) << "the lab's directory";
  EXPECT_NE(before.daemon.wait(10s), -1) << "the daemon in the firewall was not stopped";
  if (stand_in > 0) {
    lab_process k;
    k.adopt(stand_in);
    EXPECT_NE(k.wait(10s), -1) << "kmodsim " << stand_in << " was not stopped";
  }
}

// The lines of a running tools/lab up up to its end, and its wait status.
std::string rest_of(lab_process& tool, int* status) {
  std::string out, line;
  while (tool.read_line(line, 60s)) out += line + "\n";
  *status = tool.wait(30s);
  return out;
}

TEST(LabUp, AStandInThatEndedButIsNotYetReapedIsStartedAgainInTheSameNamespaces) {
  lab_topology lab;
  ASSERT_TRUE(lab.ok());
  lab.admin().close();
  lab_before before;
  note_lab(lab, before);
  if (HasFatalFailure()) return;

  const pid_t old = pid_in(lab.dir());
  ASSERT_GT(old, 0);
  ASSERT_EQ(state_of(old).ppid, getpid())
      << "the stand-in is not this process's child: it would not stay a zombie";
  ASSERT_EQ(kill(old, SIGKILL), 0);
  // Nothing here reaps until tools/lab up has ended.
  ASSERT_TRUE(lab_wait_until([&] { return state_of(old).state == 'Z'; })) << "kmodsim did not end";
  ASSERT_EQ(comm_of(old), "kmodsim") << "a zombie keeps its name";

  int st = -1;
  const std::string out = lab.tool_output({"up"}, &st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << out;
  const size_t again = out.find(
      "lab: kmodsim is not running; starting it again (the namespaces and what runs in them stay)\n");
  EXPECT_NE(again, std::string::npos) << out;
  const size_t up = out.find("lab is up: " + lab.ns(lab_side::fw));
  EXPECT_NE(up, std::string::npos) << out;
  EXPECT_GT(up, again) << "\"lab is up\" before the new stand-in\n" << out;
  EXPECT_EQ(out.find("waiting"), std::string::npos) << "an ended stand-in is not waited for\n" << out;

  const pid_t now = pid_in(lab.dir());
  EXPECT_NE(now, old);
  EXPECT_TRUE(runs(now) && comm_of(now) == "kmodsim") << now;
  expect_kept(lab, before);

  // It was this process's zombie all along: killed, and reaped only once
  // tools/lab up had ended.
  lab_process dead;
  dead.adopt(old);
  const int dead_status = dead.wait(10s);
  EXPECT_TRUE(dead_status != -1 && WIFSIGNALED(dead_status) && WTERMSIG(dead_status) == SIGKILL)
      << dead_status;

  expect_down(lab, before);
}

// A stand-in that runs but does not answer (stopped here) is waited for: one
// that answers within the time is kept; one that does not is stopped and a
// new one started, in the same namespaces.
struct silent_case {
  const char* name;
  bool answers_again;
  std::vector<const char*> lines;  // in this order
};

TEST(LabUp, AStandInThatDoesNotAnswerIsWaitedForBeforeTheLabDecides) {
  const silent_case cases[] = {
      {"answers while waited for", true, {"; waiting up to 10 s for it to answer or end", "lab is up\n"}},
      {"never answers",
       false,
       {"; waiting up to 10 s for it to answer or end", " did not answer within 10 s; stopping it\n",
        "lab: kmodsim is not running; starting it again", "lab is up: "}},
  };
  for (const silent_case& c : cases) {
    SCOPED_TRACE(c.name);
    lab_topology lab;
    ASSERT_TRUE(lab.ok());
    lab.admin().close();
    lab_before before;
    note_lab(lab, before);
    if (HasFatalFailure()) return;
    const pid_t old = pid_in(lab.dir());
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGSTOP), 0);
    ASSERT_TRUE(lab_wait_until([&] { return state_of(old).state == 'T'; })) << "kmodsim did not stop";

    const std::string fw = lab.ns(lab_side::fw);
    const std::string prefix = fw.substr(0, fw.size() - 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    lab_process tool;
    ASSERT_TRUE(tool.start(
        MORVA_LAB_TOOL, {"--prefix", prefix, "--dir", lab.dir(), "--owner", std::to_string(getpid()), "up"},
        env, true));
    std::string out, line;
    bool waiting = false;
    while (!waiting && tool.read_line(line, 60s)) {
      out += line + "\n";
      waiting = line.find("lab: kmodsim " + std::to_string(old) + " runs but does not answer") == 0;
    }
    EXPECT_TRUE(waiting) << "kmodsim was not waited for\n" << out;
    if (c.answers_again) kill(old, SIGCONT);
    int st = -1;
    out += rest_of(tool, &st);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << out;
    size_t at = 0;
    for (const char* l : c.lines) {
      const size_t found = out.find(l, at);
      EXPECT_NE(found, std::string::npos) << "\"" << l << "\" missing or out of order in\n" << out;
      if (found != std::string::npos) at = found;
    }
    if (c.answers_again) {
      EXPECT_EQ(pid_in(lab.dir()), old) << "the stand-in that answered is kept";
    } else {
      lab_process dead;
      dead.adopt(old);
      const int dead_status = dead.wait(10s);
      EXPECT_NE(dead_status, -1) << "the silent stand-in was not stopped";
      EXPECT_NE(pid_in(lab.dir()), old);
    }
    expect_kept(lab, before);
    expect_down(lab, before);
  }
}

// A stand-in whose admin socket gives no answer: the lab is not up, and
// says so with status 1 instead of "lab is up", and what it made goes.
TEST(LabUp, SaysTheLabIsUpOnlyWhenTheStandInAnswers) {
  lab_netns_sweep();
  const std::string prefix = "mlab" + std::to_string(getpid()) + "mute-";
  const char* t = getenv("TMPDIR");
  const std::string tmp = t && *t ? t : "/tmp";
  std::string bin = tmp + "/morva-labup-XXXXXX";
  ASSERT_NE(mkdtemp(bin.data()), nullptr);
  const std::string dir = bin + "/lab";
  // The real stand-in, with an admin client that never hears an answer.
  const std::string mute = bin + "/kmodsim";
  std::ofstream(mute)
      << "#!/bin/sh\nfor a in \"$@\"; do\n  [ \"$a\" = -c ] && { echo \"kmodsim: no answer\" >&2; "
         "exit 1; }\ndone\nexec '"
      << MORVA_KMODSIM_PATH << "' \"$@\"\n";
  ASSERT_EQ(chmod(mute.c_str(), 0755), 0);

  const std::string lab = std::string("MORVA_KMODSIM='") + mute + "' '" + MORVA_LAB_TOOL + "' --prefix " +
                          prefix + " --dir '" + dir + "' --owner " + std::to_string(getpid());
  int st = -1;
  const std::string out = lab_output({"sh", "-c", lab + " up 2>&1"}, &st);
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << "\n" << out;
  EXPECT_EQ(out.find("lab is up"), std::string::npos) << out;
  EXPECT_NE(out.find("lab: the lab did not come up: kmodsim does not answer on " + dir + "/admin"),
            std::string::npos)
      << out;
  for (const char* side : {"fw", "cli", "srv"}) {
    EXPECT_FALSE(path_exists("/run/netns/" + prefix + side)) << side;
    EXPECT_FALSE(path_exists("/etc/netns/" + prefix + side)) << side;
  }
  EXPECT_EQ(lab_run({"sh", "-c", lab + " down"}), 0);
  EXPECT_FALSE(path_exists(dir)) << "nothing of the lab stays behind";
  std::error_code ec;
  std::filesystem::remove_all(bin, ec);
}

}  // namespace
