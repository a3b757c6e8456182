// Configuration cache of config.cf and the typed getters.
//
// The cache is an ordered map with case-insensitive names, shared by every
// thread of the process under one lock that also covers the change test,
// the discarding and the reloading, so that a lookup never sees a
// half-loaded cache.  A lookup made by the loading thread itself (the host
// test of a section line, the log writer) reads the file directly instead,
// which keeps the load from waiting on its own lock.
#include "runtime/conf/config.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr int kChangeInterval = 15;  // seconds between tests of config.cf
constexpr size_t kLineSize = 1024;
constexpr int kOpenAttempts = 16;
constexpr useconds_t kOpenPause = 10000;
constexpr size_t kNumberBuffer = 64;  // integers and booleans

struct name_less {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
  bool operator()(const std::string& a, const char* b) const { return strcasecmp(a.c_str(), b) < 0; }
  bool operator()(const char* a, const std::string& b) const { return strcasecmp(a, b.c_str()) < 0; }
};
using var_map = std::map<std::string, std::string, name_less>;

struct config_state {
  rmutex cache_lock{};
  var_map cache;
  bool loaded = false;
  filechange_state change{};

  rmutex preset_lock{};
  var_map presets;
};

// Never destroyed: threads may still read settings while the process exits.
// Built in static storage, not on the heap: an allocation that fails here
// would reach the program's out-of-memory handler, whose log line reads
// settings, inside this very initialisation.
config_state& state() {
  alignas(config_state) static unsigned char storage[sizeof(config_state)];
  static config_state* s = ::new (static_cast<void*>(storage)) config_state;
  return *s;
}

// Set while this thread loads the cache.
thread_local bool loading_here = false;

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The name and value of an assignment line, trimmed; false for a comment or
// a line without "=".
struct assignment {
  std::string_view name;
  std::string_view value;
};

bool split_assignment(const char* line, assignment& out) {
  while (is_blank(*line)) ++line;
  if (*line == '#') return false;
  const char* eq = strchr(line, '=');
  if (!eq) return false;
  const char* name_end = eq;
  while (name_end > line && is_blank(name_end[-1])) --name_end;
  const char* v = eq + 1;
  while (is_blank(*v)) ++v;
  const char* v_end = v + strlen(v);
  while (v_end > v && is_blank(v_end[-1])) --v_end;
  out.name = std::string_view(line, name_end - line);
  out.value = std::string_view(v, v_end - v);
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A value between double quotes loses its quotes and has its backslash
// escapes replaced; an escape that yields a NUL byte ends the value.
std::string unquote(std::string_view v) {
  const std::string_view in = v.size() >= 2 ? v.substr(1, v.size() - 2) : std::string_view();
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\\') {
      if (++i == in.size()) break;  // a lone backslash at the end yields NUL
      c = in[i];
      switch (c) {
        case 'a':
          c = '\a';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        default:
          if (is_octal(c)) {
            unsigned v8 = 0;  // only the low 8 bits of the value are kept
            for (; i < in.size() && is_octal(in[i]); ++i) v8 = (v8 * 8 + (in[i] - '0')) & 0xff;
            --i;
            c = static_cast<char>(v8);
          }
      }
    }
    if (c == '\0') break;
    out += c;
  }
  return out;
}

bool is_quoted(std::string_view v) { return !v.empty() && v.front() == '"' && v.back() == '"'; }

void discard_locked(config_state& s) {
  s.cache.clear();
  s.loaded = false;
}

