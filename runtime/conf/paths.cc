// Well-known paths.  Every string is built on first use and then kept for
// the life of the process.
//
// The first build takes no lock: two threads that race build equal strings,
// one of them is published with a compare-exchange and the other is freed.
// A lock (or std::call_once) would deadlock here, because building the log
// directory reads "logdir" from config.cf, and reading config.cf may log,
// and the log writer asks for the log directory again.
#include "runtime/conf/paths.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/conf/config.h"
#include "runtime/conf/log.h"
#include "runtime/conf/proc.h"

namespace {

[[noreturn]] void out_of_memory() {
  log_message("701 FATAL: can't allocate memory");
  proc_exit(1);
}

char* copy_or_die(const char* s) {
  char* p = strdup(s);
  if (!p) out_of_memory();
  return p;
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

template <typename Build>
const char* build_once(std::atomic<const char*>& slot, Build build) {
  if (const char* s = slot.load(std::memory_order_acquire)) return s;
  return publish(slot, build());
}

// An environment variable that is set and not empty (copied, with slashes
// for backslashes), else the default.
char* env_dir(const char* var, const char* def) {
  const char* v = getenv(var);
  if (!v || !*v) return copy_or_die(def);
  char* p = copy_or_die(v);
  paths_to_slashes(p);
  return p;
}

// The log directory when "logdir" does not name an existing path.
const char* log_dir_fallback() {
  static std::atomic<const char*> slot{nullptr};
  return build_once(slot, [] { return env_dir("MORVALOGDIR", "/var/log/zelt"); });
}

char* build_log_dir() {
  char value[4096];
  config_get_string("logdir", nullptr, value, sizeof value);
  struct stat st;
  if (value[0] == '\0' || stat(value, &st) != 0) return copy_or_die(log_dir_fallback());
  size_t n = strlen(value);
  if (n > 0 && (value[n - 1] == '/' || value[n - 1] == '\\')) value[n - 1] = '\0';
  paths_to_slashes(value);
  return copy_or_die(value);
}

char* copy_cut(const char* s, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  size_t n = strnlen(s, size - 1);
  memcpy(buf, s, n);
  buf[n] = '\0';
  return buf;
}

}  // namespace

const char* paths_base_dir() {
  static std::atomic<const char*> slot{nullptr};
  return build_once(slot, [] { return env_dir("MORVADIR", "/usr/velmar"); });
}

const char* paths_config_dir() {
  static std::atomic<const char*> slot{nullptr};
  return build_once(slot, [] { return env_dir("MORVACONFIGDIR", "/var/lib/zelt"); });
}

const char* paths_log_dir() {
  static std::atomic<const char*> slot{nullptr};
  if (const char* s = slot.load(std::memory_order_acquire)) return s;
  // Asked again by this thread while "logdir" is being read (by the log
  // writer, say): answer without the key instead of recursing.
  thread_local bool building = false;
  if (building) return log_dir_fallback();
  building = true;
  char* built = build_log_dir();
  building = false;
  return publish(slot, built);
}

const char* paths_bin_dir() {
  static std::atomic<const char*> slot{nullptr};
  return build_once(slot, [] {
    const char* v = getenv("MORVABINDIR");
    if (v && *v) return env_dir("MORVABINDIR", "");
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
    return build_once(slot, [] { return paths_join(dir, name); }); \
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

PATHS_FILE(paths_logfile, paths_log_dir, "logfile")
PATHS_FILE(paths_oldlogs, paths_log_dir, "oldlogs")
PATHS_FILE(paths_sarnex_started_log, paths_log_dir, "sarnex_started.log")

PATHS_FILE(paths_vididevad, paths_bin_dir, "vididevad")
PATHS_FILE(paths_vpn_program, paths_bin_dir, "vpn")

PATHS_FILE(paths_hosts, paths_etc_dir, "hosts")
PATHS_FILE(paths_host_conf, paths_etc_dir, "host.conf")
PATHS_FILE(paths_resolv_conf, paths_etc_dir, "resolv.conf")

#undef PATHS_FILE

const char* paths_temp_dir() {
  static std::atomic<const char*> slot{nullptr};
  const char* path = build_once(slot, [] { return paths_join(paths_log_dir, "tmp"); });
  // Checked on every call: the directory may have been removed meanwhile.
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path;
    log_message("701 FATAL: temp directory exists but is not a directory");
    proc_exit(1);
  }
  if (errno != ENOENT) {
    log_message("701 FATAL: Failed to get attributes for temp directory: %m");
    proc_exit(1);
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    log_message("701 FATAL: couldn't create temp directory");
    proc_exit(1);
  }
  return path;
}

char* logdir_copy(char* buf, size_t size) { return copy_cut(paths_log_dir(), buf, size); }

char* logfile_path_copy(char* buf, size_t size) { return copy_cut(paths_logfile(), buf, size); }

char* oldlogs_path_copy(char* buf, size_t size) { return copy_cut(paths_oldlogs(), buf, size); }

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
