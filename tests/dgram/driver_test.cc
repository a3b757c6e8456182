/*
 * Drives datagrams through the whole packet path and back: a record fed to the in-memory driver is
 * read, decoded into a datagram plus metadata, checked as UDP, then rewritten and written out
 * behind a rebuilt 44-byte header. The metadata links both directions, since decoding fills it
 * from the header and writing builds the next header and the new addresses from it. Reading,
 * decoding, validating and writing happen in that order on one packet, whose data pointer moves
 * past the header on decode. The open descriptor, the options and the program's packet operations
 * are state outside the packet. Expected bytes come from a separate datagram generator, so
 * incremental checksum updates are compared with full computations.
 */
#include "dgram/driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dgram/udp.h"
#include "runtime/log/morvalog.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mem_driver.h"

namespace {

// Copies the raw memory of the struct, so a comparison also covers the fields that must be zero,
// not just the named ones.
std::vector<uint8_t> header_bytes(const ioctl_header& h) {
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  return std::vector<uint8_t>(p, p + sizeof h);
}

// ---------------------------------------------------------------------------
// Header and metadata

TEST(DriverHeader, FieldsSitAtTheirWireOffsets) {
  std::vector<uint8_t> raw(44);
  // Each byte holds its offset plus one, so a field's value shows where it was read from: carried
  // equal to 41 means offset 40.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i + 1);
  ioctl_header h;
  memcpy(&h, raw.data(), sizeof h);
  uint32_t a;
  memcpy(&a, &raw[0], 4);
  EXPECT_EQ(h.arrival_addr, a);
  EXPECT_EQ(h.flags, 0x0605);  // host order: bytes 4 and 5
  EXPECT_EQ(memcmp(&h.tunnel_a, &raw[8], 16), 0);
  EXPECT_EQ(memcmp(&h.tunnel_b, &raw[24], 16), 0);
  EXPECT_EQ(h.carried, 41);
}

TEST(DriverHeader, FlagsSpreadIntoTheMetadataAsTabled) {
  struct {
    uint16_t flags;
    uint8_t arrival_bits;
    int find_destination;
    uint16_t packet_flags;  // without the carried byte
  } cases[] = {
      {0x0000, 0, 0, 0},
      {0x0001, 1, 0, 0},
      {0x0002, 2, 0, 0},
      {0x0004, 0, 1, 0},
      {0x0020, 0, 0, PACKET_MAC_BROADCAST},
      {0x0040, 0, 0, PACKET_MAC_MULTICAST},
      {0x0200, 0, 0, 0},  // bit 9 is kept only in the header copy
      {0x0400, 0, 0, PACKET_GIVE_BACK},
      {0x0008, 0, 0, 0},
      {0xFFFF, 3, 1, PACKET_MAC_BROADCAST | PACKET_MAC_MULTICAST | PACKET_GIVE_BACK},
  };
  // The carried byte lands in packet_flags shifted left by 6, so 0xA7 becomes 0x29C0 in bits 6 to
  // 13. header_flags must keep the whole flag word, because bits such as 0x0008 and 0x0200 set
  // nothing else in the metadata.
  for (const auto& c : cases) {
    ioctl_header h{};
    h.flags = c.flags;
    h.carried = 0xA7;
    dgram_meta m{};
    driver_header_to_meta(&h, &m);
    EXPECT_EQ(m.header_flags, c.flags);
    EXPECT_EQ(m.arrival_bits, c.arrival_bits) << std::hex << c.flags;
    EXPECT_EQ(m.find_destination, c.find_destination) << std::hex << c.flags;
    EXPECT_EQ(m.packet_flags, c.packet_flags | (0xA7 << 6)) << std::hex << c.flags;
  }
}

TEST(DriverHeader, RoundTripsByteForByteAndWritesTheZeroFieldsAsZero) {
  // The fixed seed makes a failing iteration number reproducible.
  std::mt19937 rng(44);
  for (int i = 0; i < 10000; i++) {
    std::vector<uint8_t> raw(44);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    ioctl_header in;
    memcpy(&in, raw.data(), sizeof in);
    dgram_meta m;
    // The 0xCC fill here and the 0xDD fill of the output make a field that either conversion
    // forgets to set show up as a mismatch instead of passing by luck as zero.
    memset(&m, 0xCC, sizeof m);
    driver_header_to_meta(&in, &m);
    ioctl_header out;
    memset(&out, 0xDD, sizeof out);
    driver_header_from_meta(&m, &out);
    std::vector<uint8_t> want = raw;
    // Bytes 6, 7 and 41 to 43 are random on input but are not carried over; they must leave as
    // zero. The other 39 bytes must survive the trip through the metadata.
    want[6] = want[7] = 0;
    want[41] = want[42] = want[43] = 0;
    ASSERT_EQ(header_bytes(out), want) << i;
  }
}

// ---------------------------------------------------------------------------
// Reading, decoding and writing through the in-memory driver

class Driver : public ::testing::Test {
 protected:
  // The forced open goes through drv_, which exists by now because members are constructed before
  // SetUp runs. Tests therefore start with exactly one open counted and must close first if they
  // want to see another attempt.
  void SetUp() override {
    receive_ = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
    driver_open(1);
  }
  void TearDown() override { dgram_packet_free(receive_); }
  // Reads one record into the receive packet, reset first.
  int read_one() {
    // The reader appends behind whatever the packet holds and the decoder moves data forward, so
    // without the reset a second record would not start at the front of the buffer.
    dgram_packet_reset(receive_);
    return read_packet_from_driver(receive_, 10000);
  }
  ProgramScope program_{dgram_program_none, "tavrin"};
  OptionsScope options_;
  MemDriver drv_;
  dgram_packet* receive_ = nullptr;
};

TEST_F(Driver, OpenSetsTheDescriptorNonBlockingAndForceReplacesIt) {
  EXPECT_EQ(drv_.opens(), 1);
  EXPECT_EQ(drv_.nonblocking(), 1);
  const int first = driver_fd.load();
  // Without force an open descriptor is simply returned, and the driver sees no second open.
  EXPECT_EQ(driver_open(0), first);  // open already
  EXPECT_EQ(drv_.opens(), 1);
  // Force closes the old descriptor before or while getting the new one, which is set non-blocking
  // again: closes goes to 1 and nonblocking to 2.
  const int second = driver_open(1);
  EXPECT_NE(second, first);
  EXPECT_EQ(drv_.closes(), 1);
  EXPECT_EQ(drv_.nonblocking(), 2);
  driver_close();
  EXPECT_EQ(driver_fd.load(), -1);
  // Closing with driver_fd already at -1 does nothing, so the total stays at 2: one close from the
  // forced replacement and one from the first driver_close.
  driver_close();
  EXPECT_EQ(drv_.closes(), 2);
  const int third = driver_open(0);
  EXPECT_EQ(third, drv_.fd());
}

TEST_F(Driver, OpenTriesOnceMoreAfterASecond) {
  // SetUp left a descriptor open, and driver_open(0) would return it without trying the driver at
  // all.
  driver_close();
  drv_.fail_opens(1);
  EXPECT_GE(driver_open(0), 0);
  EXPECT_EQ(drv_.pauses(), std::vector<int>{1});
}

// The exit test matches its pattern against the child's stderr, so the log text has to be sent
// there.
void stderr_tap(int, const char* text) { fprintf(stderr, "%s\n", text); }

TEST_F(Driver, SecondOpenFailureEndsTheProcess) {
  driver_close();
  // Two failures use up the first attempt and the single retry; with one, the open would succeed
  // as in the test before.
  drv_.fail_opens(2);
  EXPECT_EXIT(
      {
        morvalog_set_tap(stderr_tap);
        driver_open(0);
      },
      ::testing::ExitedWithCode(1), "701 FATAL: Could not open VPN driver; quitting");
}

TEST_F(Driver, ReadReturnsWholeRecordsAndRefusesShortOnes) {
  LogCapture log;
  const std::vector<uint8_t> record = ipgen_record(ipgen_build({}));
  drv_.feed(record);
  // The returned count includes the 44 header bytes, which stay at the front of the packet until
  // it is decoded.
  EXPECT_EQ(read_one(), static_cast<int>(record.size()));
  EXPECT_EQ(receive_->length, static_cast<int>(record.size()));
  EXPECT_EQ(bytes_of(receive_), record);

  // Zero means that nothing has arrived yet and is not logged, whether the wait ran out or the
  // read would block. The failures further down return -1 and each log a warning.
  EXPECT_EQ(read_one(), 0);  // nothing within the wait
  drv_.feed_error(EAGAIN);
  dgram_packet_reset(receive_);
  EXPECT_EQ(read_packet_from_driver(receive_, 0), 0);  // would block
  EXPECT_TRUE(log.texts().empty()) << log.dump();

  drv_.feed(std::vector<uint8_t>(43, 1));
  EXPECT_EQ(read_one(), -1);
  // An empty record counts as a short read, not as nothing waiting, so it gives -1 with the same
  // warning as the 43-byte one.
  drv_.feed(std::vector<uint8_t>());
  EXPECT_EQ(read_one(), -1);
  drv_.feed_error(EIO);
  EXPECT_EQ(read_one(), -1);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "301 Internal warning: read returned less than 44 in read_packet_from_driver",
                "301 Internal warning: read returned less than 44 in read_packet_from_driver",
                "301 Internal warning: read failed in read_packet_from_driver (Input/output error)",
            }));
}

