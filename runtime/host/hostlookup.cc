// Host lookups.
//
// Lock order: configuration keys are read before hosts_lookup_lock is
// taken, never while it is held.  A reload of config.cf resolves the names
// of its host sections while holding the configuration lock, so a lookup
// that waited for that lock while holding this one would deadlock.  For the
// same reason the 345 messages are logged after the lock is released.
#include "runtime/host/hostlookup.h"

#include <arpa/nameser.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostname.h"
#include "runtime/host/resolver.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// Resolves host names and IPv4 addresses through the hosts file and DNS, in an order taken from
// host.conf and the environment. gethostbyname and gethostbyaddr pass one step per source to
// lookup_in_order, which takes the lookup lock, brings the settings up to date and stops at the
// first source that finds the host; a dotted address is answered before that, without lock or
// sources. Results are built in an area that belongs to the calling thread, so a later lookup by
// the same thread overwrites them. Settings are shared between threads. Failures are left in
// res_h_errno, which finish copies to h_errno.
constexpr int kMaxAliases = 63;
constexpr int kMaxAddrs = 1024;
constexpr size_t kBufSize = 8192;
constexpr size_t kLineSize = 8192;
constexpr int kChangeInterval = 30;
constexpr int kAnswerSize = 1024;

// One thread's results, allocated by its first lookup and freed when the
// thread ends.
struct host_result_area {
  // The pointers inside host lead into the other members of this same area, so a result must not
  // outlive the thread and must be copied before the thread looks up anything else.
  struct hostent host;
  // The extra slot holds the null that ends the list, as in addr_ptrs; code that fills either
  // array stops at the limit without it.
  char* aliases[kMaxAliases + 1];
  // The address of a dotted name or of a reverse DNS lookup. It lies outside buf, so the names
  // written there cannot overwrite it.
  in_addr_t dotted_addr;
  char* addr_ptrs[kMaxAddrs + 1];
  char buf[kBufSize];    // names and addresses
  char line[kLineSize];  // the hosts file's line
  unsigned char answer[kAnswerSize];
};

rmutex area_lock;
// Guarded by area_lock and set only after the key exists, so a failed key creation is tried again
// by the next lookup.
bool area_key_made = false;
thread_key area_key;

void free_area(void* p) { free(p); }

// Returns the calling thread's area, or null when the key, the memory or the registration fails.
// The lock covers only the one-time creation of the key; the area itself is reached by one thread
// and needs none.
host_result_area* thread_area() {
  {
    rmutex_guard g(area_lock);
    if (!area_key_made) {
      if (thread_key_create(&area_key, free_area) != 0) return nullptr;
      area_key_made = true;
    }
  }
  auto* a = static_cast<host_result_area*>(thread_getspecific(area_key));
  if (a) return a;
  a = static_cast<host_result_area*>(calloc(1, sizeof(host_result_area)));
  if (!a) return nullptr;
  // An area that is not registered would never be found again or freed at thread end, so it is
  // given back here.
  if (thread_setspecific(area_key, a) != 0) {
    free(a);
    return nullptr;
  }
  return a;
}

// ---------------------------------------------------------------------------
// host.conf

rmutex hosts_lookup_lock;
// Tells whether this very thread is inside lookup_in_order. Being per thread, it can be tested
// without the lock, and lookups by other threads do not show in it.
thread_local bool lookup_here = false;

// Hosts file first, then DNS, with multi on and no trims. hosts_set_paths restores the same
// values, so the two initialisers must be changed together.
host_conf_settings settings = {{HOST_SOURCE_HOSTS, HOST_SOURCE_BIND, HOST_SOURCE_NONE}, true, false, 0, {}};
filechange_state conf_change;
bool conf_read_once = false;

std::string hosts_path_override;
std::string host_conf_path_override;

// The environment variable wins over the path given to hosts_set_paths, which wins over the
// default. A set but empty variable still counts.
std::string host_conf_path() {
  if (const char* env = getenv("RESOLV_HOST_CONF")) return env;
  if (!host_conf_path_override.empty()) return host_conf_path_override;
  return paths_host_conf();
}

std::string hosts_path() {
  return hosts_path_override.empty() ? std::string(paths_hosts()) : hosts_path_override;
}

// With blanks_only, commas, semicolons and colons belong to the word; add_trims uses this for a
// host.conf line, whose argument is one text.
bool is_separator(char c, bool blanks_only) {
  if (c == ' ' || c == '\t' || c == '\n') return true;
  return !blanks_only && (c == ',' || c == ';' || c == ':');
}

