#include "tests/lab/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "tests/lab/lab.h"

namespace {

constexpr char kPrefix[] = "mlab";

// Names this process made and has not removed yet: removed at exit too,
// should a test end the process early.
std::mutex g_names_lock;
std::set<std::string>& live_names() {
  static std::set<std::string> s;
  return s;
}

void delete_ns(const std::string& name) { lab_run({"ip", "netns", "delete", name}, true); }

void remove_live_at_exit() {
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    names.swap(live_names());
  }
  for (auto& n : names) delete_ns(n);
}

std::string new_name() {
  static std::atomic<int> n{0};
  static const bool registered = [] {
    atexit(remove_live_at_exit);
    lab_netns_sweep();
    return true;
  }();
  (void)registered;
  return std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(n.fetch_add(1));
}

}  // namespace

bool lab_doc_address(std::string_view address) {
  const std::string a(address.substr(0, address.find('/')));
  struct in_addr in;
  if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
  const uint32_t h = ntohl(in.s_addr);
  return (h >> 8) == 0xC00002 || (h >> 8) == 0xC63364 || (h >> 8) == 0xCB0071;
}

void lab_netns_sweep() {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const pid_t owner = atoi(name.c_str() + sizeof kPrefix - 1);
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) delete_ns(name);
  }
}

lab_netns::lab_netns() : name_(new_name()) {
  if (lab_run({"ip", "netns", "add", name_}) != 0) return;
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    live_names().insert(name_);
  }
  ok_ = exec({"ip", "link", "set", "lo", "up"}) == 0;
}

lab_netns::~lab_netns() {
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    if (!live_names().erase(name_)) return;
  }
  delete_ns(name_);
}

int lab_netns::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return lab_run(full);
}

bool lab_netns::start(lab_process& proc, const std::function<int()>& body) const {
  const std::string path = "/run/netns/" + name_;
  return proc.start_function([&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return 255;
    close(fd);
    return body();
  });
}

int lab_netns::run(const std::function<int()>& body) const {
  lab_process p;
  if (!start(p, body)) return -1;
  const int st = p.wait(60s);
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
  return WEXITSTATUS(st);
}

bool lab_netns::add_address(const std::string& ifname, const std::string& address) const {
  if (!lab_doc_address(address)) return false;
  return exec({"ip", "addr", "add", address, "dev", ifname}) == 0 &&
         exec({"ip", "link", "set", ifname, "up"}) == 0;
}

lab_veth::lab_veth(const lab_netns* a, const std::string& a_name, const lab_netns* b, const std::string& b_name)
    : a_(a), a_name_(a_name) {
  std::vector<std::string> cmd = {"ip", "link", "add", a_name};
  if (a) cmd.insert(cmd.end(), {"netns", a->name()});
  cmd.insert(cmd.end(), {"type", "veth", "peer", "name", b_name});
  if (b) cmd.insert(cmd.end(), {"netns", b->name()});
  ok_ = lab_run(cmd) == 0;
}

lab_veth::~lab_veth() {
  if (!ok_) return;
  if (a_)
    a_->exec({"ip", "link", "delete", a_name_});
  else
    lab_run({"ip", "link", "delete", a_name_}, true);
}
