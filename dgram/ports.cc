/*
 * Keeps the ports the program serves and tells the driver which ones to divert. Listener ranges
 * live in dgram_portlist, a bitmap answers whether a single port is covered, and a ring lends out
 * the unnumbered ports; ports_lock guards changes to them. ports_init has to run before the rest,
 * since it sets up the lock, the bitmap and the ring. Changing the list does not reach the driver
 * by itself: proxy_filters_install builds filter programs from the current list and sends them.
 */
#include "dgram/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dgram/driver.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/log/log.h"

padlock ports_lock;
portlist dgram_portlist;
port_ring dgram_port_ring;

namespace {

constexpr int kGrowth = 32;
constexpr size_t kMapBytes = 65536 / 8;

// One bit per port in host order, at byte port / 8 and bit port % 8: port 53 is bit 5 of byte 6.
uint8_t* port_map;
// The unnumbered range, host order.
uint16_t unnumbered_low;
uint16_t unnumbered_high;
bool range_exhausted = false;  // the range's settings were named since it last gave a port

// The TCP flag test of the all-ports program: SYN set; FIN, RST, PSH, ACK
// and URG clear.
constexpr uint32_t kSynAnyOf = 0x02;
// A SYN with ACK has flags 0x12, and 0x12 & 0x3D is 0x10, so it is left out; the two bits above
// URG are in neither mask.
constexpr uint32_t kSynNoneOf = 0x3D;

// Takes both ends in network order and includes both; reversed ends are swapped.
void map_range(uint16_t low_net, uint16_t high_net, bool on) {
  if (!port_map) return;
  uint32_t a = ntohs(low_net), b = ntohs(high_net);
  if (a > b) std::swap(a, b);
  // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never end the
  // loop when the range reaches 65535.
  for (uint32_t port = a; port <= b; port++) {
    const uint8_t bit = static_cast<uint8_t>(1u << (port & 7));
    if (on)
      port_map[port >> 3] |= bit;
    else
      port_map[port >> 3] &= static_cast<uint8_t>(~bit);
  }
}

// Holds ports_lock for the scope unless the caller already does.
class ports_hold {
 public:
  // The default arguments are evaluated where the object is created, so the padlock gets the
  // caller's file and line and not this constructor's.
  explicit ports_hold(int locked, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : take_(!locked), file_(file), line_(line) {
    if (take_) padlock_grab(&ports_lock, file_, line_);
  }
  ~ports_hold() {
    if (take_) padlock_release(&ports_lock, file_, line_);
  }
  // A copy would release the padlock a second time.
  ports_hold(const ports_hold&) = delete;
  ports_hold& operator=(const ports_hold&) = delete;

 private:
  bool take_;
  const char* file_;
  int line_;
};

// Sends one finished program to the driver; its listing goes to the trace
// file first.
int filter_send(const capfilter* prog) {
  if (FILE* trace = dgram_seam.trace(100)) capfilter_dump(trace, prog);
  const size_t size = capfilter_request_size(prog);
  auto* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) {
    errno = ENOMEM;
    log_message_unchecked("401 Internal error: %s ioctl fails (%M)", "Setting packet proxy filter");
    return -1;
  }
  // Stays -1 when encoding fails, so nothing is sent and the caller sees an error.
  int r = -1;
  if (capfilter_encode(prog, buf, size) > 0)
    r = dgram_seam.driver.request(driver_fd.load(), CAPFILTER_IOCTL, buf, size,
                                  "Setting packet proxy filter");
  free(buf);
  return r;
}

int finish_and_send(capfilter* prog) {
  if (capfilter_finish(prog) != 0) return -1;
  return filter_send(prog);
}

// The all-ports program's single program: the SYN test, then every range.
int install_tcp() {
  capfilter* prog = capfilter_new(proxy_filter_type());
  if (!prog) return -1;
  int r = capfilter_add_tcp_flags(prog, kSynAnyOf, kSynNoneOf);
  {
    // Held until the program is sent, so the list can't change between building and sending.
    padlock_guard hold(ports_lock);
    // With no second filter, single ports and ranges all go into this program.
    if (r == 0) r = proxy_filters_add_listeners(prog, nullptr);
    if (r == 0) r = finish_and_send(prog);
  }
  capfilter_free(prog);
  return r;
}

}  // namespace

