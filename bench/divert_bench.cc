// Datagrams through the kernel-module stand-in's lab: a request from the
// client namespace and the server's answer, each diverted to a proxy and
// written back (readdressed to the firewall's address and an unnumbered
// port, checksums made again), against the same exchange forwarded
// untouched by the firewall's kernel, both measured in this run.  Needs
// root; makes its own lab with tools/lab and removes it at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "policy/kmod.h"
#include "runtime/net/ipcksum.h"
#include "runtime/packet/capfilter.h"
#include "runtime/start/start.h"

namespace {

constexpr uint16_t kKernelPort = 5300;  // no filter selects it
constexpr uint16_t kProxiedPort = 53;
// An answer sent to this port falls in the filter's range 10001 to 11000, so it is diverted as the
// request was.
constexpr uint16_t kUnnumbered = 10001;
// Bytes of record header in front of the IP header, in records read and written alike.
constexpr size_t kHead = 44;

// Gives the address in network order, or 0 when the text does not parse.
uint32_t ip_of(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = ip_of(address);
  return sa;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A UDP socket made inside a namespace (a socket stays in the namespace it
// was made in, whichever thread uses it).
int udp_socket_in(const std::string& ns, const char* bind_address, uint16_t port) {
  int s = -1;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays in its own.
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Unbound, the socket gets its port from the kernel at the first send.
    if (!bind_address) return;
    const sockaddr_in me = endpoint(bind_address, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
      close(s);
      s = -1;
    }
  });
  t.join();
  return s;
}

// Expects an IP header of exactly 20 bytes without options; len counts from that header to the
// datagram's end and must be at least 28.
void fix_checksums(uint8_t* ip, size_t len) {
  ip[10] = ip[11] = 0;
  const uint16_t c = ip_checksum(ip, 20);
  memcpy(ip + 10, &c, 2);
  // The UDP checksum over its pseudo-header, written in front of the
  // segment's copy.
  uint8_t buf[12 + 65536];
  const size_t ulen = len - 20;
  // Source and destination addresses lie side by side, so one copy of 8 bytes takes both.
  memcpy(buf, ip + 12, 8);
  buf[8] = 0;
  buf[9] = IPPROTO_UDP;
  // For the benchmark's 64-byte payload ulen is 72, and the sum runs over 12 + 72 = 84 bytes.
  buf[10] = static_cast<uint8_t>(ulen >> 8);
  buf[11] = static_cast<uint8_t>(ulen);
  // Cleared before the copy below, or the old checksum would be summed into the new one.
  ip[26] = ip[27] = 0;
  memcpy(buf + 12, ip + 20, ulen);
  uint16_t u = ip_checksum(buf, 12 + ulen);
  // In UDP over IPv4 a zero field means no checksum was sent; 0xffff is the same value in ones'
  // complement.
  if (u == 0) u = 0xffff;
  memcpy(ip + 26, &u, 2);
}

class lab {
 public:
  // Returns early at the first step that fails, leaving ok_ false; the flags and descriptors then
  // tell the destructor what there is to undo.
  lab() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    std::string build(exe, static_cast<size_t>(n));
    // Two path components go: /b/bench/divert_bench becomes /b/bench, then /b.
    build.resize(build.rfind('/'));
    build.resize(build.rfind('/'));
    // The last argument 0 keeps a value the caller has already set.
    setenv("MORVA_KMODSIM", (build + "/standin/kmod/kmodsim").c_str(), 0);
    char tmpl[] = "/tmp/morva-divert-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    prefix_ = "mbench" + std::to_string(getpid()) + "-";
    setenv("MORVAVELMARDIR", dir_.c_str(), 1);
    up_ = tool("--routing up") == 0;  // the baseline is plain routing
    if (!up_) return;
    admin("record off");  // counters only
    client_ = udp_socket_in(prefix_ + "cli", nullptr, 0);
    server_kernel_ = udp_socket_in(prefix_ + "srv", "198.51.100.2", kKernelPort);
    server_proxied_ = udp_socket_in(prefix_ + "srv", "198.51.100.2", kProxiedPort);
    raw_ = kmod_open_rawpacket();
    // install_filter stands last so that it runs only with an open raw_.
    ok_ = client_ >= 0 && server_kernel_ >= 0 && server_proxied_ >= 0 && raw_ >= 0 && install_filter();
    if (!ok_) return;
    threads_.emplace_back([this] { echo(server_kernel_); });
    threads_.emplace_back([this] { echo(server_proxied_); });
    threads_.emplace_back([this] { proxy(); });
  }

  // The threads are joined before their descriptors are closed; each looks at stop_ at least every
  // 100 ms while idle. The admin queries need the lab, so they come before it is taken down.
  ~lab() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    if (up_) {
      const std::string faults = admin("faults");
      printf("kmodsim faults: %s\n", faults.empty() ? "none" : faults.c_str());
      printf("kmodsim counters: %s\n", admin("counters").c_str());
    }
    for (int fd : {client_, server_kernel_, server_proxied_})
      if (fd >= 0) close(fd);
    if (raw_ >= 0) kmod_close_rawpacket(raw_);
    tool("down");
    // With an error_code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }

