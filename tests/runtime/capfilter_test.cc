/*
 * Builds classic BPF programs through the capfilter calls and checks them at three levels: the
 * instructions themselves, the request bytes they are encoded to, and the datagrams they select.
 * Each program goes through the same order of calls: capfilter_new writes the prologue, the add
 * calls append tests, and capfilter_finish appends the closing return. libpcap serves as the
 * reference, through its printer, validator, interpreter and compiler. The selection tests run
 * every program and two compiled filter expressions over one shared set of hand-made packets and
 * compare the verdicts packet by packet.
 */
#include "runtime/packet/capfilter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/ipcksum.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

struct insn {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};

// Stops at rec.count, not at capacity, so the unused room at the end of the array stays out of
// comparisons.
std::vector<insn> insns_of(const capfilter* prog) {
  std::vector<insn> out;
  for (uint32_t i = 0; i < prog->rec.count; i++) {
    const bpf_insn& b = prog->insns[i];
    out.push_back({b.code, b.jt, b.jf, b.k});
  }
  return out;
}

// Programs are compared as text so that a failed expectation prints both listings line by line.
// The longest line, with a 16-bit code and a 32-bit operand, takes 31 characters and fits the
// buffer.
std::string show(const std::vector<insn>& v) {
  std::string s;
  char line[64];
  for (const insn& i : v) {
    snprintf(line, sizeof line, "(0x%02X, %u, %u, 0x%X)\n", i.code, i.jt, i.jf, i.k);
    s += line;
  }
  return s;
}

std::string dump_of(const capfilter* prog) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  capfilter_dump(f, prog);
  // The stream has to be closed before text and size are read: open_memstream only brings them up
  // to date on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

std::string image_of(const capfilter* prog) {
  std::string s;
  for (uint32_t i = 0; i < prog->rec.count; i++) {
    // bpf_image returns a static buffer that its next call overwrites, so each line is copied into
    // s at once.
    s += bpf_image(&prog->insns[i], static_cast<int>(i));
    s += '\n';
  }
  return s;
}

// Frees the program also when a failed ASSERT leaves the test early.
struct filter_deleter {
  void operator()(capfilter* p) const { capfilter_free(p); }
};
using filter_ptr = std::unique_ptr<capfilter, filter_deleter>;

// ---------------------------------------------------------------------------
// Prologues, record fields and listings

const std::vector<insn> kCommon = {{0x15, 1, 0, 0x800}, {0x06, 0, 0, 0}, {0x30, 0, 0, 9}};

struct kind_case {
  int kind;
  uint32_t flag;
  uint8_t selector;
  std::vector<insn> prologue;  // after the common three
};

// Kinds 2 and 4 pick out ICMP types with (type + 1) & 0xFFFFFFF6 == 4, which holds for 3, 4, 11
// and 12: 11 + 1 = 12, and clearing bits 0 and 3 leaves 4. Jump offsets count from the next
// instruction. In kind 2 the jump at index 6 goes to 6 + 1 + 11 = 18, the first instruction after
// the prologue. In kind 4 the false branches at 9 and 11 both land on 16, which loads the type
// again because A has been changed by then.
const kind_case kKinds[] = {
    {1, 1, 2, {{0x15, 1, 0, 17}, {0x06, 0, 0, 0}, {0xB1, 0, 0, 0}, {0x48, 0, 0, 2}}},
    {2,
     1,
     2,
     {{0x15, 0, 3, 17},
      {0xB1, 0, 0, 0},
      {0x48, 0, 0, 2},
      {0x05, 0, 0, 11},
      {0x15, 0, 5, 1},
      {0xB1, 0, 0, 0},
      {0x50, 0, 0, 0},
      {0x04, 0, 0, 1},
      {0x54, 0, 0, 0xFFFFFFF6},
      {0x15, 1, 0, 4},
      {0x06, 0, 0, 0},
      {0x50, 0, 0, 8},
      {0xAC, 0, 0, 0},
      {0x07, 0, 0, 0},
      {0x48, 0, 0, 8}}},
    {3, 1, 2, {{0x15, 1, 0, 1}, {0x06, 0, 0, 0}, {0xB1, 0, 0, 0}, {0x50, 0, 0, 0}}},
    {4,
     1,
     2,
     {{0x15, 1, 0, 1},
      {0x06, 0, 0, 0},
      {0xB1, 0, 0, 0},
      {0x50, 0, 0, 0},
      {0x04, 0, 0, 1},
      {0x54, 0, 0, 0xFFFFFFF6},
      {0x15, 0, 6, 4},
      {0x50, 0, 0, 17},
      {0x15, 0, 4, 1},
      {0x50, 0, 0, 8},
      {0xAC, 0, 0, 0},
      {0x04, 0, 0, 8},
      {0x07, 0, 0, 0},
      {0x50, 0, 0, 0}}},
    {5, 1, 5, {{0x15, 1, 0, 6}, {0x06, 0, 0, 0}, {0xB1, 0, 0, 0}, {0x48, 0, 0, 2}}},
    {6, 0, 5, {}},
};

