/*
 * Reads the configured deny action and builds the ICMP answer to a refused datagram. Sending first
 * checks that the refused IP header and eight bytes behind it are there and that the addresses
 * allow an answer, then allocates a packet, writes its IP header and adds the ICMP part. Writing
 * the IP header clears the whole answer, so it has to come before anything is put behind that
 * header.
 */
#include "dgram/deny.h"

#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/udp.h"
#include "runtime/conf/config.h"
#include "runtime/log/log.h"
#include "runtime/net/ipcksum.h"
#include "runtime/packet/event.h"

int deny_action(const char* prefix, const char* def) {
  static const struct {
    const char* word;
    int action;
  } kActions[] = {{"port_unreachable", DGRAM_DENY_PORT_UNREACHABLE},
                  {"host_unreachable", DGRAM_DENY_HOST_UNREACHABLE},
                  {"just_drop", DGRAM_DENY_JUST_DROP},
                  {"reset_connection", DGRAM_DENY_RESET_CONNECTION}};
  char key[64], value[64];
  snprintf(key, sizeof key, "%s.deny_action", prefix);
  config_get_string(key, def, value, sizeof value);
  int fallback = DGRAM_DENY_JUST_DROP;
  // The default's action is picked up on the way: the loop ends early only when the value matches,
  // so past it every word has been compared with def.
  for (const auto& a : kActions) {
    if (strcasecmp(value, a.word) == 0) return a.action;
    if (strcasecmp(def, a.word) == 0) fallback = a.action;
  }
  log_message("343 %s Warning: Unrecognized value found for %s.deny_action: %s", prefix, prefix, value);
  return fallback;
}

namespace {

void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

}  // namespace

bool deny_answerable(const dgram_packet* refused, const uint8_t* ip) {
  const dgram_meta* m = dgram_meta_of(refused);
  if (m->packet_flags & (PACKET_MAC_BROADCAST | PACKET_MAC_MULTICAST)) return false;
  uint32_t src, dst;
  memcpy(&src, ip + 12, 4);
  memcpy(&dst, ip + 16, 4);
  const uint32_t s = ntohl(src), d = ntohl(dst);
  if ((d >> 28) == 0xE || udp_is_broadcast(d, dgram_options.class_broadcasts_are_broadcasts)) return false;
  // In host order a top nibble of 0xE is multicast; for the source, 0xF is refused too, which
  // takes in 255.255.255.255.
  if ((s >> 28) >= 0xE || s == 0) return false;
  return true;
}

dgram_packet* deny_packet_new(const dgram_packet* refused, int length) {
  dgram_packet* p = dgram_packet_alloc(DGRAM_HEADER_ROOM + length);
  if (!p) {
    log_message("401 Internal error: All ports tcp qel Could not allocate packet for deny response.");
    return nullptr;
  }
  p->data += DGRAM_HEADER_ROOM;
  p->length = length;
  memcpy(p->metadata, refused->metadata, DGRAM_METADATA_SIZE);
  dgram_meta* m = dgram_meta_of(p);
  m->header_flags &= static_cast<uint16_t>(~DRIVER_HDR_TRANSLATE);
  m->packet_flags |= PACKET_UNCHANGED;
  m->ip_offset = 0;
  m->transport_offset = 20;
  return p;
}

void deny_ip_header(uint8_t* ip, const uint8_t* refused_ip, int length, uint8_t protocol) {
  memset(ip, 0, static_cast<size_t>(length));
  ip[0] = 0x45;
  ip[1] = refused_ip[1];
  put16(ip + 2, static_cast<uint16_t>(length));
  ip[8] = 32;
  ip[9] = protocol;
  memcpy(ip + 12, refused_ip + 16, 4);
  memcpy(ip + 16, refused_ip + 12, 4);
  // Summed while bytes 10 and 11 are still zero from the memset; the result is copied as it comes,
  // not through put16.
  const uint16_t ip_sum = ip_checksum(ip, 20);
  memcpy(ip + 10, &ip_sum, 2);
}

void deny_response_send(const dgram_packet* refused) {
  uint8_t code;
  const char* what;
  switch (dgram_options.deny_action) {
    case DGRAM_DENY_PORT_UNREACHABLE:
      code = 3;
      what = "port unreachable";
      break;
    case DGRAM_DENY_HOST_UNREACHABLE:
      code = 1;
      what = "host unreachable";
      break;
    default:
      return;
  }
  const dgram_meta* rm = dgram_meta_of(refused);
  const uint8_t* rip = refused->data + rm->ip_offset;
  const int rlen = refused->length - rm->ip_offset;
  if (rlen < 20) return;
  const int ihl = (rip[0] & 0x0F) * 4;
  if (ihl < 20 || rlen < ihl + 8 || !deny_answerable(refused, rip)) return;

  // 20 bytes of new IP header, 8 of ICMP header and the first 8 behind the refused IP header,
  // besides that header itself: 56 for an ihl of 20.
  const int n = ihl + 36;
  dgram_packet* p = deny_packet_new(refused, n);
  if (!p) return;

  uint8_t* ip = p->data;
  deny_ip_header(ip, rip, n, IPPROTO_ICMP);

  uint8_t* icmp = ip + 20;
  icmp[0] = 3;
  icmp[1] = code;
  memcpy(icmp + 8, rip, static_cast<size_t>(ihl) + 8);
  // The sum covers everything behind the new IP header, so the quoted bytes must be in place
  // first: 36 bytes for an answer of 56.
  const uint16_t icmp_sum = ip_checksum(icmp, static_cast<size_t>(n) - 20);
  memcpy(icmp + 2, &icmp_sum, 2);

  packet_write(&p);
  dgram_packet_free(p);
  if (!no_report_port(rip, static_cast<size_t>(rlen))) {
    char text[160];
    log_message("232 Sending ICMP %s for packet (%s)", what, dgram_packet_text(text, sizeof text, refused));
  }
}
