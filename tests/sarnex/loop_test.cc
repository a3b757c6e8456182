// The select loop's service of query connections: several clients whose
// requests are all waiting when a pass begins are answered one after the
// other, each reply on its way before the next request is decided.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "sarnex/daemon.h"
#include "sarnex/fddesc.h"
#include "sarnex/policy.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr uint32_t kFirstId = 67174400;

// The clients of the test, by the order of their ids, and what each saw
// when its own request was decided: how many of the others already had
// their reply waiting to be read.
std::vector<int> client_fds;
std::vector<int> replies_waiting;

bool reply_waiting(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

void verify(const req_call& call, int, char* out, size_t size) {
  int waiting = 0;
  for (int fd : client_fds) waiting += reply_waiting(fd) ? 1 : 0;
  replies_waiting[call.id - kFirstId] = waiting;
  snprintf(out, size, "OK verified .v300");
}

class SelectLoop : public DaemonTables {
 protected:
  FakeClock clock{1700000000};

  void SetUp() override {
    static sarnex_policy policy = [] {
      sarnex_policy p = *RecordingPolicy::table();
      p.verify = verify;
      return p;
    }();
    sarnex_policy_set(&policy);
    sarnex_loop_init(-1, -1);
  }
  void TearDown() override {
    client_fds.clear();
    replies_waiting.clear();
    DaemonTables::TearDown();
  }
};

TEST_F(SelectLoop, EachReplyGoesOutBeforeTheNextRequestIsDecided) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<QueryPeer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<QueryPeer>());
    fdset_add_read(peers.back()->daemon_fd());
    fdlimit_raise(peers.back()->daemon_fd());
    client_fds.push_back(peers.back()->client_fd());
  }
  replies_waiting.assign(kClients, -1);
  // Every request is there before the pass: one select finds them all,
  // and the pass serves them in the order of their descriptors.
  for (int i = 0; i < kClients; ++i)
    peers[i]->send("Vdns 192.0.2.7 client.example 198.51.100.9 server.example " +
                   std::to_string(kFirstId + static_cast<uint32_t>(i)) + " 1\n");
  sarnex_test_pass();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies_waiting[i], i) << "client " << i << " was decided with the earlier replies unsent";
    EXPECT_EQ(peers[i]->replies(), "VOK verified .v300\n") << "client " << i;
  }
}

}  // namespace
