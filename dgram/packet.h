// Packet factory: every datagram the engine handles lives in a dgram_packet,
// a small record with list links and a separately allocated buffer in which
// the data can grow at the front (for the driver's 44-byte header) without a
// copy when there is headroom.  A packet_factory holds the allocation
// functions and the sizes that all packets it makes share.
#pragma once

#include <cstddef>
#include <cstdint>

using packet_record_alloc_fn = void* (*)(size_t size);
using packet_record_free_fn = void (*)(void* ptr);
using packet_buffer_alloc_fn = void* (*)(void* ptr, size_t size);  // realloc semantics
using packet_buffer_free_fn = void (*)(void* ptr);

struct packet_factory {
  packet_record_alloc_fn record_alloc;
  packet_record_free_fn record_free;
  packet_buffer_alloc_fn buffer_alloc;
  packet_buffer_free_fn buffer_free;
  int headroom;       // bytes left free in front of the data of every new buffer
  int metadata_size;  // at least 1
};

struct dgram_packet {
  dgram_packet* prev;  // links of the list that holds the packet
  dgram_packet* next;
  packet_factory* factory;
  uint8_t* buffer;  // start of the allocated bytes
  uint8_t* data;    // start of the datagram inside the buffer
  int size;         // bytes allocated for the buffer
  int length;       // bytes of data
  void* metadata;   // the factory's metadata area, right behind the record
};

// Fills the factory.  A missing record allocator or release gives malloc and
// free together; a missing buffer allocator or release gives realloc and
// free together.  A negative headroom counts as 0, a metadata size below 1
// as 1.  Result 0.
int packet_factory_init(packet_factory* factory, packet_record_alloc_fn record_alloc,
                        packet_record_free_fn record_free, packet_buffer_alloc_fn buffer_alloc,
                        packet_buffer_free_fn buffer_free, int headroom, int metadata_size);

// A packet whose buffer holds size bytes (headroom + 1 when the headroom is
// not smaller than the request), data at the headroom, length 0, links null
// and metadata zero.  Null with errno ENOMEM when an allocation fails (what
// was taken is given back), EINVAL for a negative size.
dgram_packet* packet_alloc(packet_factory* factory, int size);

// Releases the buffer and then the record through the factory (null accepted).
void packet_free(dgram_packet* packet);

// Makes the data start count bytes earlier and adds count to the length,
// copying bytes there unless null.  Space is found in the headroom, else by
// moving the data to the end of the buffer, else in a new buffer of
// length + count + factory headroom bytes.  0, or -1 with errno ENOMEM (the
// packet unchanged) or EINVAL (negative count).
int packet_prepend(dgram_packet* packet, const void* bytes, int count);

// A new packet of the same factory whose buffer holds headroom + extra +
// length bytes, with the data copied at offset headroom.  The metadata is not
// copied (it is zero).  Null when an allocation fails.
dgram_packet* packet_copy(const dgram_packet* packet, int headroom, int extra);

// Tests the invariants (buffer <= data, data - buffer + length <= size, the
// factory set) and logs "401 Internal error: assertion failed in file %s,
// line %d" once per broken one.  Result: the number broken.  A debugging aid.
int dgram_packet_check(const dgram_packet* packet, const char* file, int line);

// ---------------------------------------------------------------------------
// The engine's packets

// Metadata bytes of every engine packet (the record of driver.h).
constexpr int DGRAM_METADATA_SIZE = 84;
// Bytes of the receive packet: the largest datagram behind the driver header.
constexpr int DGRAM_RECEIVE_SIZE = 65580;
// Room for the driver header in front of a datagram.
constexpr int DGRAM_HEADER_ROOM = 44;
// Held datagrams shorter than this are copied; longer ones keep the receive
// packet itself.
constexpr int DGRAM_COPY_LIMIT = 0x4000;

// The engine's factory (no headroom, 84 bytes of metadata, its memory from
// dgram_seam.memory) set up afresh.  Usable before; start-up calls it.
// Result 0.
int dgram_packet_factory_init();

// packet_alloc from the engine factory.
dgram_packet* dgram_packet_alloc(int size);
void dgram_packet_free(dgram_packet* packet);

// Readies the receive packet for the next read without allocating in the
// steady state: places the data so that 65580 bytes fit behind it (growing
// the buffer only when they do not), length 0, metadata cleared.  0 or -1.
int dgram_packet_reset(dgram_packet* packet);

// A copy with 44 bytes of headroom, so that adding the driver header needs
// no further allocation, and with the metadata.  Null on failure.
dgram_packet* dgram_packet_copy(const dgram_packet* packet);