void ports_init(uint16_t low_net, uint16_t high_net, int checking) {
  padlock_init(&ports_lock, PADLOCK_PORTS, checking);
  // A repeated call starts afresh: the old map is released here and the old ring below.
  free(port_map);
  port_map = static_cast<uint8_t*>(calloc(1, kMapBytes));
  if (!port_map) {
    log_message("701 FATAL: can't allocate memory for port map");
    driver_exit(1);
  }
  unnumbered_low = ntohs(low_net);
  unnumbered_high = ntohs(high_net);
  port_ring_free(&dgram_port_ring);
  // Both ends count, so 1024 to 5000 gives 3977 ports. A reversed range is passed on as 0, which
  // port_ring_init refuses, and the process ends.
  const int count = static_cast<int>(unnumbered_high) - static_cast<int>(unnumbered_low) + 1;
  if (port_ring_init(&dgram_port_ring, unnumbered_low, count > 0 ? count : 0) != 0) {
    log_message("401 Internal error: unable to allocate dynamic ports (%m)");
    driver_exit(1);
  }
  map_range(low_net, high_net, true);
}

// Takes network-order ports. Only an exact duplicate is skipped; a range that merely overlaps
// another gets its own entry. A non-zero locked says the caller already holds ports_lock.
int portlist_add(uint16_t low, uint16_t high, int locked) {
  ports_hold hold(locked);
  portlist& list = dgram_portlist;
  for (int i = 0; i < list.count; i++)
    if (list.ranges[i].low == low && list.ranges[i].high == high) return 0;
  if (list.count == list.capacity) {
    const size_t want = static_cast<size_t>(list.capacity + kGrowth) * sizeof(port_range);
    // Kept in a separate pointer so that the old list survives a failed realloc.
    auto* grown = static_cast<port_range*>(realloc(list.ranges, want));
    if (!grown) {
      log_message("401 Internal error: Unable to reallocate portlist");
      return -1;
    }
    list.ranges = grown;
    list.capacity += kGrowth;
  }
  list.ranges[list.count++] = {low, high};
  map_range(low, high, true);
  return 0;
}

// Needs the same pair of ends that was added; a range not on the list changes nothing and still
// gives 0.
int portlist_remove(uint16_t low, uint16_t high, int locked) {
  ports_hold hold(locked);
  portlist& list = dgram_portlist;
  for (int i = 0; i < list.count; i++) {
    if (list.ranges[i].low != low || list.ranges[i].high != high) continue;
    // Closes the gap and keeps the order; for the last entry it moves zero bytes.
    memmove(&list.ranges[i], &list.ranges[i + 1],
            static_cast<size_t>(list.count - i - 1) * sizeof(port_range));
    list.count--;
    map_range(low, high, false);
    break;
  }
  return 0;
}

// Expects host order, unlike the ranges passed to portlist_add, and gives 0 before the map exists.
int port_map_test(uint16_t port) { return port_map && (port_map[port >> 3] & (1u << (port & 7))) != 0; }

int proxy_filter_type() { return dgram_prog->ip_protocol == IPPROTO_TCP ? CAPFILTER_TCP : CAPFILTER_UDP; }

// Puts single ports into p and true ranges into r, or everything into p when r is null. It reads
// the list without locking, so the caller must hold ports_lock.
int proxy_filters_add_listeners(capfilter* p, capfilter* r) {
  const portlist& list = dgram_portlist;
  for (int i = 0; i < list.count; i++) {
    const uint16_t low = ntohs(list.ranges[i].low);
    const uint16_t high = ntohs(list.ranges[i].high);
    capfilter* to = (low == high || !r) ? p : r;
    if (capfilter_add_port(to, low, high) != 0) return -1;
  }
  return 0;
}

