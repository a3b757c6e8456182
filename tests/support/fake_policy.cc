/*
 * Answers the authorization worker's policy operations from a test's script. The operations are
 * static functions, so they reach the installed object through one global pointer. A call is
 * described first, then perhaps re-targeted, then checked; the description leaves its refusal, and
 * the check its dynamic-user result, in thread-local variables for the next step. The steps of one
 * call must therefore run on the same thread.
 */
#include "tests/support/fake_policy.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "runtime/stats/stats.h"

namespace {

FakePolicy* current = nullptr;
// The dynamic-user answer of the check the calling worker just made, and
// the call plan's answer for the call it describes.
thread_local int last_dynamic = 0;
thread_local bool call_refused = false;
std::condition_variable cond;

}  // namespace

// Builds the vector in one malloc block, so that a single free() releases pointers and text
// together. With 8-byte pointers, {"noauth"} takes 16 + 7 = 23 bytes: v[0] points to offset 16 and
// v[1] is the closing null. An empty list gives the null pointer alone.
rule_limits fake_limits(const std::vector<std::string>& words) {
  size_t total = (words.size() + 1) * sizeof(char*);
  for (const auto& w : words) total += w.size() + 1;
  char* block = static_cast<char*>(malloc(total));
  auto v = reinterpret_cast<rule_limits>(block);
  char* text = block + (words.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < words.size(); ++i) {
    memcpy(text, words[i].c_str(), words[i].size() + 1);
    v[i] = text;
    text += words[i].size() + 1;
  }
  v[words.size()] = nullptr;
  return v;
}

FakePolicy::FakePolicy()
    : nat_address(inet_addr("198.51.100.1")),
      seams_(seams_with(&dgram_seams::policy, dgram_policy_ops{conn_info, set_destination, free_conn_info,
                                                               verify, verify_dynamic_user, trace_conn})) {
  // The operations dereference this pointer, so no worker may call them before construction ends
  // or after the destructor clears it.
  current = this;
}

FakePolicy::~FakePolicy() {
  // Wakes checks still held, which would otherwise wait out their time limit.
  release();
  current = nullptr;
}

// The function runs inside the check with mutex_ locked, so it must not call methods of this
// object that lock it again. The same goes for the call plan.
void FakePolicy::set_verdict(std::function<fake_verdict(const std::string&)> verdict) {
  std::lock_guard<std::mutex> hold(mutex_);
  verdict_ = std::move(verdict);
}

void FakePolicy::set_call_plan(call_plan_fn plan) {
  std::lock_guard<std::mutex> hold(mutex_);
  call_plan_ = std::move(plan);
}

void FakePolicy::hold() {
  std::lock_guard<std::mutex> g(mutex_);
  holding_ = true;
}

void FakePolicy::release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    holding_ = false;
  }
  // The condition serves both held checks and wait_held(), hence notify_all.
  cond.notify_all();
}

bool FakePolicy::wait_held(int count) {
  std::unique_lock<std::mutex> g(mutex_);
  return cond.wait_for(g, std::chrono::seconds(10), [&] { return held_ >= count; });
}

std::string FakePolicy::last_retarget() const {
  std::lock_guard<std::mutex> g(mutex_);
  return last_retarget_;
}

int FakePolicy::conn_info(tr_conn_info* r, const sockaddr_in* client, const sockaddr_in* destination,
                          uint32_t arrival, int protocol, int transparent, int to_local,
                          const tunnel_words* destination_tunnel, const tunnel_words* source_tunnel) {
  FakePolicy* f = current;
  f->conn_info_calls_++;
  *r = tr_conn_info{};
  r->source.address = *client;
  r->source.interface_address = arrival;
  r->requested_destination = *destination;
  // Starts equal to the requested destination; re-targeting later changes this copy only.
  r->destination.address = *destination;
  if (destination_tunnel) r->destination.tunnel = *destination_tunnel;
  if (source_tunnel) r->source.tunnel = *source_tunnel;
  r->flags = static_cast<uint8_t>((transparent ? TR_CONN_TRANSPARENT : 0) |
                                  (to_local ? TR_CONN_TO_LOCAL : 0) | TR_CONN_QUERY | f->extra_flags);
  call_plan plan{true, f->nat_address, f->nat_port};
  {
    std::lock_guard<std::mutex> g(f->mutex_);
    if (f->call_plan_) plan = f->call_plan_(*client, *destination);
  }
  // Kept for verify(), which sees neither address and must answer for the same call.
  call_refused = !plan.allow;
  r->destination.interface_address = plan.nat_address;
  r->nat_source.sin_family = AF_INET;
  r->nat_source.sin_addr.s_addr = plan.nat_address;
  r->nat_source.sin_port = plan.nat_port;
  r->protocol = static_cast<int16_t>(protocol);
  r->tos_control = f->tos_control;
  // Tested last, so a failing call still leaves a filled record and is counted.
  if (f->fail_conn_info.load() > 0) {
    f->fail_conn_info--;
    return -1;
  }
  return 0;
}

int FakePolicy::set_destination(tr_conn_info* r, const char* host, const char* service, int protocol) {
  FakePolicy* f = current;
  f->retargets_++;
  {
    std::lock_guard<std::mutex> g(f->mutex_);
    f->last_retarget_ = std::string(host) + "/" + (service ? service : "") + "/" + std::to_string(protocol);
  }
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) != 1) return -1;
  r->destination.address.sin_addr = a;
  if (service) r->destination.address.sin_port = htons(static_cast<uint16_t>(atoi(service)));
  r->flags = static_cast<uint8_t>((r->flags & ~TR_CONN_TO_LOCAL) | TR_CONN_TRANSPARENT | TR_CONN_ORIGINATED);
  return 0;
}

void FakePolicy::free_conn_info(tr_conn_info* r) { *r = tr_conn_info{}; }

int FakePolicy::verify(tr_rule_cache*, rule_limits* limits, const char* protocol_id, tr_conn_info* r,
                       uint32_t, STATS_INFO* stats, int* cache_hit) {
  FakePolicy* f = current;
  f->verify_calls_++;
  fake_verdict v;
  {
    std::unique_lock<std::mutex> g(f->mutex_);
    if (f->holding_) {
      f->held_++;
      cond.notify_all();
      // Waiting gives up the mutex, so several checks can be held at once. The 20 seconds outlast
      // the 10 of wait_held() and keep a forgotten release() from blocking the worker for good.
      cond.wait_for(g, std::chrono::seconds(20), [&] { return !f->holding_; });
      f->held_--;
    }
    if (f->verdict_) v = f->verdict_(protocol_id);
    // The default applies only without a verdict function; an empty list from such a function
    // stays empty.
    if (v.words.empty() && !f->verdict_) v.words = {"noauth"};
    // A call plan overrides the verdict: 2 with no limits when refused, else 0 with "noauth".
    if (f->call_plan_) v = call_refused ? verdict(2) : verdict(0, {"noauth"});
  }
  // The caller's old vector must be null or a malloc block; it then owns the new one.
  free(*limits);
  *limits = fake_limits(v.words);
  r->rule_id = 7;
  if (!v.message.empty() && stats) stats_set_string(stats, STATS_MESSAGE, v.message.c_str());
  if (cache_hit) *cache_hit = 0;
  last_dynamic = v.dynamic_user;
  return v.result;
}

int FakePolicy::verify_dynamic_user(rule_limits*, tr_conn_info*, uint32_t, STATS_INFO*) {
  return last_dynamic;
}

void FakePolicy::trace_conn(const tr_conn_info*, uint32_t) { current->traces_++; }
