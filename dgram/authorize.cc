// Authorization worker.
//
// The worker holds the connection's creation reference from the queue to
// its end, so the record outlives every unlocked stretch; what may change
// meanwhile is its state (an answer from the server, a kill, a time-out),
// which is looked at again after every relock.  The connection's padlock is
// never held across the rule check, the registrations or a write.
#include "dgram/authorize.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dgram/deny.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/timer.h"
#include "dgram/trace.h"
#include "dgram/udp.h"
#include "dgram/vconn.h"
#include "policy/verify.h"
#include "runtime/conf/config.h"
#include "runtime/ctl/csvr.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/log.h"
#include "runtime/net/ipcksum.h"
#include "runtime/packet/event.h"
#include "runtime/stats/stats.h"

namespace {

constexpr const char* kNoAddressing = "failed to get call addressing information";
constexpr const char* kToFirewall = "packet addressed to firewall and no redirection found";
constexpr const char* kNoUser = "User authentication not possible";
constexpr const char* kRefused = "Not authorized";
constexpr const char* kStale = "Aborted because of gateway reconfiguration during authorization";
constexpr const char* kEnded = "State change or error in dgram_authorize";

sockaddr_in socket_address(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = port;
  return sa;
}

// Bits 0 and 1 say exactly "to another host": the call goes on through the
// firewall to where the client sent it (or where a transform sends it).
bool to_other_host(const tr_conn_info& r) {
  return (r.flags & (TR_CONN_TRANSPARENT | TR_CONN_TO_LOCAL)) == TR_CONN_TRANSPARENT;
}

bool has_redirect(uint32_t addr) { return addr != 0 && addr != INADDR_NONE; }

// A rule's "<prefix>.timeout.N": the idle limit in ticks, or 0 when the
// word is not one (N must be a positive decimal number; it is bounded so
// that the rounding up cannot overflow).
int timeout_ticks(const char* word) {
  char head[64];
  const int n = snprintf(head, sizeof head, "%s.timeout.", dgram_prefix());
  if (n <= 0 || static_cast<size_t>(n) >= sizeof head || strncmp(word, head, static_cast<size_t>(n)) != 0)
    return 0;
  const char* digits = word + n;
  if (*digits < '0' || *digits > '9') return 0;
  long long seconds = 0;
  for (const char* c = digits; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    seconds = seconds * 10 + (*c - '0');
    if (seconds > INT_MAX - 9) seconds = INT_MAX - 9;
  }
  if (seconds == 0) return 0;
  return static_cast<int>((seconds + 9) / TIMER_TICK_SECONDS);
}

void set_message(STATS_INFO* stats, const char* text) {
  if (stats && text) dgram_seam.stats.message(stats, text);
}

bool has_message(const STATS_INFO* stats) { return stats && stats_get_string(stats, STATS_MESSAGE); }

// What the worker knows while it runs.
struct auth_run {
  vconn* vc;
  tr_conn_info record;
  bool record_held = false;
  rule_limits limits = nullptr;
  const char* reason = nullptr;  // why the call is refused, when known
  int result = 0;                // of the rule check
  bool refused = false;
};

void free_record(auth_run& a) {
  if (!a.record_held) return;
  if (const auto free_conn_info = dgram_seam.policy.free_conn_info) free_conn_info(&a.record);
  a.record_held = false;
}

// Every ending but the allowed one (connection locked): closes it while it
// is still being authorized and drops the worker's reference.
int end_run(auth_run& a, const char* why) {
  vconn* vc = a.vc;
  dgram_trace(TRACE_QUEUE, nullptr, "%s", kEnded);
  free_record(a);
  free(a.limits);
  a.limits = nullptr;
  // A connection closed meanwhile may have its record ended right now.
  if (why && vconn_stats_idle(vc) && !has_message(vc->stats)) set_message(vc->stats, why);
  if (vc->vc_state == VC_STATE_RULE_CHECK)
    vconn_close(vc);
  else
    vconn_unlock(vc);
  vconn_release(vc, 0, 0);
  return 0;
}

// The call's description, a redirection, and the refusal of a datagram for
// the firewall itself that has nowhere to go.
void describe_call(auth_run& a, const dgram_packet* first) {
  vconn* vc = a.vc;
  const dgram_meta* m = dgram_meta_of(first);
  const sockaddr_in client = socket_address(vc->client_addr, vc->client_port);
  const sockaddr_in destination = socket_address(vc->req_addr, vc->req_port);
  const dgram_policy_ops& policy = dgram_seam.policy;
  const int protocol = dgram_prog->ip_protocol;
  if (!policy.conn_info) {
    a.reason = kNoAddressing;
    return;
  }
  a.record_held = true;
  if (policy.conn_info(&a.record, &client, &destination, m->arrival_addr, protocol,
                       (m->arrival_bits & DRIVER_HDR_TRANSPARENT) ? 1 : 0,
                       (m->arrival_bits & DRIVER_HDR_TO_SELF) ? 1 : 0, &m->tunnel_b, &m->tunnel_a) != 0) {
    a.reason = kNoAddressing;
    return;
  }
  a.record.flags &= static_cast<uint8_t>(~TR_CONN_QUERY);

  if (!to_other_host(a.record) && has_redirect(vc->redirect_addr)) {
    char host[INET_ADDRSTRLEN];
    char service[8];
    inet_ntop(AF_INET, &vc->redirect_addr, host, sizeof host);
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(ntohs(vc->redirect_port)));
    if (!policy.set_destination || policy.set_destination(&a.record, host, service, protocol) != 0) {
      a.reason = kNoAddressing;
      return;
    }
    a.record.flags &= static_cast<uint8_t>(~TR_CONN_ORIGINATED);
  }

