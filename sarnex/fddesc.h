// The daemon's descriptor table: one record per open socket of the select
// loop other than the listening sockets (accepted query connections and
// outgoing connections to proxies' control ports), the master read and
// write sets that the loop waits on, and the iteration over a set.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct csvr;

// Record types and control-port client subtypes.
enum : uint16_t { SARNFD_SERVER = 0, SARNFD_CLIENT = 1 };
enum : uint16_t { SARNFD_LIST = 1, SARNFD_KILL = 2, SARNFD_RECONFIG = 3 };

// A request line of at most 3,099 characters and its newline; replies are
// kept within the same size.
constexpr size_t SARNEX_LINE_SIZE = 3100;

struct fddesc {
  int fd;
  uint32_t cursor;              // "D" listing: 0 none, else the sequence number it continues below
  size_t pending;               // bytes of line still to send
  char line[SARNEX_LINE_SIZE];  // the reply (or the command to a proxy) being sent
  fddesc* next;
  uint16_t type;
  uint16_t subtype;
  char* reply;  // a proxy's reply being collected (heap)
  size_t reply_cap;
  size_t reply_len;
  time_t deadline;  // 0 none
  csvr* daemon;     // the proxy a client talks to
  // Request bytes received and not yet served: the start of the next
  // request, and any whole requests sent after it in the same write.  One
  // byte more than a line: a carriage return before the newline does not
  // count towards the line's length.
  char in[SARNEX_LINE_SIZE + 1];
  size_t in_len;
  bool sweep_on_close;  // a LIST client whose closing moves the sweep on
  // A query connection's peer and what it may send (sarnex/peer.h), set
  // when the connection is accepted.
  uid_t peer_uid;
  uint8_t rights;
  // Called by fddesc_close once the descriptor is closed and before the
  // record is freed (the descriptor's number is still in fd); null: none.
  void (*on_close)(const fddesc* d);
};

// A new zeroed record for the descriptor, at the head of the table.
fddesc* fddesc_new(int fd, uint16_t type);
fddesc* fddesc_find(int fd);
// Records from the newest; the next is read before the visit, so the
// visit may close the one it is given.
template <class Visit>
void fddesc_each(Visit visit);
fddesc* fddesc_first();

// Closes the descriptor and frees its record: out of both master sets,
// the descriptor limit lowered, a failed close logged ("401 Internal
// error: Error closing socket %d (%s) at %s line %d"), then the record's
// on_close (a control-port client gives up its proxy's reference there,
// and a LIST client marked sweep_on_close moves the sweep on, once the
// descriptor is gone: the next client may get the same number).
void fddesc_close(fddesc* d);
// Frees the record alone (its descriptor stays open).
void fddesc_free(fddesc* d);

// Grows the reply buffer to hold more bytes; out of memory is fatal.
void fddesc_reply_reserve(fddesc* d, size_t more);

size_t fddesc_count();

// --- Master sets ---
extern fd_set master_read;
extern fd_set master_write;
extern int fd_limit;  // one more than the highest descriptor in use

void fdset_reset();
void fdset_add_read(int fd);
void fdset_add_write(int fd);
void fdset_remove_read(int fd);
void fdset_remove_write(int fd);
// Raises the limit past the descriptor.
void fdlimit_raise(int fd);
// Lowers the limit while the descriptor below it is in neither set.
void fdlimit_lower();

// Iteration over the descriptors of a set below a limit, in ascending
// order.  Only the position is kept: bits set after the iteration began
// are seen while the position has not passed them.  A 32-bit word of the
// set that is entirely 0 is skipped whole.
struct fd_iter {
  const fd_set* set;
  int limit;
  int pos;
};
void fd_iter_init(fd_iter* it, const fd_set* set, int limit);
int fd_iter_next(fd_iter* it);

// Logs "401 Internal error: Error closing socket %d (%s) at %s line %d"
// when closing fails; the close's result.
int sarnex_close(int fd, const char* file, int line);
#define SARNEX_CLOSE(fd) sarnex_close((fd), __FILE__, __LINE__)

// Back to an empty table (tests): records freed, descriptors left alone.
void fddesc_reset();

template <class Visit>
void fddesc_each(Visit visit) {
  for (fddesc* d = fddesc_first(); d;) {
    fddesc* next = d->next;
    visit(d);
    d = next;
  }
}
