// A stand-in for the call-description and rule-check layer behind the
// authorization worker's operations (the policy part of the engine's
// seams): the call is
// described from the datagram alone (no interfaces, transforms or NAT
// tables), re-targeting takes a dotted host and a port, and the rule check
// answers as the test scripts it.  Installs itself for its lifetime; one at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dgram/authorize.h"
#include "tests/support/seam_scope.h"

struct fake_verdict {
  int result = 0;                  // 0 allowed, 1 no user authentication, else refused
  std::vector<std::string> words;  // the answer's limits
  int dynamic_user = 0;            // the dynamic-user step's result
  std::string message;             // a statistics message the check sets ("" none)
};

inline fake_verdict verdict(int result, std::vector<std::string> words = {}, int dynamic_user = 0,
                            std::string message = "") {
  return fake_verdict{result, std::move(words), dynamic_user, std::move(message)};
}

class FakePolicy {
 public:
  FakePolicy();
  ~FakePolicy();
  FakePolicy(const FakePolicy&) = delete;
  FakePolicy& operator=(const FakePolicy&) = delete;

  // The firewall's source towards the server (network order) and the port
  // of the NAT choice (0: none, network order).
  uint32_t nat_address;
  uint16_t nat_port = 0;
  // The description fails (non-zero) for the next calls.
  std::atomic<int> fail_conn_info{0};
  // The record gets these flag bits as well (debug trace, low log level).
  uint8_t extra_flags = 0;
  uint32_t tos_control = 0;

  // The verdict for each call (by default: allowed, "noauth").
  void set_verdict(std::function<fake_verdict(const std::string& protocol_id)> verdict);

  // For a test that decides per conversation: whether the call is allowed
  // and the NAT choice (network order), from the client's and the
  // requested destination's addresses.  In place of nat_address, nat_port
  // and the verdict while set.
  struct call_plan {
    bool allow = true;
    uint32_t nat_address = 0;
    uint16_t nat_port = 0;
  };
  using call_plan_fn = std::function<call_plan(const sockaddr_in& client, const sockaddr_in& destination)>;
  void set_call_plan(call_plan_fn plan);
  // Blocks every rule check until release() (a slow sarnex).
  void hold();
  void release();
  // Waits (bounded) until that many checks are being held at once; false
  // on timeout.
  bool wait_held(int count = 1);

  int conn_info_calls() const { return conn_info_calls_.load(); }
  int verify_calls() const { return verify_calls_.load(); }
  int retargets() const { return retargets_.load(); }
  int traces() const { return traces_.load(); }
  std::string last_retarget() const;

 private:
  static int conn_info(tr_conn_info* record, const sockaddr_in* client, const sockaddr_in* destination,
                       uint32_t arrival_interface, int protocol, int transparent, int to_local,
                       const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel);
  static int set_destination(tr_conn_info* record, const char* host, const char* service, int protocol);
  static void free_conn_info(tr_conn_info* record);
  static int verify(tr_rule_cache* cache, rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                    uint32_t connection_id, STATS_INFO* stats, int* cache_hit);
  static int verify_dynamic_user(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                                 STATS_INFO* stats);
  static void trace_conn(const tr_conn_info* record, uint32_t connection_id);

  SeamScope seams_;
  mutable std::mutex mutex_;
  std::function<fake_verdict(const std::string&)> verdict_;
  call_plan_fn call_plan_;
  std::string last_retarget_;
  bool holding_ = false;
  int held_ = 0;
  std::atomic<int> conn_info_calls_{0}, verify_calls_{0}, retargets_{0}, traces_{0};
};

// A limits vector (pointers, then the words, one block) as the rule check
// hands it over.
rule_limits fake_limits(const std::vector<std::string>& words);
