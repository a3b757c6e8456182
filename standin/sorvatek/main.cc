// sorvatekd: the token server stand-in (see sorvatekd.h).
//
//   sorvatekd --key HEX16 --script FILE [--addr A] [--port N] [--port-file F]
//             [--log F] [--fault response|kind|step1|step3|silent|close] [--split]
//
// Listens on A (default 127.0.0.1) at port N (default 2626; 0 for any),
// writes the port to the port file once it listens, and serves every
// connection in a thread of its own.  Each line of the log (default
// standard error) is one event.  Exits 98 when the address is taken, 2 on
// bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "standin/sorvatek/sorvatekd.h"

namespace sorvatekd {

namespace {
// Connection threads share one log, so a line and its flush are written under this lock and lines
// never mix.
std::mutex log_lock;
// main() may replace this without taking the lock, so it has to happen before the first connection
// thread starts.
FILE* log_file = stderr;
}  // namespace

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_lock);
  fprintf(log_file, "%s\n", line.c_str());
  // A log file is fully buffered by default; without the flush, events would reach it late.
  fflush(log_file);
}

}  // namespace sorvatekd

namespace {

[[noreturn]] void usage(const char* why) {
  fprintf(stderr, "sorvatekd: %s\n", why);
  exit(2);
}

// Tests both characters before sscanf, since %2x alone would also take a blank or a sign. Each
// pair gives one byte, first pair first: "0A" at the front makes key[0] 10.
bool read_key(const std::string& hex, uint8_t key[8]) {
  if (hex.size() != 16) return false;
  for (size_t i = 0; i < 8; ++i) {
    unsigned v;
    if (!isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
        !isxdigit(static_cast<unsigned char>(hex[2 * i + 1])) ||
        sscanf(hex.substr(2 * i, 2).c_str(), "%2x", &v) != 1)
      return false;
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorvatekd;
  options opt{};
  std::string addr = "127.0.0.1", port_file, log_path, script_path;
  int port = 2626;
  bool have_key = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // Tested before the check for a value, as this option takes none and may stand last.
    if (a == "--split") {
      opt.split = true;
    } else if (!has_value) {
      usage(("missing value for " + a).c_str());
    } else if (a == "--key") {
      have_key = read_key(argv[++i], opt.key);
      if (!have_key) usage("the key must be 16 hex digits");
    } else if (a == "--script") {
      script_path = argv[++i];
    } else if (a == "--addr") {
      addr = argv[++i];
    } else if (a == "--port") {
      port = atoi(argv[++i]);
    } else if (a == "--port-file") {
      port_file = argv[++i];
    } else if (a == "--log") {
      log_path = argv[++i];
    } else if (a == "--fault") {
      opt.fault = argv[++i];
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (!have_key || script_path.empty()) usage("--key and --script are required");
  std::ifstream script_in(script_path);
  std::stringstream script_text;
  script_text << script_in.rdbuf();
  std::string error;
  // An empty result covers a bad line, a script without steps and a file that cannot be read,
  // which arrives here as empty text.
  opt.script = parse_script(script_text.str(), &error);
  if (opt.script.empty()) usage(error.c_str());
  if (!log_path.empty()) {
    FILE* f = fopen(log_path.c_str(), "a");
    if (!f) usage(("cannot open the log " + log_path).c_str());
    log_file = f;
  }
  // Writing to a peer that has gone must fail with an error, not end the process and the other
  // connections with it.
  signal(SIGPIPE, SIG_IGN);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) usage("--addr must be a dotted address");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "sorvatekd: cannot bind %s:%d: %s\n", addr.c_str(), port, strerror(errno));
    return errno == EADDRINUSE ? 98 : 1;
  }
  socklen_t len = sizeof sa;
  // getsockname overwrites sa with the port really bound, which is the only way to learn it after
  // --port 0.
  if (listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    perror("sorvatekd: listen");
    return 1;
  }
  if (!port_file.empty()) {
    // The port is written under another name and then renamed, so a process polling for the port
    // file never reads it half written.
    const std::string tmp = port_file + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
      fprintf(f, "%d\n", ntohs(sa.sin_port));
      fclose(f);
      rename(tmp.c_str(), port_file.c_str());
    }
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern one attempt only; other errors end the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("sorvatekd: accept");
      return 1;
    }
    // Without this, Nagle's algorithm could hold back small pieces and merge what --split sends
    // apart.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The threads are never joined and hold a reference to opt, so opt must stay alive and
    // unchanged while this loop runs.
    std::thread(serve, fd, std::cref(opt)).detach();
  }
}
