#include "dgram/tavrin/tavrin.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dgram/engine.h"
#include "dgram/listener.h"
#include "dgram/services.h"
#include "dgram/state.h"
#include "dgram/timer.h"
#include "runtime/cfg.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace {

constexpr int kChangeInterval = 9;
constexpr int kLowDefault = 10001;
constexpr int kHighDefault = 11000;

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

// qel.cf first; the test stops at the first file found changed.
bool files_changed(reload_state& s) {
  return file_changed(paths_qel_cf(), &s.qel, kChangeInterval) ||
         file_changed(paths_config_cf(), &s.config, kChangeInterval);
}

void reload_if_changed() {
  reload_state& s = R();
  std::lock_guard<std::mutex> hold(s.lock);
  if (files_changed(s)) udp_proxy_reload();
}

int deny_action() {
  char key[64], value[64];
  snprintf(key, sizeof key, "%s.deny_action", TAVRIN_PREFIX);
  config_get_string(key, "host_unreachable", value, sizeof value);
  if (strcasecmp(value, "port_unreachable") == 0) return DGRAM_DENY_PORT_UNREACHABLE;
  if (strcasecmp(value, "host_unreachable") == 0) return DGRAM_DENY_HOST_UNREACHABLE;
  if (strcasecmp(value, "just_drop") == 0) return DGRAM_DENY_JUST_DROP;
  if (strcasecmp(value, "reset_connection") == 0) return DGRAM_DENY_RESET_CONNECTION;
  log_message("343 %s Warning: Unrecognized value found for %s.deny_action: %s", TAVRIN_PREFIX, TAVRIN_PREFIX,
              value);
  return DGRAM_DENY_HOST_UNREACHABLE;
}

void unnumbered_range(proxy_options* o) {
  int low = config_get_int("tavrin.low_unnumbered_port", kLowDefault);
  int high = config_get_int("tavrin.high_unnumbered_port", kHighDefault);
  // Port 0 is no port a datagram can be sent from.
  if (low > 65535 || high > 65535 || high < low || low < 1) {
    log_message(
        "404 error in config file (line ?: config.cf): invalid range %d-%d for tavrin.low_unnumbered_port - "
        "tavrin.high_unnumbered_port. Will use default range %d-%d",
        low, high, kLowDefault, kHighDefault);
    low = kLowDefault;
    high = kHighDefault;
  }
  o->low_unnumbered_port = htons(static_cast<uint16_t>(low));
  o->high_unnumbered_port = htons(static_cast<uint16_t>(high));
}

}  // namespace

int tavrin_make_protocol_id(char* buf, const uint16_t* port, const char* /*service*/) {
  const int n = snprintf(buf, DGRAM_PROTOCOL_ID_SIZE, "%d/udp", ntohs(*port));
  return n > 0 && n < DGRAM_PROTOCOL_ID_SIZE ? 0 : -1;
}

void tavrin_on_reconfigure(int) { reload_if_changed(); }

void tavrin_on_timer(time_t now, time_t previous) {
  if (now - previous < TIMER_TICK_SECONDS) return;
  reload_if_changed();
}

void udp_proxy_reload() {
  // The change test that called may have seen config.cf change before the
  // configuration cache did.
  config_cache_recheck();
  if (config_get_bool(TAVRIN_PREFIX, 1) != 1)
    fatal_exit(0, "118 daemon exiting -- %s has been disabled", TAVRIN_PREFIX);
  service_entry* entries = nullptr;
  const int n = services_file_read(nullptr, "udp", &entries);
  listeners_install(entries, n > 0 ? n : 0);
  free(entries);
  char key[64];
  snprintf(key, sizeof key, "%s.pass_ports_id_udp", TAVRIN_PREFIX);
  pass_ports_load(&dgram_options, key);
}

int tavrin_options(proxy_options* o) {
  dgram_prefix = TAVRIN_PREFIX;
  dgram_read_options(o, TAVRIN_PREFIX);
  o->make_protocol_id = tavrin_make_protocol_id;
  o->on_reconfigure = tavrin_on_reconfigure;
  o->on_timer = tavrin_on_timer;
  o->deny_action = deny_action();
  unnumbered_range(o);
  o->server_dispatch_mode = 1;
  return 0;
}

void tavrin_main(int argc, char** argv) {
  listener_protocol_word = "udp";
  static proxy_options options;
  tavrin_options(&options);
  dgram_start(argc, argv, &options);
}

void tavrin_reload_reset() {
  reload_state& s = R();
  std::lock_guard<std::mutex> hold(s.lock);
  s.qel = {};
  s.config = {};
}