// Compares only the beginning of the word, any case: "bind9" counts as bind. The length tests come
// first because the word is not null-terminated and the comparison must not run into what follows
// it.
int source_of(const char* word, size_t n) {
  if (n >= 4 && strncasecmp(word, "bind", 4) == 0) return HOST_SOURCE_BIND;
  if (n >= 5 && strncasecmp(word, "hosts", 5) == 0) return HOST_SOURCE_HOSTS;
  if (n >= 3 && strncasecmp(word, "nis", 3) == 0) return HOST_SOURCE_NIS;
  return HOST_SOURCE_NONE;
}

// Parses a list of sources into the order.  False when a word was not a
// source (after the messages).
void parse_order(const char* list, const char* path, bool from_file) {
  // Replaces the order from the start instead of adding to it. With "bind, foo, hosts" the unknown
  // word is passed over and the order becomes bind, hosts.
  int n = 0;
  const char* cp = list;
  for (;;) {
    while (*cp && is_separator(*cp, false)) ++cp;
    if (!*cp) break;
    const char* word = cp;
    while (*cp && !is_separator(*cp, false)) ++cp;
    const size_t len = cp - word;
    const int src = source_of(word, len);
    if (src == HOST_SOURCE_NONE) {
      if (from_file) {
        fprintf(stderr, "resolv+: %s: \"%s\" command incorrectly formatted.\n", path, "order");
        fprintf(stderr, "resolv+: \"%.*s\" is an invalid keyword\n", static_cast<int>(len), word);
        fprintf(stderr, "resolv+: valid keywords are: %s, %s and %s\n", "bind", "hosts", "nis");
      }
      continue;
    }
    // Sources beyond the limit are dropped. The terminator written after the loop may land at
    // index HOST_MAX_SOURCES, so the array needs that one entry more.
    if (n < HOST_MAX_SOURCES) settings.order[n++] = src;
  }
  // A list without a usable word leaves an empty order, with which lookup_in_order asks nobody and
  // answers HOST_NOT_FOUND.
  settings.order[n] = HOST_SOURCE_NONE;
  if (n == 0 && from_file)
    fprintf(stderr,
            "resolv+: search order not specified or unrecognized keyword, host resolution will fail.\n");
}

// Appends suffixes for trim_name to those already held, up to HOST_MAX_TRIMS. With one_text the
// rest of the line is a single suffix; otherwise the list is split, so ".a.example:.b.example"
// gives two.
void add_trims(const char* list, bool one_text) {
  const char* cp = list;
  while (settings.trim_count < HOST_MAX_TRIMS) {
    while (*cp && is_separator(*cp, one_text)) ++cp;
    if (!*cp) break;
    const char* word = cp;
    if (one_text) {
      cp += strcspn(cp, "\n");
    } else {
      while (*cp && !is_separator(*cp, false)) ++cp;
    }
    size_t len = cp - word;
    // A suffix too long for its slot is cut to fit, leaving one byte for the terminator.
    if (len >= sizeof settings.trim[0]) len = sizeof settings.trim[0] - 1;
    memcpy(settings.trim[settings.trim_count], word, len);
    settings.trim[settings.trim_count][len] = '\0';
    ++settings.trim_count;
    if (one_text) break;
  }
}

// The argument of a keyword line: what follows the keyword's letters and
// the blanks after them; null when nothing does.
const char* argument_of(const char* line) {
  const char* cp = line;
  while (*cp && !isspace(static_cast<unsigned char>(*cp))) ++cp;
  while (*cp && isspace(static_cast<unsigned char>(*cp))) ++cp;
  return *cp ? cp : nullptr;
}

bool starts_with_nocase(const char* line, const char* word) {
  return strncasecmp(line, word, strlen(word)) == 0;
}

