// Shared by the tests of the daemon's modules: a query connection served in
// the test process as the select loop serves it, a policy that records
// what the protocol hands it, and clean tables around each test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sarnex/command.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/daemon.h"
#include "sarnex/fddesc.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/policy.h"

// One pass of the daemon's select loop, waiting at most 20 ms.
inline void sarnex_test_pass() {
  const timeval wait{0, 20000};
  sarnex_loop_pass(&wait);
}

// Passes of the loop until the condition holds (at most about ten seconds).
inline bool sarnex_run_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    sarnex_test_pass();
  }
  return done();
}

// One end of a socket pair is the daemon's query connection, the other the
// client's.
class QueryPeer {
 public:
  QueryPeer() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) ADD_FAILURE() << "socketpair";
    daemon_ = sv[0];
    client_ = sv[1];
    fcntl(daemon_, F_SETFL, O_NONBLOCK);
    fcntl(client_, F_SETFL, O_NONBLOCK);
    fddesc_new(daemon_, SARNFD_SERVER);
  }
  ~QueryPeer() {
    if (!closed_) {
      if (fddesc* d = fddesc_find(daemon_)) fddesc_free(d);
      close(daemon_);
    }
    close(client_);
  }
  QueryPeer(const QueryPeer&) = delete;
  QueryPeer& operator=(const QueryPeer&) = delete;

  int daemon_fd() const { return daemon_; }
  int client_fd() const { return client_; }
  bool closed() const { return closed_; }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "client write failed";
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Serves what arrived as the loop does (read, answer, read again) until
  // the daemon waits for more; the replies are collected.
  void serve(bool drain = true) {
    bool& writing = writing_;
    for (int round = 0; round < 100000 && !closed_; ++round) {
      const int rc = writing ? writecommand(daemon_) : readcommand(daemon_);
      if (drain) collect();
      if (rc == CMD_CLOSE) {
        if (fddesc* d = fddesc_find(daemon_)) fddesc_free(d);
        close(daemon_);
        closed_ = true;
        return;
      }
      if (!writing && rc == CMD_READ) return;
      if (writing && rc == CMD_WRITE && !drain) return;  // the client does not read
      writing = rc == CMD_WRITE;
    }
  }

  // What the daemon sent since the last call.
  std::string replies() {
    collect();
    std::string out;
    out.swap(got_);
    return out;
  }

  std::string ask(const std::string& bytes) {
    send(bytes);
    serve();
    return replies();
  }

  // Whether the client sees the end of the stream.
  bool client_sees_end() {
    collect();
    char c;
    return recv(client_, &c, 1, MSG_PEEK) == 0;
  }

  void collect() {
    char buf[65536];
    for (ssize_t n; (n = recv(client_, buf, sizeof buf, 0)) > 0;) got_.append(buf, static_cast<size_t>(n));
  }

 private:
  int daemon_ = -1;
  int client_ = -1;
  bool closed_ = false;
  bool writing_ = false;  // a reply is being sent
  std::string got_;
};

// A policy that answers "OK" and records each call as a line of text.
struct RecordingPolicy {
  static std::vector<std::string>& calls() {
    static std::vector<std::string> v;
    return v;
  }
  static std::string endpoint(const req_endpoint& e) {
    char buf[128];
    snprintf(buf, sizeof buf, "%08x/%08x/%u/%08x %s", e.address, e.qualifier, e.tunnel_id, e.tunnel_gw,
             e.host ? e.host : "(null)");
    return buf;
  }
  static std::string call(const req_call& c) {
    return std::string(c.service) + " " + endpoint(c.source) + " -> " + endpoint(c.destination) + " " +
           std::to_string(c.id);
  }
  static void verify(const req_call& c, int flags, char* out, size_t size) {
    calls().push_back("V " + call(c) + " flags=" + std::to_string(flags));
    snprintf(out, size, "OK verified .v300");
  }
  static void query(const req_call& c, int record, const char* user, char* out, size_t size) {
    calls().push_back("Q " + call(c) + " record=" + std::to_string(record) + " user=" + user);
    snprintf(out, size, "OK queried .v300");
  }
  static void authorize(const char* user, const char* groups, sarnex_conn* conn, char* out, size_t size) {
    calls().push_back(std::string("A ") + user + " " + (groups ? groups : "(none)") + " " +
                      std::to_string(conn->id));
    snprintf(out, size, "OK authorized");
  }
  static void epass(const req_endpoint& source, const char* user, const char* groups, char* out,
                    size_t size) {
    calls().push_back("E " + endpoint(source) + " " + user + " " + (groups ? groups : "(none)"));
    snprintf(out, size, "dns ftp ");
  }
  static const sarnex_policy* table() {
    static sarnex_policy p = [] {
      sarnex_policy t = *sarnex_policy_rules();
      t.verify = verify;
      t.query = query;
      t.authorize = authorize;
      t.epass = epass;
      return t;
    }();
    return &p;
  }
};

// Empty tables, descriptor records and control-port records around each
// test, the connection table telling the control-port records as the
// daemon's does; the daemon's policy unless a test sets another.
class DaemonTables : public ::testing::Test {
 protected:
  // Before the members of a derived fixture, which may make records.
  DaemonTables() { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    conntab_reset();
    conntab_set_proxy_ops(csvr_conntab_ops());
    fddesc_reset();
    csvr_reset();
    gwg_table_clear();
    gwu_table_clear();
    sarnex_policy_set(nullptr);
    RecordingPolicy::calls().clear();
    command_reload = nullptr;
    command_reload_hook = nullptr;
    command_shutdown_hook = nullptr;
  }
};
