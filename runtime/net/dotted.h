// An IPv4 address as dotted-quad text in a buffer of its own, for query
// and log lines built on the stack.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

struct dotted {
  // The address in network byte order; an empty text if it cannot be shown.
  explicit dotted(uint32_t network_order) {
    const in_addr a{network_order};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  }
  char text[INET_ADDRSTRLEN];
};