void read_conf_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  // The order is emptied before reading, so a file that names no source leaves none. Only a file
  // that cannot be opened brings back hosts, then bind.
  settings.order[0] = HOST_SOURCE_NONE;
  if (!f) {
    settings.order[0] = HOST_SOURCE_HOSTS;
    settings.order[1] = HOST_SOURCE_BIND;
    settings.order[2] = HOST_SOURCE_NONE;
    return;
  }
  // Number of sources in the order so far. It lets a line that consists of a source keyword add to
  // the order instead of replacing it.
  int n = 0;
  char line[kLineSize];
  while (cfg_read_line(f, line, sizeof line)) {
    const size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    if (line[0] == '#') continue;
    const char* arg = argument_of(line);
    auto malformed = [&](const char* kw) {
      fprintf(stderr, "resolv+: %s: \"%s\" command incorrectly formatted.\n", path.c_str(), kw);
    };
    if (starts_with_nocase(line, "order")) {
      if (!arg) {
        malformed("order");
        continue;
      }
      parse_order(arg, path.c_str(), true);
      // Counts what parse_order stored, so that source lines further down continue behind it:
      // "order hosts" followed by a line "bind" gives hosts, bind.
      for (n = 0; settings.order[n] != HOST_SOURCE_NONE; ++n) {
      }
    } else if (starts_with_nocase(line, "multi")) {
      if (!arg) {
        malformed("multi");
        continue;
      }
      // An argument that begins with neither word leaves the setting as it was.
      if (strncasecmp(arg, "on", 2) == 0) settings.multi = true;
      if (strncasecmp(arg, "off", 3) == 0) settings.multi = false;
    } else if (starts_with_nocase(line, "reorder")) {
      if (!arg) {
        malformed("reorder");
        continue;
      }
      if (strncasecmp(arg, "on", 2) == 0) settings.reorder = true;
    } else if (starts_with_nocase(line, "trim")) {
      if (!arg) {
        malformed("trim");
        continue;
      }
      add_trims(arg, true);
    } else {
      // A line may also name a source directly, without "order"; each such line appends one source
      // and moves the terminator along.
      int src = HOST_SOURCE_NONE;
      if (starts_with_nocase(line, "hosts"))
        src = HOST_SOURCE_HOSTS;
      else if (starts_with_nocase(line, "bind"))
        src = HOST_SOURCE_BIND;
      else if (starts_with_nocase(line, "nis"))
        src = HOST_SOURCE_NIS;
      if (src != HOST_SOURCE_NONE && n < HOST_MAX_SOURCES) {
        settings.order[n++] = src;
        settings.order[n] = HOST_SOURCE_NONE;
      }
    }
  }
  fclose(f);
}

// ---------------------------------------------------------------------------
// Hosts file

struct hosts_line {
  in_addr_t addr;
  // The name and the aliases point into the caller's line buffer and are overwritten when the next
  // line is read.
  char* name;
  char* aliases[kMaxAliases + 1];
};

// The next usable line of the hosts file, split in place in line.
bool hosts_file_next(FILE* f, char* line, size_t size, hosts_line& out) {
  while (cfg_read_line(f, line, size)) {
    if (line[0] == '#') continue;
    char* cut = strpbrk(line, "#\n");
    if (!cut) continue;  // a last line without a newline is not read
    *cut = '\0';
    char* gap = strpbrk(line, " \t");
    if (!gap) continue;
    *gap++ = '\0';
    // An address that does not parse would read as the broadcast address;
    // the line is skipped instead.
    if (!inet_addr_parse(line, &out.addr)) continue;
    while (*gap == ' ' || *gap == '\t') ++gap;
    out.name = gap;
    char* cp = strpbrk(gap, " \t");
    if (cp) *cp++ = '\0';
    int n = 0;
    while (cp && *cp) {
      // Skips runs of blanks, so doubled or trailing blanks do not become empty aliases.
      if (*cp == ' ' || *cp == '\t') {
        ++cp;
        continue;
      }
      // Aliases beyond kMaxAliases are dropped, but the scan goes on to the end of the line.
      if (n < kMaxAliases) out.aliases[n++] = cp;
      cp = strpbrk(cp, " \t");
      if (cp) *cp++ = '\0';
    }
    out.aliases[n] = nullptr;
    return true;
  }
  return false;
}

// Appends a string to the area's buffer; null when it does not fit.
char* area_copy(host_result_area* a, size_t& used, const char* s) {
  const size_t n = strlen(s) + 1;
  // Compares the length including the terminator, so a string is copied whole or not at all; on
  // failure used stays unchanged.
  if (used + n > sizeof a->buf) return nullptr;
  char* p = a->buf + used;
  memcpy(p, s, n);
  used += n;
  return p;
}

// The entry of one line, copied into the area.
struct hostent* entry_from_line(host_result_area* a, const hosts_line& l) {
  size_t used = 0;
  struct hostent& h = a->host;
  h.h_name = area_copy(a, used, l.name);
  int n = 0;
  for (int i = 0; l.aliases[i]; ++i) {
    char* p = area_copy(a, used, l.aliases[i]);
    // When an alias does not fit, the list ends there and the entry is returned with the aliases
    // copied so far.
    if (!p) break;
    a->aliases[n++] = p;
  }
  a->aliases[n] = nullptr;
  // Rounds up to a multiple of four so the address is aligned for callers that read it as an
  // in_addr_t: 17 becomes 20, 20 stays.
  used = (used + 3) & ~size_t{3};
  memcpy(a->buf + used, &l.addr, 4);
  a->addr_ptrs[0] = a->buf + used;
  a->addr_ptrs[1] = nullptr;
  h.h_aliases = a->aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = a->addr_ptrs;
  return &h;
}

