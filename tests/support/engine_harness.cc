#include "tests/support/engine_harness.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dgram/authorize.h"
#include "dgram/driver.h"
#include "dgram/ports.h"
#include "dgram/tavrin/tavrin.h"
#include "dgram/udp.h"
#include "runtime/config.h"
#include "tests/support/temp_files.h"

namespace {

EngineHarness* current = nullptr;
engine_setup current_setup;
std::mutex stats_mutex;
std::vector<std::unique_ptr<fake_stats>>* stats_store = nullptr;

void count(STATS_INFO* s, vconn_counter c, uint32_t bytes) { of_stats(s)->counter[c] += bytes; }
void interval(STATS_INFO* s) { of_stats(s)->intervals++; }
void message(STATS_INFO* s, const char* text) {
  fake_stats* f = of_stats(s);
  std::lock_guard<std::mutex> hold(f->mutex);
  f->message = text ? text : "";
}
void release_stats(STATS_INFO* s) { of_stats(s)->released++; }

const vconn_services fake_services = {count,
                                      interval,
                                      message,
                                      release_stats,
                                      vconn_services_none.csvr_unregister_state,
                                      vconn_services_none.stats_unregister_state};

// A refused authorization, as the worker ends one (connection locked): a
// connection still in its rule check is closed, and the creation reference
// the worker was handed is dropped.
void refuse(vconn* vc) {
  if (vc->vc_state == VC_STATE_RULE_CHECK)
    vconn_close(vc);
  else
    vconn_unlock(vc);
  vconn_release(vc, 0, 0);
}

fake_stats* new_stats() {
  std::lock_guard<std::mutex> hold(stats_mutex);
  if (!stats_store) return nullptr;
  stats_store->push_back(std::make_unique<fake_stats>());
  return stats_store->back().get();
}

void portlist_clear() {
  free(dgram_portlist.ranges);
  dgram_portlist = {};
}

}  // namespace

