// Request bytes on a query connection of sarnex, served as the select loop
// serves them: any split into lines, any line (over-long, without a
// newline, with NULs or control characters, any command letter and any
// arguments) must be answered, refused or end the connection, never more.
// The first byte chooses where the input is cut into two writes.  The
// daemon's policy answers from a small rule file; proxies are never
// reached ("S" kills go nowhere), vididevad is never started, "R" loads
// nothing and "S 0" ends nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sarnex/command.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/fddesc.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/location.h"
#include "sarnex/policy.h"
#include "sarnex/threshold.h"

namespace {

int no_connect(int, uint16_t) { return -1; }
pid_t no_spawn(const char*, const char*) { return -1; }

void write_file(const std::string& path, const char* text) {
  if (FILE* f = fopen(path.c_str(), "w")) {
    fputs(text, f);
    fclose(f);
  }
}

int daemon_end = -1, client_end = -1;
std::string tree;

void remove_tree() {
  for (const char* name : {"/gateway.cf", "/logfile", ""}) {
    const std::string path = tree + name;
    if (*name)
      unlink(path.c_str());
    else
      rmdir(path.c_str());
  }
}

void drain(int fd = client_end) {
  char buf[65536];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Reads and answers as the loop does, until the daemon waits for more or
// closes the connection.
void serve() {
  bool writing = false;
  for (int round = 0; round < 1000000; ++round) {
    const int rc = writing ? writecommand(daemon_end) : readcommand(daemon_end);
    drain();
    if (rc == CMD_CLOSE || rc == CMD_UNWATCH) return;
    if (!writing && rc == CMD_READ) return;
    writing = rc == CMD_WRITE;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-sarnex-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) abort();
  tree = dir;
  atexit(remove_tree);
  setenv("MORVACONFIGDIR", dir, 1);
  setenv("MORVALOGDIR", dir, 1);
  write_file(std::string(dir) + "/gateway.cf",
             "<> 0.0.0.0 allow 0.0.0.0 (dns noauth)\n"
             "0.0.0.0 deny 0.0.0.0 (ftp)\n"
             "<> 0.0.0.0 allow 0.0.0.0 (smtp noauth group=[staff])\n"
             "<> 192.0.2.0&8 allow 0.0.0.0 (http auth=[e-pass,gwpasswd] user=[alice])\n"
             "<0> 198.51.100.0&8 allow 0.0.0.0 [monday] (ntp noauth)\n");
  setlogmask(LOG_MASK(LOG_EMERG));
  static const char users[] = "alice:xxxxxxxxxxxxx:100:200:Alice:\nbob:xxxxxxxxxxxxx:101:201::\n";
  static const char groups[] = "staff:x:200:bob\nweb:x:201:alice\n";
  gwpasswd_load_text(users, sizeof users - 1);
  gwgroup_load_text(groups, sizeof groups - 1);
  gwg_link_primary();
  const sarnex_policy& policy = sarnex_policy_get();
  policy.release(policy.set_aside());
  policy.load(1);
  csvr_connect = no_connect;
  conntab_set_proxy_ops(csvr_conntab_ops());
  threshold_set_spawn(no_spawn);
  location_set_lookups(false, false);
  command_reload = [] { return "OK"; };
  command_shutdown_hook = [] {};
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  daemon_end = sv[0];
  client_end = sv[1];
  fcntl(daemon_end, F_SETFL, O_NONBLOCK);
  fcntl(client_end, F_SETFL, O_NONBLOCK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  fddesc_new(daemon_end, SARNFD_SERVER);
  const size_t cut = 1 + data[0] * (size - 1) / 255;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{1, cut}, {cut, size}}) {
    if (to > from && send(client_end, data + from, to - from, MSG_NOSIGNAL) < 0) abort();
    serve();
  }
  drain();
  drain(daemon_end);  // what a closed connection left unread
  if (fddesc* d = fddesc_find(daemon_end)) fddesc_free(d);
  fdset_reset();
  conntab_reset();
  csvr_reset();
  return 0;
}
