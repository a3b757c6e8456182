// Installation requests as the kernel-module side reads them: whatever
// decodes must match its length and count and run under libpcap's
// interpreter without aborting or reading outside the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/packet/capfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  capfilter_record rec;
  std::vector<bpf_insn> insns(CAPFILTER_MAX_INSNS + 1);
  const int count = capfilter_decode(data, size, &rec, insns.data(), insns.size());
  if (count < 0) return 0;
  if (static_cast<uint32_t>(count) != rec.count || rec.insns_addr != 0) __builtin_trap();
  if (size != sizeof(capfilter_record) + sizeof(bpf_insn) * rec.count) __builtin_trap();
  // Entered as the kernel side does, with the link protocol in A.
  std::vector<bpf_insn> run = {{BPF_LD | BPF_W | BPF_IMM, 0, 0, 0x800}};
  run.insert(run.end(), insns.begin(), insns.begin() + count);
  const uint8_t datagram[40] = {0x45, 0, 0,   40, 0,   0, 0,    0,    64, 17, 0, 0,  192, 0,
                                2,    1, 198, 51, 100, 2, 0x9c, 0x40, 0,  53, 0, 20, 0,   0};
  bpf_filter(run.data(), datagram, sizeof datagram, sizeof datagram);
  return 0;
}
