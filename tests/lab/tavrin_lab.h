// tavrin (or olvast) on the lab's topology: the kernel-module stand-in
// between the client, firewall and server namespaces; the log daemon
// stand-in; the real sarnex and the proxy in the firewall namespace (under
// the host name FW1); dnsmasq and a UDP echo service in the server
// namespace; clients run in the client namespace.
//
//   cli 192.0.2.2  --  fw 192.0.2.1 / 198.51.100.1  --  srv 198.51.100.2
//
// Every process is started by the test process (the subreaper) and ended by
// the object; the topology is removed with it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/lab/topology.h"

// Results of a client's exchange (lab_topology::run's exit status).
enum class udp_outcome : int {
  answered = 0,           // the expected reply came
  host_unreachable = 10,  // EHOSTUNREACH on the connected socket
  port_unreachable = 11,  // ECONNREFUSED
  timed_out = 12,
  wrong_reply = 13,
  failed = 14,  // the socket calls failed otherwise
  no_child = 15,
};

class TavrinLab {
 public:
  // config.cf lines beyond the lab's own; the services file; capture: a
  // pcap file per TUN device; routing: the firewall routes what no proxy
  // takes (for comparisons with plain routing).  See lab_topology.
  TavrinLab(const std::string& config, const std::string& services, bool capture = false,
            bool routing = false);
  ~TavrinLab();
  TavrinLab(const TavrinLab&) = delete;
  TavrinLab& operator=(const TavrinLab&) = delete;

  bool ok() const { return ok_; }
  lab_topology& topology() { return topo_; }
  const lab_env& env() const { return env_; }

  // sarnex's rule base (gateway.cf) allowing these services ("53/udp", ...).
  void allow(const std::vector<std::string>& services);
  bool start_sarnex();
  // Starts tavrin; false when it did not detach (its first status in
  // first_status()).
  bool start_tavrin();
  // Another datagram program the same way (fesslid), into proc, under the
  // host name given.
  bool start_proxy(const std::string& path, lab_process& proc, const std::string& hostname = "FW1");
  lab_process& tavrin() { return tavrin_; }
  int first_status() const { return first_status_; }
  // Waits for tavrin to end: its wait status, or -1.
  int wait_tavrin(std::chrono::milliseconds timeout = 30s) { return tavrin_.wait(timeout); }
  void stop_tavrin();
  // Another copy of a proxy started in the firewall the same way, run to
  // its end in the foreground: its wait status, what it wrote on standard
  // error in *standard_error.
  int run_second(const std::string& path, std::string* standard_error, const std::string& hostname = "FW1");
  // The all-ports TCP proxy, the same way.
  bool start_olvast();
  lab_process& olvast() { return olvast_; }

  // dnsmasq on 198.51.100.2:53 answering www.example.test with 203.0.113.80;
  // an echo service on 198.51.100.2:7 that answers "re:" and the payload and
  // records its peers.
  // quiet: dnsmasq's standard error, where it copies every question it
  // logs, goes to /dev/null (for benchmarks).
  bool start_dnsmasq(bool quiet = false);
  bool start_echo();
  // The peers the echo service saw, "address:port" in order.
  std::vector<std::string> echo_peers() const;
  // The queries dnsmasq logged ("query[A] www.example.test from 198.51.100.1").
  std::vector<std::string> dns_queries() const;

  // dig from the client: its +short output ("" when none), its exit status
  // in *status.
  std::string dig(const std::string& server, const std::string& name = "www.example.test", int port = 53,
                  int* status = nullptr);
  // A connected UDP socket in the client (reporting every ICMP error, as
  // IP_RECVERR asks): sends the payload, waits up to wait_ms for "re:" and
  // the payload.
  udp_outcome ask(const std::string& address, int port, const std::string& payload, int wait_ms = 5000,
                  int source_port = 0);

  // The firewall's shared log: the records' texts (time, host and ident
  // taken off), those of one program.
  std::vector<std::string> log(const std::string& ident = "tavrin") const;
  std::vector<std::string> log_with(const std::string& fragment, const std::string& ident = "tavrin") const;
  // Waits until a record of the program contains the fragment; its text or
  // "".
  std::string wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 30s,
                       const std::string& ident = "tavrin") const;
  // The trace file's lines (without their time stamps).
  std::vector<std::string> trace() const;

  // One request to sarnex's query socket and its answer line(s).
  std::string sarnex_ask(const std::string& request);
  // sarnex's "D" listing: the connection ids, newest first.
  std::vector<uint32_t> sarnex_connections();

  // Rewrites a file of the configuration directory (a new inode).
  void rewrite(const std::string& name, const std::string& text) const;

 private:
  lab_topology topo_;
  lab_env env_;
  std::unique_ptr<lab_quorlind> quorlind_;
  lab_process sarnex_, tavrin_, olvast_, dnsmasq_, echo_;
  int first_status_ = -1;
  bool ok_ = false;
  std::vector<std::string> daemon_env() const;
};

// An IPv4 socket address from dotted text and a port (host order).
sockaddr_in lab_endpoint(const std::string& address, int port);
// Whether the descriptor becomes readable within ms.
bool lab_readable(int fd, int ms);

// Why the lab cannot run here ("" when it can).
std::string tavrin_lab_unavailable();
