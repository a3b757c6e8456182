// The capture reader over the raw-packet file, against the kernel-module
// stand-in: opening (and the reasons it fails), the filter record it sends,
// the link types, reading when nothing waits, the counts.  (Packets read
// and compared with libpcap's own capture: tests/lab/pcap_velmar_test.cc.)
#include "policy/pcap_velmar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// A program for raw IP, as the module runs it.
bpf_program compiled(const char* expression) {
  bpf_program prog{};
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  EXPECT_EQ(pcap_compile(dead, &prog, expression, 1, PCAP_NETMASK_UNKNOWN), 0) << expression;
  pcap_close(dead);
  return prog;
}

TEST(CaptureReader, OpensWithTheReasonsLibpcapWouldGive) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  {
    TempDir empty;
    const char* saved = getenv("MORVAVELMARDIR");
    const std::string kept = saved ? saved : "";
    setenv("MORVAVELMARDIR", empty.path().c_str(), 1);
    EXPECT_EQ(pcap_velmar_open(nullptr, 0, 0, 0, errbuf), nullptr);
    EXPECT_STREQ(errbuf, "RAWPACKET device: No such file or directory");
    if (saved)
      setenv("MORVAVELMARDIR", kept.c_str(), 1);
    else
      unsetenv("MORVAVELMARDIR");
  }
  KmodSim sim;
  ASSERT_TRUE(sim.running());
  EXPECT_EQ(pcap_velmar_open("nosuch0", 0, 0, 0, errbuf), nullptr);
  EXPECT_STREQ(errbuf, "Unknown Interface: nosuch0");
  EXPECT_EQ(sim.counter("rawpacket_opens"), 1) << "opened, then closed again";
}

TEST(CaptureReader, TheFilterGoesToTheModuleAndChangesTheLinkType) {
  KmodSim sim;
  ASSERT_TRUE(sim.running());
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_velmar* p = pcap_velmar_open("lo", 96, 0, 0, errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  EXPECT_EQ(pcap_velmar_datalink(p), PCAP_VELMAR_LINK_RAW);

  bpf_program prog = compiled("udp dst port 7");
  ASSERT_EQ(pcap_velmar_setfilter(p, &prog), 0) << pcap_velmar_geterr(p);
  EXPECT_EQ(pcap_velmar_datalink(p), PCAP_VELMAR_LINK_HEADER);
  const auto requests = sim.events("ioctl");
  ASSERT_EQ(requests.size(), 1u);
  const auto fields = event_fields(requests[0]);
  EXPECT_EQ(fields.at("code"), "0x4014567f");
  // The interface's address (127.0.0.1), no flag, the count, no address,
  // no selector.
  char record[64];
  snprintf(record, sizeof record,
           "7f000001"
           "00000000"
           "%02x000000"
           "00000000"
           "00000000",
           prog.bf_len);
  EXPECT_EQ(fields.at("record"), record);
  EXPECT_EQ(fields.at("data").size(), 16u * prog.bf_len);
  EXPECT_NE(sim.command("filters").find("selector=0 count=" + std::to_string(prog.bf_len)), std::string::npos)
      << sim.command("filters");

  // Nothing is diverted here: the read finds nothing waiting.
  int calls = 0;
  EXPECT_EQ(
      pcap_velmar_read(
          p, 1, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int*>(user); },
          reinterpret_cast<u_char*>(&calls)),
      0);
  EXPECT_EQ(calls, 0);
  pcap_stat st{};
  EXPECT_EQ(pcap_velmar_stats(p, &st), 0);
  EXPECT_EQ(st.ps_recv, 0u);
  EXPECT_EQ(st.ps_drop, 0u);

  // No program: refused, with the reason.
  bpf_program none{};
  EXPECT_EQ(pcap_velmar_setfilter(p, &none), -1);
  EXPECT_NE(std::string(pcap_velmar_geterr(p)), "");
  pcap_freecode(&prog);
  pcap_velmar_close(p);
}

}  // namespace
