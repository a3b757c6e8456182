// The datagram engine set up in process for dispatch, connection and
// listener tests, running tavrin's program record (or another program's):
// options, pools, trees, lists, unnumbered ports, the in-memory driver and
// an authorization queue whose worker either hands each new connection to
// the test (which has the engine's own worker, dgram_authorize, authorize
// it when it chooses, over a stand-in policy) or has it authorized at once.  Statistics records are
// the runtime's own (kept on the heap), and the harness counts what the
// engine tells them.  One harness at a time.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dgram/dispatch.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/tavrin/tavrin.h"
#include "dgram/vconn.h"
#include "tests/support/fake_policy.h"
#include "tests/support/ipgen.h"
#include "tests/support/mem_driver.h"
#include "tests/support/seam_scope.h"

// What the engine told a connection's statistics record.
struct fake_stats {
  std::atomic<uint64_t> counter[4]{};  // vconn_counter order
  std::atomic<int> intervals{0};
  std::mutex mutex;
  std::string message;
  std::atomic<int> released{0};
};

// How the stand-in policy answers the rule check of one connection.
struct auth_plan {
  bool allow = true;
  // The firewall's source towards the server: the address, and the port
  // the rule chose (network order; the worker keeps it only where it is
  // the requested port, else takes one from the ring).
  uint32_t local_addr = ipgen_addr("198.51.100.1");
  uint16_t local_port = 0;
};

struct engine_setup {
  int server_dispatch_mode = 1;
  int reauthorize_on_reconfigure = 0;
  int troubleshoot = 0;
  int fixed_server_port = 0;
  uint16_t low_unnumbered = 10001;  // host order
  uint16_t high_unnumbered = 11000;
  std::vector<int> pass_ports = {53, 500, 123};
  // The worker authorizes every connection at once, with the plan
  // plan_for gives for its call, instead of handing it to the test.
  bool auto_authorize = false;
  auth_plan (*plan_for)(const sockaddr_in& client, const sockaddr_in& destination) = nullptr;
  // The queue runs dgram_authorize itself, over the policy seams the test
  // puts in place (see tests/support/fake_policy.h), with the runtime's
  // statistics records as they are.
  bool real_authorize = false;
  int deny_action = 3;  // host_unreachable
  int rule_cache = 0;
  // Another program's record and hooks in place of tavrin's (whose only
  // hook the harness sets is its protocol id).
  const dgram_program* program = nullptr;
};

// One datagram written to the driver, taken apart.
struct written_dgram {
  uint16_t flags;  // header flags
  std::string src, dst;
  uint16_t sport, dport;  // host order
  std::vector<uint8_t> payload;
  std::vector<uint8_t> ip;  // the whole datagram
  bool checksums_ok;
};

class EngineHarness {
 public:
  explicit EngineHarness(const engine_setup& setup = {});
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  MemDriver& driver() { return driver_; }

  // Runs the main thread's dispatch on a driver record, as the main loop
  // would with its receive packet.
  void arrive(const std::vector<uint8_t>& record);
  // A client's datagram diverted on its way to dst (header bit 1) or
  // addressed to the firewall (bit 0), and the record for it.
  static std::vector<uint8_t> from(const std::string& src, uint16_t sport, const std::string& dst,
                                   uint16_t dport, const std::string& payload, uint16_t flags = 0x0002);

  // Connections the worker handed over, oldest first; waits (bounded) for
  // the next one.  Null when none came.
  vconn* next_authorization();
  size_t authorizations_waiting();

  // The engine's authorization of one handed-over connection, on the
  // calling thread, with the stand-in policy answering as the plan says:
  // allowed (server side set up, held datagrams forwarded) or refused (the
  // deny action, closed).  The worker drops the creation reference.
  static void authorize(vconn* vc, const auth_plan& plan);

  // What the driver received since the last call, taken apart.
  std::vector<written_dgram> take_written();

  // Connections on the active list.
  int active_count();
  // The first active connection with that client port (host order), or null.
  vconn* find_active(uint16_t client_port);

  // Sets the global tick and runs the timer's scan and reap.
  void tick(int t);
  // Closes every connection (marks, reaps) and waits for the workers.
  void drain();

  // Waits (bounded) until the authorization queue has nothing pending.
  void settle();

  // What the engine told each statistics record, in the order the records
  // were made.
  std::vector<fake_stats*> stats();

 private:
  static void worker(void* item);

  engine_setup setup_;
  ProgramScope program_{setup_.program ? *setup_.program : tavrin_program};
  MemDriver driver_;
  std::optional<SeamScope> stats_seams_;
  std::optional<FakePolicy> policy_;
  dgram_packet* rx_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<vconn*> handed_;
  std::vector<std::unique_ptr<fake_stats>> stats_;
};

// Listener entries for tests (ports host order).
service_entry listener_entry(uint16_t low, uint16_t high, int timeout = 60, const char* name = "",
                             uint16_t src_low = 0, uint16_t src_high = 65535,
                             uint32_t redirect_addr = INADDR_NONE, uint16_t redirect_port = 0);
