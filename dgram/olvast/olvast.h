// olvast, the all-ports TCP service proxy: the datagram engine's all-ports
// form with a module that sees only the first SYN of each TCP connection to
// the ports of qel.cf's TCP entries, authorizes it like a datagram
// conversation, and hands an allowed connection to the kernel module as a
// FastPath rule; the kernel then carries the rest of the connection without
// the proxy.  A refused SYN gets a reset (by default), an ICMP unreachable
// or nothing.
#pragma once

#include <cstdint>
#include <ctime>

#include "dgram/engine.h"
#include "policy/kmod.h"

// The program prefix.
constexpr const char* OLVAST_PREFIX = "olvast";

// The program: TCP SYNs, no unnumbered ports, no server dispatch, no
// pass-ports list, connections handed over whole, deny action
// "reset_connection" unless "olvast.deny_action" says otherwise, time-out
// 30 seconds, single ports as olvast_single_ports says.
extern const dgram_program olvast_program;

// The hooks.  make_protocol_id: "%d/tcp" with the requested port (network
// order in *port); 0, or -1 when nothing fitted.  on_reconfigure and
// on_timer reload as tavrin's do (qel.cf or config.cf changed; the timer's
// at most once in 10 seconds).
int olvast_make_protocol_id(char* buf, const uint16_t* port, const char* service);
void olvast_on_reconfigure(int unused);
void olvast_on_timer(time_t now, time_t previous);

// The reload: ends the program ("118 daemon exiting -- olvast has been
// disabled", status 0) when the key "olvast" is not true; installs the TCP
// listeners of qel.cf (none when it cannot be read).
void olvast_reload();

// Whether single numeric ports of qel.cf are taken: "olvast.handle_single_ports",
// by default true exactly when the sibling TCP proxy's switch "tcp-qel"
// (default true) is off.  When both are on, single ports are taken and the
// 343 warning says that the sibling handles them too.
bool olvast_single_ports();

// The FastPath rule of a connection (the SYN's arrival address among its
// fields): 136 bytes, every field the table does not name zero, the
// client's port not given.  Rule flags 0x61, 0xE1 with ".nocache", and
// 0x06 added unless the rule said low log level.
void fastpath_rule_build(const dgram_conn& conn, fastpath_rule* rule);

// The on_forward hook: hands the connection to the kernel module as a
// FastPath rule ("401 Internal error: set FastPath rule ioctl fails (%M)"
// unless the module answers EACCES).  DGRAM_FORWARD_WRITE_CLOSE (the SYN
// is written for the module to translate, the connection closed and marked
// handed over) or DGRAM_FORWARD_DROP (refused: the SYN is dropped and the
// client's next SYN tries again).  A connection already handed over gives
// DGRAM_FORWARD_WRITE_CLOSE without a new rule.
int fastpath_forward(vconn* vc, dgram_packet** packet);

// The engine with olvast_program; never returns.
[[noreturn]] void olvast_main(int argc, char** argv);