  // One request and its answer; false when the answer did not come in 1 s.
  bool exchange(uint16_t port) {
    static char payload[64] = "request";
    const sockaddr_in to = endpoint("198.51.100.2", port);
    if (sendto(client_, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return false;
    if (!readable(client_, 1000)) return false;
    char buf[256];
    // Only the length is compared, not the content.
    return recv(client_, buf, sizeof buf, 0) == sizeof payload;
  }

 private:
  // Returns the raw status of system(), 0 when the tool succeeded.
  int tool(const char* verb) {
    const std::string cmd = std::string(MORVA_LAB_TOOL) + " --prefix " + prefix_ + " --dir " + dir_ +
                            " --owner " + std::to_string(getpid()) + " " + verb + " >/dev/null";
    return system(cmd.c_str());
  }

  std::string admin(const char* command) {
    const std::string cmd = std::string(MORVA_LAB_TOOL) + " --prefix " + prefix_ + " --dir " + dir_ +
                            " admin " + command + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool install_filter() {
    capfilter* prog = capfilter_new(CAPFILTER_UDP);
    if (!prog) return false;
    // Selects ports 10001 to 11000 and 53; 5300 is in neither range, which leaves the baseline's
    // datagrams to the kernel.
    bool good = capfilter_add_port(prog, kUnnumbered, kUnnumbered + 999) == 0 &&
                capfilter_add_port(prog, kProxiedPort, kProxiedPort) == 0 && capfilter_finish(prog) == 0;
    std::vector<uint8_t> request(capfilter_request_size(prog));
    good =
        good && capfilter_encode(prog, request.data(), request.size()) == static_cast<int>(request.size()) &&
        kmod_ioctl(raw_, KMOD_SET_FILTER, request.data(), request.size(), "Setting packet proxy filter") == 0;
    capfilter_free(prog);
    return good;
  }

  void echo(int s) {
    char buf[2048];
    while (!stop_) {
      if (!readable(s, 100)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // The datagram proxy's two moves, with one client.
  void proxy() {
    static uint8_t rec[65536 + kHead];
    // The whole translation state: each request overwrites it, and answers go to the client seen
    // last.
    uint32_t client = 0, server = 0;
    uint16_t client_port = 0, server_port = 0;
    const uint32_t firewall = ip_of("198.51.100.1");
    const uint16_t unnumbered = htons(kUnnumbered);
    while (!stop_) {
      if (!readable(raw_, 100)) continue;
      const ssize_t n = read(raw_, rec, sizeof rec);
      // 28 is an IP header and a UDP header. The cast keeps the comparison signed, so a failed
      // read's -1 is dropped too.
      if (n < static_cast<ssize_t>(kHead + 28)) continue;
      uint8_t* ip = rec + kHead;
      rec[6] = rec[7] = rec[41] = rec[42] = rec[43] = 0;
      uint16_t dport;
      memcpy(&dport, ip + 22, 2);
      // The destination port tells the direction: 53 is a client's request, anything else the
      // server's answer.
      if (ntohs(dport) == kProxiedPort) {
        memcpy(&client, ip + 12, 4);
        memcpy(&client_port, ip + 20, 2);
        memcpy(&server, ip + 16, 4);
        server_port = dport;
        memcpy(ip + 12, &firewall, 4);
        memcpy(ip + 20, &unnumbered, 2);
      } else {
        memcpy(ip + 12, &server, 4);
        memcpy(ip + 20, &server_port, 2);
        memcpy(ip + 16, &client, 4);
        memcpy(ip + 22, &client_port, 2);
      }
      // Comes after the last address and port change, since both checksums cover the addresses.
      fix_checksums(ip, static_cast<size_t>(n) - kHead);
      if (write(raw_, rec, static_cast<size_t>(n)) != n) continue;
    }
  }

  std::string dir_, prefix_;
  bool up_ = false, ok_ = false;
  int client_ = -1, server_kernel_ = -1, server_proxied_ = -1, raw_ = -1;
  // Set by the destructor's thread and polled by the other three.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

lab* the_lab = nullptr;

void run(benchmark::State& state, uint16_t port) {
  if (!the_lab || !the_lab->ok()) {
    state.SkipWithError("no lab (root and network namespaces needed)");
    return;
  }
  for (auto _ : state) {
    if (!the_lab->exchange(port)) {
      state.SkipWithError("an answer was lost");
      return;
    }
  }
  // Each iteration is a request and its answer, hence two.
  state.SetItemsProcessed(2 * state.iterations());  // datagrams through the stand-in
}

void BM_Diverted(benchmark::State& state) { run(state, kProxiedPort); }
void BM_Kernel(benchmark::State& state) { run(state, kKernelPort); }

// Real time, because the work is done in other threads and the kernel while this one sleeps in
// poll. The part before the slash matches the reporter's pair in main.
BENCHMARK(BM_Diverted)->Name("diverted/udp_exchange")->UseRealTime();
BENCHMARK(BM_Kernel)->Name("kernel/udp_exchange")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  the_lab = new lab;
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"diverted", "kernel"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  delete the_lab;
  benchmark::Shutdown();
  return 0;
}
