// Host and interface information (this system's names and addresses).
//
// thissystem_is_me keeps, under its own lock, the IPv4 addresses of the
// interfaces, the host name it compares with and a memo of the last name
// asked and its answer, so that the host sections of configuration files
// cost a string compare per name after the first.
#include "runtime/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/thread.h"

namespace {

// Host name, taken once from the system unless a test overrides it.
constexpr size_t kNameMax = 256;
rmutex name_lock;
char cached_hostname[kNameMax + 1];
bool have_hostname = false;
bool hostname_overridden = false;

// State of thissystem_is_me.
rmutex me_lock;
std::vector<in_addr_t> local_addresses;
bool have_local_addresses = false;
char me_hostname[kNameMax + 1];
bool have_me_hostname = false;
char memo_name[1024];
int memo_answer = -1;  // -1: nothing remembered

// IPv4 addresses of the interfaces, but the VPN's own "vpn0".
bool read_local_addresses(std::vector<in_addr_t>& out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = true;
  out.clear();
  try {
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (i->ifa_name && strcmp(i->ifa_name, "vpn0") == 0) continue;
      in_addr_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      if (a != 0) out.push_back(a);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  freeifaddrs(list);
  return ok;
}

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

void copy_name(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void forget_memo_locked() {
  memo_name[0] = '\0';
  memo_answer = -1;
}

}  // namespace

int getmyhostname(char* buf, size_t size) {
  rmutex_guard g(name_lock);
  if (!have_hostname) {
    char host[kNameMax + 1] = {};
    if (gethostname(host, kNameMax) != 0) return -1;
    copy_name(cached_hostname, sizeof cached_hostname, host);
    have_hostname = true;
  }
  if (buf && size > 0) copy_name(buf, size, cached_hostname);
  return 0;
}

void hostinfo_set_hostname(const char* name) {
  {
    rmutex_guard g(name_lock);
    hostname_overridden = name != nullptr;
    copy_name(cached_hostname, sizeof cached_hostname, name ? name : "");
    have_hostname = hostname_overridden;
  }
  rmutex_guard g(me_lock);
  forget_memo_locked();
  have_me_hostname = false;
}

int thissystem_is_me(const char* name, int flag) {
  if (!name) return 0;
  if (strcasecmp(name, "localhost") == 0) return 1;

  rmutex_guard g(me_lock);
  if (!flag && memo_answer >= 0 && strcmp(memo_name, name) == 0) return memo_answer;
  forget_memo_locked();
  if (flag) {
    have_local_addresses = false;
    have_me_hostname = false;
    rmutex_guard n(name_lock);
    if (!hostname_overridden) have_hostname = false;
  }
  if (!have_local_addresses) {
    if (!read_local_addresses(local_addresses)) return -1;
    have_local_addresses = true;
  }
  if (!have_me_hostname) {
    have_me_hostname = getmyhostname(me_hostname, sizeof me_hostname) == 0;
  }
  if (have_me_hostname && is_my_name(name, me_hostname)) return 1;

  int answer = 0;
  struct in_addr a;
  if (inet_pton(AF_INET, name, &a) == 1)
    answer = std::find(local_addresses.begin(), local_addresses.end(), a.s_addr) != local_addresses.end();
  // Names too long for the memo are simply not remembered.
  if (strlen(name) < sizeof memo_name) {
    copy_name(memo_name, sizeof memo_name, name);
    memo_answer = answer;
  }
  return answer;
}