TEST_F(Driver, ReadGoesBehindTheDataAndWithinTheRoomLeft) {
  dgram_packet* p = dgram_packet_alloc(200);
  memset(p->data, 0x11, 10);
  p->length = 10;
  drv_.feed(std::vector<uint8_t>(300, 0x33));
  // The buffer has 200 bytes and 10 are taken, so only 190 of the 300 offered are stored. Byte 9
  // must keep its old value and byte 10 must be the first new one.
  EXPECT_EQ(read_packet_from_driver(p, 0), 190);
  EXPECT_EQ(p->length, 200);
  EXPECT_EQ(p->data[9], 0x11);
  EXPECT_EQ(p->data[10], 0x33);
  dgram_packet_free(p);
}

TEST_F(Driver, DecoderRefusesRecordsTooShortForTheHeaderAndAnIpHeader) {
  LogCapture log;
  const std::vector<uint8_t> record = ipgen_record(ipgen_build({}));
  // The reader asks only for the 44-byte header, while the decoder needs a 20-byte IP header
  // behind it, 64 in all. These sizes pass the first check and fail the second, up to one byte
  // short.
  for (size_t n : {size_t{44}, size_t{47}, size_t{48}, size_t{63}}) {
    drv_.feed(std::vector<uint8_t>(record.begin(), record.begin() + static_cast<long>(n)));
    ASSERT_EQ(read_one(), static_cast<int>(n));  // the reader returns it
    EXPECT_EQ(packet_decode(receive_), -1) << n;
  }
  EXPECT_EQ(log.count("401 Internal error: insufficient number of bytes in data returned by driver"), 4u);
  EXPECT_EQ(log.texts().size(), 4u) << log.dump();
  // With exactly 64 bytes the decoder accepts the record although the UDP header is missing;
  // comparing the lengths inside the datagram with the bytes present is left to udp_validate.
  drv_.feed(std::vector<uint8_t>(record.begin(), record.begin() + 64));
  ASSERT_EQ(read_one(), 64);
  EXPECT_EQ(packet_decode(receive_), 0);
}

