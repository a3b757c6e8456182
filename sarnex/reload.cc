/*
 * Replaces the user, group and rule tables as one step: each old table is detached, its successor
 * is filled in its place, and the outcome of the rule load decides which set survives. The policy
 * table supplies the rule steps, so the same sequence serves whichever policy is in force. The
 * shared memstat counters are saved and put back around it to match the surviving tables. Two
 * helpers reach outside the daemon, one by forking a program and one over a short TCP exchange.
 */
#include "sarnex/reload.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "policy/kmod.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/paths_log.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/log.h"
#include "runtime/net/sockutil.h"
#include "sarnex/conntab.h"
#include "sarnex/csvr_client.h"
#include "sarnex/fddesc.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/memstat.h"
#include "sarnex/policy.h"
#include "sarnex/threshold.h"
#include "sarnex/transient.h"

namespace {

// While false, a failed re-read ends the daemon; at start-up a failure does so whatever the value.
bool ignore_parse_errors = false;

using counters = int[MEMSTAT_KINDS];

// Taking the array by reference keeps sizeof at the whole array; a plain parameter would decay to
// a pointer and copy only its size.
void save_counters(counters& out) { memcpy(out, memstat, sizeof out); }
void put_counters(const counters& in) { memcpy(memstat, in, sizeof memstat); }

// Reads the interfaces afresh, so that names in the rule file find the
// addresses they have now.
void refresh_interfaces() {
  ResetInterfaceList();
  struct ifreq records[64];
  struct ifconf ifc {};
  ifc.ifc_len = sizeof records;
  ifc.ifc_req = records;
  GetInterfaceList(&ifc);
}

}  // namespace

void reload_read_settings() { ignore_parse_errors = config_get_bool("sarnex.ignore_parse_errors", 0) == 1; }

const char* rule_reload(bool startup) {
  const sarnex_policy& policy = sarnex_policy_get();
  // The counters count the tables in force: the new ones from 0.
  counters before;
  save_counters(before);
  memset(memstat, 0, sizeof memstat);

  gwu_table* old_users = gwu_table_detach();
  if (!startup) log_message("109 re-reading gwpasswd configuration file");
  gwpasswd_load();
  gwg_table* old_groups = gwg_table_detach();
  gwgroup_load();
  // Needs both new tables, so it follows the two loads.
  gwg_link_primary();

  void* old_rules = policy.set_aside();
  refresh_interfaces();
  if (policy.load(startup) != 0) {
    const bool quit = startup || !ignore_parse_errors;
    if (quit) {
      log_message("702 Quitting because of config errors (gateway.cf)");
      unlink(paths_sarnex_started_log());
    } else {
      log_message("405 re-read of gateway.cf failed; using previous config file");
    }
    // The old tables go back even when quitting, so the caller never sees half-loaded ones.
    policy.restore(old_rules);
    gwg_table_restore(old_groups);
    gwu_table_restore(old_users);
    // Comes last because discarding the new tables also changes the counters.
    put_counters(before);
    return quit ? nullptr : "NO";
  }

  // Reads the old user table, so it must run before that is freed, and before the counters are
  // saved so that what it adds is counted.
  if (!startup) transient_users_recreate(old_users);
  // What goes now belongs to the old tables: it leaves the counters alone.
  counters now;
  save_counters(now);
  // Connections still point at rules of the old base; they must let go before it is released.
  if (!startup) connection_drop_candidates();
  policy.release(old_rules);
  gwg_table_free(old_groups);
  gwu_table_free(old_users);
  put_counters(now);
  if (!startup) log_message("104 re-read of new config file successful (gateway.cf)");

  csvr_reconfig_all();
  kdrv_reload_notify();
  return "OK";
}

void vpn_command(bool enable) {
  const pid_t pid = fork();
  if (pid < 0) {
    log_message("603 fork failed (%m)");
    return;
  }
  if (pid == 0) {
    char name[] = "vpn";
    char on[] = "enable";
    char off[] = "disable";
    char* argv[] = {name, enable ? on : off, nullptr};
    execv(paths_vpn_program(), argv);
    log_message("605 Can't execute %s (%m)", paths_vpn_program());
    // _exit skips the exit handlers and stdio buffers inherited from the daemon, which exit would
    // run and flush a second time.
    _exit(1);
  }
  threshold_child_started();
}

int vpnd_notify() {
  static uint16_t port_cache = 0;
  const uint16_t port = service_port("velmar-vpnd", 421, &port_cache);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect_csvr(fd, port) != 0) {
    SARNEX_CLOSE(fd);
    return -1;
  }
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a short send
  // counts as failure.
  if (send(fd, "A \n", 3, MSG_NOSIGNAL) != 3) {
    SARNEX_CLOSE(fd);
    return -1;
  }
  // A daemon that never answers must not hold up the questions.
  if (wait_for_it(fd, VPND_WAIT) == 1) {
    char answer[16];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    (void)n;
  }
  SARNEX_CLOSE(fd);
  // Success means the message was sent: a timeout or an empty answer still gives 1.
  return 1;
}
