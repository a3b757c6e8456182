// Request datagrams on nuvrad's port, served as the daemon serves them,
// with the real mechanisms over a small gwpasswd file and a table of a few
// sessions.  The input is a run of datagrams separated by 0xff bytes; a
// datagram that starts with "@" has it replaced by the id of the last
// reply, so that dialogues get past their first step, and one that is
// just "~" moves the clock on by 40 seconds and lets the loop sweep.
// Every datagram gets at most one reply, every reply fits the client's
// room, and the count of live dialogues never leaves its bounds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/auth.h"
#include "nuvra/nuvrad/daemon.h"
#include "nuvra/nuvrad/request.h"
#include "nuvra/nuvrad/session.h"
#include "nuvra/nuvrad/talk.h"
#include "runtime/log/clock.h"

namespace {

constexpr int kSessions = 4;
constexpr int kMaxAuth = 3;

int daemon_fd = -1, sink_fd = -1;
sockaddr_in sink_addr{};
std::string tree;
time_t fake_now = 1700000000;

time_t fake_time(time_t* out) {
  if (out) *out = fake_now;
  return fake_now;
}

int bound_udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  return fd;
}

void write_file(const std::string& path, const char* text) {
  if (FILE* f = fopen(path.c_str(), "w")) {
    fputs(text, f);
    fclose(f);
  }
}

void remove_tree() {
  for (const char* name : {"/config.cf", "/gwpasswd", "/authrule.cf", ""}) {
    const std::string path = tree + name;
    if (*name)
      unlink(path.c_str());
    else
      rmdir(path.c_str());
  }
}

// The replies now waiting; the id of the last one.  At most one a datagram.
int drain(std::string* last_id) {
  int replies = 0;
  char buf[8192];
  for (ssize_t n; (n = recv(sink_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
    ++replies;
    if (static_cast<size_t>(n) > NUVRAD_REPLY_ROOM - 1) __builtin_trap();
    const std::string reply(buf, static_cast<size_t>(n));
    *last_id = reply.substr(0, reply.find(' '));
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-nuvrad-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) abort();
  tree = dir;
  atexit(remove_tree);
  setenv("MORVACONFIGDIR", dir, 1);
  setenv("MORVALOGDIR", dir, 1);
  // No statistics daemon to ask: the cache mechanism stays out.
  write_file(tree + "/config.cf", "statsd=false\n");
  write_file(tree + "/gwpasswd", "alice:abNANd1rDfiNc:100:10:Alice\n");
  write_file(tree + "/authrule.cf", "");
  setlogmask(LOG_MASK(LOG_EMERG));
  clock_table.time_hook = fake_time;
  auth_load_mechanisms();
  daemon_fd = bound_udp();
  sink_fd = bound_udp();
  socklen_t len = sizeof sink_addr;
  getsockname(sink_fd, reinterpret_cast<sockaddr*>(&sink_addr), &len);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  if (session_table_init(kSessions, kMaxAuth) != 0) abort();
  serve_reset();
  std::string last_id;
  for (size_t at = 0; at <= size;) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0xff, size - at));
    const size_t stop = end ? static_cast<size_t>(end - data) : size;
    std::string datagram(reinterpret_cast<const char*>(data + at), stop - at);
    at = stop + 1;
    if (datagram == "~") {
      fake_now += 40;
      serve_pass(daemon_fd, 0);
      continue;
    }
    if (!datagram.empty() && datagram[0] == '@') datagram.replace(0, 1, last_id);
    if (datagram.size() > NUVRAD_REQUEST_MAX) continue;
    handle_datagram(daemon_fd, datagram.data(), datagram.size(), sink_addr);
    if (drain(&last_id) > 1) __builtin_trap();
    if (session_active_count() < 0 || session_active_count() > kMaxAuth) __builtin_trap();
  }
  session_table_free();
  if (session_active_count() != 0) __builtin_trap();
  return 0;
}
