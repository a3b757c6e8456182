/*
 * Runs the proxies and their helpers in the network namespaces of a client, a firewall and a
 * server, sends traffic from the client, and reads back what happened. The constructor builds the
 * topology, starts the log daemon and writes the base configuration; a test checks that this
 * succeeded before it starts daemons. Proxies and sarnex run on the firewall side, the echo and
 * DNS services on the server side. They share one directory tree, and most results come back
 * through files in it: the log, the echo peers, the DNS query log and the trace.
 */
#include "tests/lab/tavrin_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/pattern.h"

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// The text of a log record of the program, or "" when the line is another
// program's: "<time> <host> <ident>[<pid>]: <text>".
std::string record_text(const std::string& line, const std::string& ident) {
  // The ident must be followed by "[" or ":", so a longer name that begins with it does not match.
  // In "10:00 fw1 tavrin[42]: up", at is 9 and after is 16; the colon search starts there, past
  // the colons of the time, finds 20, and the text starts at 22.
  const size_t at = line.find(" " + ident);
  if (at == std::string::npos) return "";
  const size_t after = at + 1 + ident.size();
  if (after >= line.size() || (line[after] != '[' && line[after] != ':')) return "";
  const size_t colon = line.find(": ", after);
  return colon == std::string::npos ? "" : line.substr(colon + 2);
}

// The echo service: answers every datagram on 198.51.100.2:7 with "re:"
// and the payload, and appends "address:port" of each peer to the file.
int echo_service(const std::string& peers) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in me = lab_endpoint(LAB_SRV, 7);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) return 1;
  // The loop has no way out, so the service runs until the destructor kills it. The buffer is
  // larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut short.
  for (;;) {
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    // The peer is written and the file closed before the reply goes out, so a client that has its
    // answer can already find its address in the file.
    if (FILE* f = fopen(peers.c_str(), "a")) {
      fprintf(f, "%s:%u\n", a, ntohs(from.sin_port));
      fclose(f);
    }
    const std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
    sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

// The address must be dotted IPv4 text; names are not resolved here.
sockaddr_in lab_endpoint(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// poll reports a pending socket error even though only POLLIN is asked for, so this is also true
// when an ICMP error waits. ask() relies on that to fetch the error with recv. A timeout or a
// failed poll gives false.
bool lab_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Gives the reason to skip, the first one found, or "" when the lab can run.
std::string tavrin_lab_unavailable() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access(kDnsmasq, X_OK) != 0) return "dnsmasq is not installed (tools/install-deps)";
  if (access("/usr/bin/dig", X_OK) != 0) return "dig is not installed (tools/install-deps)";
  return "";
}

// Each early return leaves ok_ unset, so a topology or log daemon that failed shows up in ok()
// before a test starts anything.
TavrinLab::TavrinLab(const std::string& config, const std::string& services, bool capture, bool routing)
    : topo_(capture, routing) {
  if (!topo_.ok()) return;
  quorlind_ = std::make_unique<lab_quorlind>(env_);
  if (!quorlind_->ready()) return;
  symlink(lab_program("vpn").c_str(), (env_.bin_dir() + "/vpn").c_str());
  env_.write_config("127.0.0.1 localhost\n192.0.2.1 fw1 FW1\n192.0.2.2 client.lab\n198.51.100.2 server.lab\n",
                    "hosts");
  // daemon_env() points the resolver at this file through RESOLV_HOST_CONF.
  env_.write_config("order hosts\n", "host.conf");
  // No statistics daemon: the records live in the proxy's heap.
  env_.write_config("statsd=false\n" + config);
  env_.write_config(services, "qel.cf");
  ok_ = true;
}

// The body runs before the members are destroyed, so these processes are stopped while the
// topology and the tree still exist.
TavrinLab::~TavrinLab() {
  if (tavrin_.running()) tavrin_.stop(SIGKILL);
  if (olvast_.running()) olvast_.stop(SIGKILL);
  if (sarnex_.running()) sarnex_.stop(SIGKILL);
  if (dnsmasq_.running()) dnsmasq_.stop();
  if (echo_.running()) echo_.stop(SIGKILL);
}

std::vector<std::string> TavrinLab::daemon_env() const {
  return env_.environment({"MORVAVELMARDIR=" + topo_.dir(),
                           "RESOLV_HOST_CONF=" + env_.config_dir() + "/host.conf",
                           "RESOLV_SERV_ORDER=hosts"});
}

void TavrinLab::allow(const std::vector<std::string>& services) {
  std::string rules;
  for (const auto& s : services) rules += rule_allow_all(s);
  env_.write_config(rules, "gateway.cf");
}

