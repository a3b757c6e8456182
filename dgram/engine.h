// The datagram proxy engine as a proxy program sees it: the program's
// record, start-up, and the few services a program's module calls.  A
// program's module (dgram/tavrin/, dgram/fesslid/, dgram/olvast/) uses
// nothing of the engine but this header.
//
// A program is one const dgram_program, filled with designated
// initialisers: its prefix and protocol, its listeners' defaults, the
// layout choices the engine makes for it, the packet layer of its protocol
// and its hooks.  Its main() hands the record to dgram_start, which fills
// the proxy_options record from it and from the configuration, detaches,
// installs the options, sets up every engine structure, opens the packet
// driver, starts the timer thread and the authorization queue, and runs the
// main loop until the process ends.
#pragma once

#include <cstdint>

#include "dgram/cksum.h"
#include "dgram/options.h"

struct dgram_packet;
struct packet_dispatch_node;
struct vconn;

// The packet layer of a program's protocol: what the engine does to a
// datagram that depends on whether it carries UDP or a TCP SYN.
struct dgram_packet_ops {
  // The check after the header is decoded: 1 to dispatch, 0 dropped (the
  // reason logged here when a log is due).  Sets the payload offset and
  // length.
  int (*validate)(dgram_packet* packet);
  // Fills a dispatch key from the datagram's own addresses and ports (its
  // IP and transport headers).
  void (*key)(packet_dispatch_node* key, const uint8_t* ip, const uint8_t* transport);
  // Before a datagram without PACKET_UNCHANGED is written: 0, or -1 to
  // write nothing.
  int (*rewrite)(dgram_packet** packet);
  // The answer to a refused datagram, as the deny action says.
  void (*deny)(const dgram_packet* refused);
  // Reads the layer's own settings under the program's prefix at start-up;
  // null: the layer has none.
  void (*configure)(const char* prefix);
};

// The UDP layer's (dgram/udp.cc): udp_validate, the UDP ports,
// packet_rewrite with the UDP port rewrite, and ICMP destination
// unreachable (port or host); no settings of its own.
extern const dgram_packet_ops dgram_udp_packet;

// The TCP SYN layer's (the all-ports program, dgram/tcp.cc):
// tcp_syn_validate (with "<prefix>.skip_unknown_options", read at start-up
// by tcp_syn_configure), the TCP ports, mark_translate in place of a
// rewrite (the driver translates the SYN with its connection's FastPath
// rule), and a reset, ICMP destination unreachable or nothing for a
// refused SYN.
extern const dgram_packet_ops dgram_tcp_syn_packet;

// How a program's new connections meet the authorization-thread limit
// ("<prefix>.csvr.max_conns") and the pause after each of them.  All false
// is the engine's usual way: the limit read with negative values taken as
// 0 and logged "120 information: connections thread limit <key>=<value>";
// a new conversation that finds more workers running than a positive limit
// and none idle is not made at all; "<prefix>.time_wait_thread"
// milliseconds of pause after each new connection.
struct dgram_thread_choices {
  // No "<prefix>.time_wait_thread" key and no pause after a new connection.
  bool no_pause;
  // The limit as read, 0 and negative values included, and logged as
  // "120 connections thread limit = <value>".
  bool limit_as_read;
  // The limit tested after the new connection was made and linked, just
  // before it is posted: when more workers run than the limit (a limit of
  // 0 or below included) and none is idle, the 301 line is logged and that
  // connection is closed.  A limit of 0 lets one worker run at a time; a
  // negative one lets none start, so every new conversation is closed.
  bool limit_at_post;
};