TEST(CapfilterBuild, EachKindStartsWithItsPrologueAndRecord) {
  for (const kind_case& c : kKinds) {
    filter_ptr prog(capfilter_new(c.kind));
    ASSERT_TRUE(prog) << c.kind;
    std::vector<insn> want = kCommon;
    want.insert(want.end(), c.prologue.begin(), c.prologue.end());
    EXPECT_EQ(show(insns_of(prog.get())), show(want)) << "kind " << c.kind;
    EXPECT_EQ(prog->rec.ifaddr, 0u);
    EXPECT_EQ(prog->rec.flag, c.flag) << c.kind;
    // Nothing has been added yet, so the count is the prologue alone: 3 + 4 = 7 for kind 1, 3 + 15
    // = 18 for kind 2 and just the common 3 for kind 6.
    EXPECT_EQ(prog->rec.count, want.size()) << c.kind;
    EXPECT_EQ(prog->rec.insns_addr, 0u);
    EXPECT_EQ(prog->rec.selector, c.selector) << c.kind;
    EXPECT_EQ(prog->kind, c.kind);
    EXPECT_EQ(prog->error, 0);
  }
}

// A bad kind still yields an object, not null. The error is kept in it, and each later call
// reports -1, so a caller may check once at the end.
TEST(CapfilterBuild, KindOutsideRangeSetsErrorFlag) {
  for (int kind : {0, 7, -1, 100}) {
    filter_ptr prog(capfilter_new(kind));
    ASSERT_TRUE(prog) << kind;
    EXPECT_NE(prog->error, 0) << kind;
    EXPECT_EQ(capfilter_add_port(prog.get(), 53, 53), -1);
    EXPECT_EQ(capfilter_add_tcp_flags(prog.get(), 0x02, 0x3D), -1);
    EXPECT_EQ(capfilter_finish(prog.get()), -1);
    uint8_t buf[64];
    EXPECT_EQ(capfilter_encode(prog.get(), buf, sizeof buf), -1);
  }
}

// The prologue takes 7 instructions, a single port 2 (jeq, ret 1), a range 3 (jge, jgt, ret 1) and
// the end 1, so 7 + 2 + 3 + 1 = 13. The listing shows absolute targets: offset 1 at index 3 is
// printed as 3 + 1 + 1 = 5.
TEST(CapfilterBuild, PortsOfTheUnnumberedRangeAndOneListenerGiveThirteenInstructions) {
  filter_ptr prog(capfilter_new(CAPFILTER_UDP));
  ASSERT_TRUE(prog);
  EXPECT_EQ(capfilter_add_port(prog.get(), 53, 53), 0);
  EXPECT_EQ(capfilter_add_port(prog.get(), 10001, 11000), 0);
  EXPECT_EQ(capfilter_finish(prog.get()), 0);
  EXPECT_EQ(prog->rec.count, 13u);
  // The listing as libpcap's printer (and tcpdump -d) writes it.
  EXPECT_EQ(dump_of(prog.get()),
            "(000) jeq      #0x800           jt 2\tjf 1\n"
            "(001) ret      #0\n"
            "(002) ldb      [9]\n"
            "(003) jeq      #0x11            jt 5\tjf 4\n"
            "(004) ret      #0\n"
            "(005) ldxb     4*([0]&0xf)\n"
            "(006) ldh      [x + 2]\n"
            "(007) jeq      #0x35            jt 8\tjf 9\n"
            "(008) ret      #1\n"
            "(009) jge      #0x2711          jt 10\tjf 12\n"
            "(010) jgt      #0x2af8          jt 12\tjf 11\n"
            "(011) ret      #1\n"
            "(012) ret      #0\n");
}

TEST(CapfilterBuild, ListingOfEveryKindIsLibpcapsAndPassesItsValidator) {
  for (const kind_case& c : kKinds) {
    filter_ptr prog(capfilter_new(c.kind));
    ASSERT_TRUE(prog);
    // Succeeds for every kind, but adds instructions only where the kind tests TCP, so one
    // sequence of calls can serve the whole table.
    ASSERT_EQ(capfilter_add_tcp_flags(prog.get(), 0x02, 0x3D), 0);
    ASSERT_EQ(capfilter_add_port(prog.get(), 53, 53), 0);
    ASSERT_EQ(capfilter_add_port(prog.get(), 10001, 11000), 0);
    ASSERT_EQ(capfilter_finish(prog.get()), 0);
    EXPECT_EQ(dump_of(prog.get()), image_of(prog.get())) << c.kind;
    EXPECT_NE(bpf_validate(prog->insns, static_cast<int>(prog->rec.count)), 0) << c.kind;
  }
}

