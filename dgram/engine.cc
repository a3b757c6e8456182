#include "dgram/engine.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "auth/random.h"
#include "dgram/authorize.h"
#include "dgram/deny.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/ports.h"
#include "dgram/seam.h"
#include "dgram/services.h"
#include "dgram/state.h"
#include "dgram/timer.h"
#include "dgram/trace.h"
#include "dgram/vconn.h"
#include "policy/sarnex_query.h"
#include "policy/tunhndl.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/conf/single_copy.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "runtime/thread/thread.h"

static_assert(DGRAM_CONN_LOGLEVEL_LOW == VC_FLAG_LOGLEVEL_LOW);
static_assert(DGRAM_CONN_NOCACHE == VC_FLAG_NOCACHE);
static_assert(DGRAM_CONN_HANDED_OVER == VC_FLAG_NO_STATS_LINE);

namespace {

// A setting read once at start-up: negative values count as 0.
int read_nonnegative(const char* suffix, int def, char* key, size_t key_size) {
  snprintf(key, key_size, "%s.%s", dgram_prefix(), suffix);
  const int v = config_get_int(key, def);
  return v < 0 ? 0 : v;
}

void reconfigure(dgram_loop* loop, int generation) {
  dgram_options.hooks.on_reconfigure(0);
  if (dgram_options.rule_cache_enabled) {
    tr_RCacheReset(&dgram_options.rule_cache, 1);
    std::atomic_ref<int>(dgram_options.last_flush).store(static_cast<int>(clock_now()));
  }
  loop->last_generation = generation;
  dgram_config_generation.fetch_add(1);
}

void reconfigure_if_asked(dgram_loop* loop) {
  const int generation = csvr_reconfigure_generation();
  if (generation != loop->last_generation) reconfigure(loop, generation);
}

void recover(dgram_loop* loop) {
  switch (++loop->errors) {
    case 1:
      break;
    case 2:
      proxy_filters_reopen(1);
      break;
    case 3:
    case 4:
      driver_close();
      dgram_seam.driver.pause(loop->errors);
      proxy_filters_reopen(0);
      break;
    default:
      fatal_exit(1, "701 FATAL: Unrecoverable errors communicating with VPN driver; quitting");
  }
}

// The unnumbered range from "<prefix>.low_unnumbered_port" and
// "<prefix>.high_unnumbered_port", in network order.
void unnumbered_range(const dgram_program* program, proxy_options* o) {
  const char* prefix = program->prefix;
  const int low_default = program->layout.low_unnumbered, high_default = program->layout.high_unnumbered;
  char low_key[64], high_key[64];
  snprintf(low_key, sizeof low_key, "%s.low_unnumbered_port", prefix);
  snprintf(high_key, sizeof high_key, "%s.high_unnumbered_port", prefix);
  int low = config_get_int(low_key, low_default);
  int high = config_get_int(high_key, high_default);
  // Port 0 is no port a datagram can be sent from.
  if (low > 65535 || high > 65535 || high < low || low < 1) {
    log_message(
        "404 error in config file (line ?: config.cf): invalid range %d-%d for %s - %s. "
        "Will use default range %d-%d",
        low, high, low_key, high_key, low_default, high_default);
    low = low_default;
    high = high_default;
  }
  o->low_unnumbered_port = htons(static_cast<uint16_t>(low));
  o->high_unnumbered_port = htons(static_cast<uint16_t>(high));
}

}  // namespace

int dgram_program_options(const dgram_program* program, proxy_options* o) {
  dgram_read_options(o, program->prefix);
  if (!program->layout.pass_ports) {
    free(o->pass_ports);
    o->pass_ports = nullptr;
    o->pass_ports_count = 0;
  }
  o->hooks = program->hooks;
  const dgram_layout& layout = program->layout;
  o->deny_action =
      layout.deny_default ? deny_action(program->prefix, layout.deny_default) : DGRAM_DENY_JUST_DROP;
  if (layout.low_unnumbered || layout.high_unnumbered) unnumbered_range(program, o);
  o->fixed_server_port = layout.fixed_server_port;
  o->server_dispatch_mode = layout.server_dispatch ? 1 : 0;
  if (const auto configure = program->packet->configure) configure(program->prefix);
  return 0;
}

void dgram_conn_get(const vconn* vc, const dgram_packet* packet, dgram_conn* out) {
  out->arrival_addr = dgram_meta_of(packet)->arrival_addr;
  out->client_addr = vc->client_addr;
  out->client_port = vc->client_port;
  out->req_addr = vc->req_addr;
  out->req_port = vc->req_port;
  out->local_addr = vc->local_addr;
  out->local_port = vc->local_port;
  out->server_addr = vc->server_addr;
  out->server_port = vc->server_port;
  out->tos_control = vc->tos_control;
  out->rule_id = vc->stats ? vc->stats->rule_id : 0;
  out->flags = vc->flags;
  out->protocol_id = vc->protocol_id;
}

void dgram_conn_set_flags(vconn* vc, uint8_t flags) {
  vc->flags |= flags;
  if ((flags & DGRAM_CONN_HANDED_OVER) && vc->stats) dgram_seam.stats.suppress_line(vc->stats);
}

namespace {

constexpr int kChangeInterval = 9;

// The change tests of both files are shared by the main thread's and the
// timer thread's hooks, and a reload installs listeners and filters: one
// at a time.
struct reload_state {
  std::mutex lock;
  filechange_state qel{};
  filechange_state config{};
};

reload_state& R() {
  static reload_state* s = new reload_state;
  return *s;
}

}  // namespace

