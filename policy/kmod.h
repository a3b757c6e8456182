// Kernel-module interface: the control file that takes the firewall kernel
// module's ioctl requests, the raw-packet file that carries diverted
// datagrams, their records, and one wrapper per request.
//
// One control descriptor serves the whole process.  Every request holds the
// kernel-control mutex from kmod_control_acquire to kmod_control_release (or
// kmod_control_drop, which closes the descriptor so that the next request
// opens the file again), so requests are serialised.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "policy/tunhndl.h"
#include "runtime/packet/capfilter.h"

// Transparency record (requests getrealdest and TRANSPARENCY_SET).  Words in
// host order, addresses and ports in network order.
struct kmod_transparency {
  uint8_t protocol;  // 6
  uint8_t zero0[3];
  uint32_t far_address;  // real destination (getrealdest's answer) or where to connect
  uint16_t far_port;
  uint16_t zero1;
  uint32_t client_address;  // the accepted socket's peer, or the required source
  uint16_t client_port;
  uint16_t zero2;
  uint32_t local_address;  // the firewall's socket
  uint16_t local_port;
  uint8_t zero3[6];
  tunnel_words client_tunnel;
  tunnel_words far_tunnel;
};
static_assert(sizeof(kmod_transparency) == 64);
static_assert(offsetof(kmod_transparency, far_address) == 4);
static_assert(offsetof(kmod_transparency, far_port) == 8);
static_assert(offsetof(kmod_transparency, client_address) == 12);
static_assert(offsetof(kmod_transparency, client_port) == 16);
static_assert(offsetof(kmod_transparency, local_address) == 20);
static_assert(offsetof(kmod_transparency, local_port) == 24);
static_assert(offsetof(kmod_transparency, client_tunnel) == 32);
static_assert(offsetof(kmod_transparency, far_tunnel) == 48);

// Port-receive modes.
constexpr int32_t KMOD_PORT_RELEASE = 0;
constexpr int32_t KMOD_PORT_RECEIVE_1 = 1;  // listen entries with flag bit 1
constexpr int32_t KMOD_PORT_RECEIVE_2 = 2;
constexpr int32_t KMOD_PORT_RESET = 3;

// Port-receive record: the port in host order.
struct kmod_port_receive {
  int32_t mode;
  uint8_t protocol;
  uint8_t zero;
  uint16_t port;
};
static_assert(sizeof(kmod_port_receive) == 8);
static_assert(offsetof(kmod_port_receive, protocol) == 4);
static_assert(offsetof(kmod_port_receive, port) == 6);

// The kernel's key of a FastPath or kernel-tracked session, as the
// connection's statistics block holds it.
struct kmod_session_key {
  uint8_t bytes[8];
};
static_assert(sizeof(kmod_session_key) == 8);

// FastPath rule: hands a TCP connection, from its SYN on, to the kernel
// module.  Integers little-endian (host order), addresses and ports in
// network order.
struct fastpath_rule {
  uint32_t arrival;  // arrival interface address of the SYN
  uint8_t zero0[32];
  uint32_t client;
  uint32_t requested;  // the client's requested destination
  uint32_t local;      // local address towards the server
  uint32_t server;
  uint16_t client_port;  // 0: not given
  uint16_t requested_port;
  uint16_t local_port;
  uint16_t server_port;
  uint16_t tos;    // TOS control word of the connection
  uint16_t flags;  // rule flags
  uint32_t rule_id;
  char protocol_id[32];  // NUL-terminated
  uint8_t zero1[36];
};
static_assert(sizeof(fastpath_rule) == 136);
static_assert(offsetof(fastpath_rule, client) == 36);
static_assert(offsetof(fastpath_rule, requested) == 40);
static_assert(offsetof(fastpath_rule, local) == 44);
static_assert(offsetof(fastpath_rule, server) == 48);
static_assert(offsetof(fastpath_rule, client_port) == 52);
static_assert(offsetof(fastpath_rule, requested_port) == 54);
static_assert(offsetof(fastpath_rule, local_port) == 56);
static_assert(offsetof(fastpath_rule, server_port) == 58);
static_assert(offsetof(fastpath_rule, tos) == 60);
static_assert(offsetof(fastpath_rule, flags) == 62);
static_assert(offsetof(fastpath_rule, rule_id) == 64);
static_assert(offsetof(fastpath_rule, protocol_id) == 68);
static_assert(offsetof(fastpath_rule, zero1) == 100);

// Statistics description record.  The 32-bit address field cannot hold a
// pointer of this platform: it is written as 0 and what it points to travels
// after the record.
struct kmod_stats_record {
  char name[20];
  uint8_t zero[44];
  uint32_t word1;
  uint32_t word2;
  uint32_t data_address;  // always 0
};
static_assert(sizeof(kmod_stats_record) == 76);
static_assert(offsetof(kmod_stats_record, word1) == 64);
static_assert(offsetof(kmod_stats_record, word2) == 68);
static_assert(offsetof(kmod_stats_record, data_address) == 72);

