// The loopback UDP request client against a scripted peer: the peer reads
// what the client sent and answers from inside the client's wait, so no try
// waits its seconds.  A table of scripts: an answer, a late answer, no
// answer through every try, a stranger's datagram, a datagram the owner
// does not take, long datagrams cut or refused, and waits that fail.
#include "runtime/net/udpclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/net/localport.h"
#include "tests/support/temp_files.h"

namespace {

using strings = std::vector<std::string>;

// What happens inside the client's wait at the n-th call (from 0): the
// peer's answers to the requests received so far, a stranger's datagrams,
// and what the wait reports.
struct wait_step {
  strings from_peer = {};      // sent by the peer the client is connected to
  strings from_stranger = {};  // sent to the client's port from another socket
  int fail_errno = 0;          // the wait fails with this instead of polling
  strings late = {};           // sent by the peer once the wait has seen nothing
};

struct script_case {
  const char* name;
  std::vector<wait_step> steps;  // by call of the wait; later calls only poll
  int tries;
  bool cut_long = false;
  udpclient_then on_fault = udpclient_then::go_on;
  udpclient_result result;
  std::string answer = "";
  size_t requests;      // datagrams the peer received
  int timeouts;         // tries that ended by time-out
  strings faults = {};  // the faults the hook saw, in order
};

struct world {
  int peer = -1;
  int stranger = -1;
  int calls = 0;
  const script_case* c = nullptr;
  size_t requests = 0;
  std::vector<int> waits;
  strings faults;
} w;

void send_to_client(int from, int client_fd, const std::string& text) {
  sockaddr_in to{};
  socklen_t len = sizeof to;
  getsockname(client_fd, reinterpret_cast<sockaddr*>(&to), &len);
  sendto(from, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
}

int scripted_wait(int fd, int timeout_ms) {
  w.waits.push_back(timeout_ms);
  char buf[512];
  while (recv(w.peer, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++w.requests;
  const int n = w.calls++;
  if (n < static_cast<int>(w.c->steps.size())) {
    const wait_step& s = w.c->steps[static_cast<size_t>(n)];
    for (const std::string& d : s.from_stranger) send_to_client(w.stranger, fd, d);
    for (const std::string& d : s.from_peer) send_to_client(w.peer, fd, d);
    if (s.fail_errno != 0) {
      errno = s.fail_errno;
      return -1;
    }
  }
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, 0);
  if (n < static_cast<int>(w.c->steps.size()))
    for (const std::string& d : w.c->steps[static_cast<size_t>(n)].late) send_to_client(w.peer, fd, d);
  return r;
}

const char* fault_name(udpclient_fault f) {
  switch (f) {
    case udpclient_fault::create:
      return "create";
    case udpclient_fault::connect:
      return "connect";
    case udpclient_fault::send:
      return "send";
    case udpclient_fault::wait:
      return "wait";
    case udpclient_fault::receive:
      return "receive";
    case udpclient_fault::too_long:
      return "too_long";
  }
  return "?";
}

udpclient_then record_fault(void*, udpclient_fault what, int, ssize_t count) {
  w.faults.push_back(std::string(fault_name(what)) + " " + std::to_string(count));
  return w.c->on_fault;
}

// The owner's answer: a datagram beginning with "A".
bool starts_with_a(void*, char* data, size_t len) { return len > 0 && data[0] == 'A'; }

int bound_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

class UdpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    w = world{};
    w.peer = bound_socket();
    w.stranger = bound_socket();
    ASSERT_GE(w.peer, 0);
    ASSERT_GE(w.stranger, 0);
    replace_file(test_config_dir() + "/config.cf",
                 "port.velmar-udptest=" + std::to_string(localport_of(w.peer)) + "\n");
    config_cache_recheck();
  }
  void TearDown() override {
    close(w.peer);
    close(w.stranger);
  }
};

TEST_F(UdpClient, ScriptTable) {
  const std::string long_answer = "A" + std::string(40, 'x');
  const script_case cases[] = {
      {"answer", {{{"A yes"}}}, 3, false, udpclient_then::go_on, udpclient_result::answered, "A yes", 1, 0},
      // The answer to the first try comes after its wait ran out: the
      // second try takes it.
      {"late answer",
       {{{}, {}, 0, {"A late"}}},
       3,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A late",
       2,
       1},
      {"no answer", {}, 3, false, udpclient_then::go_on, udpclient_result::no_answer, "", 3, 3},
      {"no tries", {}, 0, false, udpclient_then::go_on, udpclient_result::no_answer, "", 0, 0},
      // The socket is connected: the kernel drops a datagram from any other
      // address or port, although it comes first.
      {"stranger ignored",
       {{{"A right"}, {"A stranger"}}},
       1,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A right",
       1,
       0},
      {"stranger only",
       {{{}, {"A stranger"}}},
       2,
       false,
       udpclient_then::go_on,
       udpclient_result::no_answer,
       "",
       2,
       2},
      {"not the answer",
       {{{"B other", "A mine"}}},
       1,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A mine",
       1,
       0},
      {"long refused",
       {{{long_answer, "A short"}}},
       1,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A short",
       1,
       0,
       {"too_long 41"}},
      {"long cut",
       {{{long_answer}}},
       1,
       true,
       udpclient_then::go_on,
       udpclient_result::answered,
       long_answer.substr(0, 16),
       1,
       0},
      {"interrupted wait",
       {{{"A again"}, {}, EINTR}},
       1,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A again",
       1,
       0},
      // A failed wait ends the try, or the request.
      {"failed wait, go on",
       {{{}, {}, EIO}, {{"A next"}}},
       2,
       false,
       udpclient_then::go_on,
       udpclient_result::answered,
       "A next",
       2,
       1,
       {"wait -1"}},
      {"failed wait, give up",
       {{{}, {}, EIO}},
       2,
       false,
       udpclient_then::give_up,
       udpclient_result::failed,
       "",
       1,
       0,
       {"wait -1"}},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.name);
    w.c = &c;
    w.calls = 0;
    w.requests = 0;
    w.waits.clear();
    w.faults.clear();
    const udpclient_ops ops{"velmar-udptest", 9, c.cut_long, record_fault};
    udpclient client{&ops};
    udpclient_set_wait(client, scripted_wait);
    char rx[17];
    const udpclient_request req{"Q", 1, rx, sizeof rx - 1, starts_with_a, nullptr};
    size_t len = 0;
    int timeouts = -1;
    const udpclient_result result = udpclient_exchange(client, req, c.tries, &len, &timeouts);
    // Whatever the client sent and nobody answered.
    char buf[512];
    while (recv(w.peer, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++w.requests;
    udpclient_reset(client);

    EXPECT_EQ(result, c.result);
    if (c.result == udpclient_result::answered) {
      EXPECT_EQ(std::string(rx, len), c.answer);
    }
    EXPECT_EQ(w.requests, c.requests) << "one datagram a try";
    EXPECT_EQ(timeouts, c.timeouts);
    EXPECT_EQ(w.faults, c.faults);
    EXPECT_EQ(w.waits.empty(), c.tries == 0) << "the wait hook is called in every try";
    for (size_t i = 0; i < w.waits.size(); ++i) {
      EXPECT_GT(w.waits[i], 0) << "wait " << i;
      EXPECT_LE(w.waits[i], c.tries * 1000) << "wait " << i;
    }
  }
}

TEST_F(UdpClient, TryKWaitsUpToKPlusOneSeconds) {
  const script_case silent{"silent", {}, 3, false, udpclient_then::go_on, udpclient_result::no_answer,
                           "",       3,  3};
  w.c = &silent;
  const udpclient_ops ops{"velmar-udptest", 9, false, record_fault};
  udpclient client{&ops};
  udpclient_set_wait(client, scripted_wait);
  char rx[17];
  const udpclient_request req{"Q", 1, rx, sizeof rx - 1, starts_with_a, nullptr};
  size_t len = 0;
  EXPECT_EQ(udpclient_exchange(client, req, 3, &len), udpclient_result::no_answer);
  udpclient_reset(client);
  ASSERT_EQ(w.waits.size(), 3u) << "one wait a try";
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(w.waits[static_cast<size_t>(k)], 0) << "try " << k;
    EXPECT_LE(w.waits[static_cast<size_t>(k)], (k + 1) * 1000) << "try " << k;
  }
  EXPECT_TRUE(w.faults.empty());
}

// The socket stays open from one request to the next, and a reset forgets
// the port: the next request goes to the port the settings name then.
TEST_F(UdpClient, SocketKeptUntilReset) {
  const script_case answer{"answer",
                           {{{"A 1"}}, {{"A 2"}}, {{"A 3"}}},
                           1,
                           false,
                           udpclient_then::go_on,
                           udpclient_result::answered,
                           "",
                           1,
                           0};
  w.c = &answer;
  const udpclient_ops ops{"velmar-udptest", 9, false, record_fault};
  udpclient client{&ops};
  udpclient_set_wait(client, scripted_wait);
  char rx[17];
  const udpclient_request req{"Q", 1, rx, sizeof rx - 1, starts_with_a, nullptr};
  size_t len = 0;
  ASSERT_EQ(udpclient_exchange(client, req, 1, &len), udpclient_result::answered);
  const int fd = client.fd;
  ASSERT_EQ(udpclient_exchange(client, req, 1, &len), udpclient_result::answered);
  EXPECT_EQ(client.fd, fd) << "the same socket";
  EXPECT_EQ(std::string(rx, len), "A 2");

  // Another peer under the same service name.
  const int old_peer = w.peer;
  w.peer = bound_socket();
  replace_file(test_config_dir() + "/config.cf",
               "port.velmar-udptest=" + std::to_string(localport_of(w.peer)) + "\n");
  config_cache_recheck();
  udpclient_reset(client);
  EXPECT_EQ(client.fd, -1);
  w.requests = 0;
  ASSERT_EQ(udpclient_exchange(client, req, 1, &len), udpclient_result::answered);
  EXPECT_EQ(std::string(rx, len), "A 3");
  EXPECT_EQ(w.requests, 1u) << "the request went to the new peer";
  udpclient_reset(client);
  close(old_peer);
}

}  // namespace