void dgram_reload_if_changed(void (*reload)()) {
  reload_state& s = R();
  std::lock_guard<std::mutex> hold(s.lock);
  if (file_changed(paths_qel_cf(), &s.qel, kChangeInterval) ||
      file_changed(paths_config_cf(), &s.config, kChangeInterval))
    reload();
}

void dgram_reload_reset() {
  reload_state& s = R();
  std::lock_guard<std::mutex> hold(s.lock);
  s.qel = {};
  s.config = {};
}

void dgram_proxy_reload() {
  config_cache_recheck();
  if (config_get_bool(dgram_prefix(), 1) != 1)
    fatal_exit(0, "118 daemon exiting -- %s has been disabled", dgram_prefix());
  dgram_services_reload();
}

void dgram_services_reload() {
  service_entry* entries = nullptr;
  const int n = services_file_read(nullptr, dgram_prog->protocol, &entries);
  listeners_install(entries, n > 0 ? n : 0);
  free(entries);
  if (!dgram_prog->layout.pass_ports) return;
  char key[64];
  snprintf(key, sizeof key, "%s.pass_ports_id_udp", dgram_prefix());
  pass_ports_load(&dgram_options, key);
}

void dgram_loop_init(dgram_loop* loop) {
  *loop = dgram_loop{};
  loop->last_generation = -1;
  loop->packet = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  if (!loop->packet) fatal_exit(1, "701 FATAL: can't allocate memory for packet buffer");
  dgram_main_thread = thread_self();
  dispatch_flows_claim();
}

void dgram_loop_pass(dgram_loop* loop) {
  // Another thread is ending the process: nothing more is read or written.
  if (proc_exiting()) proc_exit(0);
  if (loop->errors == 0) reconfigure_if_asked(loop);
  const int r = read_packet_from_driver(loop->packet, loop->read_last ? 0 : DGRAM_READ_WAIT_MS);
  loop->read_last = r > 0;
  if (r > 0) {
    loop->errors = 0;
    // A "RECONFIG" that came while the read waited (up to 10 s) is acted on
    // before the datagram that ended the wait: it would otherwise be
    // decided by the rule cache of the rules sarnex has just replaced.
    reconfigure_if_asked(loop);
    dgram_packet_arrived(&loop->packet);
  } else if (r == 0) {
    loop->errors = 0;
    // Quiet: the connections closed meanwhile go back to their pool now
    // rather than with the next datagram.
    dispatch_flows_reclaim();
  } else {
    recover(loop);
  }
  // A failure here is a failure of the process (not a stop on request):
  // status 1.
  if (dgram_packet_reset(loop->packet) != 0)
    fatal_exit(1, "612 %s Critical: Failed to reuse packet buffer (memory problem?) -- exiting: %M",
               dgram_prefix());
}

void dgram_read_thread_settings() {
  const dgram_thread_choices& choices = dgram_prog->layout.threads;
  char key[128];
  if (choices.limit_as_read) {
    snprintf(key, sizeof key, "%s.csvr.max_conns", dgram_prefix());
    dgram_thread_limit = config_get_int(key, 256);
    log_message("120 connections thread limit = %d", dgram_thread_limit);
  } else {
    dgram_thread_limit = read_nonnegative("csvr.max_conns", 256, key, sizeof key);
    log_message("120 information: connections thread limit %s=%d", key, dgram_thread_limit);
  }
  if (choices.no_pause) {
    dgram_time_wait_ms = 0;
    return;
  }
  dgram_time_wait_ms = read_nonnegative("time_wait_thread", 1, key, sizeof key);
  log_message("120 information:  %s=%d", key, dgram_time_wait_ms);
}

void dgram_main_loop() {
  dgram_loop loop;
  dgram_loop_init(&loop);
  for (;;) dgram_loop_pass(&loop);
}

void dgram_start(int argc, char** argv, const dgram_program* program) {
  // What the runtime's logs and resolver take from the layers above it.
  runtime_hooks hooks{};
  hooks.tunnel_handle_text = tunhndl_format_words;
  hooks.query_id_source = random_word;
  runtime_start(hooks);
  // Checked while whoever started the daemon still sees its standard error.
  if (daemon_check_config_dir() != 0) proc_exit(1);
  // Two copies would both take the datagrams the driver diverts.  The lock
  // taken here goes with the process into the daemon.
  if (!single_copy_start(program->prefix, LOG_PID | MORVALOG_DIRECT)) proc_exit(1);
  dgram_prog = program;
  // The record is installed once; the program's copy is not used again.
  static proxy_options options;
  dgram_program_options(program, &options);

  daemonize(1, 1, 1, 0, argc, argv);
  if (config_get_bool(program->prefix, 1) != 1) proc_exit(0);
  install_fatal_handlers();
  morvalog_openlog(program->prefix, LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
  if (ProxyOptions(&options) != 0) proc_exit(1);

  dgram_read_thread_settings();

  trace_init();
  vconn_list_init();
  listeners_init();
  dispatch_init();
  ports_init(dgram_options.low_unnumbered_port, dgram_options.high_unnumbered_port,
             dgram_options.troubleshoot);
  driver_open(1);
  create_global_timer();
  thread_queue_init(&dgram_auth_queue, dgram_authorize_worker, dgram_authorize_idle_limit(program->prefix));
  sarnex_query_keep_open(-1);
  dgram_main_loop();
}
