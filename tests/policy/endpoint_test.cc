// Endpoints without a name server: the type-of-service arithmetic, and
// completion with reverse lookups switched off.  The lookups themselves are
// tested against dnsmasq in the lab.
#include "policy/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "policy/transform.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// The control word carries two masks: bits in its high byte are cleared from the old value, then
// bits in its low byte are set. 0x0c with 0x0408 loses 0x04 and keeps 0x08. A bit named in both
// bytes ends up set, which is why 0xffff gives 0xff.
TEST(EndpointTos, ControlWordSetsAndClearsBits) {
  struct {
    int tos;
    uint32_t control;
    int want;
  } cases[] = {
      {0x00, 0xff10, 0x10}, {0xfc, 0xff10, 0x10}, {0x0c, 0x0408, 0x08}, {0x0c, 0x0000, 0x0c},
      {0x0c, 0x0010, 0x1c}, {0xff, 0x0f00, 0xf0}, {0x00, 0xffff, 0xff}, {0xa5, 0x00ff, 0xff},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tr_compute_tos(static_cast<uint8_t>(c.tos), c.control), c.want)
        << std::hex << c.tos << " " << c.control;
}

TEST(EndpointTos, SocketTosFollowsTheSameRule) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // Both bits start set, so 0x08 can come out only if 0x04 is really cleared. The later 0xff10
  // clears the whole byte first and gives 0x10 whatever was there.
  int tos = 0x0c;
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  ASSERT_EQ(tr_set_tos(s, 0x0408, 1), 0);
  socklen_t len = sizeof tos;
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 0x08);
  ASSERT_EQ(tr_set_tos(s, 0xff10, 1), 0);
  ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 0x10);
  close(s);
}

class EndpointTest : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{1900000000};
  LogCapture log;
  void SetUp() override {
    tr_transform_reset();
    // Reverse lookups are off while a source name is still marked as required, so the tests can
    // show that the first setting wins. The files must be in place before the reload below.
    replace_file(dir + "/config.cf", "reverse_lookup=0\nreverse_lookup_required_src=1\n");
    replace_file(dir + "/interfaces.cf", "");
    replace_file(dir + "/addrmap.cf", "");
    tr_reload_config();
  }
  void TearDown() override { tr_transform_reset(); }
};

TEST_F(EndpointTest, WithoutReverseLookupsTheNameIsTheDottedAddress) {
  tr_endpoint e{};
  e.address.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.77", &e.address.sin_addr);
  // The old name comes from the heap because the test hands whatever host_name ends up holding to
  // free().
  e.host_name = strdup("old.example");
  EXPECT_EQ(tr_endpoint_complete(&e, TR_COMPLETE_SOURCE_FLAGS), 0) << "a required name is not asked for";
  EXPECT_STREQ(e.host_name, "192.0.2.77");
  EXPECT_EQ(tr_endpoint_complete(&e, TR_COMPLETE_DESTINATION_FLAGS), 0);
  EXPECT_STREQ(e.host_name, "192.0.2.77");
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  free(e.host_name);
}

TEST_F(EndpointTest, InterfaceNameOfLoopbackAndOfAnUnknownAddress) {
  tr_endpoint e{};
  inet_pton(AF_INET, "127.0.0.1", &e.interface_address);
  EXPECT_EQ(tr_endpoint_complete(&e, TR_COMPLETE_IFNAME), 0);
  EXPECT_STREQ(e.interface_name, "lo");
  tr_endpoint none{};
  // An all-zero interface address fails without a log line; the single message expected below
  // belongs to the unknown address alone.
  EXPECT_EQ(tr_endpoint_complete(&none, TR_COMPLETE_IFNAME), -1) << "no interface address";
  tr_endpoint unknown{};
  inet_pton(AF_INET, "198.51.100.254", &unknown.interface_address);
  EXPECT_EQ(tr_interface_name(&unknown), -1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "401 Internal error: Failed to find interface name for address 198.51.100.254"});
}

}  // namespace
