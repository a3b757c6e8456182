// Outgoing stream connections from the source address a call requires:
// bound to the interface that faces the destination and, where the source
// is not the firewall's own address or the call goes into a tunnel, made
// transparent by the kernel module.  No program of this system opens
// outgoing stream connections; the datagram proxies carry their traffic
// through the packet driver.
#pragma once

#include <netinet/in.h>

#include "policy/conninfo.h"

// Flags of _tr_connect.
constexpr int TR_CONNECT_PLAIN = 1;  // the destination is local: connect plainly

// Connects the socket to the required destination from the required
// source.  0 (the actual source in *actual when given), or -1 with errno.
int _tr_connect(int sock, const tr_endpoint* required_dst, const tr_endpoint* required_src,
                sockaddr_in* actual, int flags);

// Up to 10 sockets: connects from the record's NAT source to its
// destination, again from any port when the NAT source's port is in use.
// The connected socket, or -1.
int tr_connect_retry(const tr_conn_info* record, const char* caller);