service_entry listener_entry(uint16_t low, uint16_t high, int timeout, const char* name, uint16_t src_low,
                             uint16_t src_high, uint32_t redirect_addr, uint16_t redirect_port) {
  service_entry e{};
  e.low_port = htons(low);
  e.high_port = htons(high);
  e.low_src_port = src_low;
  e.high_src_port = src_high;
  e.timeout = timeout;
  e.redirect_addr = redirect_addr;
  e.redirect_port = htons(redirect_port ? redirect_port : low);
  snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

EngineHarness::EngineHarness(const engine_setup& setup) : setup_(setup) {
  // Configuration and logs in a directory of the test's own; the event log's
  // name lookups through the hosts file only.
  test_config_dir();
  current = this;
  current_setup = setup;
  {
    std::lock_guard<std::mutex> hold(stats_mutex);
    stats_store = &stats_;
  }
  dgram_prefix = "tavrin";
  udp_config = {"tavrin", 1, 0, 0, 0, 0, 1, setup.troubleshoot};
  dgram_options = proxy_options{};
  dgram_options.low_unnumbered_port = htons(setup.low_unnumbered);
  dgram_options.high_unnumbered_port = htons(setup.high_unnumbered);
  dgram_options.server_dispatch_mode = setup.server_dispatch_mode;
  dgram_options.reauthorize_on_reconfigure = setup.reauthorize_on_reconfigure;
  dgram_options.troubleshoot = setup.troubleshoot;
  dgram_options.fixed_server_port = setup.fixed_server_port;
  dgram_options.enable_checksum = 1;
  // The list is the engine's own (a reload frees it and reads a new one).
  const size_t n = setup.pass_ports.size();
  dgram_options.pass_ports = n ? static_cast<int*>(malloc(n * sizeof(int))) : nullptr;
  if (n) memcpy(dgram_options.pass_ports, setup.pass_ports.data(), n * sizeof(int));
  dgram_options.pass_ports_count = static_cast<int>(n);
  dgram_config_generation = 0;
  dgram_global_tick = 0;
  dgram_time_wait_ms = 0;
  dgram_thread_limit = 0;
  vconn_svc = fake_services;
  dgram_options.deny_action = setup.deny_action;
  if (setup.real_authorize) {
    preset_inifilevar("statsd", "false");  // heap records, no statistics daemon
    vconn_svc = vconn_services_engine;
    dgram_options.make_protocol_id = tavrin_make_protocol_id;
  }
  if (setup.rule_cache) {
    tr_RCacheInit(&dgram_options.rule_cache, 6, 6, 64, 1, 180);
    dgram_options.rule_cache_enabled = 1;
  }

  portlist_clear();
  proxy_filter_type = CAPFILTER_UDP;
  dispatch_init();
  vconn_list_init();
  listeners_init();
  listener_protocol_word = "udp";
  ports_init(dgram_options.low_unnumbered_port, dgram_options.high_unnumbered_port, setup.troubleshoot);
  driver_open(1);
  // Idle limit 1: every worker ends as soon as the queue is empty, so that
  // none outlives the harness.
  thread_queue_init(&dgram_auth_queue, "engine_harness",
                    setup.real_authorize ? dgram_authorize_worker : worker, 1);
  rx_ = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
}

EngineHarness::~EngineHarness() {
  drain();
  dgram_packet_free(rx_);
  {
    std::lock_guard<std::mutex> hold(stats_mutex);
    stats_store = nullptr;
  }
  vconn_svc = vconn_services_default;
  if (dgram_options.rule_cache_enabled) tr_RCacheDestroy(&dgram_options.rule_cache);
  free(dgram_options.pass_ports);
  dgram_options = proxy_options{};
  portlist_clear();
  fifo_destroy(&dgram_auth_queue.fifo);
  current = nullptr;
}

void EngineHarness::worker(void* item) {
  auto* vc = static_cast<vconn*>(item);
  if (current_setup.auto_authorize) {
    authorize(vc, current_setup.plan_for ? current_setup.plan_for(vc) : current_setup.plan);
    return;
  }
  EngineHarness* h = current;
  std::lock_guard<std::mutex> hold(h->mutex_);
  h->handed_.push_back(vc);
  h->cond_.notify_all();
}

vconn* EngineHarness::next_authorization() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!cond_.wait_for(hold, std::chrono::seconds(10), [&] { return !handed_.empty(); })) return nullptr;
  vconn* vc = handed_.front();
  handed_.pop_front();
  return vc;
}

size_t EngineHarness::authorizations_waiting() {
  std::lock_guard<std::mutex> hold(mutex_);
  return handed_.size();
}

void EngineHarness::authorize(vconn* vc, const auth_plan& plan) {
  vconn_lock(vc);
  if (vc->vc_state != VC_STATE_RULE_CHECK || !plan.allow) {
    refuse(vc);
    return;
  }
  if (plan.with_stats) vc->stats = as_stats(new_stats());
  vc->server_addr = plan.server_addr ? plan.server_addr : vc->req_addr;
  vc->server_port = plan.server_port ? plan.server_port : vc->req_port;
  vc->local_addr = plan.local_is_client ? vc->client_addr : plan.local_addr;
  bool ok = true;
  if (plan.local_is_client)
    vc->local_port = vc->client_port;
  else if (plan.local_port)
    vc->local_port = plan.local_port;
  else
    ok = vconn_take_local_port(vc) == 1;
  vc->to_client_addr = vc->req_addr;
  vc->to_client_port = vc->req_port;
  vc->answer_addr = vc->server_addr;
  vc->answer_port = vc->server_port;
  vconn_unlock(vc);

  padlock_grab(&dispatch_lock, __FILE__, __LINE__);
  vconn_lock(vc);
  if (ok) ok = server_node_add(vc) == 0;
  padlock_release(&dispatch_lock, __FILE__, __LINE__);
  if (!ok || vc->vc_state != VC_STATE_RULE_CHECK) {
    refuse(vc);
    return;
  }
  vc->vc_state = VC_STATE_CONNECTING;
  while (!(vc->flags & VC_FLAG_CLOSED) &&
         (vc->vc_state == VC_STATE_CONNECTING || vc->vc_state == VC_STATE_ESTABLISHED)) {
    dgram_packet* p = vconn_take_pending(vc);
    if (!p) break;
    dgram_meta* m = dgram_meta_of(p);
    m->send_src_addr = vc->local_addr;
    m->send_src_port = vc->local_port;
    m->send_dst_addr = vc->server_addr;
    m->send_dst_port = vc->server_port;
    dgram_forward(vc, &p);
    dgram_packet_free(p);
    vconn_lock(vc);
  }
  vconn_unlock(vc);
  vconn_release(vc, 0, 0);
}

