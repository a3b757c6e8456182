// The services file qel.cf: one listener a line,
//
//   service[/proto] [host[/port] [options [name [srcports]]]]
//
// read as a host-sectioned configuration file.  The service is a port, a
// range "low-high" (which needs a name) or a name from the system's services
// database; proto is "tcp", "udp" or "ip".  The host is "ANY" (no
// redirection), a dotted address or a host name, optionally with the
// redirect port.  Options are accepted and ignored.  The source ports are
// "low-high" or one port (default 0-65535).  Only lines of the program's
// own protocol are used, and single numeric ports only when the program
// takes them.
#pragma once

#include "dgram/listener.h"

// Parses the file (null: qel.cf) for the protocol word ("udp" or "tcp"),
// which selects the lines used and names the time-out keys; a listener
// whose keys give no time-out gets "<prefix>.timeout", by default the
// program's default time-out.  The number of
// entries, with *out a new array the caller frees with free() (null when
// there are none), or -1 after "420 %s: can't open config file %s" when the
// file cannot be opened.  Bad lines are logged and skipped.
int services_file_read(const char* path, const char* proto_word, service_entry** out);
