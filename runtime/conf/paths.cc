// Well-known paths.  Every string is built on first use and then kept for
// the life of the process.
//
// The first build takes no lock: two threads that race build equal strings,
// one of them is published with a compare-exchange and the other is freed.
// (A lock would deadlock for the log directory's paths, paths_log.cc.)
#include "runtime/conf/paths.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log/log.h"
#include "runtime/thread/fault.h"

namespace {

// The process's end, proc_exit once the runtime is started: the paths sit
// below process control.
[[noreturn]] void out_of_memory() {
  log_message("701 FATAL: can't allocate memory");
  fault_exit(1);
}

// Keeps the first string published into the slot; a later builder's string
// is freed and the published one returned.
const char* publish(std::atomic<const char*>& slot, char* built) {
  const char* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire))
    return built;
  free(built);
  return expected;
}

}  // namespace

const char* paths_once(std::atomic<const char*>& slot, char* (*build)()) {
  if (const char* s = slot.load(std::memory_order_acquire)) return s;
  return publish(slot, build());
}

char* paths_copy(const char* s) {
  char* p = strdup(s);
  if (!p) out_of_memory();
  return p;
}

char* paths_env_dir(const char* var, const char* def) {
  const char* v = getenv(var);
  if (!v || !*v) return paths_copy(def);
  char* p = paths_copy(v);
  paths_to_slashes(p);
  return p;
}

char* paths_copy_cut(const char* s, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  size_t n = strnlen(s, size - 1);
  memcpy(buf, s, n);
  buf[n] = '\0';
  return buf;
}

const char* paths_base_dir() {
  static std::atomic<const char*> slot{nullptr};
  return paths_once(slot, [] { return paths_env_dir("MORVADIR", "/usr/velmar"); });
}

const char* paths_config_dir() {
  static std::atomic<const char*> slot{nullptr};
  return paths_once(slot, [] { return paths_env_dir("MORVACONFIGDIR", "/var/lib/zelt"); });
}

const char* paths_bin_dir() {
  static std::atomic<const char*> slot{nullptr};
  return paths_once(slot, [] {
    const char* v = getenv("MORVABINDIR");
    if (v && *v) return paths_env_dir("MORVABINDIR", "");
    return paths_join(paths_base_dir, "bin");
  });
}

const char* paths_etc_dir() { return "/etc"; }

char* paths_join(const char* (*dir)(), const char* name) {
  const char* d = dir();
  size_t dl = strlen(d), nl = strlen(name);
  char* p = static_cast<char*>(malloc(dl + nl + 2));
  if (!p) out_of_memory();
  memcpy(p, d, dl);
  p[dl] = '/';
  memcpy(p + dl + 1, name, nl + 1);
  return p;
}

#define PATHS_FILE(accessor, dir, name)                            \
  const char* accessor() {                                         \
    static std::atomic<const char*> slot{nullptr};                 \
    return paths_once(slot, [] { return paths_join(dir, name); }); \
  }

PATHS_FILE(paths_config_cf, paths_config_dir, "config.cf")
PATHS_FILE(paths_configdir_lck, paths_config_dir, "configdir.lck")
PATHS_FILE(paths_gateway_cf, paths_config_dir, "gateway.cf")
PATHS_FILE(paths_gwpasswd, paths_config_dir, "gwpasswd")
PATHS_FILE(paths_gwgroup, paths_config_dir, "gwgroup")
PATHS_FILE(paths_authrule_cf, paths_config_dir, "authrule.cf")
PATHS_FILE(paths_skeykeys, paths_config_dir, "skeykeys")
PATHS_FILE(paths_cryptocards, paths_config_dir, "cryptocards")
PATHS_FILE(paths_ccsecret, paths_config_dir, "ccsecret")
PATHS_FILE(paths_keystore_cf, paths_config_dir, "keystore.cf")
PATHS_FILE(paths_natpool_cf, paths_config_dir, "natpool.cf")
PATHS_FILE(paths_arp_cf, paths_config_dir, "arp.cf")
PATHS_FILE(paths_interfaces_cf, paths_config_dir, "interfaces.cf")
PATHS_FILE(paths_addrmap_cf, paths_config_dir, "addrmap.cf")
PATHS_FILE(paths_packet_check_cf, paths_config_dir, "packet_check.cf")
PATHS_FILE(paths_stats_cf, paths_config_dir, "stats.cf")
PATHS_FILE(paths_tunname_cf, paths_config_dir, "tunname.cf")
PATHS_FILE(paths_qel_cf, paths_config_dir, "qel.cf")
PATHS_FILE(paths_fessli_cf, paths_config_dir, "fessli.cf")
PATHS_FILE(paths_ticket_cf, paths_config_dir, "ticket.cf")
PATHS_FILE(paths_oobprotos_cf, paths_config_dir, "oobprotos.cf")
PATHS_FILE(paths_oob_servers, paths_config_dir, "oob.servers")
PATHS_FILE(paths_sarnsock, paths_config_dir, "sarnsock")
PATHS_FILE(paths_sarnsock_gwp, paths_config_dir, "sarnsock.gwp")
PATHS_FILE(paths_morvalog_socket, paths_config_dir, "morvalog.socket")

PATHS_FILE(paths_vididevad, paths_bin_dir, "vididevad")
PATHS_FILE(paths_vpn_program, paths_bin_dir, "vpn")

PATHS_FILE(paths_hosts, paths_etc_dir, "hosts")
PATHS_FILE(paths_host_conf, paths_etc_dir, "host.conf")
PATHS_FILE(paths_resolv_conf, paths_etc_dir, "resolv.conf")

#undef PATHS_FILE

void paths_to_slashes(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

void paths_to_backslashes(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (*s == '/') *s = '\\';
}
