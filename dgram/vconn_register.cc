// The registration machines of a connection: its entries in the control
// server's list and in the statistics records, made by the authorization
// worker and ended by whoever closes the connection.  Each runs with the
// connection unlocked across the registration call, so the state says
// what another thread finds meanwhile.
#include "dgram/seam.h"
#include "dgram/vconn.h"
#include "runtime/ctl/csvr.h"
#include "runtime/log/log.h"

namespace {

// Called with the connection unlocked; flags are its flags as they were
// when it was unlocked.
using reg_call = void (*)(vconn* vc, uint8_t flags);

void csvr_do_register(vconn* vc, uint8_t) { csvr_register(&vc->csvr); }
void csvr_do_unregister(vconn* vc, uint8_t) { csvr_unregister(&vc->csvr); }
void stats_do_register(vconn* vc, uint8_t flags) {
  // A conversation that ends without a line keeps none at the process's
  // exit either.
  if (flags & VC_FLAG_NO_STATS_LINE) dgram_seam.stats.suppress_line(vc->stats);
  dgram_seam.stats.start(vc->stats);
}
void stats_do_unregister(vconn* vc, uint8_t flags) {
  dgram_seam.stats.end(vc->stats, (flags & VC_FLAG_NO_STATS_LINE) ? 0 : 1);
}

int unregister_state(vconn* vc, int vconn::*state, reg_call unregister) {
  switch (vc->*state) {
    case VC_REG_REGISTERING:
      // The registering thread finishes the job when it relocks.
      vc->*state = VC_REG_UNREGISTER_ASKED;
      return 1;
    case VC_REG_UNREGISTER_ASKED:
    case VC_REG_REGISTERED: {
      vc->*state = VC_REG_UNREGISTERING;
      const uint8_t flags = vc->flags;
      vconn_unlock(vc);
      unregister(vc, flags);
      vconn_lock(vc);
      vc->*state = VC_REG_NONE;
      return vconn_release(vc, 1, 1);  // the registration's reference
    }
    default:
      return 1;
  }
}

int register_state(vconn* vc, int vconn::*state, reg_call do_register, reg_call unregister,
                   const char* unexpected) {
  if (vc->*state != VC_REG_NONE) return 1;
  vc->*state = VC_REG_REGISTERING;
  vconn_ref(vc);
  vconn_unlock(vc);
  do_register(vc, 0);
  vconn_lock(vc);
  switch (vc->*state) {
    case VC_REG_REGISTERING:
      vc->*state = VC_REG_REGISTERED;  // the reference is the registration's now
      return 1;
    case VC_REG_UNREGISTER_ASKED:
      return unregister_state(vc, state, unregister);
    default:
      // Nothing else moves the state on during a registration: the record
      // cannot be trusted further.  The connection is left to the timer,
      // closed, and the caller stops.
      log_message(unexpected, vc->*state);
      vconn_mark_closed(vc);
      vconn_release(vc, 1, 0);  // the registration's reference
      return 0;
  }
}

}  // namespace

int csvr_register_state(vconn* vc) {
  return register_state(vc, &vconn::vc_csvr_state, csvr_do_register, csvr_do_unregister,
                        "401 Internal error: unexpected vc_csvr_state %d");
}

int stats_register_state(vconn* vc) {
  return register_state(vc, &vconn::vc_stats_state, stats_do_register, stats_do_unregister,
                        "401 Internal error: unexpected vc_stats_state %d");
}

int csvr_unregister_state(vconn* vc) {
  return unregister_state(vc, &vconn::vc_csvr_state, csvr_do_unregister);
}

int stats_unregister_state(vconn* vc) {
  // The worker's rule check uses the record: the worker ends it when it
  // locks the connection again.
  if (vc->stats_busy && vc->vc_stats_state == VC_REG_REGISTERED) {
    vc->vc_stats_state = VC_REG_UNREGISTER_ASKED;
    return 1;
  }
  return unregister_state(vc, &vconn::vc_stats_state, stats_do_unregister);
}
