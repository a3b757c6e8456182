// Route-probe answers as they arrive from the network: the first four bytes
// are the sequence the probe waits for, the rest the datagram.  A counting
// answer is spread over the results and written as the debug line would.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "policy/zprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seq;
  memcpy(&seq, data, 4);
  zprobe_answer answer;
  if (!zprobe_answer_decode(data + 4, size - 4, seq, &answer)) return 0;
  if (size - 4 != ZPROBE_SIZE || answer.seq != seq) __builtin_trap();
  for (bool required : {false, true}) {
    tr_route_result req{}, own{};
    zprobe_answer_results(&answer, required, &req, &own);
    char text[TUNHNDL_TEXT_SIZE];
    char addr[INET_ADDRSTRLEN];
    tunhndl_format(text, &own.tunnel.handle, sizeof text);
    tunhndl_format(text, &req.tunnel.handle, sizeof text);
    in_addr a{own.source};
    inet_ntop(AF_INET, &a, addr, sizeof addr);
  }
  return 0;
}
