#include "dgram/tavrin/tavrin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <mutex>

#include "runtime/cfg.h"
#include "runtime/config.h"
#include "runtime/paths.h"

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

}  // namespace

constexpr dgram_program tavrin_program = {
    .prefix = TAVRIN_PREFIX,
    .protocol = "udp",
    .ip_protocol = IPPROTO_UDP,
    .default_timeout = 60,
    .layout =
        {
            .low_unnumbered = 10001,
            .high_unnumbered = 11000,
            .fixed_server_port = 0,
            .server_dispatch = true,
            .server_tree = true,
            .pass_ports = true,
            .deny_default = "host_unreachable",
        },
    .packet = &dgram_udp_packet,
    .hooks =
        {
            .make_protocol_id = tavrin_make_protocol_id,
            .on_reconfigure = tavrin_on_reconfigure,
            .on_timer = tavrin_on_timer,
            .on_forward = nullptr,
            .find_destination = nullptr,
            .on_rule_keyword = nullptr,
            .on_authorized = nullptr,
        },
};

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
  dgram_services_reload();
}

void tavrin_main(int argc, char** argv) { dgram_start(argc, argv, &tavrin_program); }

void tavrin_reload_reset() {
  reload_state& s = R();
  std::lock_guard<std::mutex> hold(s.lock);
  s.qel = {};
  s.config = {};
}