TEST(CapfilterBuild, TcpFlagTestOnlyForTcpAndOnlyWithDisjointMasks) {
  filter_ptr tcp(capfilter_new(CAPFILTER_TCP));
  ASSERT_TRUE(tcp);
  const uint32_t before = tcp->rec.count;
  EXPECT_EQ(capfilter_add_tcp_flags(tcp.get(), 0x02, 0x03), -1);  // both name SYN
  EXPECT_EQ(tcp->rec.count, before);
  EXPECT_EQ(capfilter_add_tcp_flags(tcp.get(), 0x02, 0x3D), 0);
  // The port waits in scratch word 0 while A is used for the flags, and X becomes the IP header
  // length plus 12. The halfword there ends in the flags byte: 0x5002 (SYN) passes both tests,
  // while 0x5012 (SYN and ACK) has 0x10 in common with 0x3D and returns 0. The last instruction
  // brings the port back for the tests that follow.
  const std::vector<insn> want = {
      {0x02, 0, 0, 0},    {0xB1, 0, 0, 0}, {0x00, 0, 0, 12},   {0x0C, 0, 0, 0},
      {0x07, 0, 0, 0},    {0x48, 0, 0, 0}, {0x45, 1, 0, 0x02}, {0x06, 0, 0, 0},
      {0x45, 0, 1, 0x3D}, {0x06, 0, 0, 0}, {0x60, 0, 0, 0},
  };
  std::vector<insn> got = insns_of(tcp.get());
  got.erase(got.begin(), got.begin() + before);
  EXPECT_EQ(show(got), show(want));

  // For UDP the call is accepted without effect, but overlapping masks are still refused. The
  // count taken from the TCP program can be used again because both prologues are 7 instructions
  // long.
  filter_ptr udp(capfilter_new(CAPFILTER_UDP));
  ASSERT_TRUE(udp);
  EXPECT_EQ(capfilter_add_tcp_flags(udp.get(), 0x02, 0x3D), 0);
  EXPECT_EQ(udp->rec.count, before);
  EXPECT_EQ(capfilter_add_tcp_flags(udp.get(), 0x02, 0x03), -1);
}

TEST(CapfilterBuild, ArrayGrowsAndKeepsEveryInstruction) {
  filter_ptr prog(capfilter_new(CAPFILTER_UDP));
  ASSERT_TRUE(prog);
  // Each port pair differs, so an instruction lost or moved while the array grows would show up in
  // the loop below. Range i starts at index 7 + 3 * i.
  for (uint16_t p = 1000; p < 1100; p++) ASSERT_EQ(capfilter_add_port(prog.get(), p, p + 5), 0);
  ASSERT_EQ(capfilter_finish(prog.get()), 0);
  ASSERT_EQ(prog->rec.count, 7u + 300u + 1u);
  // Room is added in steps of 32 instructions, so the 308 used here need a capacity of at least
  // 320.
  EXPECT_EQ(prog->capacity % 32, 0);
  EXPECT_GE(prog->capacity, 308);
  for (uint16_t i = 0; i < 100; i++) {
    const bpf_insn* t = &prog->insns[7 + 3 * i];
    EXPECT_EQ(t[0].code, 0x35);
    EXPECT_EQ(t[0].k, 1000u + i);
    EXPECT_EQ(t[1].code, 0x25);
    EXPECT_EQ(t[1].k, 1005u + i);
    EXPECT_EQ(t[2].k, 1u);
  }
  EXPECT_NE(bpf_validate(prog->insns, static_cast<int>(prog->rec.count)), 0);
}

// Allocator that fails from a chosen call on.
int alloc_calls = 0;
int alloc_fail_from = 0;
// Once the chosen call is reached, all later ones fail too. As with realloc itself, a failure
// leaves the old block p allocated.
void* failing_realloc(void* p, size_t n) {
  if (++alloc_calls >= alloc_fail_from) return nullptr;
  return realloc(p, n);
}

// Swaps the allocator hook that the capfilter code calls through. The hook is global, so TearDown
// has to restore it or later tests would run with the failing one. A test calls fail_from before
// capfilter_new, because the count starts from there.
class CapfilterAllocFailure : public ::testing::Test {
 protected:
  void fail_from(int call) {
    alloc_calls = 0;
    alloc_fail_from = call;
    capfilter_realloc = failing_realloc;
  }
  void TearDown() override { capfilter_realloc = realloc; }
};

TEST_F(CapfilterAllocFailure, NewGivesNullWhenRecordOrArrayCannotBeHad) {
  // The first allocation is the record and the second the instruction array, so these two limits
  // hit each in turn.
  fail_from(1);
  EXPECT_EQ(capfilter_new(CAPFILTER_UDP), nullptr);
  fail_from(2);
  EXPECT_EQ(capfilter_new(CAPFILTER_UDP), nullptr);  // the record is freed again
}

