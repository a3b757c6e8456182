#include "runtime/start/start.h"

#include <cstddef>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/paths_log.h"
#include "runtime/conf/proc.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostname.h"
#include "runtime/host/resolver.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/packet/tunname.h"
#include "runtime/thread/fault.h"

namespace {

int report_missing_section() { return config_get_bool("config.report_missing_section", 1); }

int decimal_seconds() { return config_get_bool("logfile.decimal_seconds", 1); }

// The longest host name, its end included.
constexpr size_t kHostMax = 257;

}  // namespace

void runtime_start(const runtime_hooks& hooks) {
  // The threads, locks, work queues and containers report through the log
  // and end the process through its exit work.
  fault_set_hooks(log_vmessage, proc_exit);
  // The record engine finds the log directory, its files and its setting
  // through the paths and the configuration, and flushes at the exit work.
  char host[kHostMax] = {};
  if (getmyhostname(host, sizeof host) != 0) host[0] = '\0';
  morvalog_start({paths_log_dir, paths_logfile, paths_morvalog_socket, decimal_seconds, config_loading_here,
                  proc_at_exit},
                 host);
  // The configuration files' host sections name this system as host
  // information knows it.
  cfg_set_hooks({thissystem_is_me, report_missing_section});
  tunname_set_handle_text(hooks.tunnel_handle_text);
  res_set_id_source(hooks.query_id_source);
}