// No status is stored here, so first_status_ keeps telling about the last proxy started.
bool TavrinLab::start_sarnex() {
  return lab_start_daemon(lab_program("sarnex"), {}, daemon_env(), sarnex_, nullptr, LAB_START_TIMEOUT,
                          topo_.enter(lab_side::fw));
}

bool TavrinLab::start_tavrin() { return start_proxy(MORVA_TAVRIN, tavrin_); }

// A fresh lab_process lets a proxy be started again after a stop; stop the old one first, as its
// handle is overwritten. tavrin and olvast share first_status_, which holds the later start's
// result.
bool TavrinLab::start_proxy(const std::string& path, lab_process& proc, const std::string& hostname) {
  proc = lab_process();
  return lab_start_daemon(path, {}, daemon_env(), proc, &first_status_, LAB_START_TIMEOUT,
                          topo_.enter(lab_side::fw, hostname));
}

// Waits for the program to end and leaves tavrin_ and olvast_ alone, so a copy can be run beside
// one that is already up.
int TavrinLab::run_second(const std::string& path, std::string* standard_error, const std::string& hostname) {
  return lab_run_to_end(path, {}, daemon_env(), env_.root() + "/second.err", standard_error,
                        topo_.enter(lab_side::fw, hostname));
}

bool TavrinLab::start_olvast() { return start_proxy(MORVA_OLVAST, olvast_); }

// SIGTERM lets the proxy shut down in its own way, unlike the destructor's SIGKILL.
void TavrinLab::stop_tavrin() {
  if (tavrin_.running()) tavrin_.stop(SIGTERM);
}

bool TavrinLab::start_dnsmasq(bool quiet) {
  const std::vector<std::string> args = {"--no-daemon",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--conf-file=/dev/null",
                                         "--listen-address=" + std::string(LAB_SRV),
                                         "--bind-interfaces",
                                         "--host-record=www.example.test,203.0.113.80",
                                         "--log-queries",
                                         "--log-facility=" + env_.root() + "/dnsmasq.log",
                                         "--pid-file=" + env_.root() + "/dnsmasq.pid"};
  // The child inherits standard error, so a quiet start points the test's own at /dev/null and
  // puts it back right after the start, before the result is looked at, so that a failed start
  // restores it too. A saved of -1 means nothing was changed.
  const int saved = quiet ? dup(STDERR_FILENO) : -1;
  if (saved >= 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDERR_FILENO), close(null);
  }
  const bool started = dnsmasq_.start(kDnsmasq, args, env_.environment(), false, topo_.enter(lab_side::srv));
  if (saved >= 0) dup2(saved, STDERR_FILENO), close(saved);
  if (!started) return false;
  // Serving once it has logged its start.
  return lab_wait_until([&] { return !lab_read_lines(env_.root() + "/dnsmasq.log").empty(); }, 10s);
}

bool TavrinLab::start_echo() {
  const std::string peers = env_.root() + "/echo.peers";
  if (!topo_.start(lab_side::srv, echo_, [peers] { return echo_service(peers); })) return false;
  // Up once a datagram from inside its namespace comes back.
  return lab_wait_until(
      [&] {
        // Each try is a new child in the server's namespace and waits at most 200 ms, because a
        // datagram sent before the service has bound its port is lost and must be sent again.
        return topo_.run(lab_side::srv, [] {
          const int s = socket(AF_INET, SOCK_DGRAM, 0);
          const sockaddr_in to = lab_endpoint(LAB_SRV, 7);
          if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
          if (send(s, "ping", 4, 0) != 4 || !lab_readable(s, 200)) return 1;
          char b[16];
          // "ping" comes back as "re:ping", 7 bytes.
          return recv(s, b, sizeof b, 0) == 7 ? 0 : 1;
        }) == 0;
      },
      10s);
}

std::vector<std::string> TavrinLab::echo_peers() const {
  std::vector<std::string> out;
  for (const auto& p : lab_read_lines(env_.root() + "/echo.peers"))
    if (p.rfind("198.51.100.2:", 0) != 0) out.push_back(p);  // not the start-up check
  return out;
}

std::vector<std::string> TavrinLab::dns_queries() const {
  std::vector<std::string> out;
  for (const auto& l : lab_read_lines(env_.root() + "/dnsmasq.log")) {
    // Cuts off the time and process in front and drops the lines about replies, leaving text such
    // as "query[A] name from address".
    const size_t at = l.find("query[");
    if (at != std::string::npos) out.push_back(l.substr(at));
  }
  return out;
}

std::string TavrinLab::dig(const std::string& server, const std::string& name, int port, int* status) {
  // With one try and a 5 second limit, a lost answer shows in the status instead of being hidden
  // by a retry.
  return lab_output({"ip", "netns", "exec", topo_.ns(lab_side::cli), "dig", "+short", "+tries=1", "+time=5",
                     "-p", std::to_string(port), "@" + server, name},
                    status);
}

