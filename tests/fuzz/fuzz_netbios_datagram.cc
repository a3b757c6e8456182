// NetBIOS datagrams as fesslid reads them: each input is the UDP payload of
// a datagram, placed in a packet of exactly the datagram's size (so that a
// read past it is a read past the allocation) behind an IP and UDP header,
// and handed to the forward hook (header rewrite, source name cached,
// mailslot filter on) and to the destination hook.  The name decoder also
// runs on every offset of the first bytes.  The name cache fills across
// inputs, so its replacement runs too.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dgram/driver.h"
#include "dgram/fesslid/fesslid.h"
#include "dgram/packet.h"
#include "runtime/log/morvalog.h"

namespace {

void quiet(int, const char*) {}

constexpr size_t kHeaders = 28;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    morvalog_set_tap(quiet);
    // fessli.cf in a directory of the fuzzer's own: prefix and exact names.
    char dir[] = "/tmp/fuzz_netbios.XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("MORVACONFIGDIR", dir, 1);
    const std::string path = std::string(dir) + "/fessli.cf";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs("\\MAILSLOT\\BROWSE 0\n\\MAILSLOT\\LANMAN 1\n", f);
    fclose(f);
    fesslid_reset();
    mailslot_list_load();
    unlink(path.c_str());
    rmdir(dir);
    return true;
  }();
  (void)ready;
  if (size > 65507) return 0;

  const int total = static_cast<int>(kHeaders + size);
  dgram_packet* p = dgram_packet_alloc(total);
  if (!p) return 0;
  p->data = p->buffer;
  p->length = total;
  uint8_t* ip = p->data;
  memset(ip, 0, kHeaders);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[9] = 17;
  const uint32_t client = htonl(0xC0000202), server = htonl(0xC6336402);
  memcpy(ip + 12, &client, 4);
  memcpy(ip + 16, &server, 4);
  ip[20] = 0;
  ip[21] = 138;
  ip[22] = 0;
  ip[23] = 138;
  ip[24] = static_cast<uint8_t>((size + 8) >> 8);
  ip[25] = static_cast<uint8_t>(size + 8);
  ip[26] = 0x12;  // some checksum, so that the adjustments run
  ip[27] = 0x34;
  if (size) memcpy(ip + kHeaders, data, size);
  dgram_meta* m = dgram_meta_of(p);
  m->ip_offset = 0;
  m->transport_offset = 20;
  m->payload_offset = static_cast<int>(kHeaders);
  m->payload_length = static_cast<int>(size);
  m->send_src_addr = htonl(0xC6336401);
  m->send_src_port = htons(11001);

  char addr[DGRAM_ADDR_TEXT_SIZE];
  int port = 0;
  const int d = netbios_find_destination(p, addr, &port);
  if (d < -1 || d > 1) __builtin_trap();
  dgram_packet* q = p;
  const int r = netbios_forward(nullptr, &q);
  if (q != p || p->length != total) __builtin_trap();
  if (r != DGRAM_FORWARD_WRITE && r != DGRAM_FORWARD_DROP_CLOSE) __builtin_trap();

  char name[NETBIOS_NAME_SIZE];
  for (int at = 0; at < 16 && at < static_cast<int>(size); at++) {
    int position = at;
    const int n = netbios_name_decode(ip + kHeaders, &position, static_cast<int>(size), name);
    if (n == NETBIOS_NAME_DECODED &&
        (position <= at || position > static_cast<int>(size) || strlen(name) > NETBIOS_NAME_MAX))
      __builtin_trap();
  }
  if (netbios_name_cache_count() > NETBIOS_NAME_CACHE_SIZE) __builtin_trap();
  dgram_packet_free(p);
  return 0;
}