// Every cut of a good record, each in a packet whose buffer ends where the
// record does (under the address sanitizer a read past it fails the test):
// refused by the decoder below 64 bytes, by the UDP check above.
TEST_F(Driver, EveryTruncatedRecordIsRefusedWithinItsLength) {
  const std::vector<uint8_t> record = ipgen_record(ipgen_build({}));
  LogCapture log;
  EventRecorder events;
  for (size_t n = 0; n < record.size(); n++) {
    // Allocating exactly n bytes, rather than reusing receive_, is what puts the end of the buffer
    // at the cut.
    dgram_packet* p = dgram_packet_alloc(static_cast<int>(n));
    ASSERT_NE(p, nullptr);
    if (n) memcpy(p->data, record.data(), n);
    p->length = static_cast<int>(n);
    if (n < 64) {
      EXPECT_EQ(packet_decode(p), -1) << n;
    } else {
      ASSERT_EQ(packet_decode(p), 0) << n;
      EXPECT_EQ(udp_validate(p), 0) << n;
    }
    dgram_packet_free(p);
  }
  // Each refusal is reported once: cuts of 0 to 63 bytes give 64 log lines from the decoder, and
  // each longer cut gives one event from the UDP check.
  EXPECT_EQ(log.count("401 Internal error: insufficient number of bytes in data returned by driver"), 64u);
  EXPECT_EQ(events.events().size(), record.size() - 64);
}