TEST_F(CapfilterAllocFailure, FailedGrowthLosesTheInstructionAndIsReportedFromThenOn) {
  fail_from(3);  // record and first 32 instructions succeed, the first growth fails
  filter_ptr prog(capfilter_new(CAPFILTER_UDP));
  ASSERT_TRUE(prog);
  int result = 0;
  int ports = 0;
  // The limit of 20 ends the loop even if the failure is never reported, and the check on ports
  // then fails instead of the test hanging.
  while (result == 0 && ports < 20) {
    result = capfilter_add_port(prog.get(), 5000, 5010);
    ports++;
  }
  // 7 + 3 * 8 = 31 fit; the ninth range's second instruction needs room 33.
  EXPECT_EQ(ports, 9);
  EXPECT_EQ(result, -1);
  EXPECT_NE(prog->error, 0);
  // The ninth range's first instruction stays in place as number 32, so the program ends in half a
  // range. The error flag is what keeps it from being finished or encoded.
  EXPECT_EQ(prog->rec.count, 32u);
  EXPECT_EQ(capfilter_add_port(prog.get(), 53, 53), -1);
  EXPECT_EQ(capfilter_finish(prog.get()), -1);
  EXPECT_EQ(prog->rec.count, 32u);
  // 32 instructions would need 20 + 8 * 32 = 276 bytes, so the refusal below is due to the error
  // flag and not to lack of room.
  uint8_t buf[512];
  EXPECT_EQ(capfilter_encode(prog.get(), buf, sizeof buf), -1);
}

TEST(CapfilterBuild, FreeAcceptsNull) { capfilter_free(nullptr); }

// ---------------------------------------------------------------------------
// Installation request bytes

