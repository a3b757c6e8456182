// Packet proxy filter builder: classic BPF programs (libpcap's capture-filter
// machine) that tell the kernel module which datagrams to divert to a proxy.
// Each program is a fixed prologue for its kind followed by port tests (and,
// for TCP, a flag test) that accept with "return 1", and a final reject.
//
// The kernel side runs a program with A = 0x0800 (the link protocol, IP),
// X = 0 and the data starting at the IP header.
#pragma once

#include <pcap/pcap.h>  // its bpf.h alone lacks the u_int types it uses

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Program kinds: what the prologue leaves in A for the tests that follow.
enum capfilter_kind : int {
  CAPFILTER_UDP = 1,             // UDP destination port
  CAPFILTER_UDP_ICMP_ERROR = 2,  // UDP destination port, or the port inside an ICMP error
  CAPFILTER_ICMP_TYPE = 3,       // ICMP type
  CAPFILTER_ICMP_ERROR = 4,      // ICMP error carrying ICMP
  CAPFILTER_TCP = 5,             // TCP destination port
  CAPFILTER_RAW_IP = 6,          // IP protocol number
};

// Selector byte values of the request record.  The engine installs its
// port-range program with the second one.
constexpr uint8_t CAPFILTER_SELECTOR_DGRAM = 2;
constexpr uint8_t CAPFILTER_SELECTOR_RANGE = 5;

// Longest program a request may carry (the kernel's classic BPF limit).
constexpr uint32_t CAPFILTER_MAX_INSNS = 4096;

// Driver request that installs one program: _IOW('V', 0x7F, 20).
constexpr unsigned long CAPFILTER_IOCTL = 0x4014567FUL;

// The 20-byte request record handed to the kernel module, host byte order.
// The instruction address is a 32-bit field that cannot hold a pointer of
// this platform: it is always 0, and the instructions travel after the record
// (see capfilter_encode).
struct capfilter_record {
  uint32_t ifaddr;      // interface address; 0 = any interface
  uint32_t flag;        // 1 for kinds 1 to 5, 0 for kind 6
  uint32_t count;       // instruction count
  uint32_t insns_addr;  // always 0
  uint8_t selector;     // CAPFILTER_SELECTOR_*; the caller may change it
  uint8_t pad[3];
};
static_assert(sizeof(capfilter_record) == 20);
static_assert(offsetof(capfilter_record, ifaddr) == 0);
static_assert(offsetof(capfilter_record, flag) == 4);
static_assert(offsetof(capfilter_record, count) == 8);
static_assert(offsetof(capfilter_record, insns_addr) == 12);
static_assert(offsetof(capfilter_record, selector) == 16);

// Classic BPF instructions are 8 bytes wherever they travel.
static_assert(sizeof(bpf_insn) == 8);
static_assert(offsetof(bpf_insn, code) == 0);
static_assert(offsetof(bpf_insn, jt) == 2);
static_assert(offsetof(bpf_insn, jf) == 3);
static_assert(offsetof(bpf_insn, k) == 4);

// A program under construction: the request record, then what only this
// process needs.
struct capfilter {
  capfilter_record rec;
  int capacity;     // room in insns
  int kind;         // capfilter_kind, or the bad value asked for
  int error;        // set when the kind was bad or an instruction was lost
  bpf_insn* insns;  // rec.count instructions
};

// A new program of that kind with its prologue; null when out of memory.  A
// kind outside 1 to 6 gives a program with the error flag set.
capfilter* capfilter_new(int kind);

// Appends a test that accepts the loaded value when it lies in low..high
// (host order; a single-value test when they are equal).  0, or -1 when the
// error flag is set.
int capfilter_add_port(capfilter* prog, uint16_t low, uint16_t high);

// TCP programs: rejects unless one of any_of is set and none of none_of.
// -1 when the error flag is set or the masks share a bit; 0 and nothing
// added for the other kinds; else 0.
int capfilter_add_tcp_flags(capfilter* prog, uint32_t any_of, uint32_t none_of);

// Appends the final reject.  0, or -1 when the error flag is set.
int capfilter_finish(capfilter* prog);

// Frees the program (null accepted).
void capfilter_free(capfilter* prog);

// Writes one line per instruction in libpcap's instruction text form.
void capfilter_dump(FILE* stream, const capfilter* prog);

// Bytes of the installation request: the record, then the instructions.
size_t capfilter_request_size(const capfilter* prog);

// Writes the installation request (record with instruction address 0, then
// rec.count 8-byte instructions, host byte order) into buf.  The bytes
// written, or -1 when the error flag is set or buf is too small.
int capfilter_encode(const capfilter* prog, uint8_t* buf, size_t size);

// Reads an installation request of len bytes: the record into *rec and its
// instructions into insns (room for max_insns; their contents are undefined
// on failure).  The instruction count, or -1 when the request is short, its
// length does not match its count, the count is 0 or exceeds max_insns or
// CAPFILTER_MAX_INSNS, the instruction address is not 0, or the program is
// not one libpcap's bpf_filter can run (an unknown code, or bpf_validate
// refuses it).
int capfilter_decode(const uint8_t* buf, size_t len, capfilter_record* rec, bpf_insn* insns,
                     size_t max_insns);

// Test seam: the allocator behind the program record and its growing array
// (realloc semantics, memory released with free; realloc by default).
extern void* (*capfilter_realloc)(void* ptr, size_t size);
