/*
 * Keeps tunnel names in a map filled from tunname.cf and writes the text of tunnel handles through
 * an installable formatter. tunname_lookup tests the file for changes, reloads if needed and then
 * reads through tunname_find. load_lock covers whole reloads and table_lock single accesses; where
 * both are held, load_lock is taken first, and that order must stay to avoid deadlock.
 */
#include "runtime/packet/tunname.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "runtime/conf/cfg.h"
#include "runtime/conf/csvr_renew.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr uint32_t kTunnelBit = 0x80000000u;

// Ordered by tunnel number (unsigned).  The lock guards the table; names
// are copied out under it.
std::map<uint32_t, std::string>& table() {
  static auto* t = new std::map<uint32_t, std::string>;
  return *t;
}
rmutex table_lock{};
// Serialises whole reloads and the lookup's change test.
rmutex load_lock{};
// Used under load_lock. tunname_load leaves it alone, so a lookup after it may read the file once
// more.
filechange_state lookup_change{};

bool is_word_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A C integer that fills the whole word, as a 32-bit strtoul reads it (a
// minus sign gives the two's complement, a larger value all ones).
bool parse_number(const char* word, uint32_t* out) {
  const char* p = word;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Demanding a digit after the sign refuses "--5" and "- 5", which strtoull itself would accept
  // in part by taking a sign or blanks of its own.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x10" as 16 and "010" as 8. "12ab" stops at 'a' and is refused, and "-1" becomes
  // 0xffffffff.
  unsigned long long v = strtoull(p, &end, 0);
  if (*end != '\0') return false;
  if (errno == ERANGE || v > 0xffffffffull) v = 0xffffffffull;
  const auto v32 = static_cast<uint32_t>(v);
  *out = negative ? 0u - v32 : v32;
  return true;
}

// Sets the name of a number; false when memory is short.
bool store(uint32_t number, const char* name) {
  rmutex_guard hold(table_lock);
  try {
    table()[number] = name;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The caller holds load_lock. Names are stored one by one, so a concurrent tunname_find may see a
// table that is partly updated.
void load_locked() {
  cfg_file* f = cfg_open(paths_tunname_cf(), "rt");
  if (!f) return;
  csvr_watch_file(paths_tunname_cf());
  char line[512];
  while (cfg_gets(line, sizeof line, f)) {
    uint32_t number;
    char* name;
    if (!tunname_parse_line(line, &number, &name)) continue;
    if (!store(number, name)) {
      log_message("401 Internal error: Unable to allocate memory for tunnel name mapping table");
      break;
    }
  }
  cfg_close(f);
}

}  // namespace

int tunname_parse_line(char* line, uint32_t* number, char** name) {
  if (!line || !number || !name) return 0;
  char* p = line;
  while (*p && is_word_separator(*p)) ++p;
  char* word = p;
  while (*p && !is_word_separator(*p)) ++p;
  if (p == word) return 0;
  // The separator is put back after the number is parsed; left as NUL it would end the line there
  // and hide the name.
  const char saved = *p;
  *p = '\0';
  const bool ok = parse_number(word, number);
  *p = saved;
  if (!ok) return 0;
  while (*p == ' ' || *p == '\t') ++p;
  char* start = p;
  // Only a tab or the line end stops a name, so it may hold spaces: "5 Head office " gives "Head
  // office", its trailing blank trimmed.
  p += strcspn(p, "\t\r\n");
  while (p > start && p[-1] == ' ') --p;
  *p = '\0';
  if (p == start) return 0;
  *name = start;
  return 1;
}

void tunname_load() {
  rmutex_guard hold(load_lock);
  load_locked();
}

int tunname_find(char* buf, uint32_t tunnel_id, size_t size) {
  if (!buf || size < 1) return 0;
  buf[0] = '\0';
  rmutex_guard hold(table_lock);
  // Ids 5 and 0x80000005 find the same entry.
  const auto it = table().find(tunnel_id & ~kTunnelBit);
  if (it == table().end()) return 0;
  const size_t len = it->second.size() < size - 1 ? it->second.size() : size - 1;
  memcpy(buf, it->second.data(), len);
  buf[len] = '\0';
  return 1;
}

char* tunname_lookup(char* buf, uint32_t tunnel_id, size_t size) {
  {
    // Held through the test and the reload, so one thread at a time uses lookup_change; released
    // before the table is read.
    rmutex_guard hold(load_lock);
    if (file_changed(paths_tunname_cf(), &lookup_change, 15)) load_locked();
  }
  tunname_find(buf, tunnel_id, size);
  return buf;
}

namespace {

std::atomic<tunname_text_fn> handle_text{nullptr};

}  // namespace

void tunname_set_handle_text(tunname_text_fn text) { handle_text.store(text); }

char* tunname_handle_text(char* buf, const uint32_t words[3], size_t size) {
  if (!buf || size == 0) return buf;
  // Loaded once, so the pointer tested is the one called even if another thread replaces it.
  // Relaxed order is enough, as only the pointer itself is passed on.
  if (const tunname_text_fn text = handle_text.load(std::memory_order_relaxed)) return text(buf, words, size);
  snprintf(buf, size, "??");
  return buf;
}
