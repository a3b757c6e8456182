/*
 * Makes short-lived network namespaces with the ip tool and runs commands or functions inside
 * them. A namespace object first writes its resolv.conf folder, then adds the namespace, and only
 * then enters its name in a locked set; the destructor deletes just what it can take out of that
 * set. Names carry the process id, by which a later process's sweep finds leftovers without a
 * living owner. Functions run in a child that joins the namespace itself, commands through ip
 * netns exec, and both see the same resolv.conf.
 */
#include "tests/lab/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "tests/lab/lab.h"

namespace {

constexpr char kPrefix[] = "mlab";
constexpr char kNetnsEtc[] = "/etc/netns";

// Whether this process made /etc/netns (and so removes it once empty).
std::mutex g_etc_lock;
bool g_made_etc = false;

std::string conf_dir(const std::string& name) { return std::string(kNetnsEtc) + "/" + name; }

// Names this process made and has not removed yet: removed at exit too,
// should a test end the process early.
std::mutex g_names_lock;
std::set<std::string>& live_names() {
  static std::set<std::string> s;
  return s;
}

void delete_ns(const std::string& name) {
  lab_run({"ip", "netns", "delete", name}, true);
  lab_netns_conf_remove(name);
}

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
  // Process 1234 gives mlab1234x0, then mlab1234x1. The x ends the digits, so the sweep can read
  // the process id back.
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
  // The folders under /etc/netns too: tools/lab makes them for its
  // namespaces, and a test process may die between the two.
  for (const char* dir : {"/run/netns", kNetnsEtc}) {
    // With an error code given, a directory that doesn't exist yields an empty loop instead of an
    // exception.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename();
      if (name.rfind(kPrefix, 0) != 0) continue;
      const pid_t owner = atoi(name.c_str() + sizeof kPrefix - 1);
      // Signal 0 only asks whether the process exists. ESRCH alone counts as gone: EPERM means it
      // lives under another user, and its namespace must stay.
      if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) delete_ns(name);
    }
  }
}

bool lab_netns_conf_add(const std::string& name) {
  const std::string dir = conf_dir(name);
  // Bounded: another lab may remove an empty /etc/netns between the steps.
  for (int i = 0; i < 5; ++i) {
    if (mkdir(kNetnsEtc, 0755) == 0) {
      std::lock_guard<std::mutex> g(g_etc_lock);
      g_made_etc = true;
    }
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) break;
  }
  std::ofstream f(dir + "/resolv.conf", std::ios::trunc);
  f << "# The lab's namespaces ask no name server outside the lab (tests/lab).\n"
       "nameserver 127.0.0.1\n";
  // Closing first flushes the text, so a failed write shows in good(). A folder that could not be
  // made shows here too, as the file then never opened.
  f.close();
  return f.good();
}

void lab_netns_conf_remove(const std::string& name) {
  const std::string dir = conf_dir(name);
  unlink((dir + "/resolv.conf").c_str());
  rmdir(dir.c_str());
  std::lock_guard<std::mutex> g(g_etc_lock);
  // rmdir refuses a folder that still holds another namespace's entry. The flag then stays set,
  // and a later removal by this process tries again.
  if (g_made_etc && rmdir(kNetnsEtc) == 0) g_made_etc = false;
}

bool lab_netns_enter(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  if (!entered) return false;
  const std::string conf = conf_dir(name) + "/resolv.conf";
  // A namespace without a resolv.conf needs no mounts, so joining its network is enough.
  if (access(conf.c_str(), R_OK) != 0) return true;
  // Mounts of this process's own, none of them seen outside.
  if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) return false;
  // A host without /etc/resolv.conf asks its loopback anyway.
  return mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 || errno == ENOENT;
}

int lab_loopback_name_server(int ready_fd, const std::vector<std::string>& names) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(53);
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 255;
  // The socket is bound by now, so queries sent after this byte wait in its queue even if the loop
  // has not started.
  if (write(ready_fd, "r", 1) != 1) return 255;
  // Each name as a query carries it: length-prefixed labels.
  std::vector<std::string> wire;
  for (const std::string& n : names) {
    std::string w;
    // "by-exec.example.test" becomes 7 by-exec 7 example 4 test, each number being one byte. At
    // the last label find() returns npos, which min() turns into the end of the string.
    for (size_t at = 0; at <= n.size();) {
      const size_t dot = std::min(n.find('.', at), n.size());
      w += static_cast<char>(dot - at);
      w += n.substr(at, dot - at);
      at = dot + 1;
    }
    wire.push_back(w);
  }
  // One bit per name, so two names start as 3. As a child's exit status the mask has 8 bits, and
  // 255 means failure, so at most seven names can be told apart from it.
  unsigned missing = (1u << names.size()) - 1;
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (int queries = 0; missing != 0 && queries < 100; ++queries) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p = {s, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[512];
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    const ssize_t r = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (r < 12) continue;
    const std::string query(buf, static_cast<size_t>(r));
    for (size_t i = 0; i < wire.size(); ++i)
      if (query.find(wire[i]) != std::string::npos) missing &= ~(1u << i);
    // Sending the query back with changed flags keeps its id and question, by which the resolver
    // matches the answer.
    buf[2] = static_cast<char>(buf[2] | 0x80);        // an answer
    buf[3] = static_cast<char>((buf[3] & 0xf0) | 3);  // no such name
    sendto(s, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
  }
  close(s);
  return static_cast<int>(missing);
}

lab_netns::lab_netns() : name_(new_name()) {
  if (!lab_netns_conf_add(name_)) {
    lab_netns_conf_remove(name_);
    return;
  }
  if (lab_run({"ip", "netns", "add", name_}) != 0) {
    lab_netns_conf_remove(name_);
    return;
  }
  {
    // A name enters the set only once its namespace exists; after the early returns above, the
    // destructor finds nothing to erase.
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
  return proc.start_function([&] { return lab_netns_enter(name_) ? body() : 255; });
}

int lab_netns::run(const std::function<int()>& body) const {
  lab_process p;
  if (!start(p, body)) return -1;
  const int st = p.wait(60s);
  // 255 is what start() returns for a child that could not enter, so a body must not use it as a
  // result of its own. Death by a signal also gives -1.
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
  return WEXITSTATUS(st);
}

bool lab_netns::add_address(const std::string& ifname, const std::string& address) const {
  if (!lab_doc_address(address)) return false;
  return exec({"ip", "addr", "add", address, "dev", ifname}) == 0 &&
         exec({"ip", "link", "set", ifname, "up"}) == 0;
}

lab_veth::lab_veth(const lab_netns* a, const std::string& a_name, const lab_netns* b,
                   const std::string& b_name)
    : a_(a), a_name_(a_name) {
  std::vector<std::string> cmd = {"ip", "link", "add", a_name};
  if (a) cmd.insert(cmd.end(), {"netns", a->name()});
  cmd.insert(cmd.end(), {"type", "veth", "peer", "name", b_name});
  if (b) cmd.insert(cmd.end(), {"netns", b->name()});
  ok_ = lab_run(cmd) == 0;
}

lab_veth::~lab_veth() {
  if (!ok_) return;
  // The namespace is not owned: it must outlive this object, or the delete command has nowhere to
  // run.
  if (a_)
    a_->exec({"ip", "link", "delete", a_name_});
  else
    lab_run({"ip", "link", "delete", a_name_}, true);
}
