// A private network namespace in which a diverted datagram's call can be
// described as on the firewall: inside0 192.0.2.1 and outside0
// 198.51.100.1 (veth pairs, up), every address of 198.51.100.0/24 local so
// that route probes reach the kernel-module stand-in, which runs here and
// answers them for 198.51.100.0/24 with the firewall's own address; host
// names from a hosts file of the benchmark's own.  Root only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "tests/support/kmodsim.h"
#include "tests/support/netns.h"

namespace bench_lab {

// Sets the namespace up (the calling process enters it), with hosts (the
// hosts file's text) in dir.  "" when it runs, else why not.
inline std::string conninfo_lab_up(const std::string& dir, const std::string& hosts,
                                   std::unique_ptr<KmodSim>* sim) {
  std::string why;
  if (!netns_enter_private(&why)) return "no network namespace: " + why;
  const char* commands[] = {
      "link add inside0 type veth peer name inside0p",
      "link add outside0 type veth peer name outside0p",
      "addr add 192.0.2.1/24 dev inside0",
      "addr add 198.51.100.1/24 dev outside0",
      "link set inside0 up",
      "link set inside0p up",
      "link set outside0 up",
      "link set outside0p up",
      "route add local 198.51.100.0/24 dev lo",
  };
  for (const char* c : commands)
    if (!netns_ip(c)) return std::string("ip ") + c + " failed";
  std::ofstream(dir + "/hosts") << hosts;
  std::ofstream(dir + "/host.conf") << "order hosts\n";
  hosts_set_paths((dir + "/hosts").c_str(), (dir + "/host.conf").c_str());
  thissystem_is_me("192.0.2.1", 1);
  // The stand-in program in this build tree (bench/ is beside standin/).
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string root(exe, n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < 2; i++) root.resize(root.rfind('/'));
  setenv("MORVA_KMODSIM", (root + "/standin/kmod/kmodsim").c_str(), 0);
  *sim = std::make_unique<KmodSim>(true);
  if (!(*sim)->running() || (*sim)->command("route 198.51.100.0/24 if=198.51.100.1 own=198.51.100.1") != "ok")
    return "kernel-module stand-in not running";
  return "";
}

}  // namespace bench_lab