  if (!to_other_host(a.record)) {
    const uint8_t* ip = first->data + m->ip_offset;
    const int len = first->length - m->ip_offset;
    if (!dgram_prog->layout.hand_over && !no_report_port(ip, static_cast<size_t>(len)))
      dgram_drop(ip, len, kToFirewall);
    vconn_lock(vc);
    vc->flags |= VC_FLAG_NO_STATS_LINE;
    vconn_unlock(vc);
    if (vc->stats) dgram_seam.stats.suppress_line(vc->stats);
    a.reason = kToFirewall;
  }
}

// The rule check and the final word on a dynamic user.
void check_rules(auth_run& a) {
  vconn* vc = a.vc;
  STATS_INFO* stats = vc->stats;
  if (stats) stats_interval(stats, 0);
  tr_rule_cache* cache = dgram_options.rule_cache_enabled ? &dgram_options.rule_cache : nullptr;
  const dgram_policy_ops& policy = dgram_seam.policy;
  int result = -1;
  if (policy.verify)
    result = policy.verify(cache, &a.limits, vc->protocol_id, &a.record, vc->csvr.id, stats, nullptr);
  if (result == 0 && policy.verify_dynamic_user)
    result = policy.verify_dynamic_user(&a.limits, &a.record, vc->csvr.id, stats) == 0 ? 0 : -1;
  if (stats) {
    stats_interval(stats, 0);
    stats->rule_id = a.record.rule_id;
  }
  a.result = result;
}

// The words of the rule's limits (connection unlocked); their
// effects are applied at the next relock.
void read_limits(auth_run& a, uint8_t* flags, int* idle_limit) {
  if (!a.limits) return;
  for (char** w = a.limits; *w; ++w) {
    if (strcmp(*w, ".nocache") == 0) *flags |= VC_FLAG_NOCACHE;
    if (const int ticks = timeout_ticks(*w)) *idle_limit = ticks;
    if (const on_rule_keyword_fn hook = dgram_options.hooks.on_rule_keyword) hook(a.vc, *w);
  }
  free(a.limits);
  a.limits = nullptr;
}

// The call's addresses into the connection (locked).
void take_addresses(vconn* vc, const tr_conn_info& r) {
  vc->client_tunnel = r.source.tunnel;
  vc->server_tunnel = r.destination.tunnel;
  vc->server_addr = r.destination.address.sin_addr.s_addr;
  vc->server_port = r.destination.address.sin_port;
  vc->local_addr = r.nat_source.sin_addr.s_addr;
  // A source port of the rule's own choice is kept only where it is the
  // service's own port; any other gets an unnumbered port of the firewall.
  vc->local_port = r.nat_source.sin_port == vc->req_port ? r.nat_source.sin_port : 0;
}

