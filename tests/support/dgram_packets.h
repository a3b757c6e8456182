// Engine packets for packet-level tests: a datagram placed as the decoder
// leaves it (44 bytes of headroom, offsets set), an owner that frees it, and
// a recorder of the packet events the layer logs.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dgram/driver.h"
#include "dgram/packet.h"
#include "dgram/seam.h"
#include "tests/support/seam_scope.h"

struct packet_deleter {
  void operator()(dgram_packet* p) const { dgram_packet_free(p); }
};
using packet_ptr = std::unique_ptr<dgram_packet, packet_deleter>;

// The datagram in a packet of exactly headroom + its length bytes (so that a
// read past its end is a read past the allocation), offsets as decoded.
inline packet_ptr packet_of(const std::vector<uint8_t>& dgram, int headroom = DGRAM_HEADER_ROOM) {
  dgram_packet* p = dgram_packet_alloc(headroom + static_cast<int>(dgram.size()));
  p->data = p->buffer + headroom;
  if (!dgram.empty()) memcpy(p->data, dgram.data(), dgram.size());
  p->length = static_cast<int>(dgram.size());
  dgram_meta* m = dgram_meta_of(p);
  m->ip_offset = 0;
  m->transport_offset = 20;
  return packet_ptr(p);
}

inline std::vector<uint8_t> bytes_of(const dgram_packet* p) {
  return std::vector<uint8_t>(p->data, p->data + p->length);
}

struct recorded_event {
  std::string format, descriptor, text;
  int length;
};

// Records every packet event while it lives; one at a time.
class EventRecorder {
 public:
  EventRecorder() : seams_(seams_with(&dgram_seams::event, dgram_event_fn{record})) { events().clear(); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  static std::vector<recorded_event>& events() {
    static std::vector<recorded_event> v;
    return v;
  }
  // The texts of the events, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.text);
    return out;
  }

 private:
  static void record(const uint8_t*, int length, const char* format, const char* descriptor,
                     const char* text) {
    events().push_back({format, descriptor ? descriptor : "", text ? text : "", length});
  }
  SeamScope seams_;
};