TEST_F(Driver, DecoderFillsTheMetadataAndLeavesTheHeaderAsHeadroom) {
  ipgen_udp shape;
  const std::vector<uint8_t> dgram = ipgen_build(shape);
  std::vector<uint8_t> record =
      ipgen_record(dgram, DRIVER_HDR_TO_SELF | DRIVER_HDR_FIND_DESTINATION | DRIVER_HDR_GIVE_BACK,
                   ipgen_addr("192.0.2.1"), 0x9C);
  // Tunnel record A starts at header byte 8 and B at byte 24, so index 20 is 8 + 12 and index 30
  // is 24 + 6.
  record[20] = 0x06;  // tunnel record A, byte 12: encrypted
  record[30] = 0x44;  // tunnel record B, byte 6
  drv_.feed(record);
  ASSERT_GT(read_one(), 0);
  ASSERT_EQ(packet_decode(receive_), 0);
  const dgram_meta* m = dgram_meta_of(receive_);
  // Decoding steps data over the header without moving the datagram, which leaves 44 bytes free in
  // front for the outgoing header. The offsets below count from the new data pointer, so IP is at
  // 0 and UDP at 20.
  EXPECT_EQ(receive_->data - receive_->buffer, 44);
  EXPECT_EQ(bytes_of(receive_), dgram);
  EXPECT_EQ(m->arrival_addr, ipgen_addr("192.0.2.1"));
  EXPECT_EQ(m->ip_offset, 0);
  EXPECT_EQ(m->transport_offset, 20);
  EXPECT_EQ(m->arrival_bits, 1);
  EXPECT_EQ(m->find_destination, 1);
  EXPECT_EQ(m->packet_flags, PACKET_GIVE_BACK | (0x9C << 6));
  EXPECT_TRUE(tunnel_encrypted(m->tunnel_a));
  EXPECT_FALSE(tunnel_encrypted(m->tunnel_b));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&m->tunnel_b)[6], 0x44);
}

TEST_F(Driver, DatagramWithIpOptionsIsDropped) {
  ipgen_udp shape;
  // A header length of 6 words is 24 bytes, 4 more than the plain IP header, and those 4 are
  // options. The decoder refuses such a datagram itself, with an event.
  shape.ihl = 6;
  drv_.feed(ipgen_record(ipgen_build(shape)));
  ASSERT_GT(read_one(), 0);
  EventRecorder events;
  EXPECT_EQ(packet_decode(receive_), -1);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].format, "226 IP packet dropped (%s): %s");
  EXPECT_EQ(events.events()[0].text, "options present in IP header");
}