TEST(CapfilterRequest, EncodesRecordThenInstructionsAndDecodesBack) {
  filter_ptr prog(capfilter_new(CAPFILTER_UDP));
  ASSERT_TRUE(prog);
  capfilter_add_port(prog.get(), 67, 68);
  capfilter_finish(prog.get());
  // Set by hand to 5, where the UDP kind starts with 2, so the encoded bytes are shown to follow
  // the record and not the kind.
  prog->rec.selector = CAPFILTER_SELECTOR_RANGE;
  const size_t size = capfilter_request_size(prog.get());
  // The record takes 20 bytes and each instruction 8. There are 7 from the prologue, 3 for the
  // range and 1 for the end: 20 + 88 = 108 bytes.
  ASSERT_EQ(size, 20u + 8u * 11u);
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(capfilter_encode(prog.get(), buf.data(), buf.size() - 1), -1);
  ASSERT_EQ(capfilter_encode(prog.get(), buf.data(), buf.size()), static_cast<int>(size));

  // Host order fields at the record's offsets, pointer field zero.
  const uint8_t head[20] = {0, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
  // The expected bytes are those of a little-endian host: flag at offset 4, count at 8, pointer at
  // 12 and selector at 16.
  EXPECT_EQ(memcmp(buf.data(), head, sizeof head), 0);
  EXPECT_EQ(memcmp(buf.data() + 20, prog->insns, 8 * 11), 0);

  capfilter_record rec{};
  bpf_insn insns[16];
  ASSERT_EQ(capfilter_decode(buf.data(), buf.size(), &rec, insns, 16), 11);
  EXPECT_EQ(rec.count, 11u);
  EXPECT_EQ(rec.selector, 5);
  EXPECT_EQ(rec.flag, 1u);
  EXPECT_EQ(memcmp(insns, prog->insns, 8 * 11), 0);
}

TEST(CapfilterRequest, DecodeRefusesMalformedRequests) {
  filter_ptr prog(capfilter_new(CAPFILTER_UDP));
  // No ports are added, so the request carries 7 + 1 = 8 instructions in 84 bytes. That is why
  // room for 7 is one too few below.
  capfilter_finish(prog.get());
  std::vector<uint8_t> good(capfilter_request_size(prog.get()));
  ASSERT_GT(capfilter_encode(prog.get(), good.data(), good.size()), 0);
  capfilter_record rec{};
  bpf_insn insns[CAPFILTER_MAX_INSNS];

  EXPECT_EQ(capfilter_decode(good.data(), 19, &rec, insns, 64), -1);               // short record
  EXPECT_EQ(capfilter_decode(good.data(), good.size() - 1, &rec, insns, 64), -1);  // short array
  std::vector<uint8_t> longer = good;
  longer.resize(good.size() + 8);
  EXPECT_EQ(capfilter_decode(longer.data(), longer.size(), &rec, insns, 64), -1);  // extra insn
  EXPECT_EQ(capfilter_decode(good.data(), good.size(), &rec, insns, 7), -1);       // no room
  std::vector<uint8_t> addr = good;
  addr[12] = 0x10;
  EXPECT_EQ(capfilter_decode(addr.data(), addr.size(), &rec, insns, 64), -1);  // a pointer
  // Programs libpcap's interpreter cannot run.
  struct {
    const char* what;
    bpf_insn insns[2];
  } unrunnable[] = {
      {"code with stray high bits", {{0x1500, 0, 0, 1}, {0x06, 0, 0, 0}}},
      {"load size on an immediate", {{BPF_LD | BPF_H | BPF_IMM, 0, 0, 1}, {0x06, 0, 0, 0}}},
      {"jump past the end", {{0x15, 5, 0, 1}, {0x06, 0, 0, 0}}},
      // libpcap's validator adds the offset in 32 bits: this one wraps to a
      // jump backwards, and its interpreter would loop for ever.
      {"unconditional jump backwards", {{BPF_JMP | BPF_JA, 0, 0, 0xffffffff}, {0x06, 0, 0, 0}}},
      {"no final return", {{0x06, 0, 0, 0}, {0x30, 0, 0, 9}}},
      {"scratch word out of range", {{0x02, 0, 0, 16}, {0x06, 0, 0, 0}}},
      {"jump whose offset wraps backwards", {{BPF_JMP | BPF_JA, 0, 0, 0xffffffffu}, {0x06, 0, 0, 0}}},
      {"jump onto the end", {{BPF_JMP | BPF_JA, 0, 0, 1}, {0x06, 0, 0, 0}}},
  };
  // Each program is wrapped in a well-formed request, a zeroed record with a count of 2 and the
  // matching length, so only its instructions can be the reason for refusal. For example, the jump
  // onto the end goes to 0 + 1 + 1 = 2, one past the last index, and scratch words run from 0 to
  // 15.
  for (const auto& u : unrunnable) {
    std::vector<uint8_t> req(20 + sizeof u.insns, 0);
    req[8] = 2;
    memcpy(&req[20], u.insns, sizeof u.insns);
    EXPECT_EQ(capfilter_decode(req.data(), req.size(), &rec, insns, 64), -1) << u.what;
  }
  // A count of zero matches the length of 20 bytes, yet an empty program has no return to end on
  // and is refused.
  std::vector<uint8_t> empty(20, 0);
  EXPECT_EQ(capfilter_decode(empty.data(), empty.size(), &rec, insns, 64), -1);
  // A count whose byte length would wrap is refused by the count limit.
  std::vector<uint8_t> huge(20, 0);
  // 0x20000000 * 8 is 2^32, which is 0 in 32 bits, so with wrapped arithmetic these 20 bytes would
  // pass for a complete request.
  const uint32_t count = 0x20000000;
  memcpy(&huge[8], &count, 4);
  EXPECT_EQ(capfilter_decode(huge.data(), huge.size(), &rec, insns, CAPFILTER_MAX_INSNS), -1);
}

TEST(CapfilterRequest, EveryCodeTheDecoderAcceptsRunsUnderLibpcap) {
  // Each 16-bit code leading a three-instruction program (constant 1, so a
  // jump lands on the last return and a division has a divisor); libpcap
  // aborts the process on a code its interpreter does not know, so getting
  // through the loop is the check.
  const uint8_t datagram[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17};
  capfilter_record rec{};
  bpf_insn insns[3];
  int accepted = 0;
  // The counter is wider than the code on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (uint32_t code = 0; code <= 0xFFFF; code++) {
    const bpf_insn prog[3] = {
        {static_cast<uint16_t>(code), 0, 0, 1}, {BPF_RET | BPF_A, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}};
    uint8_t req[20 + sizeof prog] = {};
    req[8] = 3;
    memcpy(req + 20, prog, sizeof prog);
    if (capfilter_decode(req, sizeof req, &rec, insns, 3) != 3) continue;
    accepted++;
    bpf_filter(insns, datagram, sizeof datagram, sizeof datagram);
  }
  // 9 loads into A, 4 into X, 2 stores, 21 arithmetic codes, 9 jumps, 2 returns and 2 register
  // moves make 49. A change in this number means the decoder accepts more or fewer codes.
  EXPECT_EQ(accepted, 49);  // the codes of classic BPF, each once
}

// ---------------------------------------------------------------------------
// What the programs select, against libpcap's compiler

constexpr uint8_t kUdp = 17, kTcp = 6, kIcmp = 1;

struct packet {
  std::vector<uint8_t> bytes;
  bool later_fragment;  // fragment offset not zero
};

