#include "dgram/engine.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "dgram/authorize.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/listener.h"
#include "dgram/packet.h"
#include "dgram/ports.h"
#include "dgram/state.h"
#include "dgram/timer.h"
#include "dgram/trace.h"
#include "dgram/vconn.h"
#include "auth/random.h"
#include "policy/sarnex_query.h"
#include "policy/tunhndl.h"
#include "runtime/clock.h"
#include "runtime/config.h"
#include "runtime/csvr_renew.h"
#include "runtime/log.h"
#include "runtime/morvalog.h"
#include "runtime/proc.h"
#include "runtime/resolver.h"
#include "runtime/thread.h"

namespace {

// A setting read once at start-up: negative values count as 0.
int read_nonnegative(const char* suffix, int def, char* key, size_t key_size) {
  snprintf(key, key_size, "%s.%s", dgram_prefix, suffix);
  const int v = config_get_int(key, def);
  return v < 0 ? 0 : v;
}

void reconfigure(dgram_loop* loop, int generation) {
  dgram_options.on_reconfigure(0);
  if (dgram_options.rule_cache_enabled) {
    tr_RCacheReset(&dgram_options.rule_cache, 1);
    std::atomic_ref<int>(dgram_options.last_flush).store(static_cast<int>(clock_now()));
  }
  loop->last_generation = generation;
  dgram_config_generation.fetch_add(1);
}

void recover(dgram_loop* loop) {
  switch (++loop->errors) {
    case 1:
      break;
    case 2:
      driver_reopen(1);
      break;
    case 3:
    case 4:
      driver_close();
      driver_io.pause(loop->errors);
      driver_reopen(0);
      break;
    default:
      fatal_exit(1, "701 FATAL: Unrecoverable errors communicating with VPN driver; quitting");
  }
}

}  // namespace

void dgram_loop_init(dgram_loop* loop) {
  *loop = dgram_loop{};
  loop->last_generation = -1;
  loop->packet = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  if (!loop->packet) fatal_exit(1, "701 FATAL: can't allocate memory for packet buffer");
  dgram_main_thread = thread_self();
}

void dgram_loop_pass(dgram_loop* loop) {
  if (loop->errors == 0) {
    const int generation = csvr_reconfigure_generation();
    if (generation != loop->last_generation) reconfigure(loop, generation);
  }
  const int r = read_packet_from_driver(loop->packet, DGRAM_READ_WAIT_MS);
  if (r > 0) {
    dgram_packet_arrived(&loop->packet);
    loop->errors = 0;
  } else if (r == 0) {
    loop->errors = 0;
  } else {
    recover(loop);
  }
  // A failure here is a failure of the process (not a stop on request):
  // status 1.
  if (dgram_packet_reset(loop->packet) != 0)
    fatal_exit(1, "612 %s Critical: Failed to reuse packet buffer (memory problem?) -- exiting: %M", dgram_prefix);
}

void dgram_read_thread_settings() {
  char key[128];
  dgram_thread_limit = read_nonnegative("csvr.max_conns", 256, key, sizeof key);
  log_message("120 information: connections thread limit %s=%d", key, dgram_thread_limit);
  dgram_time_wait_ms = read_nonnegative("time_wait_thread", 1, key, sizeof key);
  log_message("120 information:  %s=%d", key, dgram_time_wait_ms);
}

void dgram_main_loop() {
  dgram_loop loop;
  dgram_loop_init(&loop);
  for (;;) dgram_loop_pass(&loop);
}

void dgram_start(int argc, char** argv, const proxy_options* options) {
  // What the runtime's logs and resolver take from the layers above it.
  tunhndl_install();
  res_set_id_source(random_word);
  daemonize(1, 1, 1, 0, argc, argv);
  if (config_get_bool(dgram_prefix, 1) != 1) exit(0);
  install_fatal_handlers();
  morvalog_openlog(dgram_prefix, LOG_PID | MORVALOG_DIRECT, LOG_LOCAL0);
  if (ProxyOptions(options) != 0) exit(1);

  dgram_read_thread_settings();

  trace_init();
  vconn_list_init();
  vconn_svc = vconn_services_engine;
  listeners_init();
  dispatch_init();
  ports_init(dgram_options.low_unnumbered_port, dgram_options.high_unnumbered_port, dgram_options.troubleshoot);
  driver_open(1);
  create_global_timer();
  char key[128];
  snprintf(key, sizeof key, "%s.dgram_authorize", dgram_prefix);
  thread_queue_init(&dgram_auth_queue, key, dgram_authorize_worker, 10);
  sarnex_query_keep_open(-1);
  dgram_main_loop();
}