int proxy_filters_install() {
  if (proxy_filter_type() == CAPFILTER_TCP) return install_tcp();
  capfilter* p = capfilter_new(CAPFILTER_UDP);
  if (!p) return -1;
  padlock_grab(&ports_lock, __FILE__, __LINE__);
  // The unnumbered range goes into the first program, beside the single ports, although it is a
  // range.
  int result = capfilter_add_port(p, unnumbered_low, unnumbered_high);
  capfilter* r = capfilter_new(CAPFILTER_UDP);
  if (!r) {
    capfilter_free(p);
    padlock_release(&ports_lock, __FILE__, __LINE__);
    return -1;
  }
  if (result == 0) result = proxy_filters_add_listeners(p, r);
  // Nothing more goes to the module after a failure: it keeps the filters
  // it had, which divert at most datagrams the proxy then drops.
  if (result == 0) result = finish_and_send(p);
  if (result == 0) {
    // Marks the second program as the one for ranges before it is finished and sent.
    r->rec.selector = CAPFILTER_SELECTOR_RANGE;
    result = finish_and_send(r);
  }
  capfilter_free(p);
  capfilter_free(r);
  padlock_release(&ports_lock, __FILE__, __LINE__);
  return result != 0 ? -1 : 0;
}

int proxy_filters_reopen(int force) {
  // Comes first because the filters are sent through driver_fd.
  driver_open(force);
  return proxy_filters_install();
}

// Gives a port in network order, which the caller hands back with unnumbered_port_put.
int unnumbered_port_get(uint16_t* port) {
  padlock_guard hold(ports_lock);
  if (port_ring_take(&dgram_port_ring, port)) {
    // A successful take arms the warning again for the next time the range runs dry.
    range_exhausted = false;
    return 1;
  }
  // The %m in the message prints errno.
  errno = EAGAIN;
  log_message("523 Resource allocation failure: could not allocate port (%m)");
  // Once each time the range runs dry: which settings make it larger.
  if (!range_exhausted) {
    range_exhausted = true;
    log_message(
        "343 %s Warning: all %d unnumbered ports (%u-%u) are in use; %s.low_unnumbered_port and "
        "%s.high_unnumbered_port in config.cf set the range",
        dgram_prefix(), static_cast<int>(unnumbered_high) - static_cast<int>(unnumbered_low) + 1,
        static_cast<unsigned>(unnumbered_low), static_cast<unsigned>(unnumbered_high), dgram_prefix(),
        dgram_prefix());
  }
  return 0;
}

void unnumbered_port_put(uint16_t port) {
  padlock_guard hold(ports_lock);
  port_ring_return(&dgram_port_ring, port);
}

int port_ring_init(port_ring* ring, uint16_t first, int count) {
  // The last port must not pass 65535: from 65000 a count of 536 just fits, while 537 would wrap
  // to port 0.
  if (count <= 0 || static_cast<int>(first) + count - 1 > 65535) {
    errno = EINVAL;
    return -1;
  }
  auto* ports = static_cast<uint16_t*>(malloc(static_cast<size_t>(count) * sizeof(uint16_t)));
  if (!ports) {
    errno = ENOMEM;
    return -1;
  }
  for (int i = 0; i < count; i++) ports[i] = htons(static_cast<uint16_t>(first + i));
  // Overwrites the pointer without freeing it, so a ring in use has to go through port_ring_free
  // first.
  ring->ports = ports;
  ring->size = count;
  ring->free_count = count;
  ring->read_pos = 0;
  return 0;
}

void port_ring_free(port_ring* ring) {
  free(ring->ports);
  *ring = {};
}

int port_ring_take(port_ring* ring, uint16_t* port) {
  if (ring->free_count == 0) {
    errno = EAGAIN;
    return 0;
  }
  *port = ring->ports[ring->read_pos];
  // Ports leave at the read position and come back at the end, so a returned port is lent again
  // only after those already free.
  ring->read_pos = (ring->read_pos + 1) % ring->size;
  ring->free_count--;
  return 1;
}

void port_ring_return(port_ring* ring, uint16_t port) {
  // A full ring has no port outstanding, so this return can't match a take; the process ends
  // before a slot is overwritten.
  if (ring->free_count >= ring->size) {
    log_message("401 Internal error: Deallocation of an unallocated port");
    driver_exit(1);
  }
  // The first slot behind the free ports: with size 4, read position 3 and 2 free, slots 3 and 0
  // are taken and the port goes to (3 + 2) % 4 = 1.
  ring->ports[(ring->read_pos + ring->free_count) % ring->size] = port;
  ring->free_count++;
}
