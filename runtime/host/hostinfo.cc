// Host and interface information.
//
// Locks: the interface lock guards the interface table; the lock of the
// this-system tests guards the local address cache, the memo of the last
// name and the host name compared with.  thissystem_is_me takes the
// interface lock (through ifaddrlist) while holding its own, never the
// other way round.
//
// thissystem_is_me is called by the host sections of config.cf, that is
// while a reload of config.cf holds the configuration lock.  So no
// configuration key is read under either lock here, and a name is resolved
// with the this-system lock released: the resolution reads keys and may
// itself reload config.cf.  A call made by a thread from inside such a
// resolution answers from the host name and the addresses only.
#include "runtime/host/hostinfo.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/hostname.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/host/resolver.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

constexpr size_t kNameMax = 256;
constexpr int kListRecords = 64;  // records looked at by ifaddr and ifaddrlist
constexpr time_t kTableLifetime = 60;
constexpr int kResolveRoom = 32;

// --- interface table ---

rmutex iface_lock;
std::atomic<int> table_records{0};  // room from config.cf; 0 until read
ifreq* table = nullptr;
int table_room = 0;  // records allocated
int table_len = 0;   // bytes filled by the last query; 0 empty
time_t last_refresh = 0;
thread_local bool reading_table_size = false;

// The room of the table.  Read from config.cf with no lock of this module
// held; a read of config.cf that comes back here (through its host
// sections) takes the default for the time being.
int table_size() {
  if (const int n = table_records.load()) return n;
  if (reading_table_size || config_loading_here()) return 64;
  reading_table_size = true;
  int n = config_get_int("firewall.max_ip_addresses", 64);
  reading_table_size = false;
  if (n <= 0 || n > 65536) n = 64;
  table_records.store(n);
  return n;
}