TEST_F(Driver, UnchangedDatagramGoesBackByteForByteInPlace) {
  std::vector<uint8_t> record = ipgen_record(ipgen_build({}), 0x0403, ipgen_addr("198.51.100.1"), 0x5A);
  // Multiplying by 7 gives 32 different byte values, so a swapped or shifted byte in the two
  // tunnel records would be noticed.
  for (int i = 8; i < 40; i++) record[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  record[6] = 0x08;  // the zero fields as a driver might leave them
  record[41] = record[42] = record[43] = 0xA5;
  drv_.feed(record);
  ASSERT_GT(read_one(), 0);
  ASSERT_EQ(packet_decode(receive_), 0);
  ASSERT_EQ(udp_validate(receive_), 1);
  uint8_t* const buffer = receive_->buffer;
  // The flag is ORed in because a plain assignment would wipe the carried byte 0x5A that decoding
  // put in bits 6 to 13. With it set the datagram goes out as it came, although no send fields
  // were filled in.
  dgram_meta_of(receive_)->packet_flags |= PACKET_UNCHANGED;
  dgram_packet* p = receive_;
  EXPECT_EQ(packet_write(&p), static_cast<int>(record.size()));
  EXPECT_EQ(receive_->buffer, buffer);  // the header went into the headroom
  // After the write, data points at the datagram again and not at the header.
  EXPECT_EQ(receive_->data - receive_->buffer, 44);
  std::vector<uint8_t> want = record;
  want[6] = 0;
  want[41] = want[42] = want[43] = 0;
  ASSERT_EQ(drv_.written().size(), 1u);
  EXPECT_EQ(drv_.written()[0], want);
}

TEST_F(Driver, HeaderIsPrependedWhenThereIsNoHeadroom) {
  // The second argument asks for no headroom, so the header cannot go in front of the data in
  // place as it does after a decode.
  packet_ptr p = packet_of(ipgen_build({}), 0);
  dgram_meta_of(p.get())->packet_flags = PACKET_UNCHANGED;
  // Flag 0x0200 has no metadata field of its own, so it can reach the outgoing header only through
  // header_flags.
  dgram_meta_of(p.get())->header_flags = 0x0200;
  dgram_packet* raw = p.get();
  const int length = p->length;
  EXPECT_EQ(packet_write(&raw), length + 44);
  // The return value counts the header, but the packet itself is handed back at its datagram
  // length.
  EXPECT_EQ(p->length, length);
  ASSERT_EQ(drv_.written().size(), 1u);
  EXPECT_EQ(drv_.written()[0], ipgen_record(ipgen_build({}), 0x0200));
}

// Runs as the rewrite step inside packet_write, when the packet already has its buffer, so the
// allocation that fails is the one for the header. Returning 0 lets the write carry on to that
// point.
int failing_prepend_rewrite(dgram_packet** pp) {
  // Leaves the packet without headroom and makes the prepend fail.
  (*pp)->factory->buffer_alloc = [](void*, size_t) -> void* { return nullptr; };
  return 0;
}

TEST_F(Driver, HeaderThatCannotBePrependedLeavesTheDatagramUnwritten) {
  packet_factory f;
  // A factory of its own keeps the replaced allocator away from the packets of other tests.
  packet_factory_init(&f, nullptr, nullptr, nullptr, nullptr, 0, DGRAM_METADATA_SIZE);
  const std::vector<uint8_t> d = ipgen_build({});
  dgram_packet* p = packet_alloc(&f, static_cast<int>(d.size()));
  memcpy(p->data, d.data(), d.size());
  p->length = static_cast<int>(d.size());
  // The operations are copied before the change, so the shared UDP table keeps its own rewrite.
  dgram_packet_ops ops = dgram_udp_packet;
  ops.rewrite = failing_prepend_rewrite;
  program_.program().packet = &ops;
  LogCapture log;
  EXPECT_EQ(packet_write(&p), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "401 Internal error: could not add ioctl header to packet (Cannot allocate memory)"});
  EXPECT_TRUE(drv_.written().empty());
  // A failed write leaves the packet with the caller, its datagram intact, and the caller still
  // has to free it.
  EXPECT_EQ(bytes_of(p), d);
  packet_free(p);
}

