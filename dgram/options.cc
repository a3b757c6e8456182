/*
 * Reads the settings under a program's key prefix into a proxy_options record and installs a
 * checked copy of it as dgram_options. dgram_read_options clears the whole record, hooks included,
 * so the hooks and the port range have to be set after it and before ProxyOptions. Once installed,
 * the pass-ports list and the rule cache still change: pass_ports_load swaps the list under the
 * dispatch padlock, and rule_cache_flush_check empties the cache by the clock.
 */
#include "dgram/options.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dgram/dispatch.h"
#include "dgram/state.h"
#include "runtime/conf/config.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/net/ipcksum.h"

namespace {

constexpr const char* kPassPortsDefault = "53, 500, 123";

// Joins prefix and suffix with a dot, as in "olvast.rule_cache", cutting names beyond 127
// characters. A temporary lasts until the end of the full expression, so its text can go straight
// into a call but must not be kept.
struct key_name {
  char text[128];
  key_name(const char* prefix, const char* suffix) { snprintf(text, sizeof text, "%s.%s", prefix, suffix); }
};

int get_bool(const char* prefix, const char* suffix, int def) {
  return config_get_bool(key_name(prefix, suffix).text, def);
}

// The main thread (reconfiguration) and the timer thread (flush check) both
// write the time of the last flush.
std::atomic_ref<int> last_flush(proxy_options& o) { return std::atomic_ref<int>(o.last_flush); }

}  // namespace

int dgram_read_options(proxy_options* o, const char* prefix) {
  if (!prefix) prefix = dgram_prefix();
  *o = proxy_options{};
  o->enable_checksum = get_bool(prefix, "enable_checksum", 1);
  o->allow_broadcasts = get_bool(prefix, "allow_broadcasts", 0);
  o->log_broadcasts = get_bool(prefix, "log_broadcasts", 0);
  o->log_multicasts = get_bool(prefix, "log_multicasts", 0);
  o->class_broadcasts_are_broadcasts = get_bool(prefix, "class_broadcasts_are_broadcasts", 1);
  o->reauthorize_on_reconfigure = get_bool(prefix, "reauthorize_on_reconfigure", 0);
  o->troubleshoot = get_bool(prefix, "troubleshoot", 0);
  ip_checksum_configure(prefix);

  o->rule_cache_enabled = get_bool(prefix, "rule_cache", 1);
  if (o->rule_cache_enabled) {
    o->flush_interval = config_get_int(key_name(prefix, "rule_cache_flush_interval").text, 180);
    // A cache that can't be set up is not fatal: the switch goes off and the remaining settings
    // are still read.
    if (tr_RCacheInit(&o->rule_cache, 6, 6, 64, 1, o->flush_interval) != 0) {
      log_message("401 Internal error: Cant init rule cache");
      o->rule_cache_enabled = 0;
    } else {
      // Starts the first interval now; a zero here would make the first flush check empty the
      // cache at once.
      o->last_flush = static_cast<int>(clock_now());
    }
  }
  pass_ports_load(o, key_name(prefix, "pass_ports_id_udp").text);
  return 0;
}

int ProxyOptions(const proxy_options* o) {
  if (!o->hooks.make_protocol_id || !o->hooks.on_reconfigure) {
    log_message("401 Internal error: NULL functions passed in ProxyOptions");
    return -1;
  }
  // Compared in host order because raw network-order values sort wrongly on little-endian
  // machines: port 256 would read as 1 and port 255 as 65280. Equal ends pass and mean a range of
  // one port.
  const int low = ntohs(o->low_unnumbered_port), high = ntohs(o->high_unnumbered_port);
  if (high < low) {
    log_message("401 Internal error: high dynamic port %d is less than low dynamic port %d", high, low);
    return -1;
  }
  // The copy is shallow, so both records point to the same pass-ports list until pass_ports_load
  // replaces and frees it in the engine's copy.
  dgram_options = *o;
  // The copy's cache lock starts afresh (a lock is ready in zeroed storage);
  // the tables are shared with the program's record, which is not used
  // again.
  dgram_options.rule_cache.lock = rmutex{};
  return 0;
}

// Works in two passes, first counting the words to size the array, then converting them: "53, 500,
// 123" counts 3 and stores 53, 500 and 123.
void pass_ports_load(proxy_options* o, const char* key) {
  char value[1024];
  config_get_string(key, kPassPortsDefault, value, sizeof value);
  constexpr const char* kSeparators = " \t,";
  int count = 0;
  for (const char* c = value; *c;) {
    c += strspn(c, kSeparators);
    // Trailing separators end here; without the test, "53, " would count a second, empty word.
    if (!*c) break;
    count++;
    c += strcspn(c, kSeparators);
  }
  int* list = count ? static_cast<int*>(calloc(static_cast<size_t>(count), sizeof(int))) : nullptr;
  if (count && !list) count = 0;
  int n = 0;
  for (char* c = value; *c && n < count;) {
    c += strspn(c, kSeparators);
    if (!*c) break;
    list[n++] = atoi(c);
    c += strcspn(c, kSeparators);
  }

  const bool engine_copy = o == &dgram_options;
  if (engine_copy) padlock_grab(&dispatch_lock, __FILE__, __LINE__);
  int* old = o->pass_ports;
  o->pass_ports = list;
  o->pass_ports_count = n;
  if (engine_copy) {
    // Changed in the same locked section as the list, so a holder of the padlock sees a matching
    // list and version.
    dispatch_pass_ports_version.fetch_add(1, std::memory_order_relaxed);
    padlock_release(&dispatch_lock, __FILE__, __LINE__);
  }
  // The record no longer points to the old list, and a reader that takes the padlock can't still
  // be using it.
  free(old);
}

void rule_cache_flush_check(time_t now) {
  proxy_options& o = dgram_options;
  if (!o.rule_cache_enabled) return;
  // With a last flush at 1000 and an interval of 180, a check at 1180 returns and one at 1181
  // flushes. The cast makes the sum in time_t.
  if (static_cast<time_t>(last_flush(o).load()) + o.flush_interval >= now) return;
  tr_RCacheReset(&o.rule_cache, 1);
  last_flush(o).store(static_cast<int>(now));
}
