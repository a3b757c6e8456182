/*
 * Allocates, grows, copies and releases packets, each made of a record with its metadata in one
 * block and a separately allocated buffer. The data may sit anywhere inside the buffer, and the
 * functions move its start to make room in front instead of copying when they can. Everything a
 * packet owns goes back through the factory it came from, so a factory has to outlive its packets.
 * The engine's own packets come from dgram_factory, whose functions look up the seam's memory
 * functions at each call.
 */
#include "dgram/packet.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dgram/seam.h"
#include "runtime/log/log.h"

namespace {

// The metadata area follows the record, aligned for any field type.
constexpr size_t kRecordBytes =
    (sizeof(dgram_packet) + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);

// Called with a null pointer throughout this code, so it acts as malloc; buffers are replaced, not
// resized in place.
void* default_realloc(void* ptr, size_t size) { return realloc(ptr, size); }

// The engine factory's memory is the seam record's in use at each call.
void* seam_record_alloc(size_t size) { return dgram_seam.memory.packet_record_alloc(size); }
void seam_record_free(void* ptr) { dgram_seam.memory.packet_record_free(ptr); }
void* seam_buffer_alloc(void* ptr, size_t size) { return dgram_seam.memory.packet_buffer_alloc(ptr, size); }
void seam_buffer_free(void* ptr) { dgram_seam.memory.packet_buffer_free(ptr); }

// No headroom, 84 bytes of metadata.  Usable as it is; start-up
// initialises it again.
packet_factory dgram_factory = {seam_record_alloc,  seam_record_free, seam_buffer_alloc, seam_buffer_free, 0,
                                DGRAM_METADATA_SIZE};

}  // namespace

int dgram_packet_factory_init() {
  return packet_factory_init(&dgram_factory, seam_record_alloc, seam_record_free, seam_buffer_alloc,
                             seam_buffer_free, 0, DGRAM_METADATA_SIZE);
}

int packet_factory_init(packet_factory* factory, packet_record_alloc_fn record_alloc,
                        packet_record_free_fn record_free, packet_buffer_alloc_fn buffer_alloc,
                        packet_buffer_free_fn buffer_free, int headroom, int metadata_size) {
  // The two functions are taken only as a pair, since memory from one allocator must not be
  // released by another's free.
  if (record_alloc && record_free) {
    factory->record_alloc = record_alloc;
    factory->record_free = record_free;
  } else {
    factory->record_alloc = malloc;
    factory->record_free = free;
  }
  if (buffer_alloc && buffer_free) {
    factory->buffer_alloc = buffer_alloc;
    factory->buffer_free = buffer_free;
  } else {
    factory->buffer_alloc = default_realloc;
    factory->buffer_free = free;
  }
  factory->headroom = headroom > 0 ? headroom : 0;
  factory->metadata_size = metadata_size > 1 ? metadata_size : 1;
  return 0;
}

