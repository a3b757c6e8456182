// Interface classes and address transforms: the readers of interfaces.cf and
// addrmap.cf, the installed tables, lookups and the transform itself.
#include "policy/transform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/endpoint.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// It spaces the locked tests in tr_reload_config and also sets the width of the window in which
// the unlocked test may return early.
constexpr int kReloadInterval = 30;  // seconds between tests of the files
constexpr int kHostLifetime = 3600;  // seconds a translation host's list is used
// Further addresses of a host are ignored; the limit also sizes the stack array that resolve_all
// fills.
constexpr int kHostAddresses = 32;   // addresses kept per translation host
constexpr int kLineSize = 1024;

// Each set publishes one snapshot through an atomic pointer; install swaps it whole, so a lookup
// sees either the old table or the new one, not a mixture.
tr_table_set class_table;
tr_table_set addrmap_table;

// Guards the readers, installation and the file rows.  Lookups do not take
// it: they read the installed snapshot.
rmutex table_lock;
// Guards the address lists and positions of translation hosts.
rmutex host_lock;

// One watched file with the modification time and inode it had when last seen changed. Zeros mean
// not seen yet, so a file that exists is normally read on the first test.
struct file_row {
  const char* (*path)();
  void (*reader)(cfg_file* f);  // null: the options row
  time_t mtime;
  ino_t inode;
};

file_row rows[] = {
    {paths_interfaces_cf, tr_read_interfaces, 0, 0},
    {paths_addrmap_cf, tr_read_addrmap, 0, 0},
    {paths_config_cf, nullptr, 0, 0},
};

// The pair loaded and last_check decides under the lock; next_check and ever_loaded mirror them as
// atomics, so that frequent callers can return without locking.
bool loaded = false;                // under table_lock
time_t last_check = 0;              // under table_lock
std::atomic<time_t> next_check{0};  // the lookups' unlocked test
std::atomic<bool> ever_loaded{false};

// Retired records and snapshots: kept, never freed, because endpoints of
// live calls may point into them (only the test reset frees them).
std::vector<const tr_transform_table*>* retired_records = nullptr;
std::vector<const tr_table_snapshot*>* retired_snapshots = nullptr;

[[noreturn]] void out_of_memory() {
  log_message("610 Internal error: unable to allocate memory for interfaces");
  // A process that cannot keep its tables has failed: status 1, not 0.
  proc_exit(1);
}

// --- records ---

tr_transform_table* record_new(uint32_t interface_address) {
  // calloc leaves the flags, filters and count at zero, which the readers rely on when they only
  // add bits.
  auto* r = static_cast<tr_transform_table*>(calloc(1, sizeof(tr_transform_table)));
  if (!r) out_of_memory();
  r->interface_address = interface_address;
  r->room = TR_INITIAL_ENTRIES;
  r->entries = static_cast<tr_transform_entry*>(calloc(TR_INITIAL_ENTRIES, sizeof(tr_transform_entry)));
  if (!r->entries) out_of_memory();
  return r;
}

// Accepts null, because entries with a fixed address have no host.
void host_free(tr_host* h) {
  if (!h) return;
  free(h->name);
  free(h->addresses);
  free(h);
}

void record_free(tr_transform_table* r) {
  if (!r) return;
  for (int i = 0; i < r->count; i++) host_free(r->entries[i].host);
  free(r->entries);
  free(r);
}

// Appends an entry; the record takes over its host.
void record_append(tr_transform_table* r, const tr_transform_entry& e) {
  // Room grows by one entry at a time, and realloc may move the array. That is harmless only while
  // the record is still being built: once installed, endpoints may hold pointers to its entries,
  // so do not append to a record in a snapshot.
  if (r->count == r->room) {
    const int room = r->room + 1;
    void* p = realloc(r->entries, static_cast<size_t>(room) * sizeof(tr_transform_entry));
    if (!p) out_of_memory();
    r->entries = static_cast<tr_transform_entry*>(p);
    r->room = room;
  }
  r->entries[r->count++] = e;
}

// Compares names only. The resolved addresses and the rotation position are run-time state, and a
// difference there must not make an unchanged configuration line look new.
bool host_equal(const tr_host* a, const tr_host* b) {
  if (!a || !b) return a == b;
  return strcmp(a->name, b->name) == 0;
}

// Field by field: entries hold pointers, whose targets are compared.
bool entry_equal(const tr_transform_entry& a, const tr_transform_entry& b) {
  return a.low == b.low && a.high == b.high && a.translation == b.translation && host_equal(a.host, b.host) &&
         a.port_low == b.port_low && a.port_high == b.port_high && a.new_port_low == b.new_port_low &&
         a.new_port_high == b.new_port_high && a.protocol == b.protocol && a.cls == b.cls;
}