void EngineHarness::arrive(const std::vector<uint8_t>& record) {
  dgram_packet_reset(rx_);
  memcpy(rx_->data, record.data(), record.size());
  rx_->length = static_cast<int>(record.size());
  dgram_packet_arrived(&rx_);
}

std::vector<uint8_t> EngineHarness::from(const std::string& src, uint16_t sport, const std::string& dst,
                                         uint16_t dport, const std::string& payload, uint16_t flags) {
  ipgen_udp shape;
  shape.src = src;
  shape.sport = sport;
  shape.dst = dst;
  shape.dport = dport;
  shape.payload.assign(payload.begin(), payload.end());
  return ipgen_record(ipgen_build(shape), flags);
}

std::vector<written_dgram> EngineHarness::take_written() {
  std::vector<written_dgram> out;
  for (const auto& rec : driver_.written()) {
    written_dgram w{};
    if (rec.size() < 44 + 28) continue;
    memcpy(&w.flags, rec.data() + 4, 2);
    w.ip.assign(rec.begin() + 44, rec.end());
    const uint8_t* ip = w.ip.data();
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip + 12, a, sizeof a);
    w.src = a;
    inet_ntop(AF_INET, ip + 16, a, sizeof a);
    w.dst = a;
    w.sport = static_cast<uint16_t>((ip[20] << 8) | ip[21]);
    w.dport = static_cast<uint16_t>((ip[22] << 8) | ip[23]);
    w.payload.assign(w.ip.begin() + 28, w.ip.end());
    w.checksums_ok = ipgen_ip_checksum_ok(w.ip) && ipgen_udp_checksum_ok(w.ip);
    out.push_back(std::move(w));
  }
  driver_.clear_written();
  return out;
}

int EngineHarness::active_count() {
  padlock_guard hold(vconn_active.lock);
  return vconn_active.count;
}

vconn* EngineHarness::find_active(uint16_t client_port) {
  padlock_guard hold(vconn_active.lock);
  for (vconn* vc = vconn_active.head; vc; vc = vc->next)
    if (ntohs(vc->client_port) == client_port) return vc;
  return nullptr;
}

void EngineHarness::tick(int t) {
  dgram_global_tick = t;
  vconn_timeout_scan(t, 0, 0);
}

namespace {

int queue_count(int thread_queue::*field) {
  rmutex_lock(&dgram_auth_queue.mutex);
  const int n = dgram_auth_queue.*field;
  rmutex_unlock(&dgram_auth_queue.mutex);
  return n;
}

// Waits (bounded) until the queue's field reaches 0.
void wait_queue(int thread_queue::*field) {
  for (int i = 0; i < 20000 && queue_count(field) != 0; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace

void EngineHarness::settle() { wait_queue(&thread_queue::pending); }

void EngineHarness::drain() {
  // Every posted connection is handed over (or authorized) first; those
  // handed to the test and never authorized are refused now.
  wait_queue(&thread_queue::pending);
  for (;;) {
    vconn* vc = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (handed_.empty()) break;
      vc = handed_.front();
      handed_.pop_front();
    }
    vconn_lock(vc);
    refuse(vc);
  }
  {
    padlock_guard hold(vconn_active.lock);
    for (vconn* vc = vconn_active.head; vc; vc = vc->next) {
      vconn_lock(vc);
      vconn_mark_closed(vc);
      vconn_unlock(vc);
    }
  }
  vconn_reap();
  // Workers end once the queue is empty.
  wait_queue(&thread_queue::threads);
}

std::vector<fake_stats*> EngineHarness::stats() {
  std::lock_guard<std::mutex> hold(stats_mutex);
  std::vector<fake_stats*> out;
  for (auto& s : stats_) out.push_back(s.get());
  return out;
}
