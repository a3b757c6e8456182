/*
 * Keeps the records in a linked list, newest first, and in an array indexed by descriptor number,
 * so a lookup needs no walk. The master sets and fd_limit are separate state: creating a record
 * changes neither, so the caller has to add the descriptor and raise the limit. fddesc_close
 * undoes all of this, while fddesc_free drops the record alone.
 */
#include "sarnex/fddesc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/log/log.h"
#include "sarnex/memstat.h"

fd_set master_read;
fd_set master_write;
int fd_limit = 0;

namespace {

fddesc* head = nullptr;
size_t count = 0;
// The record of each descriptor, for the lookup of every readable or
// writable descriptor of a pass.
fddesc* by_fd[FD_SETSIZE];

bool in_range(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void unlink_record(fddesc* d) {
  for (fddesc** p = &head; *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      --count;
      break;
    }
  // The slot is cleared only if it still points to this record; a newer record for the same number
  // keeps its place.
  if (in_range(d->fd) && by_fd[d->fd] == d) by_fd[d->fd] = nullptr;
}

// The 32-bit word of a set that holds descriptor fd (the set's bits are
// little-endian words on this platform, so any word size reads the same).
uint32_t set_word(const fd_set* set, int fd) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  uint32_t w;
  memcpy(&w, reinterpret_cast<const unsigned char*>(set) + (fd / 32) * 4, sizeof w);
  return w;
}

}  // namespace

fddesc* fddesc_new(int fd, uint16_t type) {
  fddesc* d = static_cast<fddesc*>(calloc(1, sizeof(fddesc)));
  if (!d) memstat_out_of_memory();
  d->fd = fd;
  d->type = type;
  d->next = head;
  head = d;
  ++count;
  // A descriptor outside 0 to FD_SETSIZE - 1 is in the list, but fddesc_find returns null for it.
  if (in_range(fd)) by_fd[fd] = d;
  return d;
}

fddesc* fddesc_find(int fd) { return in_range(fd) ? by_fd[fd] : nullptr; }

fddesc* fddesc_first() { return head; }

size_t fddesc_count() { return count; }

void fddesc_free(fddesc* d) {
  if (!d) return;
  unlink_record(d);
  free(d->reply);
  free(d);
}

void fddesc_close(fddesc* d) {
  const int fd = d->fd;
  fdset_remove_read(fd);
  fdset_remove_write(fd);
  // Must come before on_close, which may register a new record under the same number.
  unlink_record(d);
  SARNEX_CLOSE(fd);
  fdlimit_lower();
  // The owner's side last: it may open the next client, which can get the
  // number just closed.
  if (d->on_close) d->on_close(d);
  free(d->reply);
  free(d);
}

void fddesc_reply_reserve(fddesc* d, size_t more) {
  if (d->reply_len + more <= d->reply_cap) return;
  // Doubling keeps repeated appends cheap: with 200 bytes held and 400 more wanted, 256 grows to
  // 512 and then 1024.
  size_t cap = d->reply_cap ? d->reply_cap : 256;
  while (cap < d->reply_len + more) cap *= 2;
  char* grown = static_cast<char*>(realloc(d->reply, cap));
  if (!grown) memstat_out_of_memory();
  d->reply = grown;
  d->reply_cap = cap;
}

void fddesc_reset() {
  while (head) fddesc_free(head);
  fdset_reset();
}

// --- Master sets ---

void fdset_reset() {
  FD_ZERO(&master_read);
  FD_ZERO(&master_write);
  fd_limit = 0;
}

void fdset_add_read(int fd) {
  if (in_range(fd)) FD_SET(fd, &master_read);
}
void fdset_add_write(int fd) {
  if (in_range(fd)) FD_SET(fd, &master_write);
}
void fdset_remove_read(int fd) {
  if (in_range(fd)) FD_CLR(fd, &master_read);
}
void fdset_remove_write(int fd) {
  if (in_range(fd)) FD_CLR(fd, &master_write);
}

void fdlimit_raise(int fd) {
  if (in_range(fd) && fd + 1 > fd_limit) fd_limit = fd + 1;
}

void fdlimit_lower() {
  // With 4 and 7 in the sets the limit is 8; once 7 is removed it drops to 5, past the unused 6
  // and 5.
  while (fd_limit > 0 && !FD_ISSET(fd_limit - 1, &master_read) && !FD_ISSET(fd_limit - 1, &master_write))
    --fd_limit;
}

void fd_iter_init(fd_iter* it, const fd_set* set, int limit) {
  it->set = set;
  it->limit = limit > FD_SETSIZE ? FD_SETSIZE : limit;
  it->pos = 0;
}

int fd_iter_next(fd_iter* it) {
  while (it->pos < it->limit) {
    const int fd = it->pos;
    // Words are tested only at multiples of 32, so a skip never passes over unvisited bits of
    // another word.
    if (fd % 32 == 0 && set_word(it->set, fd) == 0) {
      it->pos += 32;
      continue;
    }
    ++it->pos;
    if (FD_ISSET(fd, it->set)) return fd;
  }
  return -1;
}

int sarnex_close(int fd, const char* file, int line) {
  const int rc = close(fd);
  if (rc != 0)
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd, strerror(errno), file,
                line);
  return rc;
}
