// tavrin, the generic UDP service proxy: the datagram engine with a module
// that proxies every UDP service of the services file qel.cf.  Connections
// are named "<port>/udp" towards sarnex and the statistics records; the
// services are read again whenever qel.cf or config.cf changes.
#pragma once

#include <cstdint>
#include <ctime>

#include "dgram/engine.h"

// The program prefix.
constexpr const char* TAVRIN_PREFIX = "tavrin";

// The program: UDP, unnumbered ports 10001-11000 by default, server
// dispatch, the pass-ports list, deny action "host_unreachable" unless
// "tavrin.deny_action" says otherwise, and the three hooks below.
extern const dgram_program tavrin_program;

// The hooks.  make_protocol_id: "%d/udp" with the requested port (network
// order in *port); 0, or -1 when nothing fitted.  on_reconfigure reloads
// when qel.cf or config.cf changed (each tested at most every 9 seconds,
// qel.cf first); on_timer does the same when a tick's 10 seconds passed.
int tavrin_make_protocol_id(char* buf, const uint16_t* port, const char* service);
void tavrin_on_reconfigure(int unused);
void tavrin_on_timer(time_t now, time_t previous);

// The reload: ends the program ("118 daemon exiting -- tavrin has been
// disabled", status 0) when the key "tavrin" is not true; installs the UDP
// listeners of qel.cf (none when it cannot be read); reads the pass-ports
// list again.  Reloads from the main thread and the timer thread run one at
// a time.
void udp_proxy_reload();

// The engine with tavrin_program; never returns.
[[noreturn]] void tavrin_main(int argc, char** argv);

// Test seam: forget the change tests of both files.
void tavrin_reload_reset();
