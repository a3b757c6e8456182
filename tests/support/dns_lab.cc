/*
 * Sets up a private network for DNS tests, servers on it, and the messages they exchange.
 * lab_unavailable tells whether the machine allows this, and lab_enter_netns then moves the caller
 * into a new network namespace, where port 53 does not clash with the host's servers. Dnsmasq runs
 * the real server as a child and counts queries from its log, while ScriptedDns passes each
 * datagram to a handler on its own thread. The dns_ functions build and read messages byte by
 * byte.
 */
#include "tests/support/dns_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

sockaddr_in make_addr(const std::string& addr, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
  return sin;
}

int bound_udp(const sockaddr_in& sin) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends a query and waits up to ms for any reply.
bool udp_ask(const std::string& addr, const std::vector<uint8_t>& q, int ms) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const sockaddr_in to = make_addr(addr, 53);
  bool got = false;
  if (sendto(s, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
      uint8_t buf[1500];
      // Whatever arrives counts as an answer; neither the id nor the content is compared.
      got = recv(s, buf, sizeof buf, 0) > 0;
    }
  }
  close(s);
  return got;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string lab_unavailable(const std::vector<std::string>& tools) {
  if (geteuid() != 0) return "needs root for network namespaces";
  const pid_t pid = fork();
  // Tried in a child, because a successful unshare would take this process off its own network.
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "network namespaces are not available";
  for (const std::string& t : tools) {
    if (lab_sh("command -v " + t + " >/dev/null 2>&1") != 0)
      return t + " is not installed (tools/install-deps)";
  }
  return "";
}

bool lab_enter_netns() {
  // Only the calling thread moves. Threads and processes it starts later inherit the new
  // namespace, so this has to come before them.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace starts with loopback down. The current flags are read first so that setting
  // IFF_UP leaves the others as they were.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

int lab_sh(const std::string& command) {
  fflush(nullptr);
  const int rc = system(command.c_str());
  // A command that could not be run and one ended by a signal both give -1, apart from the exit
  // statuses 0 to 255.
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

std::string lab_sh_output(const std::string& command) {
  fflush(nullptr);
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

Dnsmasq::Dnsmasq(const std::string& addr, const std::vector<std::string>& extra) : addr_(addr) {
  char dir[] = "/tmp/morva-dnsmasq-XXXXXX";
  if (!mkdtemp(dir)) return;
  log_ = std::string(dir) + "/queries.log";
  std::vector<std::string> args = {"dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--bind-interfaces",
                                   "--listen-address=" + addr,
                                   "--port=53",
                                   "--user=root",
                                   "--pid-file=",
                                   "--local=/lab/",  // unknown names: NXDOMAIN, never forwarded
                                   "--local=/in-addr.arpa/",
                                   "--log-queries",
                                   "--log-facility=" + log_};
  args.insert(args.end(), extra.begin(), extra.end());
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("dnsmasq", argv.data());
    _exit(127);
  }
  // Ready once it answers.
  for (int i = 0; i < 50; ++i) {
    // Any answer will do, even NXDOMAIN. While nothing listens, the wait of 100 ms inside udp_ask
    // also serves as the pause between tries.
    if (udp_ask(addr_, dns_query(1, "ready.lab", 1), 100)) return;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!log_.empty()) {
    const std::string dir = log_.substr(0, log_.rfind('/'));
    // The log goes first, since rmdir removes only an empty directory.
    unlink(log_.c_str());
    rmdir(dir.c_str());
  }
}

int Dnsmasq::queries(const std::string& type, const std::string& name) {
  // The server may write its log later than it answers. A query for a name not used before is
  // therefore sent as a marker: once its line is in the log, the lines of earlier queries are
  // there too. The third call, for example, asks for marker-3.lab with id 4003.
  const std::string marker = "marker-" + std::to_string(++markers_) + ".lab";
  const std::string marker_line = "query[A] " + marker + " from";
  std::string log;
  for (int i = 0; i < 100; ++i) {
    udp_ask(addr_, dns_query(static_cast<uint16_t>(4000 + markers_), marker, 1), 50);
    log = read_all(log_);
    if (log.find(marker_line) != std::string::npos) break;
  }
  const size_t end = log.find(marker_line);
  // -1 says that the marker did not show up, so the count is unknown rather than 0.
  if (end == std::string::npos) return -1;
  // "] " before the name and " from" after it make the match exact: a.lab is not found in b.a.lab
  // or a.lab.lab.
  const std::string needle = "query[" + type + "] " + name + " from";
  int n = 0;
  // Lines after the first marker are left out, so the count covers what was asked before this
  // call.
  for (size_t at = log.find(needle); at != std::string::npos && at < end; at = log.find(needle, at + 1)) ++n;
  return n;
}

std::string Dnsmasq::dig(const std::string& name, const std::string& type) {
  // Sorted, because a server may give the records of one answer in varying order.
  return lab_sh_output("dig +short +tries=1 +time=2 @" + addr_ + " " + name + " " + type + " | sort");
}

ScriptedDns::ScriptedDns(const std::string& addr, handler_fn handler, const std::vector<std::string>& extra)
    : handler_(std::move(handler)) {
  // A socket that cannot be bound is stored as -1 instead of being left out, so the indexes hold:
  // 0 is the main address and 1 the first extra one.
  socks_.push_back(bound_udp(make_addr(addr, 53)));
  for (const std::string& e : extra) {
    const size_t colon = e.find(':');
    socks_.push_back(bound_udp(make_addr(e.substr(0, colon), atoi(e.c_str() + colon + 1))));
  }
  // Started last, because the thread reads socks_ without a lock. The handler runs on this thread,
  // so data it shares with the test needs its own protection.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{socks_[0], POLLIN, 0};
      // The short timeout lets the loop notice stop_ within about 50 ms. poll ignores a negative
      // descriptor, so with no main socket the thread just idles until it is stopped.
      if (poll(&p, 1, 50) != 1) continue;
      query q;
      q.bytes.resize(1500);
      socklen_t len = sizeof q.from;
      const ssize_t n =
          recvfrom(socks_[0], q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
      if (n <= 0) continue;
      q.bytes.resize(n);
      // Counted before the handler runs, so a test can see the new count before the reply has gone
      // out.
      received_.fetch_add(1);
      // The reply function refers to q, which lasts for this round only, so the handler must not
      // keep it for later. Its sock argument picks the socket, and so the source address, that the
      // reply comes from.
      handler_(q, [&](const std::vector<uint8_t>& reply, int sock) {
        sendto(socks_[sock], reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from),
               sizeof q.from);
      });
    }
  });
}