// The engine's choices for a program.
struct dgram_layout {
  // Default unnumbered range (host order), read from
  // "<prefix>.low_unnumbered_port" and "<prefix>.high_unnumbered_port"; a
  // range it cannot use falls back to these with the 404 message.  0 to 0:
  // the program has no unnumbered ports.
  uint16_t low_unnumbered;
  uint16_t high_unnumbered;
  // Destination port of server-side keys and find_destination answers
  // (host value); 0 none.
  int fixed_server_port;
  // An authorized connection waits for the server's first answer through a
  // server dispatch node (else a server-side PDN is added at once).
  bool server_dispatch;
  // The server dispatch tree is consulted on arrival (else only the packet
  // dispatch tree).
  bool server_tree;
  // The program hands "<prefix>.pass_ports_id_udp" back to the driver.
  bool pass_ports;
  // "<prefix>.deny_action" with this default ("host_unreachable", ...);
  // null: no key, the program drops refused datagrams silently.
  const char* deny_default;
  // An authorized connection is handed over whole after its first datagram
  // (the all-ports program): no server-side dispatch node is added, the
  // held datagram goes to on_forward at once, no port of the firewall's own
  // is taken (the local port stays as the rule check gave it) and the port
  // towards the client is left unset; a datagram for the firewall itself
  // with no redirection is refused without a drop line.
  bool hand_over;
  // The authorization-thread limit and the pause after a new connection.
  dgram_thread_choices threads;
};

struct dgram_program {
  // Log identity, first part of every configuration key, name of the
  // trace file and of the authorization queue.
  const char* prefix;
  // The services-file lines the program takes ("udp", "tcp"), also written
  // in the "122" line.
  const char* protocol;
  // The IP protocol of its calls (17, 6): of the connection information and
  // of the packet proxy filters.
  int ip_protocol;
  // Seconds of idleness of a listener's connections unless the services
  // file's keys say otherwise ("<prefix>.timeout").
  int default_timeout;
  dgram_layout layout;
  const dgram_packet_ops* packet;
  proxy_hooks hooks;
  // Whether the services file's single numeric ports (not ranges, not
  // service names) are taken, asked at every reading of the file; null:
  // always.
  bool (*single_ports)();
};

// ---------------------------------------------------------------------------
// Start-up and the main loop

// Fills the options record for the program: the engine's settings
// (dgram_read_options), the program's hooks, the deny action, the
// unnumbered range and the server dispatch mode and fixed server port.
// Result 0.
int dgram_program_options(const dgram_program* program, proxy_options* options);

// dgram_program_options, then start-up; never returns.  argc and argv are
// passed along, not used.
[[noreturn]] void dgram_start(int argc, char** argv, const dgram_program* program);

// The main loop; never returns.
[[noreturn]] void dgram_main_loop();

// Reads the authorization-thread limit ("<prefix>.csvr.max_conns", default
// 256; 0 means no limit) and the pause after a new connection
// ("<prefix>.time_wait_thread", milliseconds, default 1), negative values
// taken as 0, and logs both; or as the program's thread choices say.
void dgram_read_thread_settings();

// The main loop's state, and one pass of it (a seam for tests: the loop is
// dgram_loop_init and then dgram_loop_pass for ever).
struct dgram_loop {
  dgram_packet* packet;  // the receive packet
  int errors;            // consecutive driver errors
  int last_generation;   // the reconfigure generation last acted on; -1 at first
  bool read_last;        // the last pass read a record: the next reads without waiting
};

// Allocates the receive packet ("701 FATAL: can't allocate memory for
// packet buffer", status 1, when it cannot) and notes the main thread.
void dgram_loop_init(dgram_loop* loop);

// A reconfiguration when one was asked for (and no driver error is
// pending), one read of the driver, dispatch of what came (after the
// reconfiguration that a "RECONFIG" during the read's wait asked for) or
// recovery from a failed read.  The read waits up to 10 seconds for a record, except
// right after a pass that read one: under load the next record is usually
// there already, and one call per record is saved; when it is not, the
// non-blocking read finds nothing and the next pass waits.  Failed reads:
//
//   2nd error in a row     the driver reopened, the filters installed again
//   3rd, 4th               closed, a pause of that many seconds, reopened
//   5th                    "701 FATAL: Unrecoverable errors communicating
//                          with VPN driver; quitting", status 1
//
// then the receive packet readied for the next read.
void dgram_loop_pass(dgram_loop* loop);

