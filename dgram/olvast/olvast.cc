/*
 * Describes a TCP program to the datagram engine and hands its connections over to the fast path.
 * When a packet is forwarded, the connection's addresses, ports and flags become a rule; once that
 * is set, the connection is marked and the engine is told to write the packet and close. The
 * reconfigure and timer hooks share one reload, run through dgram_reload_if_changed.
 */
#include "dgram/olvast/olvast.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "runtime/conf/config.h"
#include "runtime/log/log.h"

namespace {

constexpr uint16_t kRuleFlags = 0x61;
constexpr uint16_t kRuleNoCache = 0x80;
constexpr uint16_t kRuleLogged = 0x06;

}  // namespace

constexpr dgram_program olvast_program = {
    .prefix = OLVAST_PREFIX,
    .protocol = "tcp",
    .ip_protocol = IPPROTO_TCP,
    .default_timeout = 30,
    .layout =
        {
            .low_unnumbered = 0,
            .high_unnumbered = 0,
            .fixed_server_port = 0,
            .server_dispatch = false,
            .server_tree = false,
            .pass_ports = false,
            .deny_default = "reset_connection",
            .hand_over = true,
            .threads = {},
        },
    .packet = &dgram_tcp_syn_packet,
    .hooks =
        {
            .make_protocol_id = olvast_make_protocol_id,
            .on_reconfigure = olvast_on_reconfigure,
            .on_timer = olvast_on_timer,
            .on_forward = fastpath_forward,
            .find_destination = nullptr,
            .on_rule_keyword = nullptr,
            .on_authorized = nullptr,
        },
    .single_ports = olvast_single_ports,
};

// The port arrives in network order, so port 80 gives "80/tcp". snprintf returns the length it
// needed, so a truncated id counts as a failure, -1.
int olvast_make_protocol_id(char* buf, const uint16_t* port, const char* /*service*/) {
  const int n = snprintf(buf, DGRAM_PROTOCOL_ID_SIZE, "%d/tcp", ntohs(*port));
  return n > 0 && n < DGRAM_PROTOCOL_ID_SIZE ? 0 : -1;
}

void olvast_on_reconfigure(int) { dgram_reload_if_changed(olvast_reload); }

void olvast_on_timer(time_t now, time_t previous) {
  if (now - previous < TIMER_TICK_SECONDS) return;
  dgram_reload_if_changed(olvast_reload);
}

void olvast_reload() { dgram_proxy_reload(); }

bool olvast_single_ports() {
  const int sibling = config_get_bool("tcp-qel", 1) == 1;
  // The default is the opposite of tcp-qel: with neither key set, sibling is true and single
  // false. Both are true only when the olvast key is set explicitly, and then the warning changes
  // nothing in the result.
  const bool single = config_get_bool("olvast.handle_single_ports", sibling ? 0 : 1) == 1;
  if (single && sibling)
    log_message(
        "343 olvast Warning: olvast.handle_single_ports is set, AND tcp-qel is enabled. This means that "
        "single "
        "ports will be handled by tcp-qel. You want to correct one of these settings.");
  return single;
}

// Clearing the whole record first matters because the caller passes an uninitialized one.
void fastpath_rule_build(const dgram_conn& c, fastpath_rule* r) {
  memset(r, 0, sizeof *r);
  r->arrival = c.arrival_addr;
  r->client = c.client_addr;
  r->requested = c.req_addr;
  r->local = c.local_addr;
  r->server = c.server_addr;
  r->requested_port = c.req_port;
  r->local_port = c.local_port;
  r->server_port = c.server_port;
  r->tos = static_cast<uint16_t>(c.tos_control);
  // Every rule carries 0x61. No-cache adds 0x80, and a connection without DGRAM_CONN_LOGLEVEL_LOW
  // adds 0x06, so with both the value is 0xE7.
  uint16_t flags = (c.flags & DGRAM_CONN_NOCACHE) ? kRuleFlags | kRuleNoCache : kRuleFlags;
  if (!(c.flags & DGRAM_CONN_LOGLEVEL_LOW)) flags |= kRuleLogged;
  r->flags = flags;
  r->rule_id = c.rule_id;
  snprintf(r->protocol_id, sizeof r->protocol_id, "%s", c.protocol_id ? c.protocol_id : "");
}

int fastpath_forward(vconn* vc, dgram_packet** packet) {
  dgram_conn c;
  dgram_conn_get(vc, *packet, &c);
  // A connection already handed over has its rule, so a further packet is written without setting
  // it twice.
  if (c.flags & DGRAM_CONN_HANDED_OVER) return DGRAM_FORWARD_WRITE_CLOSE;
  fastpath_rule rule;
  fastpath_rule_build(c, &rule);
  // Returning before the mark is set leaves the connection eligible for another attempt on a later
  // call.
  if (fastpath_set_rule(&rule, 1) != 0) return DGRAM_FORWARD_DROP;
  dgram_conn_set_flags(vc, DGRAM_CONN_HANDED_OVER);
  return DGRAM_FORWARD_WRITE_CLOSE;
}

void olvast_main(int argc, char** argv) { dgram_start(argc, argv, &olvast_program); }
