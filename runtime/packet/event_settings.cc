// The settings of packet events, read on the first event, kept as bits of
// one word so that every event reads them without a lock.  The formatter
// and the event log both read them; neither is called from here.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "runtime/conf/config.h"
#include "runtime/host/resolver.h"
#include "runtime/packet/event.h"
#include "runtime/thread/thread.h"

namespace {

enum : uint32_t {
  kLoaded = 1u << 0,
  kLogData = 1u << 1,
  kCheckData = 1u << 2,
  kLogNames = 1u << 3,
  kCheckAllBo = 1u << 4,
};

struct settings_state {
  rmutex lock{};
  std::atomic<uint32_t> bits{0};
};

settings_state& settings() {
  static settings_state* s = new settings_state;
  return *s;
}

uint32_t read_settings() {
  uint32_t bits = kLoaded;
  if (config_get_bool("quorlind.log_packet_data", 0)) bits |= kLogData;
  if (config_get_bool("quorlind.check_packet_data", 1)) bits |= kCheckData;
  if (config_get_bool("stats.log_names", config_get_bool("reverse_lookup", 1))) bits |= kLogNames;
  if (config_get_bool("quorlind.check_all_udp_for_bo", 0)) bits |= kCheckAllBo;
  // Levels 1 to 7 have keys for the second and the minute; the hour keeps
  // its built-in limit.
  for (int d = 1; d <= 7; d++) {
    char key[48];
    snprintf(key, sizeof key, "quorlind.level%d.per_second", d);
    const int per_second = config_get_int(key, event_rate_limit_builtin(d, 0));
    snprintf(key, sizeof key, "quorlind.level%d.per_minute", d);
    const int per_minute = config_get_int(key, event_rate_limit_builtin(d, 1));
    event_rate_limit_set(d, per_second, per_minute, event_rate_limit_builtin(d, 2));
  }
  // Names of addresses in events must not hold a dropping thread for long.
  res_set_timing(3, 3);
  return bits;
}

event_settings settings_of(uint32_t bits) {
  event_settings s{};
  s.log_packet_data = bits & kLogData;
  s.check_packet_data = bits & kCheckData;
  s.log_names = bits & kLogNames;
  s.check_all_udp_for_bo = bits & kCheckAllBo;
  return s;
}

}  // namespace

void event_settings_load() {
  settings_state& s = settings();
  rmutex_guard g(s.lock);
  s.bits.store(read_settings(), std::memory_order_release);
}

event_settings event_settings_get() {
  settings_state& s = settings();
  uint32_t bits = s.bits.load(std::memory_order_acquire);
  if (!(bits & kLoaded)) {
    rmutex_guard g(s.lock);
    bits = s.bits.load(std::memory_order_acquire);
    if (!(bits & kLoaded)) {
      bits = read_settings();
      s.bits.store(bits, std::memory_order_release);
    }
  }
  return settings_of(bits);
}
