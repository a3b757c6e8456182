// The daemon's side of the proxies' control ports.  Every proxy serves a
// control port on 127.0.0.1; the daemon learns it from the high 16 bits of
// the connection ids the proxy registers, asks every proxy in turn for the
// ids of its live connections ("LIST", the sweep), has connections killed
// ("KILL"), tells the proxies to reload after every rule load ("RECONFIG")
// and to close everything at shutdown ("KILLALL").
//
// LIST and KILL run through the select loop as non-blocking client
// descriptors; RECONFIG and KILLALL are short exchanges of their own.
// Every connect and every wait for a proxy is bounded in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct fddesc;
struct conntab_proxy_ops;

// Seconds a connect to a control port may take.
constexpr int CSVR_CONNECT_WAIT = 2;
// Seconds a client descriptor waits for (more of) a reply.
constexpr int CSVR_REPLY_WAIT = 20;
// Longest reply collected from a proxy; a longer one fails the client.
constexpr size_t CSVR_REPLY_MAX = 1 << 20;

// The control-port record of one proxy.
struct csvr {
  csvr* next;
  std::string name;  // the service of the first connection registered from the port
  uint16_t clients;  // client descriptors that refer to the record
  uint16_t flags;    // CSVR_FAILED
  uint16_t port;
  std::vector<uint32_t> kill_queue;  // ids, 0 a free slot; grown by 8
  int kill_fd;                       // the KILL client, -1 none
};
constexpr uint16_t CSVR_FAILED = 0x1;

// The record of a port, or null; csvr_add makes one (newest first) when
// missing.
csvr* csvr_find(uint16_t port);
csvr* csvr_add(uint16_t port, const char* name);

// Connects the descriptor to 127.0.0.1 at the port within
// CSVR_CONNECT_WAIT seconds and leaves it non-blocking: 0, or -1.
int connect_csvr(int fd, uint16_t port);
// What the LIST and KILL clients connect with: connect_csvr, unless a test
// that must reach no port sets another.
extern int (*csvr_connect)(int fd, uint16_t port);

// The LIST sweep: started by the loop's housekeeping; asks the proxies one
// after the other and, when the last has answered, makes the ids they
// reported the current active ids.
void list_sweep_start();
void list_sweep_next(csvr* after);
bool list_sweep_running();
// Seconds the last sweep took (at least 1).
time_t list_sweep_duration();

// Queues a KILL of the id at the proxy and makes sure a KILL client sends
// the queue, last queued first.
void csvr_KILL(csvr* rec, uint32_t id);
// A registration of the id again: its queued KILL is cancelled.
void csvr_kill_cancel(uint16_t port, uint32_t id);

// What the connection table tells the proxies through these records
// (conntab_set_proxy_ops): a registration makes sure the port has a record
// named after the service and cancels a KILL of the id still queued; a
// kill queues a KILL at the port's record, when there is one.
const conntab_proxy_ops* csvr_conntab_ops();

// A proxy's reply bytes for a client descriptor, as readcommand returns:
// 0 close, 1 keep reading, 2 send the line.
int csvr_client_reply(fddesc* d, const char* bytes, size_t n);
// A client descriptor failed (end of stream, a failed receive or send):
// a LIST client's proxy is marked failed.  The caller closes it.
void csvr_client_failed(fddesc* d);

// "RECONFIG\n" to one proxy / to every proxy; "KILLALL\n" likewise.
void csvr_RECONFIG(csvr* rec);
void csvr_reconfig_all();
void csvrkillall(csvr* rec);
void csvr_killall_all();

// Back to no records and no sweep (tests).
void csvr_reset();
