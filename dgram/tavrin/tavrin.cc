/*
 * Describes the UDP service proxy to the datagram engine as one constant record of settings and
 * hooks, which tavrin_main passes to dgram_start. The reconfigure and timer hooks both hand
 * udp_proxy_reload to the engine's change test, so both share one reload path.
 */
#include "dgram/tavrin/tavrin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

constexpr dgram_program tavrin_program = {
    .prefix = TAVRIN_PREFIX,
    .protocol = "udp",
    .ip_protocol = IPPROTO_UDP,
    .default_timeout = 60,
    .layout =
        {
            .low_unnumbered = 10001,
            .high_unnumbered = 11000,
            .fixed_server_port = 0,
            .server_dispatch = true,
            .server_tree = true,
            .pass_ports = true,
            .deny_default = "host_unreachable",
            .hand_over = false,
            .threads = {},
        },
    .packet = &dgram_udp_packet,
    .hooks =
        {
            .make_protocol_id = tavrin_make_protocol_id,
            .on_reconfigure = tavrin_on_reconfigure,
            .on_timer = tavrin_on_timer,
            .on_forward = nullptr,
            .find_destination = nullptr,
            .on_rule_keyword = nullptr,
            .on_authorized = nullptr,
        },
    .single_ports = nullptr,
};

int tavrin_make_protocol_id(char* buf, const uint16_t* port, const char* /*service*/) {
  const int n = snprintf(buf, DGRAM_PROTOCOL_ID_SIZE, "%d/udp", ntohs(*port));
  // snprintf returns the length the full text needs, so a result equal to the buffer size already
  // means it was cut. Port 53 gives "53/udp", 6 characters.
  return n > 0 && n < DGRAM_PROTOCOL_ID_SIZE ? 0 : -1;
}

void tavrin_on_reconfigure(int) { dgram_reload_if_changed(udp_proxy_reload); }

void tavrin_on_timer(time_t now, time_t previous) {
  // A clock set back makes the difference negative, which also skips this call.
  if (now - previous < TIMER_TICK_SECONDS) return;
  dgram_reload_if_changed(udp_proxy_reload);
}

void udp_proxy_reload() { dgram_proxy_reload(); }

void tavrin_main(int argc, char** argv) { dgram_start(argc, argv, &tavrin_program); }

void tavrin_reload_reset() { dgram_reload_reset(); }
