// The reload of the listener set: the list and the port list, then what
// hangs on them, the packet proxy filters and the connections of listeners
// that went, and the "122" line last.
#include "dgram/listener.h"
#include "dgram/ports.h"
#include "dgram/vconn.h"

int listeners_install(const service_entry* entries, int count) {
  const bool changed = listeners_replace(entries, count) != 0;
  proxy_filters_install();
  vconn_recheck_listeners();
  // Said once the filters divert the new ports: an administrator who reads
  // the line and sends at once finds the port served.
  if (changed) listeners_log();
  return 0;
}
