// The capture reader over the raw-packet file on the lab's topology: the
// datagrams the kernel-module stand-in diverts to it are the ones libpcap's
// own live capture sees leave the client, the same bytes and lengths, led
// by the raw-packet file's 44-byte header, and cut to the snapshot length
// as libpcap cuts them.
#include "policy/pcap_velmar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/topology.h"

namespace {

constexpr int kSnaplen = 200;
constexpr size_t kHead = 44;
constexpr const char* kFilter = "udp and dst port 7";
// With a 200-byte snapshot the sizes fall on both sides of the cut: the IP datagrams are 38, 128
// and 1028 bytes, or 82, 172 and 1072 behind the 44-byte header, so just the last is truncated, in
// both captures.
const size_t kPayloads[] = {10, 100, 1000};

struct captured {
  bpf_u_int32 caplen = 0, len = 0;
  std::string bytes;
};

// Callback for both readers, with user pointing at the vector to fill. The bytes are copied
// because libpcap's packet buffer need not outlive the callback; only caplen of them are there,
// even when len is larger.
void keep(u_char* user, const pcap_pkthdr* h, const u_char* data) {
  reinterpret_cast<std::vector<captured>*>(user)->push_back(
      {h->caplen, h->len, std::string(reinterpret_cast<const char*>(data), h->caplen)});
}

// The client's side, in its namespace: libpcap's live capture of its own
// device while it sends the datagrams; what it saw, one line per packet
// ("caplen len hex").
int capture_and_send(const std::string& out) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* c = pcap_open_live("c0", kSnaplen, 0, 100, errbuf);
  if (!c) return 1;
  bpf_program prog{};
  // The filter is in place before the first datagram is sent, so other traffic can't count towards
  // the three. Nonblocking mode lets pcap_dispatch return with nothing, so the loop below gets to
  // check its deadline.
  if (pcap_compile(c, &prog, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(c, &prog) != 0 ||
      pcap_setnonblock(c, 1, errbuf) != 0)
    return 2;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, LAB_SRV, &to.sin_addr);
  for (size_t n : kPayloads) {
    const std::string payload(n, 'p');
    if (sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return 3;
  }
  close(s);
  std::vector<captured> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < std::size(kPayloads) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pcap_get_selectable_fd(c), POLLIN, 0};
    poll(&p, 1, 100);
    pcap_dispatch(c, -1, keep, reinterpret_cast<u_char*>(&seen));
  }
  pcap_freecode(&prog);
  pcap_close(c);
  std::ofstream f(out);
  for (const captured& k : seen) {
    f << k.caplen << ' ' << k.len << ' ';
    // The unsigned type matters: a negative char would index before the start of the digit string.
    for (unsigned char b : k.bytes) f << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    f << '\n';
  }
  // This becomes the result that topo.run hands back; 4 means the deadline passed with too few
  // packets, or more came than were sent.
  return seen.size() == std::size(kPayloads) ? 0 : 4;
}

std::string hex(const std::string& bytes) {
  std::string s;
  for (unsigned char b : bytes) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  return s;
}

TEST(CaptureReaderLab, ReadsWhatLibpcapCapturesOfTheSamePackets) {
  lab_topology topo;
  ASSERT_TRUE(topo.ok());
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_velmar* p = pcap_velmar_open(nullptr, kSnaplen, 0, 0, errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  bpf_program prog{};
  // The handle exists just to compile the filter. DLT_RAW makes its offsets count from the IP
  // header, without a link-layer header.
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  ASSERT_EQ(pcap_compile(dead, &prog, kFilter, 1, PCAP_NETMASK_UNKNOWN), 0);
  pcap_close(dead);
  ASSERT_EQ(pcap_velmar_setfilter(p, &prog), 0) << pcap_velmar_geterr(p);
  pcap_freecode(&prog);

  const std::string theirs_file = topo.dir() + "/theirs";
  // The reader is already open and filtered here, so it can queue the datagrams while the client
  // sends. The client's file is complete once this returns.
  ASSERT_EQ(topo.run(lab_side::cli, [&] { return capture_and_send(theirs_file); }), 0);

  std::vector<captured> ours;
  ASSERT_TRUE(lab_wait_until(
      [&] {
        pollfd w{pcap_velmar_fileno(p), POLLIN, 0};
        poll(&w, 1, 100);
        // One record is taken per call until none is ready, so a single wakeup can deliver
        // several.
        while (pcap_velmar_read(p, 1, keep, reinterpret_cast<u_char*>(&ours)) == 1) {
        }
        return ours.size() >= std::size(kPayloads);
      },
      10s))
      << ours.size() << " records";
  EXPECT_EQ(pcap_velmar_datalink(p), PCAP_VELMAR_LINK_HEADER);
  pcap_stat st{};
  pcap_velmar_stats(p, &st);
  EXPECT_EQ(st.ps_recv, std::size(kPayloads));
  pcap_velmar_close(p);

  std::ifstream in(theirs_file);
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(kPayloads[i]);
    bpf_u_int32 caplen = 0, len = 0;
    std::string bytes;
    ASSERT_TRUE(in >> caplen >> len >> bytes);
    // 28 is a 20-byte IP header plus 8 bytes of UDP, so a payload of 10 gives 38.
    EXPECT_EQ(len, 28 + kPayloads[i]) << "libpcap's length: the IP datagram";
    EXPECT_EQ(ours[i].len, len + kHead) << "the same datagram behind the header";
    EXPECT_EQ(ours[i].caplen, std::min<bpf_u_int32>(kSnaplen, len + kHead)) << "cut as libpcap cuts";
    EXPECT_EQ(caplen, std::min<bpf_u_int32>(kSnaplen, len));
    // The header uses up part of the snapshot: for the 1000-byte payload, 156 datagram bytes
    // remain against libpcap's 200. The comparison therefore covers only the first 312 hex digits
    // of its 400.
    const std::string datagram = hex(ours[i].bytes.substr(kHead));
    EXPECT_EQ(datagram, bytes.substr(0, datagram.size())) << "the bytes libpcap saw";
  }
}

}  // namespace