TEST_F(Driver, WriteFailureIsLoggedAndTheDatagramLost) {
  packet_ptr p = packet_of(ipgen_build({}));
  dgram_meta_of(p.get())->packet_flags = PACKET_UNCHANGED;
  drv_.fail_writes(1, ENOBUFS);
  LogCapture log;
  dgram_packet* raw = p.get();
  EXPECT_EQ(packet_write(&raw), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: write fails in write_packet_to_driver "
                                     "(No buffer space available)"});
  // The same packet can be written again after a failure: the header was taken off once more, so
  // the second record is not 44 bytes too long.
  EXPECT_EQ(packet_write(&raw), p->length + 44);
}

// ---------------------------------------------------------------------------
// Rewrite

void set_send(dgram_packet* p, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  // Addresses and ports are stored in network byte order, as they stand in the datagram; the
  // rewrite copies them in without swapping.
  dgram_meta* m = dgram_meta_of(p);
  m->send_src_addr = ipgen_addr(src);
  m->send_src_port = htons(sport);
  m->send_dst_addr = ipgen_addr(dst);
  m->send_dst_port = htons(dport);
}

TEST_F(Driver, ForwardedDatagramLeavesWithNewAddressesPortsAndRightChecksums) {
  ipgen_udp shape;
  shape.tos = 0x0C;
  packet_ptr p = packet_of(ipgen_build(shape));
  set_send(p.get(), "198.51.100.1", 10001, "198.51.100.2", 5353);
  // The high byte of tos_control names bits to clear and the low byte gives bits to set: 0x0C
  // without 0x04 is 0x08, and setting 0x08 leaves it at 0x08.
  dgram_meta_of(p.get())->tos_control = 0x0408;
  dgram_packet* raw = p.get();
  ASSERT_GT(packet_write(&raw), 0);
  const auto written = drv_.written();
  ASSERT_EQ(written.size(), 1u);
  const std::vector<uint8_t> out(written[0].begin() + 44, written[0].end());
  // The expected datagram is generated from scratch with the new fields, so a match means both
  // updated checksums equal freshly computed ones.
  ipgen_udp want = shape;
  want.src = "198.51.100.1";
  want.sport = 10001;
  want.dport = 5353;
  want.tos = 0x08;
  EXPECT_EQ(out, ipgen_build(want));
}

TEST_F(Driver, TosControlZeroLeavesTheFirstWordAlone) {
  ipgen_udp shape;
  shape.tos = 0xB8;
  packet_ptr p = packet_of(ipgen_build(shape));
  set_send(p.get(), "192.0.2.2", 40000, "198.51.100.2", 53);  // same addresses and ports
  dgram_packet* raw = p.get();
  ASSERT_EQ(packet_rewrite(&raw), 0);
  EXPECT_EQ(bytes_of(p.get()), ipgen_build(shape));
  EXPECT_EQ(packet_tos(0x0C, 0xFF10), 0x10);
  EXPECT_EQ(packet_tos(0x0C, 0x0408), 0x08);
  EXPECT_EQ(packet_tos(0x0C, 0), 0x0C);
}

TEST_F(Driver, TroubleshootModeDropsAWrongIncrementalChecksum) {
  dgram_options.troubleshoot = 1;
  std::vector<uint8_t> d = ipgen_build({});
  // Byte 26 is the high byte of the UDP checksum, 6 bytes into the header at 20. An incremental
  // update only adds the difference between old and new fields, so it carries the error along.
  d[26] ^= 0x10;  // a checksum that was wrong on arrival stays wrong
  packet_ptr p = packet_of(d);
  set_send(p.get(), "198.51.100.1", 10001, "198.51.100.2", 53);
  EventRecorder events;
  dgram_packet* raw = p.get();
  EXPECT_EQ(packet_write(&raw), -1);
  EXPECT_TRUE(drv_.written().empty());
  EXPECT_EQ(events.texts(), std::vector<std::string>{
                                "UDP checksum error - incremental cksum does not match full computation"});
  // A datagram with a right checksum passes in the same mode, and the event count stays at the one
  // from before.
  p = packet_of(ipgen_build({}));
  set_send(p.get(), "198.51.100.1", 10001, "198.51.100.2", 53);
  raw = p.get();
  EXPECT_GT(packet_write(&raw), 0);
  EXPECT_EQ(events.events().size(), 1u);
}

