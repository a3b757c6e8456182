// tacacsd: the TACACS+ server stand-in (see tacacsd.h).
//
//   tacacsd --config FILE [--addr A] [--port N] [--ready-fd FD] [--log F]
//
// Listens on A (default 127.0.0.1) at port N (default 49), writes a line
// to descriptor FD (and closes it) once it listens, and serves every connection in a thread of its
// own.  Each line of the log (default standard error) is one event; the
// S/Key dialogue's own log records appear as "log <text>".  Exits 98 when
// the address is taken, 2 on bad usage.
//
// The configuration file, one setting a line ("#" begins a comment):
//   key TEXT                 the shared key (the rest of the line); without
//                            one, bodies come in the clear (flagged so) or
//                            obfuscated with the empty key
//   user NAME PASSWORD       a user of the ASCII login
//   arg NAME ARGUMENT        an authorization argument for the user (the
//                            rest of the line; one line per argument)
//   author STATUS            status of every authorization answered (1)
//   reply STATUS FLAGS TEXT  every authentication packet is answered so
//                            (TEXT may hold \r and \n)
//   fault MODE               silent, session, sequence, version, flag,
//                            oversize, lengths, getuser, author-close
//   author-fault MODE        a fault mode for authorization replies only
//   keep-open                a connection stays open after a session ends
//   skeykeys PATH            the key file of the S/Key dialogue
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "standin/tacacs/tacacsd.h"

namespace tacacsd {

namespace {
std::mutex log_lock;
FILE* log_file = stderr;
}  // namespace

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_lock);
  fprintf(log_file, "%s\n", line.c_str());
  fflush(log_file);
}

}  // namespace tacacsd

namespace {

using namespace tacacsd;

[[noreturn]] void usage(const std::string& why) {
  fprintf(stderr, "tacacsd: %s\n", why.c_str());
  exit(2);
}

std::string unescape_line_ends(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

fault fault_named(const std::string& name) {
  const std::pair<const char*, fault> names[] = {
      {"silent", fault::silent},   {"session", fault::session}, {"sequence", fault::sequence},
      {"version", fault::version}, {"flag", fault::flag},       {"oversize", fault::oversize},
      {"lengths", fault::lengths}, {"getuser", fault::getuser}, {"author-close", fault::author_close},
  };
  for (const auto& [n, f] : names)
    if (name == n) return f;
  usage("unknown fault mode " + name);
}

options read_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) usage("cannot read " + path);
  options opt;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string verb, a, b;
    words >> verb;
    if (verb.empty() || verb[0] == '#') continue;
    std::string rest;
    const auto rest_of = [&] {
      std::getline(words >> std::ws, rest);
      return rest;
    };
    if (verb == "key") {
      opt.key = rest_of();
    } else if (verb == "user" && words >> a >> b) {
      opt.passwords[a] = b;
    } else if (verb == "arg" && words >> a) {
      opt.args[a].push_back(rest_of());
    } else if (verb == "author" && words >> opt.author_status) {
    } else if (verb == "reply" && words >> opt.reply_status >> opt.reply_flags) {
      opt.scripted = true;
      opt.reply_text = unescape_line_ends(rest_of());
    } else if (verb == "fault" && words >> a) {
      opt.fault = fault_named(a);
    } else if (verb == "author-fault" && words >> a) {
      opt.author_fault = fault_named(a);
    } else if (verb == "keep-open") {
      opt.keep_open = true;
    } else if (verb == "skeykeys" && words >> a) {
      opt.skeykeys = a;
    } else {
      usage("bad configuration line: " + line);
    }
  }
  return opt;
}

void log_tap(int, const char* text) { log_line(std::string("log ") + text); }

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  std::string addr = "127.0.0.1", log_path, config;
  int port = 49, ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value for " + a);
    if (a == "--config") {
      config = argv[++i];
    } else if (a == "--addr") {
      addr = argv[++i];
    } else if (a == "--port") {
      port = atoi(argv[++i]);
    } else if (a == "--ready-fd") {
      ready_fd = atoi(argv[++i]);
    } else if (a == "--log") {
      log_path = argv[++i];
    } else {
      usage("unknown option " + a);
    }
  }
  if (config.empty()) usage("--config is required");
  static const options opt = read_config(config);
  if (!log_path.empty()) {
    FILE* f = fopen(log_path.c_str(), "a");
    if (!f) usage("cannot open the log " + log_path);
    log_file = f;
  }
  morvalog_set_tap(log_tap);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) usage("--addr must be a dotted address");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "tacacsd: cannot bind %s:%d: %s\n", addr.c_str(), port, strerror(errno));
    return errno == EADDRINUSE ? 98 : 1;
  }
  if (listen(listener, 16) != 0) {
    perror("tacacsd: listen");
    return 1;
  }
  if (ready_fd >= 0) {
    if (write(ready_fd, "ready\n", 6) != 6) perror("tacacsd: ready");
    close(ready_fd);
  }
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("tacacsd: accept");
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, std::cref(opt)).detach();
  }
}
