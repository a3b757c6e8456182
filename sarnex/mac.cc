#include "sarnex/mac.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/log/log.h"
#include "sarnex/grammar/gwfile.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/gwr.h"

namespace {

// The interface list is read into a buffer of this size.
constexpr size_t kIfconfBuffer = 8192;

const char* dotted(uint32_t address, char* buf, size_t size) {
  in_addr a{htonl(address)};
  return inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)) ? buf : "?";
}

// An ARP request for the address on the device.
arpreq arp_request(uint32_t address, const char* device) {
  arpreq r{};
  auto* pa = reinterpret_cast<sockaddr_in*>(&r.arp_pa);
  pa->sin_family = AF_INET;
  pa->sin_addr.s_addr = htonl(address);
  if (device) snprintf(r.arp_dev, sizeof r.arp_dev, "%s", device);
  return r;
}

// The IPv4 address of an interface request's answer, host byte order.
uint32_t ifreq_address(const ifreq& r) {
  sockaddr_in a;
  memcpy(&a, &r.ifr_addr, sizeof a);
  return ntohl(a.sin_addr.s_addr);
}

bool all_zero(const uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i)
    if (mac[i]) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int mac_mismatch(const uint8_t mac[6], const gwloc* loc) {
  if (all_zero(mac)) return 0;
  char buf[INET_ADDRSTRLEN];
  const char* name = loc->name.empty() ? dotted(loc->low, buf, sizeof buf) : loc->name.c_str();
  ether_addr found{};
  switch (arp_resolve(loc->low, found.ether_addr_octet)) {
    case 1:
      if (memcmp(found.ether_addr_octet, mac, 6) == 0) return 0;
      log_message("502 ethernet address mismatch for %s: ARP returns %s", name, ether_ntoa(&found));
      return 1;
    case 0:
    case -1:
      log_message("311 Warning: can't verify ethernet address for %s", name);
      return 0;
    default:
      return 0;
  }
}

int arp_resolve(uint32_t address, uint8_t mac[6]) {
  char device[IFNAMSIZ] = "";
  const int where = check_if(address, device);
  if (where == -3 || where == -2) return -2;
  if (where == -1) return -1;
  if (where != 0) {
    log_message("301 Internal warning: check_if returns unknown");
    return -1;
  }
  if (getarp(mac, address, device) || getarp(mac, address, device)) return 1;
  fake_arp(address, device);
  return getarp(mac, address, device) ? 1 : 0;
}

int check_if(uint32_t address, char* device) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    log_message("301 Internal warning: check_if socket failed (%m)");
    return -1;
  }
  alignas(ifreq) char buf[kIfconfBuffer];
  ifconf ifc{};
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
    log_message("301 Internal warning: check_if ioctl failed (%m)");
    close(s);
    return -1;
  }
  close(s);

  const size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < count; ++i) {
    const int s2 = socket(AF_INET, SOCK_DGRAM, 0);
    if (s2 < 0) {
      log_message("301 Internal warning: check_if socket2 failed (%m)");
      return -1;
    }
    ifreq r{};
    memcpy(r.ifr_name, ifc.ifc_req[i].ifr_name, sizeof r.ifr_name);
    r.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(s2, SIOCGIFNETMASK, &r) < 0) {
      close(s2);
      continue;
    }
    const uint32_t mask = ifreq_address(r);
    const bool got_address = ioctl(s2, SIOCGIFADDR, &r) == 0;
    close(s2);
    if (!got_address) continue;
    const uint32_t own = ifreq_address(r);
    if ((address & mask) != (own & mask)) continue;
    if (address == own) return -2;
    if (device) snprintf(device, IFNAMSIZ, "%s", r.ifr_name);
    return 0;
  }
  char text[INET_ADDRSTRLEN];
  gwfile_warning(GWFILE_RULE, gwfile_line(), "%s is not on the local ethernet",
                 dotted(address, text, sizeof text));
  return -3;
}

int getarp(uint8_t mac[6], uint32_t address, const char* device) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    log_message("301 Internal warning: getarp socket failed (%m)");
    return 0;
  }
  arpreq r = arp_request(address, device);
  if (ioctl(s, SIOCGARP, &r) < 0) {
    if (errno != ENXIO) log_message("301 Internal warning: getarp ioctl failed (%m)");
    close(s);
    return 0;
  }
  close(s);
  if (!(r.arp_flags & ATF_COM)) {
    log_message("301 Internal warning: ARP is incomplete");
    return 0;
  }
  memcpy(mac, r.arp_ha.sa_data, 6);
  return 1;
}

int fake_arp(uint32_t address, const char* device) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    log_message("301 Internal warning: fake_arp socket failed (%m)");
    return 0;
  }
  // An entry in any state, complete or not, belongs to someone else.
  arpreq probe = arp_request(address, device);
  if (ioctl(s, SIOCGARP, &probe) == 0 || errno != ENXIO) {
    close(s);
    return 0;
  }
  arpreq r = arp_request(address, device);
  r.arp_ha.sa_family = ARPHRD_ETHER;  // all-zero hardware address
  r.arp_flags = ATF_COM;
  if (ioctl(s, SIOCSARP, &r) < 0) {
    log_message("301 Internal warning: fake_arp set arp failed (%m)");
    close(s);
    return 0;
  }
  if (ioctl(s, SIOCDARP, &r) < 0) {
    log_message("301 Internal warning: fake_arp delete arp failed (%m)");
    close(s);
    return 0;
  }
  close(s);
  return 1;
}

char* ether_ntoa(const struct ether_addr* addr) noexcept {
  static char text[18];
  const uint8_t* mac = addr->ether_addr_octet;
  snprintf(text, sizeof text, "%1.2x:%1.2x:%1.2x:%1.2x:%1.2x:%1.2x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return text;
}

struct ether_addr* ether_aton(const char* text) noexcept {
  static struct ether_addr mac;
  uint8_t out[6];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*p != ':' && *p != '-') return nullptr;
      ++p;
    }
    int digits = 0, value = 0;
    for (int d; digits < 2 && (d = hex_value(*p)) >= 0; ++digits, ++p) value = value * 16 + d;
    if (digits == 0) return nullptr;
    out[i] = static_cast<uint8_t>(value);
  }
  if (*p != '\0') return nullptr;
  memcpy(mac.ether_addr_octet, out, sizeof out);
  return &mac;
}
