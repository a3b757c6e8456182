// The packet driver over the kernel-module interface's transport, against
// the stand-in kmodsim: the raw-packet file is its SEQPACKET socket, each
// record one message, each filter request one message with the
// instructions behind the record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dgram/driver.h"
#include "dgram/ports.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/ipgen.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"

namespace {

void no_pause(int) {}

class DriverOverStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.running());
    dgram_seams s = dgram_seams_default;
    s.driver.pause = no_pause;
    seams_.emplace(s);
    free(dgram_portlist.ranges);
    dgram_portlist = {};
    ports_init(htons(10001), htons(11000), 1);
    for (auto [low, high] : {std::pair<uint16_t, uint16_t>{53, 53}, {67, 68}, {500, 500}})
      ASSERT_EQ(portlist_add(htons(low), htons(high), 0), 0);
  }
  void TearDown() override {
    driver_close();
    seams_.reset();
    free(dgram_portlist.ranges);
    dgram_portlist = {};
  }
  // The stand-in's filter listing, one "raw=ID selector=S count=N" a line.
  std::vector<std::string> filters() {
    std::vector<std::string> lines;
    std::istringstream in(sim_.command("filters"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  KmodSim sim_;
  // The UDP program: its filters are the ones listed.
  ProgramScope program_{dgram_program_none};
  std::optional<SeamScope> seams_;
};

std::string hex(const std::vector<uint8_t>& b, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n && i < b.size(); i++) {
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s;
}

TEST_F(DriverOverStandIn, FiltersRecordsAndReopens) {
  LogCapture log;
  ASSERT_EQ(proxy_filters_reopen(1), 0) << log.dump();
  EXPECT_EQ(sim_.counter("rawpacket_opens"), 1);
  std::vector<std::string> listed = filters();
  ASSERT_EQ(listed.size(), 2u) << sim_.command("filters");
  const std::string id = listed[0].substr(0, listed[0].find(' '));
  EXPECT_EQ(listed[0], id + " selector=2 count=15");
  EXPECT_EQ(listed[1], id + " selector=5 count=11");

  // A record goes out as one message, header first.
  const std::vector<uint8_t> dgram = ipgen_build({});
  packet_ptr p = packet_of(dgram);
  dgram_meta_of(p.get())->packet_flags = PACKET_UNCHANGED;
  dgram_meta_of(p.get())->arrival_addr = ipgen_addr("192.0.2.1");
  dgram_packet* raw = p.get();
  ASSERT_EQ(packet_write(&raw), static_cast<int>(dgram.size() + 44));
  const auto writes = sim_.events("rawpacket");
  ASSERT_EQ(writes.size(), 1u);
  const auto fields = event_fields(writes[0]);
  EXPECT_EQ(fields.at("size"), std::to_string(dgram.size() + 44));
  EXPECT_EQ(fields.at("bytes"), hex(ipgen_record(dgram, 0, ipgen_addr("192.0.2.1")), 64));

  // Nothing is diverted here: a wait ends empty, a read would block.
  dgram_packet* receive = dgram_packet_alloc(DGRAM_RECEIVE_SIZE);
  EXPECT_EQ(read_packet_from_driver(receive, 20), 0);
  EXPECT_EQ(read_packet_from_driver(receive, 0), 0);

  // A new descriptor is a new connection: the old one's filters went with
  // it, and the new one gets them again.
  ASSERT_EQ(proxy_filters_reopen(1), 0);
  listed = filters();
  ASSERT_EQ(listed.size(), 2u) << sim_.command("filters");
  EXPECT_NE(listed[0].substr(0, listed[0].find(' ')), id);
  EXPECT_EQ(sim_.counter("rawpacket_opens"), 2);

  // The module gone: the descriptor reads as ended, a driver error.
  sim_.stop();
  EXPECT_EQ(read_packet_from_driver(receive, 1000), -1);
  EXPECT_TRUE(log.contains("301 Internal warning: read returned less than 44 in read_packet_from_driver"))
      << log.dump();
  dgram_packet_free(receive);
}

TEST_F(DriverOverStandIn, RefusedFilterIsLoggedByTheInterface) {
  ASSERT_GE(driver_open(1), 0);
  sim_.script("fail 0x4014567f EINVAL");
  LogCapture log;
  EXPECT_EQ(proxy_filters_install(), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "401 Internal error: Setting packet proxy filter ioctl fails (22: Invalid argument)"});
  EXPECT_TRUE(filters().empty());
}

}  // namespace
