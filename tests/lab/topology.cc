/*
 * Builds a network of namespaces for one test by running the lab tool with "up", then connects to
 * the admin socket in a fresh temporary directory. The constructor settles the prefix and
 * directory that options() puts before the arguments of both tool calls, so they address the same
 * topology. A child started here enters its namespace before its body runs, which leaves the test
 * process where it was. Destruction closes the socket, runs "down", deletes the directory and puts
 * the environment variable back.
 */
#include "tests/lab/topology.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/lab/netns.h"

lab_topology::lab_topology(bool capture, bool routing) {
  static std::atomic<int> n{0};
  lab_netns_sweep();
  // "mlab<pid>" names are swept once their process is gone.
  prefix_ = "mlab" + std::to_string(getpid()) + "t" + std::to_string(n.fetch_add(1)) + "-";
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/morva-topo-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so tmpl is a usable path only after this
  // call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (const char* old = getenv("MORVAVELMARDIR")) {
    had_env_ = true;
    saved_env_ = old;
  }
  setenv("MORVAVELMARDIR", dir_.c_str(), 1);
  std::vector<std::string> args = {"up"};
  if (capture) args.insert(args.begin(), "--capture");
  if (routing) args.insert(args.begin(), "--routing");
  ok_ = tool(args) == 0 && admin_.connect(dir_);
}

lab_topology::~lab_topology() {
  admin_.close();
  tool({"down"}, true);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (had_env_)
    setenv("MORVAVELMARDIR", saved_env_.c_str(), 1);
  else
    unsetenv("MORVAVELMARDIR");
}

std::string lab_topology::ns(lab_side side) const {
  switch (side) {
    case lab_side::fw:
      return prefix_ + "fw";
    case lab_side::cli:
      return prefix_ + "cli";
    default:
      return prefix_ + "srv";
  }
}

std::vector<std::string> lab_topology::options() const {
  return {MORVA_LAB_TOOL, "--prefix", prefix_, "--dir", dir_, "--owner", std::to_string(getpid())};
}

int lab_topology::tool(const std::vector<std::string>& args, bool quiet) const {
  std::vector<std::string> argv = options();
  argv.insert(argv.end(), args.begin(), args.end());
  // The 0 keeps a value already in the environment, so a caller can choose another program.
  setenv("MORVA_KMODSIM", MORVA_KMODSIM_PATH, 0);
  return lab_run(argv, quiet);
}

std::string lab_topology::tool_output(const std::vector<std::string>& args, int* status) const {
  std::vector<std::string> argv = options();
  argv.insert(argv.end(), args.begin(), args.end());
  setenv("MORVA_KMODSIM", MORVA_KMODSIM_PATH, 0);
  return lab_output(argv, status);
}

bool lab_topology::start(lab_side side, lab_process& proc, const std::function<int()>& body) const {
  const std::string name = ns(side);
  // 255 tells run() that the namespace could not be entered, so a body must not return it as a
  // result of its own.
  return proc.start_function([&] { return lab_netns_enter(name) ? body() : 255; });
}

std::function<bool()> lab_topology::enter(lab_side side, const std::string& hostname) const {
  // The name is copied into the closure, which outlives this call.
  return [name = ns(side), hostname] {
    if (!lab_netns_enter(name)) return false;
    if (hostname.empty()) return true;
    return unshare(CLONE_NEWUTS) == 0 && sethostname(hostname.data(), hostname.size()) == 0;
  };
}

int lab_topology::run(lab_side side, const std::function<int()>& body) const {
  lab_process p;
  if (!start(side, p, body)) return -1;
  const int st = p.wait(60s);
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
  return WEXITSTATUS(st);
}