// Names match whole and in any case. via_alias is written only on a match, and the entry's own
// name is tried before its aliases.
bool line_names(const hosts_line& l, const char* name, bool& via_alias) {
  if (strcasecmp(l.name, name) == 0) {
    via_alias = false;
    return true;
  }
  for (int i = 0; l.aliases[i]; ++i) {
    if (strcasecmp(l.aliases[i], name) == 0) {
      via_alias = true;
      return true;
    }
  }
  return false;
}

FILE* open_hosts() { return fopen(hosts_path().c_str(), "r"); }

// ---------------------------------------------------------------------------
// DNS answers

// The name check of DNS answers: 1 to 255 characters of letters, digits,
// ".", "-" and "_"; 2 when only the last label begins with a digit; 0 good.
int name_check(const char* name) {
  const size_t n = strlen(name);
  if (n < 1 || n > 255) return 1;
  for (const char* cp = name; *cp; ++cp) {
    const unsigned char c = static_cast<unsigned char>(*cp);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return 1;
  }
  // With "mars.3com" the last label is "3com" and the result is 2; a name without a dot is itself
  // the last label. "3com.example" is good, and so is a name ending in a dot, whose last label is
  // empty.
  const char* last = strrchr(name, '.');
  last = last ? last + 1 : name;
  if (*last >= '0' && *last <= '9') return 2;
  return 0;
}

// Printable, quotable text of a name for a log line (at most size - 1
// characters): the escaping of str_escape_cstr, which the packet-text
// module will provide; this copy goes when it is in.
void escape_name(char* out, const char* in, size_t size) {
  // The loop goes on only while five more bytes remain free, enough for the longest escape, four
  // characters such as \007, and the terminator. A long name is therefore cut between characters,
  // never within an escape.
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && o + 5 < size; ++p) {
    const unsigned char c = *p;
    const char* esc = nullptr;
    switch (c) {
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\v':
        esc = "\\v";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      default:
        break;
    }
    if (esc) {
      memcpy(out + o, esc, 2);
      o += 2;
    } else if (c >= ' ' && c <= '~') {
      out[o++] = static_cast<char>(c);
    } else {
      o += snprintf(out + o, size - o, "\\%03o", c);
    }
  }
  out[o] = '\0';
}

// A 345 message to log once the lock is released.
struct pending_log {
  bool set = false;
  bool by_addr = false;
  int check = 0;  // 1 illegal name, 2 illegal top-level label
  // Copies, not pointers: the message is written after the lookup lock is released, when the texts
  // it quotes need no longer exist.
  char asked[129] = {};
  char name[256] = {};
};

// Only fills the record. lookup_in_order calls log_check_failure once its lock scope has ended.
void check_failed(pending_log& log, bool by_addr, int check, const char* asked, const char* name) {
  log.set = true;
  log.by_addr = by_addr;
  log.check = check;
  snprintf(log.asked, sizeof log.asked, "%.128s", asked);
  escape_name(log.name, name, sizeof log.name);
}

void log_check_failure(const pending_log& log) {
  if (!log.set) return;
  if (log.by_addr && log.check == 2)
    log_message("345 Bad DNS information: illegal top level domain name for %.128s (%s)", log.asked,
                log.name);
  else if (log.by_addr)
    log_message("345 Bad DNS information: illegal hostname for %.128s (%s)", log.asked, log.name);
  else if (log.check == 2)
    log_message(
        "345 Bad DNS information: illegal top level domain name in canonical hostname for %.128s (%s)",
        log.asked, log.name);
  else
    log_message("345 Bad DNS information: illegal canonical hostname for %.128s (%s)", log.asked, log.name);
}