// Writes in network byte order, high byte first, whatever the host's own order. The vector must
// already reach past at + 1.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// IPv4 datagram from documentation addresses; ihl in words (options NOP).
packet ip_packet(uint8_t proto, const std::vector<uint8_t>& transport, int ihl = 5, uint16_t frag = 0) {
  const size_t hl = static_cast<size_t>(ihl) * 4;
  std::vector<uint8_t> b(hl, 1);
  b[0] = static_cast<uint8_t>(0x40 | ihl);
  b[1] = 0;
  put16(b, 2, static_cast<uint16_t>(hl + transport.size()));
  put16(b, 4, 0x1234);
  put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  // The checksum field has to be zero while the sum is taken over the header, options included.
  // The result is then copied in as it lies in memory, without put16.
  put16(b, 10, 0);
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 2};
  memcpy(&b[12], addrs, 8);
  const uint16_t sum = ip_checksum(b.data(), hl);
  memcpy(&b[10], &sum, 2);
  b.insert(b.end(), transport.begin(), transport.end());
  // The low 13 bits are the fragment offset. 0x2000 only says that more fragments follow, so such
  // a first fragment does not count as a later one.
  return {b, (frag & 0x1FFF) != 0};
}

// 8 bytes of header and 4 of payload, hence the length 12. A zero checksum means none was
// computed, which UDP over IPv4 allows.
std::vector<uint8_t> udp_header(uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> t(12, 0xA5);
  put16(t, 0, sport);
  put16(t, 2, dport);
  put16(t, 4, 12);
  put16(t, 6, 0);
  return t;
}

std::vector<uint8_t> tcp_header(uint16_t sport, uint16_t dport, uint8_t flags) {
  std::vector<uint8_t> t(20, 0);
  put16(t, 0, sport);
  put16(t, 2, dport);
  // A header length of 5 words in the high four bits. The programs load this byte together with
  // the flags as one halfword, so it also shows that the masks leave the upper byte alone.
  t[12] = 0x50;
  t[13] = flags;
  put16(t, 14, 8192);
  return t;
}

std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code) {
  // 8 bytes of ICMP header, 20 of quoted IP header and 8 of quoted UDP header. The quoted protocol
  // is therefore at 8 + 9 = 17 and the quoted destination port at 8 + 20 + 2 = 30.
  std::vector<uint8_t> t(36, 0);
  t[0] = type;
  t[1] = code;
  // A quoted UDP header, as an error would carry.
  t[8] = 0x45;
  t[17] = kUdp;
  put16(t, 30, 53);
  return t;
}

std::vector<packet> corpus() {
  std::vector<packet> c;
  // The values sit on and next to the limits used in select_cases: 10000 and 11001 lie just
  // outside the range 10001 to 11000, and 66 < 67, 68 < 69 bound the small one. An off-by-one in a
  // comparison changes a verdict here.
  const uint16_t ports[] = {0,    1,     52,    53,    54,    67,    68,    69,    500,
                            1234, 10000, 10001, 10002, 10500, 10999, 11000, 11001, 65535};
  // Headers of 20, 24 and 60 bytes move the transport header, so a program that assumed a fixed 20
  // would read option bytes as ports.
  for (int ihl : {5, 6, 15}) {
    for (uint16_t p : ports) {
      c.push_back(ip_packet(kUdp, udp_header(40000, p), ihl));
      c.push_back(ip_packet(kUdp, udp_header(p, 40000), ihl));  // source port is not tested
      c.push_back(ip_packet(kTcp, tcp_header(40000, p, 0x02), ihl));
    }
  }
  // Every combination of the eight TCP flags, at a single port and in a range.
  for (int flags = 0; flags < 256; flags++) {
    for (uint16_t p : {uint16_t{1234}, uint16_t{10500}, uint16_t{80}}) {
      c.push_back(ip_packet(kTcp, tcp_header(40000, p, static_cast<uint8_t>(flags))));
    }
  }
  for (int type = 0; type <= 40; type++) {
    c.push_back(ip_packet(kIcmp, icmp_message(static_cast<uint8_t>(type), 0)));
    c.push_back(ip_packet(kIcmp, icmp_message(static_cast<uint8_t>(type), 3), 6));
  }
  c.push_back(ip_packet(kIcmp, icmp_message(255, 0)));
  // Includes the neighbours of the protocols the raw IP case selects: 46 beside 47, and 52 beside
  // the range 50 to 51.
  for (uint8_t proto : {0, 2, 4, 41, 46, 47, 50, 51, 52, 89, 132, 255}) {
    c.push_back(ip_packet(proto, std::vector<uint8_t>(24, 0x35)));
  }
  // Fragments: a first one with its transport header, and later ones whose
  // payload bytes sit where a port or the TCP flags would be.
  c.push_back(ip_packet(kUdp, udp_header(40000, 53), 5, 0x2000));
  c.push_back(ip_packet(kTcp, tcp_header(40000, 1234, 0x02), 5, 0x2000));
  // Both have offset 0xB9 = 185 units of 8 bytes, that is 1480. The first is a last fragment and
  // the second has more to follow.
  for (uint16_t frag : {uint16_t{0x00B9}, uint16_t{0x20B9}}) {
    c.push_back(ip_packet(kUdp, udp_header(40000, 53), 5, frag));
    c.push_back(ip_packet(kUdp, udp_header(40000, 10500), 5, frag));
    c.push_back(ip_packet(kTcp, tcp_header(40000, 1234, 0x02), 5, frag));
    c.push_back(ip_packet(kIcmp, icmp_message(8, 0), 5, frag));
    c.push_back(ip_packet(50, std::vector<uint8_t>(24, 0x35), 5, frag));
  }
  // Truncated datagrams: loads past the end reject.
  {
    // Each cut falls just before a byte that some program needs. 23 bytes hold half of the UDP
    // port at 22 and 23, 33 stop short of the TCP flags at 33, 20 leave no ICMP type, and 9 end
    // before the protocol byte at offset 9.
    packet u = ip_packet(kUdp, udp_header(40000, 53));
    u.bytes.resize(23);
    c.push_back(u);
    packet t = ip_packet(kTcp, tcp_header(40000, 1234, 0x02));
    t.bytes.resize(33);
    c.push_back(t);
    packet i = ip_packet(kIcmp, icmp_message(8, 0));
    i.bytes.resize(20);
    c.push_back(i);
    packet h = ip_packet(kUdp, udp_header(40000, 53));
    h.bytes.resize(9);
    c.push_back(h);
  }
  return c;
}