// The server side, then the held datagrams in arrival order
// (connection locked; comes back unlocked, the worker's reference dropped).
int allow(auth_run& a, int uncounted) {
  vconn* vc = a.vc;
  // The dispatch padlock comes before the connection's.
  vconn_unlock(vc);
  padlock_guard dispatch(dispatch_lock);
  vconn_lock(vc);
  // A connection handed over whole has no server side here.
  const int added = dgram_prog->layout.hand_over ? 0 : server_node_add(vc);
  dispatch.unlock();
  if (added != 0 || vc->vc_state != VC_STATE_RULE_CHECK) {
    dgram_trace(TRACE_CONNECTIONS, nullptr, "error creating pdn nodes");
    return end_run(a, nullptr);
  }
  if (dgram_seam.trace(TRACE_CONNECTIONS)) {
    char info[512];
    dgram_trace(TRACE_CONNECTIONS, nullptr, "Authorization succeeded (%s)",
                vconn_info_text(vc, info, sizeof info, nullptr));
  }
  vc->vc_state = VC_STATE_CONNECTING;

  while (!(vc->flags & VC_FLAG_CLOSED) &&
         (vc->vc_state == VC_STATE_CONNECTING || vc->vc_state == VC_STATE_ESTABLISHED)) {
    // The timer's test made now: nothing goes out late for a conversation
    // its next scan would close.
    if (vconn_expired(vc, dgram_global_tick.load(std::memory_order_relaxed))) {
      vconn_mark_closed(vc);
      break;
    }
    dgram_packet* p = vconn_take_pending(vc);
    if (!p) break;
    dgram_meta* m = dgram_meta_of(p);
    m->send_src_addr = vc->local_addr;
    m->send_src_port = vc->local_port;
    m->send_dst_addr = vc->server_addr;
    m->send_dst_port = vc->server_port;
    // Datagrams held before the statistics record existed were not
    // counted on arrival.
    if (uncounted > 0) {
      uncounted--;
      if (vc->stats) dgram_seam.stats.count(vc->stats, VC_COUNT_SENT2, transport_length(p));
    }
    dgram_forward(vc, &p);
    dgram_packet_free(p);
    vconn_lock(vc);
  }
  vconn_unlock(vc);
  vconn_release(vc, 0, 0);
  return 0;
}

// A registration that answers 0 to the worker found its state broken (the
// worker's own reference keeps the record, so it cannot have gone): the
// connection is unlocked and marked closed, and only that reference is
// left to drop.
int registration_broken(vconn* vc) {
  vconn_release(vc, 0, 0);
  return 0;
}

}  // namespace

void dgram_authorize_worker(void* item) { dgram_authorize(static_cast<vconn*>(item)); }

int dgram_authorize_idle_limit(const char* prefix) {
  char key[128];
  snprintf(key, sizeof key, "%s.dgram_authorize.max_idle_threads", prefix);
  return config_get_int(key, 10);
}

