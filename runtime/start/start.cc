#include "runtime/start/start.h"

#include "runtime/conf/log.h"
#include "runtime/conf/proc.h"
#include "runtime/host/resolver.h"
#include "runtime/packet/tunname.h"
#include "runtime/thread/fault.h"

void runtime_start(const runtime_hooks& hooks) {
  // The threads, locks, work queues and containers report through the log
  // and end the process through its exit work.
  fault_set_hooks(log_vmessage, proc_exit);
  tunname_set_handle_text(hooks.tunnel_handle_text);
  res_set_id_source(hooks.query_id_source);
}