udp_outcome TavrinLab::ask(const std::string& address, int port, const std::string& payload, int wait_ms,
                           int source_port) {
  // The outcome comes back from the child as an int, hence the casts. Negative values mean that no
  // child ran, so no udp_outcome may be negative.
  const int st = topo_.run(lab_side::cli, [&] {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return static_cast<int>(udp_outcome::failed);
    // Linux reports only "hard" ICMP errors (port unreachable) to a UDP
    // socket unless it asks for all of them.
    const int on = 1;
    setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    // A source port of 0 leaves the choice to the kernel.
    if (source_port) {
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in me = lab_endpoint(LAB_CLI, source_port);
      if (bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0)
        return static_cast<int>(udp_outcome::failed);
    }
    const sockaddr_in to = lab_endpoint(address, port);
    // A connected UDP socket takes datagrams only from this address and port, so a reply that
    // arrives from elsewhere ends as timed_out, not wrong_reply.
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return static_cast<int>(udp_outcome::failed);
    if (send(s, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size()))
      return static_cast<int>(udp_outcome::failed);
    if (!lab_readable(s, wait_ms)) return static_cast<int>(udp_outcome::timed_out);
    char buf[65536];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    // The socket was readable but held an error: an ICMP message that arrived instead of a reply,
    // told apart by errno.
    if (n < 0) {
      if (errno == EHOSTUNREACH) return static_cast<int>(udp_outcome::host_unreachable);
      if (errno == ECONNREFUSED) return static_cast<int>(udp_outcome::port_unreachable);
      return static_cast<int>(udp_outcome::failed);
    }
    return static_cast<int>(std::string(buf, static_cast<size_t>(n)) == "re:" + payload
                                ? udp_outcome::answered
                                : udp_outcome::wrong_reply);
  });
  return st < 0 ? udp_outcome::no_child : static_cast<udp_outcome>(st);
}

std::vector<std::string> TavrinLab::log(const std::string& ident) const {
  std::vector<std::string> out;
  for (const auto& line : lab_read_lines(env_.logfile())) {
    // A record with empty text is dropped just like another program's line.
    std::string t = record_text(line, ident);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> TavrinLab::log_with(const std::string& fragment, const std::string& ident) const {
  std::vector<std::string> out;
  for (auto& t : log(ident))
    if (t.find(fragment) != std::string::npos) out.push_back(t);
  return out;
}

// Reads the whole log anew at each try and returns the first match, even one logged before the
// call. To wait for a repeat, compare the size of log_with() before and after. Gives "" when the
// time runs out.
std::string TavrinLab::wait_log(const std::string& fragment, std::chrono::milliseconds timeout,
                                const std::string& ident) const {
  std::string found;
  lab_wait_until(
      [&] {
        const auto hits = log_with(fragment, ident);
        if (hits.empty()) return false;
        found = hits.front();
        return true;
      },
      timeout);
  return found;
}

std::vector<std::string> TavrinLab::trace() const {
  // Each line starts with its time: "Thu Dec 17 03:39:42 2026: ".
  constexpr size_t kStamp = 26;
  std::vector<std::string> out;
  for (const auto& line : lab_read_lines(env_.log_dir() + "/tavrin.log")) {
    // The stamp is 11 characters of date, 9 of time and 6 of year with its colon, 26 in all. Lines
    // without one, such as continuations, are kept whole.
    const bool stamped =
        line.size() >= kStamp && pattern_match(line.substr(0, kStamp), "??? ??? ?? #:#:# #: ");
    out.push_back(stamped ? line.substr(kStamp) : line);
  }
  return out;
}

// Each call opens its own connection, so nothing set on one carries over to the next request.
std::string TavrinLab::sarnex_ask(const std::string& request) {
  QueryClient c(env_.config_dir() + "/sarnsock");
  return c.ask(request);
}

std::vector<uint32_t> TavrinLab::sarnex_connections() {
  QueryClient c(env_.config_dir() + "/sarnsock");
  return sarnex_listed_ids(c);
}

// The new text is written beside the old file and renamed over it, so a daemon that reads the file
// meanwhile sees the old text or the new, never a part.
void TavrinLab::rewrite(const std::string& name, const std::string& text) const {
  const std::string path = env_.config_dir() + "/" + name;
  const std::string fresh = path + ".new";
  {
    // The block ends the stream's life, which flushes and closes the file before the rename.
    std::ofstream out(fresh);
    out << text;
  }
  rename(fresh.c_str(), path.c_str());
}