bool ours_select(const capfilter* prog, const packet& p) {
  // The kernel side enters the program with the link protocol in A.
  std::vector<bpf_insn> run = {{BPF_LD | BPF_W | BPF_IMM, 0, 0, 0x800}};
  // Putting an instruction in front does not disturb the program, because BPF jumps are relative.
  // Without it A would start at 0, the first test against 0x800 would fail and every packet would
  // be rejected.
  run.insert(run.end(), prog->insns, prog->insns + prog->rec.count);
  const auto n = static_cast<u_int>(p.bytes.size());
  return bpf_filter(run.data(), p.bytes.data(), n, n) != 0;
}

// Holds one filter expression compiled by libpcap for as long as the object lives. DLT_RAW means
// packets start at the IP header, as those of corpus do. The handle is a dead one, so no capture
// device is needed. Check ok() before selects(), since after a failed compile there is no program
// to run.
class compiled {
 public:
  explicit compiled(const std::string& expr) {
    dead_ = pcap_open_dead(DLT_RAW, 65535);
    ok_ = pcap_compile(dead_, &prog_, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    // Copied into a string because pcap_geterr points into the handle's own buffer, which goes
    // away with pcap_close.
    if (!ok_) error_ = pcap_geterr(dead_);
  }
  ~compiled() {
    if (ok_) pcap_freecode(&prog_);
    pcap_close(dead_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  bool selects(const packet& p) const {
    const auto n = static_cast<u_int>(p.bytes.size());
    return bpf_filter(prog_.bf_insns, p.bytes.data(), n, n) != 0;
  }

 private:
  pcap_t* dead_;
  bpf_program prog_{};
  bool ok_;
  std::string error_;
};

// Transport-header field at off, located through the IP header length,
// without regard to the fragment offset: exactly what the programs load.
std::string th(int off, int size) {
  // th(2, 2) gives "ip[(ip[0] & 0xf) * 4 + 2 : 2]", the destination port of UDP and TCP alike.
  return "ip[(ip[0] & 0xf) * 4 + " + std::to_string(off) + " : " + std::to_string(size) + "]";
}

// For a port test a and b are the lowest and highest value accepted, and equal for a single one;
// the ICMP and raw IP kinds compare a type or protocol number the same way. For a flag test at
// least one bit of a must be set and no bit of b.
struct step {
  bool flags;  // a flag test, else a port test
  uint32_t a, b;
};

// Two expressions are needed because libpcap's own port and tcp[] terms also demand fragment
// offset 0, which the programs do not look at. Steps are applied in order: a matching port accepts
// at once, while a failed flag test rejects, so it only governs the ports after it.
struct select_case {
  const char* name;
  int kind;
  std::vector<step> steps;
  std::string same;          // selects exactly the same datagrams
  std::string unfragmented;  // the same on datagrams at fragment offset 0
};

std::vector<select_case> select_cases() {
  const std::string udp_dport = th(2, 2);
  const std::string type = th(0, 1);
  // Loads the same halfword as the programs do. In libpcap's syntax & binds tighter than the
  // comparison, unlike in C, so the expressions below need no brackets around the masking.
  const std::string flags = th(12, 2);
  return {
      {"udp listeners and unnumbered range",
       CAPFILTER_UDP,
       {{false, 53, 53}, {false, 10001, 11000}},
       "ip[9] = 17 and (" + udp_dport + " = 53 or (" + udp_dport + " >= 10001 and " + udp_dport +
           " <= 11000))",
       "udp dst port 53 or udp dst portrange 10001-11000"},
      {"udp ranges only",
       CAPFILTER_UDP,
       {{false, 67, 68}, {false, 500, 500}, {false, 0, 0}},
       "ip[9] = 17 and ((" + udp_dport + " >= 67 and " + udp_dport + " <= 68) or " + udp_dport +
           " = 500 or " + udp_dport + " = 0)",
       "udp dst portrange 67-68 or udp dst port 500 or udp dst port 0"},
      {"tcp syn without other flags",
       CAPFILTER_TCP,
       {{true, 0x02, 0x3D}, {false, 1234, 1234}, {false, 10001, 11000}},
       "ip[9] = 6 and " + flags + " & 0x02 != 0 and " + flags + " & 0x3d = 0 and (" + udp_dport +
           " = 1234 or (" + udp_dport + " >= 10001 and " + udp_dport + " <= 11000))",
       "tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & (tcp-fin|tcp-rst|tcp-push|tcp-ack|tcp-urg)"
       " = 0 and (tcp dst port 1234 or tcp dst portrange 10001-11000)"},
      {"tcp ports without a flag test",
       CAPFILTER_TCP,
       {{false, 80, 80}, {false, 10500, 10500}},
       "ip[9] = 6 and (" + udp_dport + " = 80 or " + udp_dport + " = 10500)",
       "tcp dst port 80 or tcp dst port 10500"},
      {"tcp flag test applies to the ports after it",
       CAPFILTER_TCP,
       {{false, 80, 80}, {true, 0x12, 0x04}, {false, 1234, 1234}},
       "ip[9] = 6 and (" + udp_dport + " = 80 or (" + flags + " & 0x12 != 0 and " + flags +
           " & 0x04 = 0 and " + udp_dport + " = 1234))",
       "tcp dst port 80 or (tcp[13] & 0x12 != 0 and tcp[13] & 0x04 = 0 and tcp dst port 1234)"},
      {"icmp types",
       CAPFILTER_ICMP_TYPE,
       {{false, 8, 8}, {false, 13, 18}},
       "ip[9] = 1 and (" + type + " = 8 or (" + type + " >= 13 and " + type + " <= 18))",
       "icmp[icmptype] = icmp-echo or (icmp[0] >= 13 and icmp[0] <= 18)"},
      {"raw ip protocols",
       CAPFILTER_RAW_IP,
       {{false, 47, 47}, {false, 50, 51}},
       "ip[9] = 47 or (ip[9] >= 50 and ip[9] <= 51)",
       "ip proto 47 or ip proto 50 or ip proto 51"},
  };
}

TEST(CapfilterSelect, ProgramsSelectWhatLibpcapCompilesForTheSameTest) {
  const std::vector<packet> packets = corpus();
  for (const select_case& c : select_cases()) {
    SCOPED_TRACE(c.name);
    filter_ptr prog(capfilter_new(c.kind));
    ASSERT_TRUE(prog);
    for (const step& s : c.steps) {
      const int r =
          s.flags ? capfilter_add_tcp_flags(prog.get(), s.a, s.b)
                  : capfilter_add_port(prog.get(), static_cast<uint16_t>(s.a), static_cast<uint16_t>(s.b));
      ASSERT_EQ(r, 0);
    }
    ASSERT_EQ(capfilter_finish(prog.get()), 0);
    // The validator sees the program with the same leading load that ours_select adds, so what is
    // checked is what is run.
    std::vector<bpf_insn> entered = {{BPF_LD | BPF_W | BPF_IMM, 0, 0, 0x800}};
    entered.insert(entered.end(), prog->insns, prog->insns + prog->rec.count);
    ASSERT_NE(bpf_validate(entered.data(), static_cast<int>(entered.size())), 0);

    const compiled same(c.same);
    ASSERT_TRUE(same.ok()) << c.same << ": " << same.error();
    const compiled unfragmented(c.unfragmented);
    ASSERT_TRUE(unfragmented.ok()) << c.unfragmented << ": " << unfragmented.error();
    // Counts the selected packets so that agreement cannot be empty: a case that selects nothing,
    // or everything, would tell little about its tests.
    int selected = 0;
    for (size_t i = 0; i < packets.size(); i++) {
      const packet& p = packets[i];
      const bool ours = ours_select(prog.get(), p);
      selected += ours;
      EXPECT_EQ(ours, same.selects(p)) << "packet " << i;
      // On later fragments the two may rightly differ: the program reads payload bytes as a port,
      // while libpcap's port terms reject the packet. Those are compared only with the expression
      // that ignores the offset.
      if (!p.later_fragment) {
        EXPECT_EQ(ours, unfragmented.selects(p)) << "packet " << i;
      }
    }
    EXPECT_GT(selected, 0);
    EXPECT_LT(selected, static_cast<int>(packets.size()));
  }
}

}  // namespace