// Parses an answer of type A or PTR into the area.  Null with res_h_errno.
struct hostent* get_answer(host_result_area* a, const unsigned char* answer, int anslen, int qtype) {
  const unsigned char* const eom = answer + anslen;
  if (anslen < HFIXEDSZ) {
    res_h_errno = NO_RECOVERY;
    return nullptr;
  }
  // The header gives the question count at byte 4 and the answer count at byte 6; bit 0x04 of byte
  // 2 marks an authoritative answer.
  int ancount = res_getshort(answer + 6);
  const int qdcount = res_getshort(answer + 4);
  const bool authoritative = (answer[2] & 0x04) != 0;
  const unsigned char* cp = answer + HFIXEDSZ;
  for (int i = 0; i < qdcount; ++i) {
    // The questions are skipped unread, but their lengths must be right, since the answer records
    // begin directly behind them.
    const int n = dn_skipname(cp, eom);
    if (n < 0 || eom - (cp + n) < QFIXEDSZ) {
      res_h_errno = NO_RECOVERY;
      return nullptr;
    }
    cp += n + QFIXEDSZ;
  }
  if (ancount == 0) {
    // Only an authoritative server's empty answer to a reverse query means that the host does not
    // exist; otherwise the caller is told to try again.
    res_h_errno = (qtype == T_PTR && authoritative) ? HOST_NOT_FOUND : TRY_AGAIN;
    return nullptr;
  }
  struct hostent& h = a->host;
  char* bp = a->buf;
  char* const bufend = a->buf + sizeof a->buf;
  int naliases = 0, naddrs = 0;
  int first_class = -1;
  bool have_answer = false;
  h.h_name = nullptr;
  while (ancount-- > 0 && cp < eom) {
    // Expands the record's owner name at bp without moving bp. The text is kept only if a branch
    // below steps over it; otherwise the next record writes over it.
    int n = dn_expand(answer, eom, cp, bp, static_cast<int>(bufend - bp));
    if (n < 0) break;
    cp += n;
    if (eom - cp < RRFIXEDSZ) break;
    // The fixed part holds type, class, a four-byte lifetime and the data length, hence the
    // offsets 0, 2 and 8.
    const int type = res_getshort(cp);
    const int cls = res_getshort(cp + 2);
    const int rdlen = res_getshort(cp + 8);
    cp += RRFIXEDSZ;
    if (eom - cp < rdlen) break;
    const unsigned char* const rdata = cp;
    // Moves past the data before the type is examined, so each continue below resumes at the next
    // record.
    cp += rdlen;
    if (type == T_CNAME) {
      if (qtype == T_A && naliases < kMaxAliases) {
        a->aliases[naliases++] = bp;
        bp += strlen(bp) + 1;
      }
      continue;
    }
    if (qtype == T_PTR && type == T_PTR) {
      // The host name is the record's data, not its owner, so it is expanded over the owner at bp.
      // The first readable PTR record ends the search; dns_by_addr fills in the address fields.
      if (dn_expand(answer, eom, rdata, bp, static_cast<int>(bufend - bp)) < 0) continue;
      h.h_name = bp;
      a->aliases[naliases] = nullptr;
      h.h_aliases = a->aliases;
      return &h;
    }
    if (qtype != T_A || type != T_A) continue;
    // Only Internet addresses of four bytes: callers that are told AF_INET
    // copy four bytes.
    if (cls != C_IN || rdlen != 4) continue;
    if (have_answer) {
      if (cls != first_class) continue;
    } else {
      first_class = cls;
      // The owner of the first address record becomes the official name. Later address records add
      // only their address.
      h.h_name = bp;
      bp += strlen(bp) + 1;
    }
    // Aligns the offset to four bytes before storing, for example 13 to 16. The room is tested
    // afterwards because the alignment may have used up to three bytes.
    bp = a->buf + ((bp - a->buf + 3) & ~3L);
    if (bp + 4 > bufend || naddrs >= kMaxAddrs) break;
    memcpy(bp, rdata, 4);
    a->addr_ptrs[naddrs++] = bp;
    bp += 4;
    have_answer = true;
  }
  if (!have_answer) {
    res_h_errno = TRY_AGAIN;
    return nullptr;
  }
  a->aliases[naliases] = nullptr;
  a->addr_ptrs[naddrs] = nullptr;
  h.h_aliases = a->aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = a->addr_ptrs;
  return &h;
}

// Removes the first listed suffix that matches, in place: ".example.com" turns "mars.example.com"
// into "mars". At most one suffix goes, and a name equal to the suffix stays, so the result is
// never empty.
void trim_name(char* name) {
  const size_t n = strlen(name);
  for (int i = 0; i < settings.trim_count; ++i) {
    const size_t d = strlen(settings.trim[i]);
    if (n > d && strcasecmp(name + n - d, settings.trim[i]) == 0) {
      name[n - d] = '\0';
      return;
    }
  }
}

void apply_trims(struct hostent* h) {
  if (settings.trim_count == 0) return;
  trim_name(h->h_name);
  for (char** ap = h->h_aliases; ap && *ap; ++ap) trim_name(*ap);
}