ScriptedDns::~ScriptedDns() {
  stop_.store(true);
  // The thread must have ended before the sockets it uses are closed.
  thread_.join();
  for (int s : socks_)
    if (s >= 0) close(s);
}

// Each label is preceded by its length, and a 0 ends the name: "ab.lab" becomes 2 a b 3 l a b 0.
// An empty string gives the single 0 of the root, and a trailing dot adds nothing.
std::vector<uint8_t> dns_name(const std::string& dotted) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> dns_pointer(uint16_t offset) {
  // The two top bits mark a pointer and leave 14 for the offset, which must stay below 0x4000.
  // Offset 12 gives C0 0C.
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// The header takes 12 bytes, so the question's name starts at offset 12.
std::vector<uint8_t> dns_qname_ptr() { return dns_pointer(12); }

std::vector<uint8_t> dns_a_rdata(const std::string& dotted_address) {
  in_addr a{};
  inet_pton(AF_INET, dotted_address.c_str(), &a);
  // inet_pton stores the address in network order, so the bytes are copied as they lie.
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return {b[0], b[1], b[2], b[3]};
}

namespace {
// High byte first, as DNS wants it: 0x1234 is stored as 12 34.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
}  // namespace

std::vector<uint8_t> dns_reply(const std::vector<uint8_t>& query, const std::vector<dns_rr>& answers,
                               int rcode) {
  // Copying the query keeps its id and question, by which the asker matches the reply. The query
  // must end with its question, because the answers are appended right after its last byte.
  std::vector<uint8_t> out(query.begin(), query.end());
  // Too short to hold a header, so there are no fields to set and it goes back unchanged.
  if (out.size() < 12) return out;
  out[2] |= 0x80;                                       // QR
  // Overwrites the whole byte, where the line above keeps the query's other bits. An rcode of 3
  // gives 0x83.
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0xf));  // RA
  out[6] = static_cast<uint8_t>(answers.size() >> 8);
  out[7] = static_cast<uint8_t>(answers.size());
  out[8] = out[9] = out[10] = out[11] = 0;
  for (const dns_rr& rr : answers) {
    out.insert(out.end(), rr.owner.begin(), rr.owner.end());
    put16(out, rr.type);
    put16(out, rr.cls);
    // The TTL is 32 bits wide and goes out as two halves, the high one first: 3600 becomes 00 00
    // 0E 10.
    put16(out, static_cast<uint16_t>(rr.ttl >> 16));
    put16(out, static_cast<uint16_t>(rr.ttl));
    put16(out, static_cast<uint16_t>(rr.rdata.size()));
    out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return out;
}

std::vector<uint8_t> dns_query(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> out = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> n = dns_name(name);
  out.insert(out.end(), n.begin(), n.end());
  put16(out, type);
  // Class 1 is IN.
  put16(out, 1);
  return out;
}

std::string dns_question_name(const std::vector<uint8_t>& msg) {
  std::string out;
  size_t i = 12;
  // Stops at the 0 that ends the name, at a byte of 64 or more, which is no plain label length, or
  // at the end of the message. A message of 12 bytes or fewer gives "".
  while (i < msg.size() && msg[i] != 0 && msg[i] < 64) {
    const size_t n = msg[i];
    // A label that would run past the end makes the whole name "", not just the part read so far.
    if (i + 1 + n > msg.size()) return "";
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(&msg[i + 1]), n);
    i += 1 + n;
  }
  return out;
}
