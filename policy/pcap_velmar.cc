/*
 * Captures datagrams through a handle that owns the kernel module's raw-packet descriptor and one
 * record buffer. Opening sets the interface address that a later filter request carries to the
 * module, and installing that filter changes the link type the handle reports. Each read
 * overwrites the buffer and passes it straight to the callback. Failures after opening leave their
 * text in the handle, while opening failures use the caller's buffer because no handle is
 * returned.
 */
#include "policy/pcap_velmar.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "policy/kmod.h"
#include "runtime/host/hostinfo.h"
#include "runtime/packet/capfilter.h"

namespace {

constexpr size_t kTypeWord = 6;  // offset of the header's type word

void set_error(char* errbuf, const char* what, const char* detail) {
  if (errbuf) snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", what, detail);
}

}  // namespace

pcap_velmar* pcap_velmar_open(const char* device, int snaplen, int, int, char* errbuf) {
  // Zeroed memory leaves the buffer null and the interface address 0, so pcap_velmar_close can
  // take a half-opened handle.
  auto* p = static_cast<pcap_velmar*>(calloc(1, sizeof(pcap_velmar)));
  if (!p) {
    set_error(errbuf, "malloc", strerror(errno));
    return nullptr;
  }
  p->fd = kmod_open_rawpacket();
  if (p->fd < 0) {
    set_error(errbuf, "RAWPACKET device", strerror(errno));
    free(p);
    return nullptr;
  }
  if (device) {
    const in_addr_t a = ifaddr(device);
    if (a == static_cast<in_addr_t>(-1)) {
      set_error(errbuf, "Unknown Interface", device);
      pcap_velmar_close(p);
      return nullptr;
    }
    p->interface_address = a;
  }
  p->buffer = static_cast<uint8_t*>(malloc(PCAP_VELMAR_BUFFER));
  if (!p->buffer) {
    set_error(errbuf, "malloc", strerror(errno));
    pcap_velmar_close(p);
    return nullptr;
  }
  const int flags = fcntl(p->fd, F_GETFL);
  if (flags >= 0) fcntl(p->fd, F_SETFL, flags | O_NONBLOCK);
  // A snaplen of 96 stays 96; 0, a negative value or 40000 becomes 32768.
  p->snaplen = snaplen > 0 && static_cast<size_t>(snaplen) < PCAP_VELMAR_BUFFER
                   ? snaplen
                   : static_cast<int>(PCAP_VELMAR_BUFFER);
  p->linktype = PCAP_VELMAR_LINK_RAW;
  return p;
}

int pcap_velmar_read(pcap_velmar* p, int, pcap_handler callback, u_char* user) {
  ssize_t n;
  do {
    n = read(p->fd, p->buffer, PCAP_VELMAR_BUFFER);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    set_error(p->errbuf, "read", strerror(errno));
    return -1;
  }
  p->stats.ps_recv++;
  const size_t len = static_cast<size_t>(n);
  // The word arrives high byte first: bytes 08 00 make 0x0800, stored back in host order. Records
  // shorter than 8 bytes have no complete word and stay as read.
  if (len >= kTypeWord + 2) {
    const uint16_t word = static_cast<uint16_t>(p->buffer[kTypeWord] << 8 | p->buffer[kTypeWord + 1]);
    memcpy(p->buffer + kTypeWord, &word, sizeof word);
  }
  pcap_pkthdr h{};
  gettimeofday(&h.ts, nullptr);
  h.len = static_cast<bpf_u_int32>(len);
  // A 1500-byte record with snaplen 96 gives caplen 96 and len 1500. The callback must copy what
  // it wants to keep, as the next read reuses the buffer.
  h.caplen = static_cast<bpf_u_int32>(len < static_cast<size_t>(p->snaplen) ? len : p->snaplen);
  if (callback) callback(user, &h, p->buffer);
  return 1;
}

int pcap_velmar_setfilter(pcap_velmar* p, const bpf_program* fp) {
  if (!fp || !fp->bf_insns || fp->bf_len == 0 || fp->bf_len > CAPFILTER_MAX_INSNS) {
    set_error(p->errbuf, "setfilter", "no program, or one too long for the module");
    return -1;
  }
  std::vector<uint8_t> request;
  try {
    // Three 8-byte instructions after the 20-byte record make a 44-byte request. The length check
    // above bounds this size.
    request.resize(sizeof(capfilter_record) + fp->bf_len * sizeof(bpf_insn));
  } catch (const std::bad_alloc&) {
    set_error(p->errbuf, "malloc", strerror(ENOMEM));
    return -1;
  }
  // The record's instruction address cannot hold a pointer here: the
  // instructions follow it.
  capfilter_record rec{};
  rec.ifaddr = p->interface_address;
  rec.count = fp->bf_len;
  memcpy(request.data(), &rec, sizeof rec);
  memcpy(request.data() + sizeof rec, fp->bf_insns, fp->bf_len * sizeof(bpf_insn));
  if (kmod_ioctl(p->fd, KMOD_SET_FILTER, request.data(), request.size(), "Setting packet capture filter") !=
      0) {
    set_error(p->errbuf, "Setting packet capture filter", strerror(errno));
    return -1;
  }
  // Reached only on success, so a failed installation leaves the previous link type.
  p->linktype = PCAP_VELMAR_LINK_HEADER;
  return 0;
}

int pcap_velmar_stats(pcap_velmar* p, pcap_stat* ps) {
  *ps = p->stats;
  return 0;
}

int pcap_velmar_datalink(const pcap_velmar* p) { return p->linktype; }
int pcap_velmar_fileno(const pcap_velmar* p) { return p->fd; }
// Points into the handle, so the text is gone after pcap_velmar_close.
char* pcap_velmar_geterr(pcap_velmar* p) { return p->errbuf; }

void pcap_velmar_close(pcap_velmar* p) {
  if (!p) return;
  if (p->fd >= 0) kmod_close_rawpacket(p->fd);
  free(p->buffer);
  free(p);
}
