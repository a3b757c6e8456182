/*
 * Updates the UDP checksum in place from one field's old and new value, without summing the
 * datagram again; both widths become a word sum that one helper folds in.
 */
#include "dgram/cksum.h"

#include "dgram/driver.h"

namespace {

// The UDP header of the datagram, or null when it has no whole one.
uint8_t* udp_header(dgram_packet* p) {
  const int to = dgram_meta_of(p)->transport_offset;
  if (to < 0 || p->length - to < 8) return nullptr;
  return p->data + to;
}

int adjust(dgram_packet* p, uint32_t delta_words) {
  uint8_t* udp = udp_header(p);
  if (!udp) return -1;
  const uint16_t check = cksum_load16(udp + 6);
  if (check == 0) return 0;
  // Check 0x1234, field 1 becoming 2: 0xEDCB + 0xFFFE + 2 = 0x1EDCB, folded to 0xEDCC, stored as
  // 0x1233.
  const uint16_t folded = cksum_fold(static_cast<uint16_t>(~check) + delta_words);
  cksum_store16(udp + 6, cksum_udp_wire(static_cast<uint16_t>(~folded)));
  return folded;
}

}  // namespace

int cksum_adjust16(dgram_packet* packet, uint16_t old_value, uint16_t new_value) {
  return adjust(packet, cksum_delta16(0, old_value, new_value));
}

int cksum_adjust32(dgram_packet* packet, uint32_t old_value, uint32_t new_value) {
  return adjust(packet, cksum_delta32(0, old_value, new_value));
}