int dgram_authorize(vconn* vc) {
  dgram_trace(TRACE_QUEUE, nullptr, "Dequeuing packet from authorization queue");
  auth_run a{vc, tr_conn_info{}};
  vconn_lock(vc);
  if (vc->vc_state != VC_STATE_RULE_CHECK)
    return end_run(a, "Authorize called when vc_state is not rule check");

  // Statistics record and control-server entry.
  vc->csvr.kill = vconn_kill;
  vc->csvr.owner = vc;
  if (!vc->stats) vc->stats = dgram_seam.stats.alloc();
  STATS_INFO* stats = vc->stats;
  stats->client = socket_address(vc->client_addr, vc->client_port);
  stats->req_dest = socket_address(vc->req_addr, vc->req_port);
  vc->csvr.stats = stats;
  const int uncounted = vc->vc_pending.count;

  const make_protocol_id_fn make_protocol_id = dgram_options.hooks.make_protocol_id;
  if (!make_protocol_id)
    fatal_exit(
        1, "610 Internal error: Proxy did not supply function for creating a protocol identification string");
  if (make_protocol_id(vc->protocol_id, &vc->req_port, vc->service) != 0) {
    log_message("Protocol string truncated");
    return end_run(a, "Bad protocol string");
  }
  vc->protocol_id[sizeof vc->protocol_id - 1] = '\0';
  stats_set_string(stats, STATS_PROTOCOL, vc->protocol_id);

  if (!stats_register_state(vc)) return registration_broken(vc);
  // Closed while its statistics record was registered: closing has found
  // no control-server entry to remove, so none may be made now (it would
  // keep the connection for ever).
  if (vc->vc_state != VC_STATE_RULE_CHECK) return end_run(a, nullptr);
  if (!csvr_register_state(vc)) return registration_broken(vc);
  // Closed during the second: closing may be ending the record right now.
  if (vc->vc_state != VC_STATE_RULE_CHECK) return end_run(a, nullptr);
  stats->conn_id = vc->csvr.id;
  stats_publish(stats);

  const dgram_packet* first = vc->vc_pending.head;
  if (!first) {
    log_message("401 Internal error: vc_pending queue is empty (%s, line %d)", __FILE__, __LINE__);
    return end_run(a, "empty pending queue");
  }
  // The main thread only appends to the queue; the worker alone takes from
  // it, so the first datagram stays put while the record is unlocked.  The
  // statistics record is the worker's until it locks again: a close
  // meanwhile leaves the record's end to it.
  vc->stats_busy = 1;
  vconn_unlock(vc);
  dgram_trace(TRACE_CONNECTIONS, first, "Doing address maps and authorization checks");

  describe_call(a, first);

  vconn_lock(vc);
  if (vc->vc_state == VC_STATE_RULE_CHECK) stats->dest = a.record.destination.address;
  vconn_unlock(vc);

  if (!a.reason) check_rules(a);
  a.refused = a.reason || a.result != 0;

  vc->tos_control = a.record.tos_control;
  if (const on_authorized_fn hook = dgram_options.hooks.on_authorized) hook(vc);
  uint8_t new_flags = 0;
  int idle_limit = 0;
  read_limits(a, &new_flags, &idle_limit);

  vconn_lock(vc);
  vc->stats_busy = 0;
  vconn_kill_message(vc);  // a kill during the check
  vc->flags |= new_flags;
  if (idle_limit) vc->idle_limit = idle_limit;
  if (a.reason && !has_message(stats)) set_message(stats, a.reason);
  // Closed during the check: the record's end was left to the worker.
  if (vc->vc_stats_state == VC_REG_UNREGISTER_ASKED && !stats_unregister_state(vc)) return 0;
  if (vc->vc_state != VC_STATE_RULE_CHECK) return end_run(a, "state is not rulecheck");

  take_addresses(vc, a.record);
  if (!a.refused && !vconn_fix_addresses(vc, &a.record)) return end_run(a, "Error fixing up addresses");

  if (a.record.flags & TR_CONN_DEBUGTRACE) vc->flags |= VC_FLAG_DEBUG;
  if (a.record.flags & TR_CONN_LOGLEVEL_LOW) vc->flags |= VC_FLAG_LOGLEVEL_LOW;
  if ((vc->flags & VC_FLAG_DEBUG) && dgram_seam.policy.trace_conn)
    dgram_seam.policy.trace_conn(&a.record, vc->csvr.id);
  free_record(a);

  if (a.refused) {
    // The refusal goes out while the connection is held in its rule check,
    // so nothing can end it between this test and the send.  A conversation
    // killed or idle past its limit while the check was slow (sarnex down,
    // say) has ended: its client hears nothing more.
    if (!(vc->flags & VC_FLAG_CLOSED) &&
        !vconn_expired(vc, dgram_global_tick.load(std::memory_order_relaxed)))
      dgram_prog->packet->deny(first);
    const char* why = a.reason ? a.reason : a.result == 1 ? kNoUser : nullptr;
    if (why)
      set_message(stats, why);
    else if (!has_message(stats))
      set_message(stats, kRefused);
    dgram_trace(TRACE_QUEUE, nullptr, "Authorization failed. %s", stats_get_string(stats, STATS_MESSAGE));
    return end_run(a, nullptr);
  }
  if (dgram_options.reauthorize_on_reconfigure &&
      vc->generation != dgram_config_generation.load(std::memory_order_relaxed)) {
    set_message(stats, kStale);
    return end_run(a, nullptr);
  }
  return allow(a, uncounted);
}

// ---------------------------------------------------------------------------

int vconn_fix_addresses(vconn* vc, const tr_conn_info* record) {
  if (vc->server_addr == 0 || is_local_address(&vc->server_addr))
    vc->server_addr = has_redirect(vc->redirect_addr) ? vc->redirect_addr : 0;
  if (vc->server_port == 0) vc->server_port = vc->redirect_port;
  if (vc->local_addr == 0) vc->local_addr = record->destination.interface_address;
  const bool local_ok = vc->local_addr != 0 || (record->flags & TR_CONN_TO_LOCAL);
  if (!vc->req_addr || !vc->req_port || !vc->client_addr || !vc->client_port || !vc->server_addr ||
      !vc->server_port || !local_ok) {
    char info[512];
    log_message("401 Internal error: addresses not set in virtual connection record%s",
                vconn_info_text(vc, info, sizeof info, nullptr));
    return 0;
  }
  // A connection handed over keeps the local port the rule check gave (0:
  // the client's own) and never sees an answer to send on to the client.
  const bool hand_over = dgram_prog->layout.hand_over;
  if (vc->local_port == 0 && !hand_over && !vconn_take_local_port(vc)) return 0;
  if (vc->to_client_addr == 0) vc->to_client_addr = vc->req_addr;
  if (vc->to_client_port == 0 && !hand_over) vc->to_client_port = vc->req_port;
  if (vc->stats) vc->stats->nat_src = socket_address(vc->local_addr, vc->local_port);
  vc->answer_addr = vc->server_addr;
  vc->answer_port = vc->server_port;
  return 1;
}
