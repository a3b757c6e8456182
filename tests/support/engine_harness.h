// The datagram engine set up in process for dispatch, connection and
// listener tests: options, pools, trees, lists, unnumbered ports, the
// in-memory driver and an authorization queue whose worker either hands
// each new connection to the test (which authorizes it when it chooses) or
// authorizes it at once.  Statistics records are stand-ins that count what
// the engine tells them.  One harness at a time.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dgram/dispatch.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/state.h"
#include "dgram/vconn.h"
#include "tests/support/ipgen.h"
#include "tests/support/mem_driver.h"

// A statistics record stand-in: the engine knows STATS_INFO only by pointer.
struct fake_stats {
  std::atomic<uint64_t> counter[4]{};  // vconn_counter order
  std::atomic<int> intervals{0};
  std::mutex mutex;
  std::string message;
  std::atomic<int> released{0};
};

inline STATS_INFO* as_stats(fake_stats* s) { return reinterpret_cast<STATS_INFO*>(s); }
inline fake_stats* of_stats(STATS_INFO* s) { return reinterpret_cast<fake_stats*>(s); }

// What a stand-in authorization does with a connection.
struct auth_plan {
  bool allow = true;
  // Server: the requested destination unless given (network order).
  uint32_t server_addr = 0;
  uint16_t server_port = 0;
  // The firewall's address towards the server; its port from the ring
  // unless given.
  uint32_t local_addr = ipgen_addr("198.51.100.1");
  uint16_t local_port = 0;
  // The firewall sends towards the server as the client (its address and
  // port), as a transparent proxy does.
  bool local_is_client = false;
  bool with_stats = true;
};

struct engine_setup {
  int server_dispatch_mode = 1;
  int reauthorize_on_reconfigure = 0;
  int troubleshoot = 0;
  int fixed_server_port = 0;
  uint16_t low_unnumbered = 10001;  // host order
  uint16_t high_unnumbered = 11000;
  std::vector<int> pass_ports = {53, 500, 123};
  // The worker authorizes every connection at once with this plan instead
  // of handing it to the test.
  bool auto_authorize = false;
  auth_plan plan;
  // With auto_authorize: the plan for each connection instead of plan.
  auth_plan (*plan_for)(const vconn* vc) = nullptr;
  // The engine's own authorization worker (dgram_authorize) with its
  // registration machines and real (heap) statistics records, instead of
  // the stand-in; the rule check is whatever dgram_policy holds (see
  // tests/support/fake_policy.h).  tavrin's protocol ids.
  bool real_authorize = false;
  int deny_action = 3;  // host_unreachable
  int rule_cache = 0;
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

  // The stand-in authorization of one handed-over connection, on the
  // calling thread: allowed (server side set up, held datagrams forwarded)
  // or refused (closed).  Drops the creation reference.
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

  // The statistics stand-ins handed out, in order.
  std::vector<fake_stats*> stats();

 private:
  static void worker(void* item);

  MemDriver driver_;
  dgram_packet* rx_ = nullptr;
  engine_setup setup_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<vconn*> handed_;
  std::vector<std::unique_ptr<fake_stats>> stats_;
};

// Listener entries for tests (ports host order).
service_entry listener_entry(uint16_t low, uint16_t high, int timeout = 60, const char* name = "",
                             uint16_t src_low = 0, uint16_t src_high = 65535,
                             uint32_t redirect_addr = INADDR_NONE, uint16_t redirect_port = 0);
