/*
 * Checks how packets are allocated, grown at the front, copied, reset and checked for consistency.
 * A packet is a record with metadata plus a separate buffer, and data may start some headroom into
 * that buffer. The factory under test gets allocators that count their calls in one shared global
 * and can be told to fail. SetUp clears the counts and TearDown demands that allocations and frees
 * match, so a test has to free what it was given. EnginePacket puts the same allocators under the
 * engine's own packet functions.
 */
#include "dgram/packet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/seam_scope.h"

namespace {

// Allocators that count their calls and fail on request.
struct alloc_counts {
  // A call refused on request is not counted as an allocation, so the balance at the end also
  // holds for tests of failure.
  int record_allocs = 0, record_frees = 0;
  int buffer_allocs = 0, buffer_frees = 0;
  bool fail_record = false, fail_buffer = false;
  std::vector<size_t> buffer_sizes;
};
// A global, because the factory takes plain function pointers that carry no state of their own.
alloc_counts counts;

void* record_alloc(size_t n) {
  if (counts.fail_record) return nullptr;
  counts.record_allocs++;
  return malloc(n);
}
void record_free(void* p) {
  counts.record_frees++;
  free(p);
}
// Shaped like realloc, with null for a new buffer. Growing an existing buffer through it would
// count an allocation without a matching free, and TearDown would call that a leak.
void* buffer_alloc(void* p, size_t n) {
  if (counts.fail_buffer) return nullptr;
  counts.buffer_allocs++;
  counts.buffer_sizes.push_back(n);
  return realloc(p, n);
}
void buffer_free(void* p) {
  // Freeing null is counted too, so code that calls this for a buffer it failed to get upsets the
  // balance.
  counts.buffer_frees++;
  free(p);
}

class PacketFactory : public ::testing::Test {
 protected:
  void SetUp() override { counts = {}; }
  void TearDown() override {
    EXPECT_EQ(counts.record_allocs, counts.record_frees) << "records leaked";
    EXPECT_EQ(counts.buffer_allocs, counts.buffer_frees) << "buffers leaked";
  }
  // Packets point back to the factory they came from, so the copy returned here must stay in place
  // in the test until its packets are freed.
  packet_factory make(int headroom, int metadata) {
    packet_factory f{};
    EXPECT_EQ(
        packet_factory_init(&f, record_alloc, record_free, buffer_alloc, buffer_free, headroom, metadata), 0);
    return f;
  }
  static void fill(dgram_packet* p, int n, uint8_t first) {
    // Bytes count up from first and wrap at 256, so a shifted or partly moved run is noticed. The
    // caller makes sure that n bytes fit behind data.
    for (int i = 0; i < n; i++) p->data[i] = static_cast<uint8_t>(first + i);
    p->length = n;
  }
  static bool holds(const dgram_packet* p, int at, int n, uint8_t first) {
    for (int i = 0; i < n; i++)
      if (p->data[at + i] != static_cast<uint8_t>(first + i)) return false;
    return true;
  }
};

TEST_F(PacketFactory, InitTakesAllocatorsInPairsAndBoundsItsSizes) {
  packet_factory f{};
  // Either pair lacks one half, so both fall back to the defaults. Taking a lone half would free
  // memory with a function that does not belong to its allocator. The sizes are bounded as well,
  // headroom -5 to 0 and metadata 0 to 1.
  packet_factory_init(&f, record_alloc, nullptr, nullptr, buffer_free, -5, 0);
  EXPECT_EQ(f.record_alloc, malloc);
  EXPECT_EQ(f.record_free, free);
  EXPECT_NE(f.buffer_alloc, buffer_alloc);
  EXPECT_EQ(f.buffer_free, free);
  EXPECT_EQ(f.headroom, 0);
  EXPECT_EQ(f.metadata_size, 1);
  f = make(16, 84);
  EXPECT_EQ(f.record_alloc, record_alloc);
  EXPECT_EQ(f.buffer_free, buffer_free);
  EXPECT_EQ(f.headroom, 16);
  EXPECT_EQ(f.metadata_size, 84);
}

TEST_F(PacketFactory, AllocPlacesDataAtTheHeadroomWithAtLeastOneByteBehindIt) {
  packet_factory f = make(44, 84);
  // The size is the larger of the request and headroom plus one: 44 + 1 = 45 covers requests up to
  // 45, and 1500 stays as it is.
  struct {
    int request, size;
  } cases[] = {{0, 45}, {10, 45}, {44, 45}, {45, 45}, {1500, 1500}};
  for (const auto& c : cases) {
    dgram_packet* p = packet_alloc(&f, c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(p->size, c.size) << c.request;
    EXPECT_EQ(p->data - p->buffer, 44);
    EXPECT_EQ(p->length, 0);
    EXPECT_EQ(p->prev, nullptr);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->factory, &f);
    const auto* meta = static_cast<const uint8_t*>(p->metadata);
    for (int i = 0; i < 84; i++) ASSERT_EQ(meta[i], 0);
    EXPECT_EQ(dgram_packet_check(p, __FILE__, __LINE__), 0);
    packet_free(p);
  }
  errno = 0;
  // A negative size is a caller's mistake and gives EINVAL, set apart from the ENOMEM of a failed
  // allocator.
  EXPECT_EQ(packet_alloc(&f, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PacketFactory, AllocFailureGivesBackWhatWasTaken) {
  packet_factory f = make(0, 84);
  counts.fail_record = true;
  errno = 0;
  EXPECT_EQ(packet_alloc(&f, 100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  counts.fail_record = false;
  counts.fail_buffer = true;
  errno = 0;
  EXPECT_EQ(packet_alloc(&f, 100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // One record over both attempts: the first was refused before it counted, the second was taken
  // and given back when the buffer failed.
  EXPECT_EQ(counts.record_allocs, 1);
  EXPECT_EQ(counts.record_frees, 1);
}

TEST_F(PacketFactory, PrependWithinHeadroomOnlyMovesTheDataPointer) {
  packet_factory f = make(44, 84);
  dgram_packet* p = packet_alloc(&f, 200);
  fill(p, 100, 1);
  uint8_t* buffer = p->buffer;
  const uint8_t head[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  // Of 44 bytes of headroom 4 are used, leaving 40, and the length grows to 104. The payload stays
  // where it was, so no second buffer is asked for.
  ASSERT_EQ(packet_prepend(p, head, 4), 0);
  EXPECT_EQ(p->buffer, buffer);
  EXPECT_EQ(p->data - p->buffer, 40);
  EXPECT_EQ(p->length, 104);
  EXPECT_EQ(memcmp(p->data, head, 4), 0);
  EXPECT_TRUE(holds(p, 4, 100, 1));
  EXPECT_EQ(counts.buffer_allocs, 1);
  packet_free(p);
}

TEST_F(PacketFactory, PrependBeyondHeadroomButWithinTheBufferMovesDataToItsEnd) {
  packet_factory f = make(8, 84);
  dgram_packet* p = packet_alloc(&f, 200);
  fill(p, 100, 7);
  uint8_t* buffer = p->buffer;
  // The new data is 160 bytes long and ends at 200, so it starts at 40. The payload moves from
  // 8-107 to 100-199, and those places overlap by 8 bytes, so the move has to cope with overlap.
  ASSERT_EQ(packet_prepend(p, nullptr, 60), 0);  // 8 of headroom, 100 free in all
  EXPECT_EQ(p->buffer, buffer);
  EXPECT_EQ(counts.buffer_allocs, 1);
  EXPECT_EQ(p->length, 160);
  EXPECT_EQ(p->data + p->length, p->buffer + p->size);  // the data ends the buffer
  EXPECT_TRUE(holds(p, 60, 100, 7));
  EXPECT_EQ(dgram_packet_check(p, __FILE__, __LINE__), 0);
  packet_free(p);
}

TEST_F(PacketFactory, PrependBeyondTheBufferTakesANewOneAndKeepsTheData) {
  packet_factory f = make(8, 84);
  dgram_packet* p = packet_alloc(&f, 120);
  fill(p, 100, 3);
  std::vector<uint8_t> head(50, 0xEE);
  // 150 bytes do not fit in 120. The new buffer holds the old length, the new head and the
  // factory's headroom, 100 + 50 + 8 = 158, so the next header again finds room in front.
  ASSERT_EQ(packet_prepend(p, head.data(), 50), 0);
  EXPECT_EQ(counts.buffer_allocs, 2);
  EXPECT_EQ(counts.buffer_frees, 1);  // the old buffer went back
  EXPECT_EQ(counts.buffer_sizes.back(), 100u + 50u + 8u);
  EXPECT_EQ(p->size, 158);
  EXPECT_EQ(p->data - p->buffer, 8);
  EXPECT_EQ(p->length, 150);
  EXPECT_EQ(memcmp(p->data, head.data(), 50), 0);
  EXPECT_TRUE(holds(p, 50, 100, 3));
  packet_free(p);
}

TEST_F(PacketFactory, PrependThatCannotGetABufferLeavesThePacketAsItWas) {
  packet_factory f = make(8, 84);
  dgram_packet* p = packet_alloc(&f, 120);
  fill(p, 100, 3);
  const dgram_packet before = *p;
  counts.fail_buffer = true;
  errno = 0;
  // The head is far shorter than the 3000 bytes named. The call has to fail on the buffer before
  // it reads from the head, and leave the old packet usable.
  EXPECT_EQ(packet_prepend(p, "xyz", 3000), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(p->buffer, before.buffer);
  EXPECT_EQ(p->data, before.data);
  EXPECT_EQ(p->size, before.size);
  EXPECT_EQ(p->length, before.length);
  EXPECT_TRUE(holds(p, 0, 100, 3));
  counts.fail_buffer = false;
  EXPECT_EQ(packet_prepend(p, nullptr, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  packet_free(p);
}

TEST_F(PacketFactory, CopyHasTheHeadroomAskedForAndNoMetadata) {
  packet_factory f = make(0, 84);
  dgram_packet* p = packet_alloc(&f, 300);
  fill(p, 100, 9);
  memset(p->metadata, 0x77, 84);
  // The copy is sized by the data and not by the source's buffer: 20 in front, 100 of data and 30
  // behind make 150.
  dgram_packet* c = packet_copy(p, 20, 30);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size, 150);
  EXPECT_EQ(c->data - c->buffer, 20);
  EXPECT_EQ(c->length, 100);
  EXPECT_TRUE(holds(c, 0, 100, 9));
  EXPECT_EQ(static_cast<const uint8_t*>(c->metadata)[0], 0);
  packet_free(c);
  counts.fail_buffer = true;
  EXPECT_EQ(packet_copy(p, 20, 30), nullptr);
  counts.fail_buffer = false;
  packet_free(p);
}

TEST_F(PacketFactory, CheckLogsEachBrokenInvariantOnce) {
  packet_factory f = make(0, 84);
  dgram_packet* p = packet_alloc(&f, 64);
  LogCapture log;
  // Data starts at the buffer's first byte and the buffer has 64, so a length of 65 breaks one
  // rule and the check returns 1.
  p->length = 65;  // runs past the buffer
  EXPECT_EQ(dgram_packet_check(p, "dgram.cc", 12), 1);
  p->data = p->buffer - 1;
  // The length is put right so that two faults remain, the early data pointer and the missing
  // factory. The return value counts them, and both are logged under the caller's file and line.
  p->length = 0;
  p->factory = nullptr;
  EXPECT_EQ(dgram_packet_check(p, "dgram.cc", 13), 2);
  EXPECT_EQ(log.count("401 Internal error: assertion failed in file dgram.cc, line 12"), 1u);
  EXPECT_EQ(log.count("401 Internal error: assertion failed in file dgram.cc, line 13"), 2u) << log.dump();
  // Pointer and factory are restored before the free, which gets nothing but the packet to work
  // from.
  p->data = p->buffer;
  p->factory = &f;
  packet_free(p);
}

// ---------------------------------------------------------------------------
// The engine's packets

class EnginePacket : public PacketFactory {
 protected:
  void SetUp() override {
    PacketFactory::SetUp();
    // Starts from the memory functions now in place and swaps just the four for packets. The base
    // SetUp has run by then, so the counts begin at zero.
    dgram_memory_ops memory = dgram_seam.memory;
    memory.packet_record_alloc = record_alloc;
    memory.packet_record_free = record_free;
    memory.packet_buffer_alloc = buffer_alloc;
    memory.packet_buffer_free = buffer_free;
    seams_.emplace(seams_with(&dgram_seams::memory, memory));
  }
  void TearDown() override {
    // The seam is closed before the base class compares the counts.
    seams_.reset();
    PacketFactory::TearDown();
  }
  // Optional, because the scope can be built only in SetUp and has to end at a chosen point in
  // TearDown.
  std::optional<SeamScope> seams_;
};

TEST_F(EnginePacket, ResetOfTheReceivePacketNeedsNoAllocation) {
  dgram_packet* p = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 3; round++) {
    // A read and the header taken off: the data starts 44 bytes in.
    fill(p, 600, 1);
    p->data += 44;
    p->length -= 44;
    memset(p->metadata, 0x55, DGRAM_METADATA_SIZE);
    ASSERT_EQ(dgram_packet_reset(p), 0);
    EXPECT_EQ(p->data, p->buffer);
    EXPECT_EQ(p->length, 0);
    // Looking at the last byte shows that the metadata was cleared to its end.
    EXPECT_EQ(static_cast<const uint8_t*>(p->metadata)[DGRAM_METADATA_SIZE - 1], 0);
  }
  EXPECT_EQ(counts.buffer_allocs, 1);
  dgram_packet_free(p);
}

TEST_F(EnginePacket, ResetGrowsASmallPacketToReceiveSizeOrFails) {
  dgram_packet* p = dgram_packet_alloc(100);
  fill(p, 100, 1);
  ASSERT_EQ(dgram_packet_reset(p), 0);
  EXPECT_GE(p->buffer + p->size - p->data, DGRAM_RECEIVE_SIZE);
  EXPECT_EQ(p->length, 0);
  dgram_packet* q = dgram_packet_alloc(100);
  counts.fail_buffer = true;
  // A failed reset leaves the packet with the caller, who still frees it below.
  EXPECT_EQ(dgram_packet_reset(q), -1);
  counts.fail_buffer = false;
  dgram_packet_free(p);
  dgram_packet_free(q);
}

TEST_F(EnginePacket, CopyOfAHeldDatagramHasRoomForTheHeaderAndItsMetadata) {
  dgram_packet* p = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  fill(p, 144, 4);
  p->data += 44;
  p->length = 100;
  for (int i = 0; i < DGRAM_METADATA_SIZE; i++)
    static_cast<uint8_t*>(p->metadata)[i] = static_cast<uint8_t>(i);
  dgram_packet* c = dgram_packet_copy(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data - c->buffer, DGRAM_HEADER_ROOM);
  EXPECT_EQ(c->length, 100);
  // The pattern starts at 4 and the data 44 bytes further on, so the first copied byte is 48.
  EXPECT_TRUE(holds(c, 0, 100, 48));
  EXPECT_EQ(memcmp(c->metadata, p->metadata, DGRAM_METADATA_SIZE), 0);
  const int allocs = counts.buffer_allocs;
  // Prepending exactly the header room uses it up, which brings data back to the start of the
  // buffer.
  ASSERT_EQ(packet_prepend(c, nullptr, DGRAM_HEADER_ROOM), 0);
  EXPECT_EQ(counts.buffer_allocs, allocs);  // the header fits in front
  EXPECT_EQ(c->data, c->buffer);
  dgram_packet_free(c);
  counts.fail_record = true;
  EXPECT_EQ(dgram_packet_copy(p), nullptr);
  counts.fail_record = false;
  dgram_packet_free(p);
}

}  // namespace
