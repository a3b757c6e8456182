// The services of dgram/engine.h that give a program's module a view of a
// datagram and let it set up listeners of its own.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "dgram/driver.h"
#include "dgram/engine.h"
#include "dgram/listener.h"

// The payload is not copied: the view points into the packet's own data, so it must not be used
// after that data is released or moved.
void dgram_datagram_of(dgram_packet* packet, dgram_datagram* view) {
  const dgram_meta* m = dgram_meta_of(packet);
  view->payload = packet->data + m->payload_offset;
  view->payload_length = m->payload_length;
  // The source address sits 12 bytes into the IP header and stays in network order; memcpy avoids
  // an unaligned read.
  memcpy(&view->src_addr, packet->data + m->ip_offset + 12, 4);
  view->send_src_addr = m->send_src_addr;
  view->send_src_port = m->send_src_port;
}

int dgram_listeners_set(const dgram_listen_entry* entries, int count) {
  // A count of zero or less installs an empty set, which removes every listener.
  std::vector<service_entry> set(static_cast<size_t>(count > 0 ? count : 0));
  for (size_t i = 0; i < set.size(); i++) {
    const dgram_listen_entry& e = entries[i];
    service_entry& s = set[i];
    s = service_entry{};
    s.low_port = htons(e.low_port);
    s.high_port = htons(e.high_port);
    // Source ports stay in host order because listener_find compares them unconverted.
    s.low_src_port = e.low_src_port;
    s.high_src_port = e.high_src_port;
    s.timeout = e.timeout;
    s.mode = 0;
    s.redirect_addr = INADDR_NONE;
    s.redirect_port = s.low_port;
    snprintf(s.name, sizeof s.name, "%s", e.name ? e.name : "");
  }
  return listeners_install(set.data(), static_cast<int>(set.size()));
}
