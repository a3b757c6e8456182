#include "dgram/tcp.h"

#include <arpa/inet.h>

#include <cstring>

#include "dgram/cksum.h"
#include "dgram/deny.h"
#include "dgram/dispatch.h"
#include "dgram/driver.h"
#include "dgram/engine.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "runtime/conf/config.h"
#include "runtime/log/log.h"
#include "runtime/net/ipcksum.h"
#include "runtime/packet/event.h"

int tcp_skip_unknown_options = 0;

void tcp_syn_configure(const char* prefix) {
  char key[64];
  snprintf(key, sizeof key, "%s.skip_unknown_options", prefix);
  tcp_skip_unknown_options = config_get_bool(key, 0) == 1;
}

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kSyn = 0x02;
// The flags a diverted segment is tested on (FIN to URG); ECE and CWR only
// say that the client offers explicit congestion notification.
constexpr uint8_t kFlagMask = 0x3F;
constexpr uint8_t kRstAck = 0x14;

int load_be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// The length the known option kinds must have; 0 for any other kind.
int known_length(int kind) {
  switch (kind) {
    case 2:  // maximum segment size
      return 4;
    case 3:  // window scale
      return 3;
    case 4:  // SACK permitted
      return 2;
    case 8:  // timestamps
      return 10;
    default:
      return 0;
  }
}

// The option list from byte 20 to the header's end: "" when it may pass,
// else the drop reason (in buf when it names values).
const char* options_fault(const uint8_t* tcp, int header, char* buf, size_t size) {
  int i = 20;
  while (i < header) {
    const int kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= header) return "Bad option in TCP packet";
    const int len = tcp[i + 1];
    if (const int want = known_length(kind)) {
      if (len != want) {
        snprintf(buf, size, "Bad option length (option %d, length %d != %d) in TCP packet", kind, len, want);
        return buf;
      }
    } else if (!tcp_skip_unknown_options || len == 0) {
      snprintf(buf, size, "Bad option (%d) in TCP packet", kind);
      return buf;
    }
    if (i + len > header) return "Bad option in TCP packet";
    i += len;
  }
  return "";
}

}  // namespace

uint16_t tcp_checksum(uint32_t src, uint32_t dst, const uint8_t* tcp, size_t len) {
  uint32_t sum = static_cast<uint16_t>(~ip_checksum(tcp, len));
  sum += (src & 0xFFFF) + (src >> 16) + (dst & 0xFFFF) + (dst >> 16);
  sum += htons(kProtoTcp) + htons(static_cast<uint16_t>(len));
  return static_cast<uint16_t>(~cksum_fold(sum));
}

int tcp_syn_validate(dgram_packet* p) {
  dgram_meta* m = dgram_meta_of(p);
  const int ipo = m->ip_offset;
  const int to = m->transport_offset;
  // Nothing is read before the bytes are known to be there.
  if (ipo < 0 || to < ipo + 20 || p->length - ipo < 20) {
    dgram_drop(p->data, p->length, "too few bytes in TCP packet");
    return 0;
  }
  const uint8_t* ip = p->data + ipo;
  const int ip_bytes = p->length - ipo;
  if (ip[9] != kProtoTcp) {
    log_message("401 Internal error: received non-TCP packet (IP protocol= %d) from driver", ip[9]);
    return 0;
  }
  const int captured = p->length - to;
  if (captured < 20) {
    dgram_drop(ip, ip_bytes, "too few bytes in TCP packet");
    return 0;
  }
  const uint8_t* tcp = p->data + to;
  const int tcp_len = load_be16(ip + 2) - (to - ipo);
  if (tcp_len > captured) {
    dgram_drop(ip, ip_bytes, "Bad TCP packet- packet too small");
    return 0;
  }
  // A header longer than the segment would leave a negative payload.
  const int header = (tcp[12] >> 4) * 4;
  if (header < 20 || header > captured || header > tcp_len) {
    dgram_drop(ip, ip_bytes, "Bad header length in TCP packet");
    return 0;
  }
  const uint8_t flags = tcp[13];
  if ((flags & kFlagMask) != kSyn) {
    log_message("401 Internal error: received TCP packet with flags 0x%02x from driver", flags);
    return 0;
  }
  char text[96];
  const char* fault = options_fault(tcp, header, text, sizeof text);
  if (*fault) {
    dgram_drop(ip, ip_bytes, fault);
    return 0;
  }
  if (dgram_options.enable_checksum &&
      tcp_checksum(cksum_load32(ip + 12), cksum_load32(ip + 16), tcp, static_cast<size_t>(tcp_len)) != 0) {
    dgram_drop(ip, ip_bytes, "TCP checksum error");
    return 0;
  }
  m->payload_offset = to + header;
  m->payload_length = tcp_len - header;
  return 1;
}

int mark_translate(dgram_packet** packet) {
  dgram_meta_of(*packet)->header_flags |= DRIVER_HDR_TRANSLATE;
  return 0;
}

void tcp_reset_build(const uint8_t* syn, uint8_t out[TCP_RESET_SIZE]) {
  const int ihl = (syn[0] & 0x0F) * 4;
  const uint8_t* stcp = syn + ihl;
  const int payload = load_be16(syn + 2) - ihl - (stcp[12] >> 4) * 4;
  deny_ip_header(out, syn, TCP_RESET_SIZE, kProtoTcp);

  uint8_t* tcp = out + 20;
  memcpy(tcp, stcp + 2, 2);
  memcpy(tcp + 2, stcp, 2);
  // The SYN takes one number of the sequence space and its payload (a SYN
  // may carry data) the rest: a reset that leaves the payload out is not
  // taken by the client.
  uint32_t seq;
  memcpy(&seq, stcp + 4, 4);
  const uint32_t ack = htonl(ntohl(seq) + static_cast<uint32_t>(payload > 0 ? payload : 0) + 1);
  memcpy(tcp + 8, &ack, 4);
  tcp[12] = 5 << 4;
  tcp[13] = kRstAck;
  const uint16_t tcp_sum = tcp_checksum(cksum_load32(out + 12), cksum_load32(out + 16), tcp, 20);
  memcpy(tcp + 16, &tcp_sum, 2);
}

void tcp_deny_send(const dgram_packet* refused) {
  if (dgram_options.deny_action != DGRAM_DENY_RESET_CONNECTION) {
    deny_response_send(refused);
    return;
  }
  const dgram_meta* rm = dgram_meta_of(refused);
  const uint8_t* rip = refused->data + rm->ip_offset;
  const int rlen = refused->length - rm->ip_offset;
  if (rlen < 40 || !deny_answerable(refused, rip)) return;

  dgram_packet* p = deny_packet_new(refused, TCP_RESET_SIZE);
  if (!p) return;
  tcp_reset_build(rip, p->data);

  packet_write(&p);
  dgram_packet_free(p);
  if (!no_report_port(rip, static_cast<size_t>(rlen))) {
    char text[160];
    log_message("239 Sending TCP Reset for packet (%s)", dgram_packet_text(text, sizeof text, refused));
  }
}

const dgram_packet_ops dgram_tcp_syn_packet = {
    .validate = tcp_syn_validate,
    .key = dispatch_key_fill,
    .rewrite = mark_translate,
    .deny = tcp_deny_send,
    .configure = tcp_syn_configure,
};