// Entries are compared position by position, because the first matching entry wins a search: the
// same entries in another order make a different record. The allocated room does not count.
bool record_equal(const tr_transform_table& a, const tr_transform_table& b) {
  if (a.interface_address != b.interface_address || a.flags != b.flags || a.more_flags != b.more_flags ||
      a.count != b.count || a.input_filter != b.input_filter || a.output_filter != b.output_filter ||
      a.forward_filter != b.forward_filter)
    return false;
  for (int i = 0; i < a.count; i++)
    if (!entry_equal(a.entries[i], b.entries[i])) return false;
  return true;
}

void retire(const tr_transform_table* r) {
  if (!retired_records) retired_records = new std::vector<const tr_transform_table*>;
  retired_records->push_back(r);
}

void retire(const tr_table_snapshot* s) {
  if (!retired_snapshots) retired_snapshots = new std::vector<const tr_table_snapshot*>;
  retired_snapshots->push_back(s);
}

// The records read from one file, in file order.
struct table_build {
  int count = 0;
  tr_transform_table* records[TR_MAX_RECORDS] = {};

  // Frees what was not handed over. After install the count is 0, so nothing belonging to the
  // snapshot is freed here.
  ~table_build() {
    for (int i = 0; i < count; i++) record_free(records[i]);
  }
  // The record of the interface address, made when new; null when all are
  // in use.
  tr_transform_table* record(uint32_t interface_address) {
    // Several lines for one interface address add to the same record, so the address is unique
    // within a build.
    for (int i = 0; i < count; i++)
      if (records[i]->interface_address == interface_address) return records[i];
    if (count == TR_MAX_RECORDS) return nullptr;
    records[count] = record_new(interface_address);
    return records[count++];
  }
};

// Replaces the table's records with the built ones, keeping every previous
// record that equals a new one.  Under table_lock.
void install(tr_table_set* set, table_build& build) {
  const tr_table_snapshot* old = set->current.load(std::memory_order_acquire);
  auto* snap = static_cast<tr_table_snapshot*>(calloc(1, sizeof(tr_table_snapshot)));
  if (!snap) out_of_memory();
  // Marks the old records carried over, so that each is used at most once and the rest can be
  // retired below.
  bool kept[TR_MAX_RECORDS] = {};
  for (int i = 0; i < build.count; i++) {
    tr_transform_table* r = build.records[i];
    const tr_transform_table* use = r;
    for (int j = 0; old && j < old->count; j++) {
      if (!kept[j] && record_equal(*old->records[j], *r)) {
        kept[j] = true;
        // Reusing the old pointer keeps a translation host's resolved addresses and position
        // across a reload, and avoids retiring a record for every unchanged interface. The newly
        // built twin is freed, as nothing else refers to it yet.
        use = old->records[j];
        record_free(r);
        break;
      }
    }
    snap->records[snap->count++] = use;
  }
  build.count = 0;  // the records now belong to the snapshot
  // Release order pairs with the acquire load in tr_find_transform: a thread that sees the new
  // pointer also sees the completed records behind it.
  set->current.store(snap, std::memory_order_release);
  if (!old) return;
  // Records reused above live on in the new snapshot; retiring them as well would make
  // tr_transform_reset free them twice.
  for (int j = 0; j < old->count; j++)
    if (!kept[j]) retire(old->records[j]);
  retire(old);
}

// --- words ---

