/*
 * Builds classic BPF programs instruction by instruction, packs them into the byte request the
 * driver takes, and checks such requests when they are read back. A new program starts with a
 * prologue that leaves the value to test in A; flag and port tests are then appended in order, and
 * a final reject closes it. The program record is the shared state: once its error flag is set,
 * appends do nothing and encoding fails. Flag tests must go in before the port tests they guard,
 * because a port test that matches ends the run.
 */
#include "runtime/packet/capfilter.h"

#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

// _IOW packs the record size into the request number (0x14 is 20 bytes), so a change in the size
// of capfilter_record stops the build here until the header's constant follows.
static_assert(CAPFILTER_IOCTL == _IOW('V', 0x7F, capfilter_record));

void* (*capfilter_realloc)(void* ptr, size_t size) = realloc;

namespace {

constexpr int kGrowth = 32;

// Opcodes, spelled with libpcap's names.
constexpr uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kJge = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint16_t kJgt = BPF_JMP | BPF_JGT | BPF_K;
constexpr uint16_t kJset = BPF_JMP | BPF_JSET | BPF_K;
constexpr uint16_t kJa = BPF_JMP | BPF_JA;
constexpr uint16_t kRet = BPF_RET | BPF_K;
constexpr uint16_t kLdAbsB = BPF_LD | BPF_B | BPF_ABS;
constexpr uint16_t kLdIndB = BPF_LD | BPF_B | BPF_IND;
constexpr uint16_t kLdIndH = BPF_LD | BPF_H | BPF_IND;
constexpr uint16_t kLdImm = BPF_LD | BPF_W | BPF_IMM;
constexpr uint16_t kLdMem = BPF_LD | BPF_W | BPF_MEM;
constexpr uint16_t kLdxMsh = BPF_LDX | BPF_B | BPF_MSH;  // X = 4 * (byte & 0xf)
constexpr uint16_t kSt = BPF_ST;
constexpr uint16_t kAddK = BPF_ALU | BPF_ADD | BPF_K;
constexpr uint16_t kAddX = BPF_ALU | BPF_ADD | BPF_X;
constexpr uint16_t kAndK = BPF_ALU | BPF_AND | BPF_K;
constexpr uint16_t kXorX = BPF_ALU | BPF_XOR | BPF_X;
constexpr uint16_t kTax = BPF_MISC | BPF_TAX;

constexpr bpf_insn kRejectInsn = {kRet, 0, 0, 0};
constexpr bpf_insn kAcceptInsn = {kRet, 0, 0, 1};

constexpr uint32_t kProtoIcmp = 1;
constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;

// Every kind: the link protocol in A must be IP; then the IP protocol byte.
constexpr bpf_insn kCommon[] = {
    {kJeq, 1, 0, 0x800},
    kRejectInsn,
    {kLdAbsB, 0, 0, 9},
};

constexpr bpf_insn kUdpPort[] = {
    {kJeq, 1, 0, kProtoUdp},
    kRejectInsn,
    {kLdxMsh, 0, 0, 0},
    {kLdIndH, 0, 0, 2},
};

// Adding 1 and masking with 0xFFFFFFF6 gives 4 exactly for the ICMP error
// types 3, 4, 11 and 12.
constexpr bpf_insn kUdpIcmpError[] = {
    {kJeq, 0, 3, kProtoUdp},   {kLdxMsh, 0, 0, 0}, {kLdIndH, 0, 0, 2}, {kJa, 0, 0, 11},
    {kJeq, 0, 5, kProtoIcmp},  {kLdxMsh, 0, 0, 0}, {kLdIndB, 0, 0, 0}, {kAddK, 0, 0, 1},
    {kAndK, 0, 0, 0xFFFFFFF6}, {kJeq, 1, 0, 4},    kRejectInsn,        {kLdIndB, 0, 0, 8},
    {kXorX, 0, 0, 0},          {kTax, 0, 0, 0},    {kLdIndH, 0, 0, 8},
};

constexpr bpf_insn kIcmpType[] = {
    {kJeq, 1, 0, kProtoIcmp},
    kRejectInsn,
    {kLdxMsh, 0, 0, 0},
    {kLdIndB, 0, 0, 0},
};

// When the type is not one of the four error types, or the quoted packet's protocol (byte 17: 8 of
// ICMP header plus 9) is not ICMP, the jumps of 6 and 4 both land on the last load. X is untouched
// on those paths, so A gets the outer ICMP type.
constexpr bpf_insn kIcmpError[] = {
    {kJeq, 1, 0, kProtoIcmp}, kRejectInsn,         {kLdxMsh, 0, 0, 0},
    {kLdIndB, 0, 0, 0},       {kAddK, 0, 0, 1},    {kAndK, 0, 0, 0xFFFFFFF6},
    {kJeq, 0, 6, 4},          {kLdIndB, 0, 0, 17}, {kJeq, 0, 4, kProtoIcmp},
    {kLdIndB, 0, 0, 8},       {kXorX, 0, 0, 0},    {kAddK, 0, 0, 8},
    {kTax, 0, 0, 0},          {kLdIndB, 0, 0, 0},
};

constexpr bpf_insn kTcpPort[] = {
    {kJeq, 1, 0, kProtoTcp},
    kRejectInsn,
    {kLdxMsh, 0, 0, 0},
    {kLdIndH, 0, 0, 2},
};

std::span<const bpf_insn> prologue_of(int kind) {
  switch (kind) {
    case CAPFILTER_UDP:
      return kUdpPort;
    case CAPFILTER_UDP_ICMP_ERROR:
      // The UDP branch of this table ends in a jump of 11 from index 3 to index 15, one past the
      // table, where the first port test will stand. Adding or removing an instruction after it
      // means recounting that offset.
      return kUdpIcmpError;
    case CAPFILTER_ICMP_TYPE:
      return kIcmpType;
    case CAPFILTER_ICMP_ERROR:
      return kIcmpError;
    case CAPFILTER_TCP:
      return kTcpPort;
    default:
      return {};  // raw IP: the protocol byte is the value tested
  }
}

bool valid_kind(int kind) { return kind >= CAPFILTER_UDP && kind <= CAPFILTER_RAW_IP; }

// Appends one instruction.  Once the error flag is set nothing more is
// added, so a failed program never grows past the point where it broke.
void emit(capfilter* prog, const bpf_insn& insn) {
  if (prog->error) return;
  if (static_cast<int>(prog->rec.count) == prog->capacity) {
    const int capacity = prog->capacity + kGrowth;
    // A failed call leaves the old block valid, so insns and capacity change only on success and
    // the program can still be freed. The array may move here, so insn must not refer into it.
    void* grown = capfilter_realloc(prog->insns, sizeof(bpf_insn) * static_cast<size_t>(capacity));
    if (!grown) {
      prog->error = 1;
      return;
    }
    prog->insns = static_cast<bpf_insn*>(grown);
    prog->capacity = capacity;
  }
  prog->insns[prog->rec.count++] = insn;
}

void emit(capfilter* prog, std::span<const bpf_insn> insns) {
  for (const bpf_insn& insn : insns) emit(prog, insn);
}

int result_of(const capfilter* prog) { return prog->error ? -1 : 0; }

// Every instruction libpcap's interpreter executes.  Its validator checks
// fields, not whole codes, and passes codes (stray high bits, a load size
// with an immediate) on which the interpreter aborts the process.
constexpr uint16_t kRunnable[] = {
    BPF_RET | BPF_K,
    BPF_RET | BPF_A,
    BPF_LD | BPF_W | BPF_ABS,
    BPF_LD | BPF_H | BPF_ABS,
    BPF_LD | BPF_B | BPF_ABS,
    BPF_LD | BPF_W | BPF_IND,
    BPF_LD | BPF_H | BPF_IND,
    BPF_LD | BPF_B | BPF_IND,
    BPF_LD | BPF_W | BPF_LEN,
    BPF_LDX | BPF_W | BPF_LEN,
    BPF_LDX | BPF_MSH | BPF_B,
    BPF_LD | BPF_IMM,
    BPF_LDX | BPF_IMM,
    BPF_LD | BPF_MEM,
    BPF_LDX | BPF_MEM,
    BPF_ST,
    BPF_STX,
    BPF_JMP | BPF_JA,
    BPF_JMP | BPF_JGT | BPF_K,
    BPF_JMP | BPF_JGE | BPF_K,
    BPF_JMP | BPF_JEQ | BPF_K,
    BPF_JMP | BPF_JSET | BPF_K,
    BPF_JMP | BPF_JGT | BPF_X,
    BPF_JMP | BPF_JGE | BPF_X,
    BPF_JMP | BPF_JEQ | BPF_X,
    BPF_JMP | BPF_JSET | BPF_X,
    BPF_ALU | BPF_ADD | BPF_X,
    BPF_ALU | BPF_SUB | BPF_X,
    BPF_ALU | BPF_MUL | BPF_X,
    BPF_ALU | BPF_DIV | BPF_X,
    BPF_ALU | BPF_MOD | BPF_X,
    BPF_ALU | BPF_AND | BPF_X,
    BPF_ALU | BPF_OR | BPF_X,
    BPF_ALU | BPF_XOR | BPF_X,
    BPF_ALU | BPF_LSH | BPF_X,
    BPF_ALU | BPF_RSH | BPF_X,
    BPF_ALU | BPF_ADD | BPF_K,
    BPF_ALU | BPF_SUB | BPF_K,
    BPF_ALU | BPF_MUL | BPF_K,
    BPF_ALU | BPF_DIV | BPF_K,
    BPF_ALU | BPF_MOD | BPF_K,
    BPF_ALU | BPF_AND | BPF_K,
    BPF_ALU | BPF_OR | BPF_K,
    BPF_ALU | BPF_XOR | BPF_K,
    BPF_ALU | BPF_LSH | BPF_K,
    BPF_ALU | BPF_RSH | BPF_K,
    BPF_ALU | BPF_NEG,
    BPF_MISC | BPF_TAX,
    BPF_MISC | BPF_TXA,
};

bool runnable(uint16_t code) {
  for (uint16_t c : kRunnable) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

capfilter* capfilter_new(int kind) {
  auto* prog = static_cast<capfilter*>(capfilter_realloc(nullptr, sizeof(capfilter)));
  if (!prog) return nullptr;
  *prog = capfilter{};
  prog->insns = static_cast<bpf_insn*>(capfilter_realloc(nullptr, sizeof(bpf_insn) * kGrowth));
  if (!prog->insns) {
    free(prog);
    return nullptr;
  }
  prog->capacity = kGrowth;
  prog->kind = kind;
  if (!valid_kind(kind)) {
    // The caller still gets a program it has to free; the flag makes later appends report -1.
    prog->error = 1;
    return prog;
  }
  prog->rec.flag = kind == CAPFILTER_RAW_IP ? 0 : 1;
  prog->rec.selector = kind >= CAPFILTER_TCP ? CAPFILTER_SELECTOR_RANGE : CAPFILTER_SELECTOR_DGRAM;
  emit(prog, kCommon);
  // The longest prologue is 3 + 15 = 18 instructions, which fits the first 32, so the array does
  // not grow here.
  emit(prog, prologue_of(kind));
  return prog;
}

// The tests leave A alone and, on a miss, jump just past their accept, so several calls act as
// alternatives. With low above high nothing matches.
int capfilter_add_port(capfilter* prog, uint16_t low, uint16_t high) {
  if (!prog) return -1;
  if (low == high) {
    emit(prog, {kJeq, 0, 1, low});
  } else {
    // For 1000..2000, a value of 999 skips both the second test and the accept, 2001 skips the
    // accept, and 2000 reaches it.
    emit(prog, {kJge, 0, 2, low});
    emit(prog, {kJgt, 1, 0, high});
  }
  emit(prog, kAcceptInsn);
  return result_of(prog);
}

// Call it before the port tests: an accept placed earlier returns before the flags are looked at.
// An any_of of 0 rejects every packet, as no bit can match.
int capfilter_add_tcp_flags(capfilter* prog, uint32_t any_of, uint32_t none_of) {
  if (!prog || prog->error || (any_of & none_of) != 0) return -1;
  if (prog->kind != CAPFILTER_TCP) return 0;
  // A holds the destination port: park it in scratch word 0, point X at
  // byte 12 of the TCP header (data offset and flags), test, reload A.
  const bpf_insn test[] = {
      {kSt, 0, 0, 0},         {kLdxMsh, 0, 0, 0}, {kLdImm, 0, 0, 12},    {kAddX, 0, 0, 0},
      {kTax, 0, 0, 0},        {kLdIndH, 0, 0, 0}, {kJset, 1, 0, any_of}, kRejectInsn,
      {kJset, 0, 1, none_of}, kRejectInsn,        {kLdMem, 0, 0, 0},
  };
  // With any_of 0x02 and none_of 0x10, the half-word 0x5002 passes both tests, while 0x5012 meets
  // the second reject. The reload at the end is needed because the port tests that follow compare
  // A.
  emit(prog, test);
  return result_of(prog);
}

// A miss in the last port test jumps one past its accept, so without this instruction it would
// leave the program; bpf_validate also wants a return at the end.
int capfilter_finish(capfilter* prog) {
  if (!prog) return -1;
  emit(prog, kRejectInsn);
  return result_of(prog);
}

void capfilter_free(capfilter* prog) {
  if (!prog) return;
  free(prog->insns);
  free(prog);
}

void capfilter_dump(FILE* stream, const capfilter* prog) {
  if (!prog) return;
  // bpf_image formats into one static buffer of libpcap's.
  static std::mutex image_lock;
  const std::lock_guard<std::mutex> hold(image_lock);
  for (uint32_t i = 0; i < prog->rec.count; i++) {
    fprintf(stream, "%s\n", bpf_image(&prog->insns[i], static_cast<int>(i)));
  }
}

// A UDP program with one single-port test has 3 + 4 + 2 + 1 = 10 instructions, hence 20 + 80 = 100
// bytes. prog must not be null.
size_t capfilter_request_size(const capfilter* prog) {
  return sizeof(capfilter_record) + sizeof(bpf_insn) * prog->rec.count;
}

int capfilter_encode(const capfilter* prog, uint8_t* buf, size_t size) {
  if (!prog || prog->error || prog->rec.count > CAPFILTER_MAX_INSNS) return -1;
  const size_t need = capfilter_request_size(prog);
  if (size < need) return -1;
  // Works on a copy, so the caller's program stays as it is while the address and padding are
  // cleared, whatever they held.
  capfilter_record rec = prog->rec;
  rec.insns_addr = 0;
  memset(rec.pad, 0, sizeof rec.pad);
  memcpy(buf, &rec, sizeof rec);
  memcpy(buf + sizeof rec, prog->insns, sizeof(bpf_insn) * rec.count);
  return static_cast<int>(need);
}

int capfilter_decode(const uint8_t* buf, size_t len, capfilter_record* rec, bpf_insn* insns,
                     size_t max_insns) {
  if (len < sizeof(capfilter_record)) return -1;
  capfilter_record r;
  memcpy(&r, buf, sizeof r);
  if (r.insns_addr != 0 || r.count > CAPFILTER_MAX_INSNS || r.count > max_insns) return -1;
  if (len - sizeof r != sizeof(bpf_insn) * r.count) return -1;
  if (r.count == 0) return -1;
  memcpy(insns, buf + sizeof r, sizeof(bpf_insn) * r.count);
  // A jump at index i lands on i + 1 + k: with 10 instructions, one at index 7 may have k 0 or 1,
  // and 2 is refused.
  for (uint32_t i = 0; i < r.count; i++) {
    if (!runnable(insns[i].code)) return -1;
    // libpcap's check of an unconditional jump adds the offset to the
    // position in 32 bits, so an offset near 2^32 passes as a jump
    // backwards, and its interpreter then loops for ever.
    if (insns[i].code == kJa && insns[i].k >= r.count - i - 1) return -1;
  }
  // *rec is written only after this passes, so a refused request leaves it untouched, unlike
  // insns.
  if (!bpf_validate(insns, static_cast<int>(r.count))) return -1;
  *rec = r;
  return static_cast<int>(r.count);
}