int mark_translate_only(dgram_packet** pp) {
  dgram_meta_of(*pp)->header_flags |= DRIVER_HDR_TRANSLATE;
  return 0;
}

TEST_F(Driver, AProgramMayReplaceTheRewriteStep) {
  const std::vector<uint8_t> d = ipgen_build({});
  packet_ptr p = packet_of(d);
  set_send(p.get(), "198.51.100.1", 10001, "198.51.100.2", 53);
  dgram_packet_ops ops = dgram_udp_packet;
  ops.rewrite = mark_translate_only;
  program_.program().packet = &ops;
  dgram_packet* raw = p.get();
  EXPECT_GT(packet_write(&raw), 0);
  // The flag set by the replaced step is in the written record, so the rewrite runs before the
  // header is built. The addresses from set_send are not applied, since only the standard step
  // would do that.
  EXPECT_EQ(drv_.written()[0], ipgen_record(d, DRIVER_HDR_TRANSLATE));
}

// A million datagrams of random addresses, ports, type of service, length
// and payload, rewritten with random send fields: the incremental IP and UDP
// checksums equal a full recomputation every time, a UDP checksum that comes
// out as zero is sent as 0xFFFF, and a zero UDP checksum stays zero.
TEST(PacketRewrite, RandomRewritesEqualAFullRecomputation) {
  std::mt19937_64 rng(1071);
  constexpr int kMaxPayload = 64;
  dgram_packet* p = dgram_packet_alloc(44 + 28 + kMaxPayload);
  dgram_meta* m = dgram_meta_of(p);
  OptionsScope options;
  auto put16 = [](uint8_t* at, unsigned v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  auto get16 = [](const uint8_t* at) { return static_cast<unsigned>(at[0] << 8 | at[1]); };
  // Sums the pseudo header (protocol 17, UDP length and the two addresses in bytes 12 to 19) with
  // the UDP part, its checksum field zeroed. A result of 0 is returned as 0xFFFF because a zero
  // field in UDP over IPv4 means no checksum.
  auto udp_full = [&](const uint8_t* d, unsigned ulen) {
    uint32_t pseudo = 17 + ulen;
    for (int i = 12; i < 20; i += 2) pseudo += get16(d + i);
    std::vector<uint8_t> u(d + 20, d + 20 + ulen);
    u[6] = u[7] = 0;
    const uint16_t c = ipgen_sum(u.data(), u.size(), pseudo);
    return c ? c : 0xFFFFu;
  };
  int zero_checksums = 0, ones_sent = 0, tos_changed = 0;
  for (int i = 0; i < 1000000; i++) {
    const int payload = static_cast<int>(rng() % (kMaxPayload + 1));
    // One packet serves all rounds; each datagram is laid 44 bytes into the buffer, where a
    // decoded one would sit.
    p->data = p->buffer + 44;
    p->length = 28 + payload;
    uint8_t* d = p->data;
    for (int j = 0; j < p->length; j += 8) {
      const uint64_t r = rng();
      // The last step copies only what is left: with a length of 29 the steps start at 0, 8, 16
      // and 24, and the last one writes 5 bytes.
      memcpy(d + j, &r, std::min(8, p->length - j));
    }
    d[0] = 0x45;
    put16(d + 2, static_cast<unsigned>(p->length));
    d[9] = 17;
    // The field still holds random bytes and would be summed along with the header if it were not
    // cleared first.
    put16(d + 10, 0);
    put16(d + 10, ipgen_sum(d, 20));
    put16(d + 24, static_cast<unsigned>(8 + payload));
    // One datagram in eight goes without a UDP checksum, about 125000 of the million, which is why
    // the count at the end can be expected to pass 100000.
    const bool with_checksum = (rng() & 7) != 0;
    put16(d + 26, with_checksum ? udp_full(d, static_cast<unsigned>(8 + payload)) : 0);

    const uint64_t r = rng();
    m->ip_offset = 0;
    m->transport_offset = 20;
    m->send_src_addr = static_cast<uint32_t>(r);
    m->send_dst_addr = static_cast<uint32_t>(r >> 32);
    const uint64_t s = rng();
    m->send_src_port = static_cast<uint16_t>(s);
    m->send_dst_port = static_cast<uint16_t>(s >> 16);
    m->tos_control = (s >> 32) % 3 == 0 ? 0 : static_cast<uint16_t>(s >> 40);
    // Saved now because the rewrite changes the datagram in place.
    const uint8_t old_tos = d[1];

    dgram_packet* raw = p;
    ASSERT_EQ(packet_rewrite(&raw), 0);
    ASSERT_EQ(memcmp(d + 12, &m->send_src_addr, 4), 0);
    ASSERT_EQ(memcmp(d + 16, &m->send_dst_addr, 4), 0);
    ASSERT_EQ(memcmp(d + 20, &m->send_src_port, 2), 0);
    ASSERT_EQ(memcmp(d + 22, &m->send_dst_port, 2), 0);
    ASSERT_EQ(d[1], packet_tos(old_tos, m->tos_control));
    tos_changed += d[1] != old_tos;
    // The sum is taken over a copy with the checksum cleared, so it does not depend on the value
    // under test.
    std::vector<uint8_t> header(d, d + 20);
    header[10] = header[11] = 0;
    ASSERT_EQ(get16(d + 10), ipgen_sum(header.data(), 20)) << i;
    if (!with_checksum) {
      ASSERT_EQ(get16(d + 26), 0u) << i;
      zero_checksums++;
      continue;
    }
    ASSERT_EQ(get16(d + 26), udp_full(d, static_cast<unsigned>(8 + payload))) << i;
    ones_sent += get16(d + 26) == 0xFFFF;
  }
  dgram_packet_free(p);
  EXPECT_GT(zero_checksums, 100000);
  EXPECT_GT(tos_changed, 100000);
  EXPECT_GT(ones_sent, 0);  // about one in 65536 sums is zero
}

// A datagram built so that its UDP checksum after the rewrite is one's
// complement zero: it must go out as 0xFFFF, and be right.
TEST(PacketRewrite, UdpChecksumThatFoldsToZeroIsSentAsAllOnes) {
  ipgen_udp after;
  after.src = "198.51.100.1";
  after.sport = 10001;
  after.dst = "198.51.100.2";
  after.dport = 53;
  after.checksum = false;
  // Find a payload word for which the datagram's full sum is zero.
  std::vector<uint8_t> d;
  // Stepping one 16-bit word through all its values moves the one's complement sum through every
  // residue, so some word brings the checksum to zero whatever the other fields are.
  for (unsigned w = 0; w < 0x10000; w++) {
    after.payload[0] = static_cast<uint8_t>(w >> 8);
    after.payload[1] = static_cast<uint8_t>(w);
    d = ipgen_build(after);
    if (ipgen_udp_checksum(d) == 0xFFFF) break;
  }
  ASSERT_EQ(ipgen_udp_checksum(d), 0xFFFF);
  // Same payload and destination, but the old source address and port and a valid checksum.
  // Rewriting the source turns it into the datagram found above, so the incremental sum must
  // arrive at zero.
  ipgen_udp before = after;
  before.src = "192.0.2.2";
  before.sport = 40000;
  before.checksum = true;
  packet_ptr p = packet_of(ipgen_build(before));
  set_send(p.get(), "198.51.100.1", 10001, "198.51.100.2", 53);
  dgram_packet* raw = p.get();
  ASSERT_EQ(packet_rewrite(&raw), 0);
  const std::vector<uint8_t> out = bytes_of(p.get());
  // Sent as 0x0000 the field would tell the receiver that there is no checksum to verify; 0xFFFF
  // is the same value in one's complement and still verifies.
  EXPECT_EQ(out[26], 0xFF);
  EXPECT_EQ(out[27], 0xFF);
  EXPECT_TRUE(ipgen_udp_checksum_ok(out));
  EXPECT_TRUE(ipgen_ip_checksum_ok(out));
}

}  // namespace