bool is_digits(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A decimal number up to max; false when not.
bool parse_number(const char* s, unsigned long max, unsigned long* out) {
  // Checking the digits first keeps out signs and blanks, which strtoul would accept. The length
  // limit applies to leading zeros too: "0000000080" passes, one more zero does not.
  if (!is_digits(s) || strlen(s) > 10) return false;
  const unsigned long v = strtoul(s, nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

// Tests the characters only, not whether the name exists. It keeps words such as "inputfilter=x"
// from reaching the resolver.
bool is_host_name(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (!(isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Returns -1 for an unknown name. "ip" gives 0, the value search_record treats as matching every
// protocol.
int protocol_number(const char* name) {
  if (strcasecmp(name, "tcp") == 0) return 6;
  if (strcasecmp(name, "udp") == 0) return 17;
  if (strcasecmp(name, "icmp") == 0) return 1;
  if (strcasecmp(name, "ip") == 0) return 0;
  return -1;
}

// The first IPv4 address of a host name.
bool resolve_first(const char* name, uint32_t* out) {
  const hostent* h = gethostbyname(name);
  // Only four-byte IPv4 results may be copied into the caller's uint32_t. The bytes stay in
  // network order.
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0]) return false;
  memcpy(out, h->h_addr_list[0], 4);
  return true;
}

// Up to room addresses of a host name; the number found.
int resolve_all(const char* name, uint32_t* out, int room) {
  const hostent* h = gethostbyname(name);
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4) return 0;
  int n = 0;
  for (; n < room && h->h_addr_list[n]; n++) memcpy(&out[n], h->h_addr_list[n], 4);
  return n;
}

// The address of an interface field: 1 with the address, 0 for a dynamic
// interface (the line is skipped), -1 when it is neither an address nor an
// interface.
int interface_field(const char* text, uint32_t* out) {
  in_addr_t a;
  if (inet_addr_parse(text, &a)) {
    *out = a;
    return 1;
  }
  errno = 0;
  a = ifaddr(text);
  if (a != static_cast<in_addr_t>(-1) || errno != EINVAL) {
    *out = a;
    return 1;
  }
  std::string key = std::string("interface.dynamic.") + text;
  // A name without an address is tolerated only if the configuration declares it dynamic; the
  // readers then skip its line without logging.
  return config_get_bool(key.c_str(), 0) == 1 ? 0 : -1;
}

// Splits at any of the separators, dropping empty words.
std::vector<std::string> split_words(const char* text, const char* separators) {
  std::vector<std::string> out;
  const char* p = text;
  while (*p) {
    p += strspn(p, separators);
    const size_t n = strcspn(p, separators);
    // The length is zero when only separators were left at the end of the text, which would
    // otherwise add an empty last word.
    if (n) out.emplace_back(p, n);
    p += n;
  }
  return out;
}

// The line without its newline and surrounding blanks; null for an empty
// or comment line.
char* line_body(char* line) {
  // Works in place, and the result points into the caller's buffer, so it is valid only until the
  // next line is read. Cutting at the carriage return as well accepts files with CRLF line ends.
  line[strcspn(line, "\r\n")] = '\0';
  char* p = line + strspn(line, " \t");
  char* end = p + strlen(p);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
  // Only a '#' at the start of the text makes a comment; later in the line it is an ordinary
  // character.
  if (!*p || *p == '#') return nullptr;
  return p;
}

// --- address specs ---

bool parse_port_part(const std::string& text, const char* protocol_text, uint16_t* low, uint16_t* high,
                     int* service_protocol) {
  *service_protocol = -1;
  // Three forms are tried in turn: a number, a numeric range, a service name. "5000-5010" gives
  // low 5000 and high 5010. A hyphenated text whose halves are not both numbers falls through to
  // the service lookup, since service names may contain hyphens.
  const size_t dash = text.find('-');
  unsigned long a, b;
  if (dash == std::string::npos && parse_number(text.c_str(), 65535, &a)) {
    *low = *high = htons(static_cast<uint16_t>(a));
    return true;
  }
  if (dash != std::string::npos && parse_number(text.substr(0, dash).c_str(), 65535, &a) &&
      parse_number(text.substr(dash + 1).c_str(), 65535, &b)) {
    // A reversed range such as "5010-5000" is an error and is not tried as a service name.
    if (b < a) return false;
    *low = htons(static_cast<uint16_t>(a));
    *high = htons(static_cast<uint16_t>(b));
    return true;
  }
  if (text.empty()) return false;
  servent se;
  servent* found = nullptr;
  char buf[1024];
  // The call can return 0 and still find nothing, so the result pointer is tested too. With a null
  // protocol text the first service of that name matches, whatever its protocol; its port is
  // already in network order.
  if (getservbyname_r(text.c_str(), protocol_text, &se, buf, sizeof buf, &found) != 0 || !found) return false;
  *low = *high = static_cast<uint16_t>(found->s_port);
  *service_protocol = found->s_proto ? protocol_number(found->s_proto) : -1;
  return true;
}

}  // namespace

tr_table_set* tr_class_table() { return &class_table; }
tr_table_set* tr_addrmap_table() { return &addrmap_table; }

// Parses "address[&bits][/port[/protocol]]", returning 1 on success and 0 on error. Fields are
// stored only at the end, so a refused text leaves the entry untouched. The match side fills the
// range, ports and protocol; the other side fills the translation, host and new ports. The class
// is left to the caller.
int tr_parse_addr_spec(tr_transform_entry* entry, const char* text, int side) {
  if (!entry || !text) return 0;
  const std::string spec(text);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = spec.find('/', start);
    parts.push_back(spec.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() > 3) return 0;

  int protocol = 0;
  const char* protocol_text = nullptr;
  if (parts.size() == 3) {
    protocol = protocol_number(parts[2].c_str());
    if (protocol < 0) return 0;
    protocol_text = parts[2].c_str();
  }
  uint16_t port_low = 0, port_high = 0;
  if (parts.size() >= 2) {
    int service_protocol;
    if (!parse_port_part(parts[1], protocol_text, &port_low, &port_high, &service_protocol)) return 0;
    // A protocol written in the text wins. Otherwise a named service brings its own, while a
    // numeric port leaves 0, meaning any protocol.
    if (!protocol_text && service_protocol > 0) protocol = service_protocol;
  }

  // The address part.
  std::string address = parts[0];
  bool local = false;
  uint64_t low = 0, high = 0;
  tr_host* host = nullptr;
  if (strcasecmp(address.c_str(), ".local.") == 0) {
    // The proxy's own addresses can be matched but are not a single address to translate to.
    if (side != TR_SPEC_MATCH) return 0;
    local = true;
  } else {
    uint64_t wild = 0;
    const size_t amp = address.find('&');
    if (amp != std::string::npos) {
      unsigned long bits;
      if (!parse_number(address.substr(amp + 1).c_str(), 32, &bits)) return 0;
      wild = (uint64_t{1} << bits) - 1;  // 64 bits: "&32" covers every address
      address.resize(amp);
    }
    in_addr_t a, b;
    const size_t dash = address.find('-');
    if (inet_addr_parse(address.c_str(), &a)) {
      // Ranges are kept in host order so that they can be compared as numbers; a translation is
      // turned back into network order when stored.
      low = high = ntohl(a);
    } else if (dash != std::string::npos && inet_addr_parse(address.substr(0, dash).c_str(), &a) &&
               inet_addr_parse(address.substr(dash + 1).c_str(), &b)) {
      low = ntohl(a);
      high = ntohl(b);
      if (high < low) return 0;
    } else if (is_host_name(address.c_str())) {
      // A name to match is resolved now, once, to its first address, so a later DNS change shows
      // only when the file is read again. A name to translate to is stored and resolved when a
      // call uses it.
      if (side == TR_SPEC_MATCH) {
        uint32_t first;
        if (!resolve_first(address.c_str(), &first)) return 0;
        low = high = ntohl(first);
      } else {
        if (wild) return 0;
        // Ports and protocol were checked before this point, and the test for a single address
        // passes any host, so no error return can leak the allocation before the entry takes it
        // over.
        host = static_cast<tr_host*>(calloc(1, sizeof(tr_host)));
        if (!host || !(host->name = strdup(address.c_str()))) {
          free(host);
          out_of_memory();
        }
      }
    } else {
      return 0;
    }
    low &= ~wild;
    high |= wild;
  }

  if (side == TR_SPEC_MATCH) {
    entry->low = local ? TR_LOCAL_LOW : static_cast<uint32_t>(low);
    entry->high = local ? TR_LOCAL_HIGH : static_cast<uint32_t>(high);
    entry->port_low = port_low;
    entry->port_high = port_high;
    entry->protocol = static_cast<int16_t>(protocol);
    return 1;
  }
  // This refuses both a dash range and a non-zero "&bits" on the translation side.
  if (!host && low != high) return 0;  // a translation is one address
  entry->translation = host ? 0 : htonl(static_cast<uint32_t>(low));
  entry->host = host;
  entry->new_port_low = port_low;
  entry->new_port_high = port_high;
  return 1;
}

// Builds the whole interface table and installs it at the end. Bad lines are logged and skipped,
// so one error does not discard the rest, and an interface that has gone from the file disappears
// from the new table. Caller holds table_lock.
void tr_read_interfaces(cfg_file* f) {
  table_build build;
  char line[kLineSize + 1];
  while (cfg_gets(line, sizeof line, f)) {
    char* body = line_body(line);
    if (!body) continue;
    // The interface part ends at the line's last colon (an alias name such
    // as "eth0:1:" keeps its own); a line without one is the bare form.
    char* colon = strrchr(body, ':');
    std::string name;
    const char* words = nullptr;
    if (colon) {
      name.assign(body, static_cast<size_t>(colon - body));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      words = colon + 1;
    } else {
      name.assign(body, strcspn(body, " \t,"));
    }
    uint32_t address = 0;
    const int known = interface_field(name.c_str(), &address);
    if (known == 0) continue;
    tr_transform_table* r = known > 0 ? build.record(address) : nullptr;
    if (!r) {
      log_message("404 error in config file (line %d: cannot parse '%s' as an interface)", cfg_lineno(f),
                  name.c_str());
      continue;
    }
    if (!words) {
      // The bare form resets what earlier lines set for the same address: only multicast,
      // vpnxparent and no_df_vpn survive, and the filters are cleared. Entries already appended
      // stay.
      r->flags = static_cast<uint8_t>((r->flags & (TR_IF_MULTICAST | TR_IF_VPNXPARENT | TR_IF_NO_DF_VPN)) |
                                      TR_IF_IAS | TR_IF_INTERNAL | TR_IF_PROTECT);
      r->input_filter = r->output_filter = r->forward_filter = 0;
      tr_transform_entry server{};
      server.cls = TR_CLASS_SERVER;
      record_append(r, server);
      continue;
    }

    static const struct {
      const char* word;
      uint8_t flag;
      uint8_t more;
    } flag_words[] = {
        {"multicast", TR_IF_MULTICAST, 0},
        {"vpnxparent", TR_IF_VPNXPARENT, 0},
        {"protect", TR_IF_PROTECT, 0},
        {"noportcontrol", 0, TR_IF2_NOPORTCONTROL},
        {"allowrecenthosts", 0, TR_IF2_ALLOWRECENTHOSTS},
        {"no_df_vpn", TR_IF_NO_DF_VPN, 0},
        {"synprotect", TR_IF_SYNPROTECT, 0},
        {"portscan", TR_IF_PORTSCAN, 0},
    };
    // "noclient" sets the client bit as well, because search_record passes over entries without
    // that bit before it looks at the noclient bit.
    static const struct {
      const char* word;
      uint8_t cls;
    } class_words[] = {
        {"client", TR_CLASS_CLIENT},   {"noclient", TR_CLASS_CLIENT | TR_CLASS_NOCLIENT},
        {"server", TR_CLASS_SERVER},   {"trust", TR_CLASS_TRUST},
        {"protect", TR_CLASS_PROTECT},
    };
    // The number after the prefix goes into the field named here. A bad or too large one, as in
    // "inputfilter=70000", is not taken as a filter, is then tried as an address and ends the line
    // with an error.
    static const struct {
      const char* prefix;
      uint16_t tr_transform_table::*field;
    } filter_words[] = {
        {"inputfilter=", &tr_transform_table::input_filter},
        {"outputfilter=", &tr_transform_table::output_filter},
        {"forwardfilter=", &tr_transform_table::forward_filter},
    };

    bool open = false;
    tr_transform_entry spec{};
    for (const std::string& w : split_words(words, " \t,")) {
      const char* word = w.c_str();
      // "ias" and "internal" are recognised anywhere on the line and leave an open spec open,
      // unlike the other flags, which count only before the first address.
      if (strcasecmp(word, "ias") == 0) {
        r->flags |= TR_IF_IAS;
        continue;
      }
      if (strcasecmp(word, "internal") == 0) {
        r->flags |= TR_IF_INTERNAL;
        continue;
      }
      bool taken = false;
      if (!open) {
        for (const auto& fw : flag_words) {
          if (strcasecmp(word, fw.word) == 0) {
            r->flags |= fw.flag;
            r->more_flags |= fw.more;
            taken = true;
          }
        }
        for (const auto& fw : filter_words) {
          const size_t n = strlen(fw.prefix);
          unsigned long v;
          if (strncasecmp(word, fw.prefix, n) == 0 && parse_number(word + n, 65535, &v)) {
            r->*fw.field = static_cast<uint16_t>(v);
            taken = true;
          }
        }
      } else {
        // "protect" is in both tables: before the first address it is a flag of the interface,
        // after one it is a class of that address. Class words accumulate, so "client trust" sets
        // both bits.
        for (const auto& cw : class_words) {
          if (strcasecmp(word, cw.word) == 0) {
            spec.cls |= cw.cls;
            taken = true;
          }
        }
      }
      if (taken) continue;
      // A word that is neither flag, filter nor class begins a new address, so the previous one is
      // complete.
      if (open) record_append(r, spec);
      open = false;
      spec = tr_transform_entry{};
      if (!tr_parse_addr_spec(&spec, word, TR_SPEC_MATCH)) {
        log_message("404 error in config file (line %d: invalid interface address information: %.64s)",
                    cfg_lineno(f), word);
        // The rest of the line is dropped, but flags and addresses already taken from it stay. The
        // spec is not open here, so the append after the loop does not store the failed one.
        break;
      }
      open = true;
    }
    if (open) record_append(r, spec);
  }
  install(&class_table, build);
}

// Reads lines of the form "[interface:]match translation" and installs them as a whole table;
// words after the second are ignored. Caller holds table_lock.
void tr_read_addrmap(cfg_file* f) {
  table_build build;
  char line[kLineSize + 1];
  while (cfg_gets(line, sizeof line, f)) {
    char* body = line_body(line);
    if (!body) continue;
    std::vector<std::string> words = split_words(body, " \t");
    uint32_t address = 0;
    // Without an interface the address stays 0, and the entry goes into the record that
    // tr_find_transform falls back to for every interface.
    const size_t colon = words[0].rfind(':');
    if (colon != std::string::npos) {
      const std::string name = words[0].substr(0, colon);
      const std::string rest = words[0].substr(colon + 1);
      const int known = interface_field(name.c_str(), &address);
      if (known == 0) continue;
      if (known < 0) {
        log_message("404 error in config file (line %d: invalid address mapping information: %.64s)",
                    cfg_lineno(f), name.c_str());
        continue;
      }
      if (rest.empty())
        words.erase(words.begin());
      else
        words[0] = rest;
    }
    if (words.size() < 2) {
      log_message("404 error in config file (line %d: invalid address mapping information: %.64s)",
                  cfg_lineno(f), body);
      continue;
    }
    tr_transform_entry e{};
    if (!tr_parse_addr_spec(&e, words[0].c_str(), TR_SPEC_MATCH)) {
      log_message("404 error in config file (line %d: invalid address mapping information: %.64s)",
                  cfg_lineno(f), words[0].c_str());
      continue;
    }
    if (!tr_parse_addr_spec(&e, words[1].c_str(), TR_SPEC_TRANSLATION)) {
      log_message("404 error in config file (line %d: invalid address mapping information: %.64s)",
                  cfg_lineno(f), words[1].c_str());
      continue;
    }
    if (e.new_port_low == 0 && e.new_port_high == 0) {
      e.new_port_low = e.port_low;
      e.new_port_high = e.port_high;
    }
    // Only destination searches consider the server class; a source search passes over these
    // entries.
    e.cls = TR_CLASS_SERVER;
    tr_transform_table* r = build.record(address);
    if (!r) {
      // The entry was not appended, so its host still belongs to this function.
      host_free(e.host);
      log_message("404 error in config file (line %d: invalid address mapping information: %.64s)",
                  cfg_lineno(f), body);
      continue;
    }
    record_append(r, e);
  }
  install(&addrmap_table, build);
}

// Returns 1 when a watched file was found changed, config.cf included, and 0 when none was or the
// test was not due.
int tr_reload_config() {
  const time_t now = clock_now();
  // Lets callers return without the lock while a test is not due. With next_check at 1030 this
  // covers times 1000 to 1029; a clock set back to 900 falls outside and goes on to the locked
  // test, instead of suspending reloads until the old time is reached again.
  if (ever_loaded.load(std::memory_order_acquire) && now < next_check.load(std::memory_order_relaxed) &&
      now >= next_check.load(std::memory_order_relaxed) - kReloadInterval)
    return 0;
  rmutex_guard g(table_lock);
  // Repeated under the lock, since another thread may have finished the same test while this one
  // waited.
  if (loaded && now >= last_check && now - last_check < kReloadInterval) return 0;
  // While the directory is locked the loaded tables stay in use. last_check is not moved, so the
  // next call tries again at once. The first load does not wait for the lock.
  if (loaded && configdir_locked()) return 0;
  last_check = now;
  int read = 0;
  for (file_row& row : rows) {
    struct stat st;
    const bool present = stat(row.path(), &st) == 0;  // a missing file keeps the tables
    // The inode catches a file replaced by another with the same modification time, such as one
    // renamed into place within the same second.
    const bool changed = present && !(st.st_mtime == row.mtime && st.st_ino == row.inode);
    if (changed) {
      row.mtime = st.st_mtime;
      row.inode = st.st_ino;
      read = 1;
    }
    if (!row.reader) {
      // The switches come from the configuration cache, which notices a
      // change of config.cf on its own schedule: read them at every test.
      tr_read_options();
      continue;
    }
    if (!changed) continue;
    cfg_file* f = cfg_open(row.path(), "r");
    if (!f) continue;
    row.reader(f);
    cfg_close(f);
  }
  loaded = true;
  // Stored before ever_loaded, whose release store makes it visible: a thread that sees
  // ever_loaded true also sees this time or a later one.
  next_check.store(now + kReloadInterval, std::memory_order_relaxed);
  ever_loaded.store(true, std::memory_order_release);
  return read;
}

// Reads interfaces.cf at once, whatever its modification time and the interval. A file that cannot
// be opened keeps the installed table. The file row is not updated, so the periodic test still
// judges the file by its own record.
void tr_reread_interfaces() {
  rmutex_guard g(table_lock);
  cfg_file* f = cfg_open(paths_interfaces_cf(), "r");
  if (!f) return;
  tr_read_interfaces(f);
  cfg_close(f);
}

namespace {

// Lazily asked once per search.
struct local_test {
  uint32_t address;
  // -1 means not asked yet. tr_find_transform passes one object to both record searches, so the
  // answer is shared between them.
  int answer = -1;
  bool is_local() {
    if (answer < 0) {
      const in_addr_t a = address;
      answer = is_local_address(&a);
    }
    return answer == 1;
  }
};

bool port_in(uint16_t port, uint16_t low, uint16_t high) {
  // The arguments are in network order, where comparing would give wrong results on little-endian
  // machines. A high of 0 means the single port low.
  const uint16_t p = ntohs(port), l = ntohs(low), h = ntohs(high ? high : low);
  return p >= l && p <= h;
}

enum class search_result { found, none, stop };

search_result search_record(const tr_transform_table* r, const sockaddr_in& address, int protocol, int side,
                            local_test& local, const tr_transform_entry** out) {
  const uint32_t a = ntohl(address.sin_addr.s_addr);
  // The first entry that fits wins, so the order in the file matters: a narrow exception must
  // stand before the wider range that contains it.
  for (int i = 0; i < r->count; i++) {
    const tr_transform_entry& e = r->entries[i];
    if (e.protocol != 0 && e.protocol != protocol) continue;
    if (side == TR_SIDE_DESTINATION) {
      if (!(e.cls & TR_CLASS_SERVER)) continue;
      if ((e.port_low || e.port_high) && !port_in(address.sin_port, e.port_low, e.port_high)) continue;
      const bool in =
          (e.low == TR_LOCAL_LOW && e.high == TR_LOCAL_HIGH) ? local.is_local() : a >= e.low && a <= e.high;
      if (!in) continue;
      *out = &e;
      return search_result::found;
    }
    if (!(e.cls & TR_CLASS_CLIENT)) continue;
    if (a < e.low || a > e.high) continue;
    if ((e.new_port_low || e.new_port_high) && !port_in(address.sin_port, e.new_port_low, e.new_port_high))
      continue;
    // Stops the whole search, not just this record; otherwise the any-interface record could admit
    // a client that the interface's own record excludes.
    if (e.cls & TR_CLASS_NOCLIENT) return search_result::stop;
    *out = &e;
    return search_result::found;
  }
  return search_result::none;
}

}  // namespace

const tr_transform_entry* tr_find_transform(tr_endpoint* endpoint, int protocol, int side,
                                            tr_table_set* table) {
  if (!endpoint || !table) return nullptr;
  // Cleared first, so that an endpoint used again does not keep the table of an earlier search.
  endpoint->transform_table = nullptr;
  // Loaded once and used throughout. A reload during the search retires this snapshot without
  // freeing it, so the returned entry stays valid too.
  const tr_table_snapshot* snap = table->current.load(std::memory_order_acquire);
  if (!snap) return nullptr;
  local_test local{endpoint->address.sin_addr.s_addr};
  const tr_transform_entry* found = nullptr;
  const tr_transform_table* own = nullptr;
  const tr_transform_table* any = nullptr;
  for (int i = 0; i < snap->count; i++) {
    if (snap->records[i]->interface_address == endpoint->interface_address) own = snap->records[i];
    if (snap->records[i]->interface_address == 0) any = snap->records[i];
  }
  if (own) {
    endpoint->transform_table = own;
    const search_result r = search_record(own, endpoint->address, protocol, side, local, &found);
    if (r == search_result::found) return found;
    if (r == search_result::stop) return nullptr;  // an explicit "noclient"
  }
  // For an endpoint with interface address 0 both pointers name the same record, which has already
  // been searched.
  if (!any || any == own) return nullptr;
  const search_result r = search_record(any, endpoint->address, protocol, side, local, &found);
  // When the interface has its own record but neither record matches, the endpoint keeps its own,
  // so that it still carries that interface's settings.
  if (!own || r == search_result::found) endpoint->transform_table = any;
  return r == search_result::found ? found : nullptr;
}

namespace {

// The next address of a translation host; false when it has none.
bool host_next_address(tr_host* h, uint32_t* out) {
  rmutex_guard g(host_lock);
  const time_t now = clock_now();
  // A clock set back also forces a lookup; otherwise the list could stay in use far beyond its
  // lifetime.
  if (h->resolved == 0 || now - h->resolved > kHostLifetime || now < h->resolved) {
    // Set before the lookup, so a failed one is not repeated for each call but waits out the
    // lifetime. Until then an earlier list, if there is one, stays in use.
    h->resolved = now;
    uint32_t found[kHostAddresses];
    const int n = resolve_all(h->name, found, kHostAddresses);
    if (n == 0) {
      log_message("308 Warning: can't lookup host %s", h->name);
    } else {
      auto* list = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * static_cast<size_t>(n)));
      if (list) {
        memcpy(list, found, sizeof(uint32_t) * static_cast<size_t>(n));
        free(h->addresses);
        const bool first = h->addresses == nullptr;
        h->addresses = list;
        // The position must stay below the count; a new list may be shorter than the old one,
        // which is why the position is checked again here.
        h->count = static_cast<int16_t>(n);
        // Each process starts at its own place, so that several proxies
        // spread their calls over the addresses.
        if (first || h->next >= n) h->next = static_cast<int16_t>(getpid() % n);
      }
    }
  }
  if (h->count <= 0) return false;
  *out = h->addresses[h->next];
  // Hands out the addresses in turn: with three of them the positions go 0, 1, 2, 0.
  h->next = static_cast<int16_t>((h->next + 1) % h->count);
  return true;
}

// Whether [low, high] is one aligned power-of-two block; its host mask.
bool block_of(uint32_t low, uint32_t high, uint32_t* host_mask) {
  if (high < low) return false;
  const uint64_t size = uint64_t{high} - low + 1;
  if ((size & (size - 1)) != 0) return false;
  const uint64_t mask = size - 1;
  if ((low & mask) != 0) return false;
  *host_mask = static_cast<uint32_t>(mask);
  return true;
}

uint16_t shifted_port(uint16_t port, const tr_transform_entry& e) {
  const int new_low = ntohs(e.new_port_low);
  const int new_high = e.new_port_high ? ntohs(e.new_port_high) : new_low;
  if (new_low == new_high) return e.new_port_low ? e.new_port_low : e.new_port_high;
  // Keeps the offset within the range: with 5000-5010 mapped to 6000-6010, port 5003 becomes 6003.
  // If the new range is only 6000-6005, port 5008 gives 6008 and is cut to 6005. Using int lets
  // the sum pass 65535 before it is limited.
  int p = ntohs(port) - ntohs(e.port_low) + new_low;
  if (p < new_low) p = new_low;
  if (p > new_high) p = new_high;
  return htons(static_cast<uint16_t>(p));
}

}  // namespace