struct hostent* dns_by_name(host_result_area* a, const char* name, pending_log& log) {
  res_reload();
  int n = -1;
  // The local servers are asked first when there are some. The main resolver follows only if that
  // search itself fails, not when its answer turns out to be unusable in get_answer.
  if (res_local.nscount > 0) n = res_search(name, C_IN, T_A, a->answer, sizeof a->answer, &res_local);
  if (n < 0) n = res_search(name, C_IN, T_A, a->answer, sizeof a->answer, &res_main);
  if (n < 0) return nullptr;
  struct hostent* h = get_answer(a, a->answer, n, T_A);
  if (!h) return nullptr;
  // Checked before trimming, so the test and the 345 message see the name as DNS gave it. A bad
  // name counts as not found, and the next source in the order is still asked.
  if (const int check = name_check(h->h_name)) {
    check_failed(log, false, check, name, h->h_name);
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  apply_trims(h);
  return h;
}

struct hostent* dns_by_addr(host_result_area* a, const unsigned char* addr, pending_log& log) {
  res_reload();
  char qname[64];
  snprintf(qname, sizeof qname, "%u.%u.%u.%u.in-addr.arpa", addr[3], addr[2], addr[1], addr[0]);
  const int n = res_query(qname, C_IN, T_PTR, a->answer, sizeof a->answer, &res_main);
  if (n < 0) return nullptr;
  struct hostent* h = get_answer(a, a->answer, n, T_PTR);
  if (!h) return nullptr;
  if (const int check = name_check(h->h_name)) {
    check_failed(log, true, check, qname, h->h_name);
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  // The PTR answer carries only the name, so the address asked for is returned as the entry's one
  // address.
  memcpy(&a->dotted_addr, addr, 4);
  a->addr_ptrs[0] = reinterpret_cast<char*>(&a->dotted_addr);
  a->addr_ptrs[1] = nullptr;
  h->h_addrtype = AF_INET;
  h->h_length = 4;
  h->h_addr_list = a->addr_ptrs;
  apply_trims(h);
  return h;
}

struct hostent* hosts_by_name_in(host_result_area* a, const char* name);
struct hostent* hosts_by_addr_in(host_result_area* a, const void* addr, int len, int type);

bool is_dotted_form(const char* name) {
  if (!isdigit(static_cast<unsigned char>(name[0]))) return false;
  const char* cp = name;
  for (; *cp; ++cp)
    if (!isdigit(static_cast<unsigned char>(*cp)) && *cp != '.') return false;
  return cp[-1] != '.';
}

// Keeps this thread out of a nested lookup for the scope of a block.
class lookup_scope {
 public:
  lookup_scope() : held_(false) {
    rmutex_lock(&hosts_lookup_lock);
    held_ = true;
    // Set only once the lock is held and cleared before it is released, so the flag never outlasts
    // this thread's hold on the lock.
    lookup_here = true;
  }
  ~lookup_scope() { release(); }
  // Does nothing the second time, so the destructor may follow an explicit release.
  void release() {
    if (!held_) return;
    lookup_here = false;
    held_ = false;
    rmutex_unlock(&hosts_lookup_lock);
  }
  lookup_scope(const lookup_scope&) = delete;
  lookup_scope& operator=(const lookup_scope&) = delete;