// Request codes: ioctl type 'V', the number, the direction and the record's
// size in the usual Linux encoding.
constexpr unsigned long KMOD_GETREALDEST = 0xc0405664UL;
constexpr unsigned long KMOD_TRANSPARENCY_SET = 0x4040566bUL;
constexpr unsigned long KMOD_PORT_RECEIVE = 0x40085672UL;
constexpr unsigned long KMOD_SESSION_CHECK = 0x4008565eUL;
constexpr unsigned long KMOD_FASTPATH_KILL = 0x40085660UL;
constexpr unsigned long KMOD_FASTPATH_SET = 0x4088567dUL;
constexpr unsigned long KMOD_RELOAD_NOTIFY = 0x00005661UL;
constexpr unsigned long KMOD_STATS_DESCRIBE = 0xc04c5662UL;
constexpr unsigned long KMOD_STATS_SET = 0x404c565bUL;
constexpr unsigned long KMOD_STATS_GET = 0xc04c5663UL;
constexpr unsigned long KMOD_SET_FILTER = 0x4014567fUL;  // raw-packet file

static_assert(KMOD_GETREALDEST == _IOWR('V', 0x64, kmod_transparency));
static_assert(KMOD_TRANSPARENCY_SET == _IOW('V', 0x6B, kmod_transparency));
static_assert(KMOD_PORT_RECEIVE == _IOW('V', 0x72, kmod_port_receive));
static_assert(KMOD_SESSION_CHECK == _IOW('V', 0x5E, kmod_session_key));
static_assert(KMOD_FASTPATH_KILL == _IOW('V', 0x60, kmod_session_key));
static_assert(KMOD_FASTPATH_SET == _IOW('V', 0x7D, fastpath_rule));
static_assert(KMOD_RELOAD_NOTIFY == _IO('V', 0x61));
static_assert(KMOD_STATS_DESCRIBE == _IOWR('V', 0x62, kmod_stats_record));
static_assert(KMOD_STATS_SET == _IOW('V', 0x5B, kmod_stats_record));
static_assert(KMOD_STATS_GET == _IOWR('V', 0x63, kmod_stats_record));
static_assert(KMOD_SET_FILTER == _IOW('V', 0x7F, capfilter_record));
static_assert(KMOD_SET_FILTER == CAPFILTER_IOCTL);

// Full paths of the two files: under the directory named by the environment
// variable MORVAVELMARDIR, else /proc/net/velmar.
constexpr size_t KMOD_PATH_SIZE = 256;
void kmod_control_path(char* buf, size_t size);
void kmod_rawpacket_path(char* buf, size_t size);

// Plain opens (read-write) and close of the two files.  -1 with errno on
// failure.
int kmod_open_control();
int kmod_open_rawpacket();
int kmod_close_rawpacket(int fd);

// The process's control descriptor, with the kernel-control mutex held;
// opened on first use.  When the file cannot be opened: -1, errno kept, the
// mutex released and, with report set, "457 vpnDriver Error: ..." logged.
int kmod_control_acquire(int report);
// Releases the mutex.
void kmod_control_release();
// Closes the descriptor (the next request opens the file again) and
// releases the mutex.  errno is kept.
void kmod_control_drop(int fd);

// The ioctl.  size is the record's size, plus any data appended after the
// record (a filter's instructions).  On failure -1 with errno and, with a
// text, "401 Internal error: %s ioctl fails (%M)" unless a FastPath rule
// was refused with EACCES.
int kmod_ioctl(int fd, unsigned long code, void* record, size_t size, const char* text);

// The wrappers: 0, or -1 with errno.

// Copies the far port to the local port and asks for the real destination.
// ENOENT (the connection was not diverted) gives 0 with the local address
// as far address and no tunnel words.  Other failures are logged and drop
// the descriptor.  report: 457 when the file cannot be opened.
int getrealdest(kmod_transparency* record, int report);
// Stores a transparency record; a failure drops the descriptor and, with
// report, is logged.  The caller turns EEXIST into EADDRINUSE.
int TRANSPARENCY_SET(kmod_transparency* record, int report);
// Receive (mode 1 or 2), release (0) or reset (3) a port; failures logged.
int port_receive_control(int protocol, int port, int mode);
// port_receive_control, retried once after a reset.
int kdrv_port_receive(int protocol, int port, int mode);
// Whether the kernel still knows the session: the ioctl's own result.
int kdrv_session_check(const kmod_session_key* key);
// Ends a FastPath session; a failure drops the descriptor.
int fastpath_kill_session(const kmod_session_key* key);
// Hands a connection over; a failure drops the descriptor.  With report the
// ioctl's message is logged, without it a message of its own; an EACCES
// refusal is never logged.
int fastpath_set_rule(const fastpath_rule* rule, int report);
// Tells the module that the rules were loaded; silent, a failure drops the
// descriptor.
int kdrv_reload_notify();
// Statistics description requests; data (may be null) is what the record's
// address field stands for.  stats_describe logs its failure.
int stats_describe(kmod_stats_record* record, const void* data, size_t len);
int kdrv_stats_set(kmod_stats_record* record, const void* data, size_t len);
int kdrv_stats_get(kmod_stats_record* record);