// Fills the destination from the requested address, applying the first address mapping that fits,
// and returns 0, or -1 on failure. The lookup uses the destination's interface_address, so the
// caller must have set it before.
int tr_apply_transform(const sockaddr_in* requested, const char* hint, int protocol,
                       tr_endpoint* destination) {
  if (!requested || !destination) return -1;
  destination->address = *requested;
  const tr_transform_entry* e = tr_find_transform(destination, protocol, TR_SIDE_DESTINATION, &addrmap_table);
  if (e) {
    uint32_t target = 0;
    if (e->host) {
      if (!host_next_address(e->host, &target)) {
        // The parser stores translation 0 beside a host, so for entries read from the file a host
        // without addresses fails the call.
        if (!e->translation) return -1;
        target = e->translation;
      }
    } else {
      target = e->translation;
    }
    // A target of 0 leaves the requested address in place, while the port may still be changed
    // below.
    if (target) {
      uint32_t host_mask;
      if (!e->host && block_of(e->low, e->high, &host_mask) && (ntohl(target) & host_mask) == 0)
        target = htonl(ntohl(target) | (ntohl(requested->sin_addr.s_addr) & host_mask));
      destination->address.sin_addr.s_addr = target;
    }
    if (e->new_port_low || e->new_port_high)
      destination->address.sin_port = shifted_port(requested->sin_port, *e);
    // The interface belonged to the address as requested and need not lead to the translated one.
    destination->interface_address = 0;
    destination->interface_name[0] = '\0';
  }
  destination->transform_entry = e;

  // The hint names the requested address, so it is usable as the host name only if the address did
  // not change; a changed port does not matter. This path skips tr_endpoint_complete.
  if (destination->address.sin_addr.s_addr == requested->sin_addr.s_addr && hint && *hint) {
    char* name = strdup(hint);
    if (!name) return -1;
    // Freed only after the copy succeeded, so a failure leaves the old name intact.
    free(destination->host_name);
    destination->host_name = name;
    return 0;
  }
  if (tr_endpoint_complete(destination, TR_COMPLETE_DESTINATION_FLAGS) != 0) {
    log_message("238 callStartup Notice: Failed to tr_endpoint_complete on DEST");
    return -1;
  }
  return 0;
}

// For tests only: it frees records that endpoints and running lookups may still point into, so
// none may be in use. table_lock does not hold lookups back.
void tr_transform_reset() {
  rmutex_guard g(table_lock);
  for (tr_table_set* set : {&class_table, &addrmap_table}) {
    const tr_table_snapshot* snap = set->current.exchange(nullptr);
    if (!snap) continue;
    for (int i = 0; i < snap->count; i++) record_free(const_cast<tr_transform_table*>(snap->records[i]));
    free(const_cast<tr_table_snapshot*>(snap));
  }
  // A record is either in a current snapshot or retired, never both; a
  // retired snapshot owns none of its records.
  if (retired_records) {
    for (const tr_transform_table* r : *retired_records) record_free(const_cast<tr_transform_table*>(r));
    retired_records->clear();
  }
  if (retired_snapshots) {
    for (const tr_table_snapshot* s : *retired_snapshots) free(const_cast<tr_table_snapshot*>(s));
    retired_snapshots->clear();
  }
  // Forgetting the file state makes the next tr_reload_config read the files again even if they
  // have not changed.
  for (file_row& row : rows) row.mtime = 0, row.inode = 0;
  loaded = false;
  last_check = 0;
  next_check = 0;
  ever_loaded = false;
}