// Under the interface lock.
bool refresh_table_locked(int records) {
  last_refresh = clock_now();
  table_len = 0;
  if (table_room != records) {
    auto* fresh = static_cast<ifreq*>(calloc(records, sizeof(ifreq)));
    if (!fresh) return false;
    free(table);
    table = fresh;
    table_room = records;
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifconf ifc{};
  ifc.ifc_len = records * static_cast<int>(sizeof(ifreq));
  ifc.ifc_req = table;
  const int rc = ioctl(s, SIOCGIFCONF, &ifc);
  close(s);
  if (rc < 0) return false;
  table_len = ifc.ifc_len;
  return true;
}

// A copy of the first `records` records of the table.
int read_records(std::vector<ifreq>& out, int records) {
  try {
    out.resize(records);
  } catch (...) {
    return -1;
  }
  ifconf ifc{};
  ifc.ifc_len = records * static_cast<int>(sizeof(ifreq));
  ifc.ifc_req = out.data();
  if (GetInterfaceList(&ifc) != 0) return -1;
  out.resize(ifc.ifc_len / sizeof(ifreq));
  return static_cast<int>(out.size());
}

in_addr_t record_address(const ifreq& r) {
  return reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr;
}

void copy_name(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// --- this-system tests ---

rmutex me_lock;
in_addr_t* local_addresses = nullptr;
int local_count = 0;
bool have_local_addresses = false;
char me_hostname[kNameMax + 1];
bool have_me_hostname = false;
std::string memo_name;
int memo_answer = -1;           // -1: nothing remembered
thread_local int me_depth = 0;  // calls of thissystem_is_me running in this thread

class depth_guard {
 public:
  depth_guard() { ++me_depth; }
  ~depth_guard() { --me_depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

// The name equals the host name, or the host name's part before its first
// dot, ignoring case.
bool is_my_name(const char* name, const char* host) {
  if (!*host) return false;
  if (strcasecmp(name, host) == 0) return true;
  const char* dot = strchr(host, '.');
  if (!dot || dot == host) return false;
  size_t n = dot - host;
  return strlen(name) == n && strncasecmp(name, host, n) == 0;
}

bool local_locked(in_addr_t a) {
  for (int i = 0; i < local_count; ++i)
    if (local_addresses[i] == a) return true;
  return false;
}

// Under me_lock.
bool fill_local_locked() {
  if (have_local_addresses) return true;
  in_addr_t* list = nullptr;
  const int n = ifaddrlist(&list);
  if (n < 0) return false;
  free(local_addresses);
  local_addresses = list;
  local_count = n;
  have_local_addresses = true;
  return true;
}

void forget_memo_locked() {
  memo_name.clear();
  memo_answer = -1;
}

void remember_locked(const char* name, int answer) {
  try {
    memo_name = name;
    memo_answer = answer;
  } catch (...) {
    forget_memo_locked();
  }
}

// --- FQDN ---

char fqdn_cache[kNameMax];
bool have_fqdn = false;

bool qualified(const char* name) {
  const char* dot = strchr(name, '.');
  return dot && dot[1] != '\0';
}

}  // namespace

int GetInterfaceList(struct ifconf* ifc) {
  if (!ifc) {
    errno = EINVAL;
    return -1;
  }
  const int records = table_size();
  rmutex_guard g(iface_lock);
  const time_t now = clock_now();
  const bool fresh = table_len != 0 && now >= last_refresh && now - last_refresh < kTableLifetime;
  if (!fresh && !refresh_table_locked(records)) {
    table_len = 0;
    return -1;
  }
  const int n = std::min(ifc->ifc_len < 0 ? 0 : ifc->ifc_len, table_len);
  if (n > 0 && ifc->ifc_req) memcpy(ifc->ifc_req, table, n);
  ifc->ifc_len = n;
  return 0;
}

void ResetInterfaceList() {
  rmutex_guard g(iface_lock);
  table_len = 0;
}

in_addr_t ifaddr(const char* name) {
  std::vector<ifreq> recs;
  if (name && read_records(recs, kListRecords) >= 0) {
    for (const ifreq& r : recs) {
      if (strncasecmp(r.ifr_name, name, IFNAMSIZ) == 0 && strlen(name) < IFNAMSIZ) return record_address(r);
    }
  }
  errno = EINVAL;
  return static_cast<in_addr_t>(-1);
}

int ifaddrlist(in_addr_t** out) {
  if (!out) return -1;
  std::vector<ifreq> recs;
  if (read_records(recs, kListRecords) < 0) return -1;
  auto* list = static_cast<in_addr_t*>(malloc((recs.size() + 1) * sizeof(in_addr_t)));
  if (!list) return -1;
  int n = 0;
  for (const ifreq& r : recs) {
    if (r.ifr_addr.sa_family != AF_INET) continue;
    if (strncmp(r.ifr_name, "vpn0", IFNAMSIZ) == 0) continue;
    const in_addr_t a = record_address(r);
    if (a != 0) list[n++] = a;
  }
  *out = list;
  return n;
}

int is_local_address(const in_addr_t* addr) {
  if (!addr) return 0;
  table_size();  // before the lock: it may read config.cf
  rmutex_guard g(me_lock);
  if (!fill_local_locked()) return 0;
  return local_locked(*addr) ? 1 : 0;
}

void hostinfo_set_hostname(const char* name) {
  hostname_set(name);
  rmutex_guard g(me_lock);
  forget_memo_locked();
  have_me_hostname = false;
}

namespace {

// The answer of a call made from inside another call of this thread (a
// read of config.cf that the outer call caused, whose host sections ask
// again): from the host name and the interface addresses only, without
// reading config.cf or resolving, and not remembered.
int nested_answer(const char* name) {
  in_addr_t dotted;
  const bool is_dotted = inet_addr_parse(name, &dotted) == 1;
  rmutex_guard g(me_lock);
  char host[kNameMax + 1];
  if (getmyhostname(host, sizeof host) == 0 && is_my_name(name, host)) return 1;
  if (!is_dotted) return 0;
  if (!fill_local_locked()) return -1;
  return local_locked(dotted) ? 1 : 0;
}

}  // namespace

int thissystem_is_me(const char* name, int flag) {
  if (!name) return 0;
  if (strcasecmp(name, "localhost") == 0) return 1;
  if (me_depth > 0 || hosts_lookup_active()) return nested_answer(name);
  depth_guard depth;
  table_size();  // before the lock: it may read config.cf

  in_addr_t dotted;
  const bool is_dotted = inet_addr_parse(name, &dotted) == 1;
  {
    rmutex_guard g(me_lock);
    if (!flag && memo_answer >= 0 && memo_name == name) return memo_answer;
    forget_memo_locked();
    if (flag) {
      have_local_addresses = false;
      have_me_hostname = false;
      hostname_refresh();
    }
    if (!fill_local_locked()) return -1;
    if (!have_me_hostname) have_me_hostname = getmyhostname(me_hostname, sizeof me_hostname) == 0;
    if (have_me_hostname && is_my_name(name, me_hostname)) return 1;
    if (is_dotted) {
      const int answer = local_locked(dotted) ? 1 : 0;
      remember_locked(name, answer);
      return answer;
    }
  }

  // A name, resolved without the lock.
  in_addr_t addrs[kResolveRoom];
  const int n = netdb_cache_byname(name, addrs, kResolveRoom);

  rmutex_guard g(me_lock);
  if (!fill_local_locked()) return -1;
  int answer = 0;
  for (int i = n - 1; i >= 0 && !answer; --i) answer = local_locked(addrs[i]) ? 1 : 0;
  remember_locked(name, answer);
  return answer;
}

int host_fqdn(char* buf, size_t size) {
  if (!have_fqdn) {
    char name[kNameMax];
    if (getmyhostname(name, sizeof name) != 0) return -1;
    if (const struct hostent* h = gethostbyname(name)) {
      if (h->h_name) copy_name(name, sizeof name, h->h_name);
    }
    if (!qualified(name)) {
      res_init();
      size_t n = strlen(name);
      if (n == 0 || name[n - 1] != '.') {
        if (n + 1 < sizeof name) {
          name[n++] = '.';
          name[n] = '\0';
        }
      }
      const size_t room = sizeof name - n;
      copy_name(name + n, room, res_main.default_domain);
      if (!qualified(name))
        log_message(
            "457 domainname Error: This system's name (%s) is not fully qualified. This will cause "
            "significant "
            "problems in operation. Check that the fully qualified host name is set as the first name for "
            "the "
            "local system in the hosts file.",
            name);
    }
    copy_name(fqdn_cache, sizeof fqdn_cache, name);
    have_fqdn = true;
  }
  copy_name(buf, size, fqdn_cache);
  return 0;
}

void fqdn_sanitize(char* name, int warn) {
  if (!name) return;
  std::string before;
  if (warn) {
    try {
      before = name;
    } catch (...) {
      warn = 0;
    }
  }
  bool changed = false;
  for (char* cp = name; *cp; ++cp) {
    const unsigned char c = static_cast<unsigned char>(*cp);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      *cp = '-';
      changed = true;
    }
  }
  for (size_t n = strlen(name); n > 0 && name[n - 1] == '.'; --n) {
    name[n - 1] = '\0';
    changed = true;
  }
  if (warn && changed)
    log_message("343 FQDN Warning: The domain name '%s' is invalid. It has been changed to '%s'",
                before.c_str(), name);
}

pid_t getmypid() { return getpid(); }