void load_locked(config_state& s) {
  if (s.loaded) return;
  loading_here = true;
  cfg_file* f = cfg_open(paths_config_cf(), "rt");
  if (!f) {
    loading_here = false;
    return;
  }
  char line[kLineSize];
  try {
    while (cfg_gets(line, sizeof line, f)) {
      assignment a;
      if (!split_assignment(line, a)) continue;
      std::string name(a.name);
      std::string value = is_quoted(a.value) ? unquote(a.value) : std::string(a.value);
      auto [it, inserted] = s.cache.try_emplace(std::move(name), std::move(value));
      if (!inserted) {
        // try_emplace leaves its arguments alone when the name is present.
        log_message("343 config Warning: duplicate config variable %s found with values '%s' and '%s'",
                    name.c_str(), value.c_str(), it->second.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    log_message("401 Internal error: Unable to allocate memory in config_cache_load");
  }
  cfg_close(f);
  s.loaded = true;
  loading_here = false;
}

// Copies a value with its NUL when it is shorter than the buffer.
bool copy_value(const std::string& v, char* buf, size_t size) {
  if (!buf || v.size() >= size) return false;
  memcpy(buf, v.c_str(), v.size() + 1);
  return true;
}

int cached_lookup(const char* name, char* buf, size_t size) {
  config_state& s = state();
  size_t len = 0;
  {
    rmutex_guard g(s.cache_lock);
    if (file_changed(paths_config_cf(), &s.change, kChangeInterval)) discard_locked(s);
    if (!s.loaded) load_locked(s);
    auto it = s.cache.find(name);
    if (it != s.cache.end()) {
      if (copy_value(it->second, buf, size)) return static_cast<int>(it->second.size());
      len = it->second.size();
    } else {
      rmutex_guard p(s.preset_lock);
      auto pit = s.presets.find(name);
      if (pit == s.presets.end()) return -1;
      if (copy_value(pit->second, buf, size)) return static_cast<int>(pit->second.size());
      len = pit->second.size();
    }
  }
  log_message(
      "343 config.cf Warning: Value for %s is too long (%d characters). Should be less than %d characters.",
      name, static_cast<int>(len), static_cast<int>(size) - 1);
  errno = ENOMEM;
  return -1;
}

cfg_file* open_with_retries(const char* path) {
  int err = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) usleep(kOpenPause);
    errno = 0;
    if (cfg_file* f = cfg_open(path, "rt")) return f;
    err = errno;
  }
  errno = err;
  return nullptr;
}

// The first value of the name in the file, trimmed and taken literally; the
// result counts the terminating NUL.
int direct_lookup(const char* path, const char* name, char* buf, size_t size) {
  cfg_file* f = open_with_retries(path);
  if (!f) return -1;
  const size_t name_len = strlen(name);
  char line[kLineSize];
  while (cfg_gets(line, sizeof line, f)) {
    assignment a;
    if (!split_assignment(line, a)) continue;
    if (a.name.size() != name_len || strncasecmp(a.name.data(), name, name_len) != 0) continue;
    cfg_close(f);
    if (!buf || a.value.size() + 1 >= size) {
      errno = ENOMEM;
      return -1;
    }
    memcpy(buf, a.value.data(), a.value.size());
    buf[a.value.size()] = '\0';
    return static_cast<int>(a.value.size()) + 1;
  }
  const int err = cfg_eof(f) ? EINVAL : errno;
  cfg_close(f);
  errno = err;
  return -1;
}

// As a 32-bit strtoul in base 0: leading white space, a sign, "0x" or a
// leading 0 for the base; beyond 32 bits the result saturates to all ones,
// and a minus sign gives the two's complement.  end is the first character
// not converted (the start when there are no digits).
uint32_t strtoul32(const char* s, const char** end) {
  const char* p = s;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  unsigned base = 10;
  if (*p == '0') {
    if ((p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
      base = 16;
      p += 2;
    } else {
      base = 8;
    }
  }
  const char* digits = p;
  uint64_t v = 0;
  bool overflow = false;
  for (;; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      break;
    if (d >= base) break;
    if (!overflow) {
      v = v * base + d;
      overflow = v > UINT32_MAX;
    }
  }
  if (p == digits) {
    *end = s;
    return 0;
  }
  *end = p;
  if (overflow) return UINT32_MAX;
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
}

}  // namespace

int config_loading_here() { return loading_here ? 1 : 0; }

int config_get_raw(const char* path, const char* name, char* buf, size_t size) {
  if (!path || !name) {
    errno = EINVAL;
    return -1;
  }
  if (!loading_here && strcmp(path, paths_config_cf()) == 0) return cached_lookup(name, buf, size);
  return direct_lookup(path, name, buf, size);
}

char* config_get_string(const char* name, const char* def, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (config_get_raw(paths_config_cf(), name, buf, size) >= 0) return buf;
  const char* d = def ? def : "";
  const size_t n = strnlen(d, size - 1);
  memcpy(buf, d, n);
  buf[n] = '\0';
  return buf;
}

int32_t config_get_int(const char* name, int32_t def) {
  char v[kNumberBuffer];
  if (config_get_raw(paths_config_cf(), name, v, sizeof v) < 0) return def;
  const char* end;
  const uint32_t n = strtoul32(v, &end);
  if (*end != '\0' && !is_blank(*end)) {
    log_message("343 config.cf Warning: Integer variable %s has an unrecognized value: %s", name, v);
    return def;
  }
  return static_cast<int32_t>(n);
}

int config_get_bool(const char* name, int def) {
  char v[kNumberBuffer];
  if (config_get_raw(paths_config_cf(), name, v, sizeof v) < 0) return def;
  const char c = v[0];
  if (c != '\0' && strchr("1ETYety", c)) return 1;
  if (c != '\0' && strchr("0DFNdfn", c)) return 0;
  if (c == 'O' || c == 'o') {  // "on" and "off": only the second letter is looked at
    if (v[1] == 'N' || v[1] == 'n') return 1;
    if (v[1] == 'F' || v[1] == 'f') return 0;
  }
  log_message("343 config.cf Warning: Boolean variable %s has an unrecognized value: %s", name, v);
  return def;
}

int config_enabled(const char* name) { return config_get_bool(name, 1); }

void preset_inifilevar(const char* name, const char* value) {
  if (!name || !value) return;
  config_state& s = state();
  rmutex_guard g(s.preset_lock);
  try {
    s.presets.insert_or_assign(std::string(name), std::string(value));
  } catch (const std::bad_alloc&) {
    log_message("401 Internal error: Unable to allocate memory in preset_inifilevar");
  }
}

void config_cache_recheck() {
  if (loading_here) return;
  config_state& s = state();
  rmutex_guard g(s.cache_lock);
  // A negative interval tests whenever asked.
  if (file_changed(paths_config_cf(), &s.change, -1)) discard_locked(s);
}

void config_cache_load() {
  if (loading_here) return;
  config_state& s = state();
  rmutex_guard g(s.cache_lock);
  load_locked(s);
}