// The wait of one driver read.
constexpr int DGRAM_READ_WAIT_MS = 10000;

// ---------------------------------------------------------------------------
// Services for the program's module

// Reads the services file for the program's protocol and installs its
// listeners (none when the file cannot be read), then, for a program with
// pass ports, reads the pass-ports list again.
void dgram_services_reload();

// The reload of a service program: ends the program ("118 daemon exiting
// -- <prefix> has been disabled", status 0) when the key named by its
// prefix is not true, else dgram_services_reload.  The configuration is
// re-checked first: the change test that called may have seen config.cf
// change before the configuration cache did.
void dgram_proxy_reload();

// Seconds between two ticks of the global timer.
constexpr int TIMER_TICK_SECONDS = 10;

// The service programs' reload test: calls reload when qel.cf or config.cf
// changed (each tested at most every 9 seconds, qel.cf first, the test
// stopping at the first file found changed).  Reloads from the main thread
// and the timer thread run one at a time.
void dgram_reload_if_changed(void (*reload)());
// Test seam: forget the change tests of both files.
void dgram_reload_reset();

// Logs the message when a format is given (printf conversions and "%M"),
// closes the packet driver and ends the process with the status.
[[noreturn]] void fatal_exit(int status, const char* format, ...);

// ---------------------------------------------------------------------------
// A connection as a program's on_forward hook sees it (the record locked)

// Connection flags a program reads or sets.
constexpr uint8_t DGRAM_CONN_LOGLEVEL_LOW = 0x08;  // the rule said low log level
constexpr uint8_t DGRAM_CONN_NOCACHE = 0x10;       // the rule said ".nocache"
// Handed over (or refused without a word): the connection ends without a
// "121 Statistics:" line of its own.
constexpr uint8_t DGRAM_CONN_HANDED_OVER = 0x20;

// Addresses and ports in network order.
struct dgram_conn {
  uint32_t arrival_addr;  // interface the datagram arrived on
  uint32_t client_addr;
  uint16_t client_port;
  uint32_t req_addr;  // the client's requested destination
  uint16_t req_port;
  uint32_t local_addr;  // the firewall's source towards the server
  uint16_t local_port;
  uint32_t server_addr;
  uint16_t server_port;
  uint32_t tos_control;
  uint32_t rule_id;  // of the statistics record; 0 without one
  uint8_t flags;     // DGRAM_CONN_* among others
  const char* protocol_id;
};

// The connection with the datagram about to be forwarded.
void dgram_conn_get(const vconn* vc, const dgram_packet* packet, dgram_conn* out);
// Sets flags on the connection.
void dgram_conn_set_flags(vconn* vc, uint8_t flags);

// ---------------------------------------------------------------------------
// A program module's view of a datagram and its own listeners

// Where a datagram's transport payload lies and what it is sent with: for
// the hooks that read or change the payload (on_forward, find_destination).
struct dgram_datagram {
  uint8_t* payload;        // the transport payload (the UDP data)
  int payload_length;      // bytes of it, as the transport header gives them
  uint32_t src_addr;       // the IP source as the datagram arrived (network order)
  uint32_t send_src_addr;  // the source it is written with (network order; set before on_forward)
  uint16_t send_src_port;  // network order
};

// Fills the view of a datagram the packet layer has validated.
void dgram_datagram_of(dgram_packet* packet, dgram_datagram* view);

// A listener a program sets up itself rather than from the services file:
// a destination port range, the source ports it accepts (host order), the
// idle time-out in seconds and the service name; no redirection.
struct dgram_listen_entry {
  uint16_t low_port;
  uint16_t high_port;
  uint16_t low_src_port;
  uint16_t high_src_port;
  int timeout;
  const char* name;
};

// Installs exactly these listeners as the program's whole set, as a reload
// of the services file would (the port list, the "122" line when the set
// changed, the packet proxy filters).  Result 0.
int dgram_listeners_set(const dgram_listen_entry* entries, int count);