dgram_packet* packet_alloc(packet_factory* factory, int size) {
  if (size < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Keeps at least one byte behind the headroom: with headroom 44, a request for 40 bytes becomes
  // 45. With no headroom, a request for 0 becomes 1, so the allocator is never asked for zero
  // bytes, where null might not mean failure.
  if (factory->headroom >= size) {
    // The addition below would overflow.
    if (factory->headroom == INT_MAX) {
      errno = ENOMEM;
      return nullptr;
    }
    size = factory->headroom + 1;
  }
  // One block holds record and metadata, so releasing the record releases both.
  auto* packet = static_cast<dgram_packet*>(
      factory->record_alloc(kRecordBytes + static_cast<size_t>(factory->metadata_size)));
  if (!packet) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* buffer = static_cast<uint8_t*>(factory->buffer_alloc(nullptr, static_cast<size_t>(size)));
  if (!buffer) {
    factory->record_free(packet);
    errno = ENOMEM;
    return nullptr;
  }
  packet->prev = nullptr;
  packet->next = nullptr;
  packet->factory = factory;
  packet->buffer = buffer;
  packet->data = buffer + factory->headroom;
  packet->size = size;
  packet->length = 0;
  // The offset is the record size rounded up to the strictest alignment; a 56-byte record with
  // 16-byte alignment puts the metadata at 64.
  packet->metadata = reinterpret_cast<uint8_t*>(packet) + kRecordBytes;
  memset(packet->metadata, 0, static_cast<size_t>(factory->metadata_size));
  return packet;
}

// The list links are not touched, so the caller must unlink the packet first.
void packet_free(dgram_packet* packet) {
  if (!packet) return;
  // Read before the release, because the record that holds the pointer goes away below.
  packet_factory* factory = packet->factory;
  if (packet->buffer) factory->buffer_free(packet->buffer);
  packet->buffer = nullptr;
  factory->record_free(packet);
}

// Tries the cheapest way first: step back into the headroom, then shift the data within the
// buffer, then take a larger buffer. The length is updated only after one of them has succeeded,
// which leaves the packet as it was on failure.
int packet_prepend(dgram_packet* packet, const void* bytes, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (packet->data - packet->buffer >= count) {
    packet->data -= count;
  } else if (packet->size - packet->length >= count) {
    // Enough room in the buffer as a whole: the data moves to its end.
    uint8_t* end = packet->buffer + packet->size - packet->length;
    // Old and new places may overlap, hence memmove. With size 100, length 30, data at offset 0
    // and count 44, the data moves to offset 70 and the new start is 26; the 74 bytes then end
    // exactly at 100.
    memmove(end, packet->data, static_cast<size_t>(packet->length));
    packet->data = end - count;
  } else {
    packet_factory* factory = packet->factory;
    // Summed in long long so that the limit test sees the true value and not an overflowed int.
    const long long want = static_cast<long long>(packet->length) + count + factory->headroom;
    if (want > INT_MAX) {
      errno = ENOMEM;
      return -1;
    }
    // A fresh buffer, not a resized one: the old data stays intact if this fails, and it has to
    // land at another offset anyway.
    auto* buffer = static_cast<uint8_t*>(factory->buffer_alloc(nullptr, static_cast<size_t>(want)));
    if (!buffer) {
      errno = ENOMEM;
      return -1;
    }
    // Leaves the factory's headroom free in front of the prepended bytes, so a later prepend may
    // fit without another allocation.
    memcpy(buffer + factory->headroom + count, packet->data, static_cast<size_t>(packet->length));
    factory->buffer_free(packet->buffer);
    packet->buffer = buffer;
    packet->size = static_cast<int>(want);
    packet->data = buffer + factory->headroom;
  }
  packet->length += count;
  // The source must not lie in this packet's buffer, which may have been shifted or freed by now.
  // With null bytes the length has still grown, and the caller fills the gap.
  if (bytes && count > 0) memcpy(packet->data, bytes, static_cast<size_t>(count));
  return 0;
}

// The extra bytes stay free behind the data, and the headroom asked for here is used instead of
// the factory's.
dgram_packet* packet_copy(const dgram_packet* packet, int headroom, int extra) {
  if (headroom < 0 || extra < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const long long want = static_cast<long long>(headroom) + extra + packet->length;
  if (want > INT_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  dgram_packet* copy = packet_alloc(packet->factory, static_cast<int>(want));
  if (!copy) return nullptr;
  // packet_alloc may have given more than asked (a factory headroom not
  // below the request); the data still starts at the headroom asked for.
  copy->data = copy->buffer + headroom;
  copy->length = packet->length;
  if (packet->length > 0) memcpy(copy->data, packet->data, static_cast<size_t>(packet->length));
  return copy;
}

int dgram_packet_check(const dgram_packet* packet, const char* file, int line) {
  int broken = 0;
  // Counts and logs without stopping, so one call can report several broken invariants.
  auto fail = [&] {
    log_message("401 Internal error: assertion failed in file %s, line %d", file ? file : "unknown", line);
    broken++;
  };
  if (!packet->factory) fail();
  if (packet->data < packet->buffer) fail();
  if (packet->data - packet->buffer + packet->length > packet->size) fail();
  return broken;
}

dgram_packet* dgram_packet_alloc(int size) { return packet_alloc(&dgram_factory, size); }

void dgram_packet_free(dgram_packet* packet) { packet_free(packet); }

int dgram_packet_reset(dgram_packet* packet) {
  // Cleared first, so that a prepend below neither moves nor counts the bytes of the previous
  // datagram.
  packet->length = 0;
  // The prepend of an empty packet that fits its buffer, without the call:
  // the headroom, else the end of the buffer.
  if (packet->data - packet->buffer >= DGRAM_RECEIVE_SIZE)
    packet->data -= DGRAM_RECEIVE_SIZE;
  else if (packet->size >= DGRAM_RECEIVE_SIZE)
    packet->data = packet->buffer + packet->size - DGRAM_RECEIVE_SIZE;
  else if (packet_prepend(packet, nullptr, DGRAM_RECEIVE_SIZE) != 0)
    return -1;
  // packet_prepend has added 65580 to the length, but no data has been read yet.
  packet->length = 0;
  memset(packet->metadata, 0, static_cast<size_t>(packet->factory->metadata_size));
  return 0;
}

dgram_packet* dgram_packet_copy(const dgram_packet* packet) {
  dgram_packet* copy = packet_copy(packet, DGRAM_HEADER_ROOM, 0);
  if (!copy) return nullptr;
  const int meta = packet->factory->metadata_size;
  // packet_copy leaves the metadata zero. Both packets share one factory, so the two areas have
  // the same size.
  memcpy(copy->metadata, packet->metadata, static_cast<size_t>(meta));
  return copy;
}