 private:
  bool held_;
};

struct hostent* finish(struct hostent* h) {
  h_errno = res_h_errno;  // the C library's, for callers outside the system
  return h;
}

// No room for a thread's result: nothing can be returned.
struct hostent* no_room() {
  res_h_errno = NO_RECOVERY;
  errno = ENOMEM;
  return finish(nullptr);
}

// Asks the sources in the configured order, the lookup lock held, until one
// finds the host: by_dns(log) for DNS, by_hosts() for the hosts file; NIS
// finds nothing.  A 345 message that a DNS answer left in the log is
// written once the lock is released.  The steps are the callers' lambdas,
// called in place.
template <typename Dns, typename Hosts>
struct hostent* lookup_in_order(const Dns& by_dns, const Hosts& by_hosts) {
  // Tested before the lock is requested, and before anything shared is touched.
  if (lookup_here) {
    // Asked again by this thread from inside a lookup: it would wait for
    // itself.
    res_h_errno = TRY_AGAIN;
    return finish(nullptr);
  }
  // Done before the scope below because of the lock order described at the top.
  res_read_settings();
  pending_log log;
  struct hostent* h = nullptr;
  {
    lookup_scope scope;
    // Must come before the loop, which reads the order that this call may replace.
    host_conf_read();
    // The answer if the order is empty. Each source that fails then leaves its own code, so after
    // a complete miss the caller sees that of the last source asked.
    res_h_errno = HOST_NOT_FOUND;
    for (int i = 0; i < HOST_MAX_SOURCES && !h; ++i) {
      const int src = settings.order[i];
      if (src == HOST_SOURCE_NONE) break;
      if (src == HOST_SOURCE_BIND)
        h = by_dns(log);
      else if (src == HOST_SOURCE_HOSTS)
        h = by_hosts();
      else
        res_h_errno = HOST_NOT_FOUND;  // NIS finds nothing
    }
  }
  log_check_failure(log);
  return finish(h);
}

}  // namespace

// ---------------------------------------------------------------------------

void host_conf_read() {
  const std::string path = host_conf_path();
  // The first call reads the file without asking for a change; later ones read it again only when
  // file_changed reports one.
  if (!conf_read_once || file_changed(path.c_str(), &conf_change, kChangeInterval)) {
    conf_read_once = true;
    read_conf_file(path);
  }
  // Each reading applies the environment whole.
  if (const char* v = getenv("RESOLV_SERV_ORDER")) parse_order(v, path.c_str(), false);
  // Unlike the "multi" line of the file, a value that does not begin with "on" turns it off.
  if (const char* v = getenv("RESOLV_MULTI")) settings.multi = strncasecmp(v, "on", 2) == 0;
  if (const char* v = getenv("RESOLV_REORDER")) settings.reorder = strncasecmp(v, "on", 2) == 0;
  if (const char* v = getenv("RESOLV_ADD_TRIM_DOMAINS")) add_trims(v, false);
  if (const char* v = getenv("RESOLV_OVERRIDE_TRIM_DOMAINS")) {
    // Drops the suffixes gathered so far, from the file as well as from RESOLV_ADD_TRIM_DOMAINS,
    // so this variable has to be handled last.
    settings.trim_count = 0;
    add_trims(v, false);
  }
}

// Returns a copy made under the lock, which later readings do not change.
host_conf_settings host_conf_current() {
  rmutex_guard g(hosts_lookup_lock);
  host_conf_read();
  return settings;
}

int hosts_lookup_active() { return lookup_here ? 1 : 0; }

void hosts_set_paths(const char* hosts, const char* host_conf) {
  rmutex_guard g(hosts_lookup_lock);
  hosts_path_override = hosts ? hosts : "";
  host_conf_path_override = host_conf ? host_conf : "";
  // Settings read from the previous file must not remain, and clearing conf_read_once makes the
  // next lookup read the new one. A null path goes back to the default.
  settings = {{HOST_SOURCE_HOSTS, HOST_SOURCE_BIND, HOST_SOURCE_NONE}, true, false, 0, {}};
  conf_change = {};
  conf_read_once = false;
}

namespace {

struct hostent* hosts_by_name_in(host_result_area* a, const char* name) {
  FILE* f = open_hosts();
  if (!f) {
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  char myname[256] = {};
  const bool multi = settings.multi;
  // This host's name is needed only with multi, to collect its own addresses for the ordering at
  // the end.
  if (multi) getmyhostname(myname, sizeof myname);

  hosts_line l;
  bool found = false;
  bool alias_seen = false;
  size_t used = 0;
  char* official = nullptr;
  int naddrs = 0;
  int own_count = 0;
  in_addr_t own[kMaxAddrs];
  // Addresses go to the end of the buffer, names to its start.
  size_t addr_end = sizeof a->buf;
  while (hosts_file_next(f, a->line, sizeof a->line, l)) {
    bool via_alias = false;
    const bool match = line_names(l, name, via_alias);
    if (multi && myname[0] && own_count < kMaxAddrs) {
      bool dummy;
      // Gathered from every line, matching or not, because the lines that name this host may stand
      // anywhere in the file.
      if (line_names(l, myname, dummy)) own[own_count++] = l.addr;
    }
    if (!match) continue;
    // Without multi the first matching line is the whole answer, with all its aliases. With multi
    // the file is read to its end and addresses are collected from each matching line.
    if (!multi) {
      fclose(f);
      return entry_from_line(a, l);
    }
    if (!found) {
      used = 0;
      // The official name starts out as the name asked, in the caller's spelling, and stays so
      // unless a line matches through an alias.
      official = area_copy(a, used, name);
      a->aliases[0] = nullptr;
    }
    found = true;
    if (via_alias && !alias_seen) {
      // The entry's own name is the official one, the name asked the
      // only alias.
      alias_seen = true;
      size_t u = used;
      char* off = area_copy(a, u, l.name);
      if (off) {
        a->aliases[0] = official;
        a->aliases[1] = nullptr;
        official = off;
        used = u;
      }
    }
    bool dup = false;
    for (int i = 0; i < naddrs && !dup; ++i) dup = memcmp(a->addr_ptrs[i], &l.addr, 4) == 0;
    // An address already listed is skipped, as is one that would exceed the list or run into the
    // names. Reading goes on, since later lines may still give own addresses.
    if (dup || naddrs >= kMaxAddrs || addr_end < used + 4) continue;
    addr_end -= 4;
    memcpy(a->buf + addr_end, &l.addr, 4);
    a->addr_ptrs[naddrs++] = a->buf + addr_end;
  }
  fclose(f);
  if (!found) {
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  a->addr_ptrs[naddrs] = nullptr;
  // The address nearest to one of this host's own (the longest common
  // prefix) goes first.
  int best = -1;
  uint32_t best_diff = 0;
  for (int i = 0; i < naddrs; ++i) {
    in_addr_t v;
    memcpy(&v, a->addr_ptrs[i], 4);
    for (int j = 0; j < own_count; ++j) {
      const uint32_t diff = ntohl(v) ^ ntohl(own[j]);
      if (best < 0 || diff < best_diff) {
        best = i;
        best_diff = diff;
      }
    }
  }
  // Nothing moves when the best is already first or when no own address was found (-1). The
  // address displaced from the front takes the other's place.
  if (best > 0) std::swap(a->addr_ptrs[0], a->addr_ptrs[best]);
  struct hostent& h = a->host;
  h.h_name = official;
  h.h_aliases = a->aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = a->addr_ptrs;
  return &h;
}

struct hostent* hosts_by_addr_in(host_result_area* a, const void* addr, int len, int type) {
  if (type != AF_INET || len != 4) {
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  FILE* f = open_hosts();
  if (!f) {
    res_h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  hosts_line l;
  while (hosts_file_next(f, a->line, sizeof a->line, l)) {
    // Both sides are in network byte order, so the bytes compare directly. The first matching line
    // supplies the entry, even if others list the same address.
    if (memcmp(&l.addr, addr, 4) == 0) {
      fclose(f);
      return entry_from_line(a, l);
    }
  }
  fclose(f);
  res_h_errno = HOST_NOT_FOUND;
  return nullptr;
}

}  // namespace

struct hostent* hosts_by_name(const char* name) {
  host_result_area* a = thread_area();
  if (!a || !name) return nullptr;
  return hosts_by_name_in(a, name);
}

struct hostent* hosts_by_addr(const void* addr, int len, int type) {
  host_result_area* a = thread_area();
  if (!a || !addr) return nullptr;
  return hosts_by_addr_in(a, addr, len, type);
}

// Builds its result in the calling thread's area, so it replaces an earlier lookup's result just
// as gethostbyname does.
struct hostent* hosts_parse_answer(const unsigned char* answer, int len, int qtype) {
  host_result_area* a = thread_area();
  if (!a || !answer || len < 0) {
    res_h_errno = NO_RECOVERY;
    return nullptr;
  }
  return get_answer(a, answer, len, qtype);
}

struct hostent* gethostbyname(const char* name) {
  if (!name) {
    res_h_errno = HOST_NOT_FOUND;
    return finish(nullptr);
  }
  host_result_area* a = thread_area();
  if (!a) return no_room();
  if (is_dotted_form(name)) {
    in_addr_t addr;
    // Text of digits and dots that is no address, such as too many parts, fails here and is not
    // tried as a name.
    if (!inet_addr_parse(name, &addr)) {
      res_h_errno = HOST_NOT_FOUND;
      return finish(nullptr);
    }
    size_t used = 0;
    struct hostent& h = a->host;
    h.h_name = area_copy(a, used, name);
    if (!h.h_name) {
      res_h_errno = HOST_NOT_FOUND;
      return finish(nullptr);
    }
    a->aliases[0] = nullptr;
    // The parsed address is kept in the area because addr is local to this block, while the result
    // is used after the return.
    a->dotted_addr = addr;
    a->addr_ptrs[0] = reinterpret_cast<char*>(&a->dotted_addr);
    a->addr_ptrs[1] = nullptr;
    h.h_aliases = a->aliases;
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = a->addr_ptrs;
    return finish(&h);
  }
  return lookup_in_order([&](pending_log& log) { return dns_by_name(a, name, log); },
                         [&] { return hosts_by_name_in(a, name); });
}

struct hostent* gethostbyaddr(const void* addr, socklen_t len, int type) {
  if (type != AF_INET) return nullptr;
  if (!addr || len != 4) {
    res_h_errno = NO_RECOVERY;
    return finish(nullptr);
  }
  host_result_area* a = thread_area();
  if (!a) return no_room();
  unsigned char bytes[4];
  // addr may point into this thread's own area, for instance at an address from an earlier
  // gethostbyname, which the lookup overwrites. The steps therefore work on a copy.
  memcpy(bytes, addr, 4);
  return lookup_in_order([&](pending_log& log) { return dns_by_addr(a, bytes, log); },
                         [&] { return hosts_by_addr_in(a, bytes, 4, AF_INET); });
}
