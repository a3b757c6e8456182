// The lab's topology for a test: firewall, client and server namespaces
// joined by the kernel-module stand-in, made by tools/lab (the same script
// a developer runs) under names and in a directory of the test's own, and
// removed again when the object goes.  kmodsim is told the test's pid, so
// it ends by itself should the test process die; the namespaces of a dead
// test process are swept by the next one.
//
//   cli  c0 192.0.2.2/24     fw  v0 192.0.2.1/24     srv  s0 198.51.100.2/24
//                                v1 198.51.100.1/24
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/support/kmodsim.h"

constexpr const char* LAB_FW_CLI = "192.0.2.1";  // the firewall's address towards the client
constexpr const char* LAB_CLI = "192.0.2.2";
constexpr const char* LAB_FW_SRV = "198.51.100.1";  // the firewall's address towards the server
constexpr const char* LAB_SRV = "198.51.100.2";

enum class lab_side { fw, cli, srv };

class lab_topology {
 public:
  // capture: a pcap file per TUN device in dir()/capture.  routing: the
  // firewall routes what no proxy takes (for comparisons with plain
  // routing); without it, it drops that, as a firewall must.
  explicit lab_topology(bool capture = false, bool routing = false);
  ~lab_topology();
  lab_topology(const lab_topology&) = delete;
  lab_topology& operator=(const lab_topology&) = delete;

  bool ok() const { return ok_; }
  // kmodsim's directory; MORVAVELMARDIR points at it while the object lives,
  // so policy/kmod in this process and its children reaches the stand-in.
  const std::string& dir() const { return dir_; }
  std::string ns(lab_side side) const;

  // Runs a function in a forked child inside a namespace; its result is the
  // exit status (-1 when the child could not enter or did not end in 60 s).
  int run(lab_side side, const std::function<int()>& body) const;
  // The same without waiting.
  bool start(lab_side side, lab_process& proc, const std::function<int()>& body) const;

  // For lab_process::start and lab_start_daemon: enters the namespace (and,
  // with a host name, a UTS namespace of its own named so) before the exec.
  std::function<bool()> enter(lab_side side, const std::string& hostname = "") const;

  // kmodsim's admin socket.
  KmodAdmin& admin() { return admin_; }

  // tools/lab with this topology's options and the given arguments; its
  // wait status (output to the test's unless quiet).
  int tool(const std::vector<std::string>& args, bool quiet = false) const;
  std::string tool_output(const std::vector<std::string>& args, int* status = nullptr) const;

 private:
  std::vector<std::string> options() const;

  std::string prefix_;
  std::string dir_;
  bool ok_ = false;
  KmodAdmin admin_;
  std::string saved_env_;
  bool had_env_ = false;
};
