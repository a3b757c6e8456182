// This system's names and addresses, as the host sections ask for them.
#include "runtime/hostinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class HostinfoTest : public ::testing::Test {
 protected:
  void TearDown() override { hostinfo_set_hostname(nullptr); }
};

TEST_F(HostinfoTest, LocalhostInAnyCase) {
  hostinfo_set_hostname("fw.example.com");
  EXPECT_EQ(thissystem_is_me("localhost", 0), 1);
  EXPECT_EQ(thissystem_is_me("LOCALHOST", 0), 1);
  EXPECT_EQ(thissystem_is_me("LocalHost", 1), 1);
}

TEST_F(HostinfoTest, OwnNameFullAndShortIgnoringCase) {
  hostinfo_set_hostname("fw.example.com");
  struct {
    const char* name;
    int expected;
  } cases[] = {
      {"fw.example.com", 1},
      {"FW.Example.COM", 1},
      {"fw", 1},
      {"FW", 1},
      {"fw.example", 0},
      {"f", 0},
      {"example", 0},
      {"", 0},
      {"fw.", 0},
      {"other", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(thissystem_is_me(c.name, 0), c.expected) << c.name;
    EXPECT_EQ(thissystem_is_me(c.name, 0), c.expected) << c.name << ", asked again";
  }
  EXPECT_EQ(thissystem_is_me(nullptr, 0), 0);

  hostinfo_set_hostname("fw");
  EXPECT_EQ(thissystem_is_me("FW", 0), 1);
  EXPECT_EQ(thissystem_is_me("fw.example.com", 0), 0) << "names are not looked up yet";
}

TEST_F(HostinfoTest, InterfaceAddressesButNotOthers) {
  hostinfo_set_hostname("fw");
  std::vector<std::string> mine;
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || strcmp(i->ifa_name, "vpn0") == 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    mine.push_back(text);
  }
  freeifaddrs(list);
  ASSERT_FALSE(mine.empty());
  for (auto& a : mine) EXPECT_EQ(thissystem_is_me(a.c_str(), 0), 1) << a;
  for (auto& a : mine) EXPECT_EQ(thissystem_is_me(a.c_str(), 1), 1) << a << ", re-read";
  EXPECT_EQ(thissystem_is_me("192.0.2.1", 0), 0);
  EXPECT_EQ(thissystem_is_me("192.0.2.1", 1), 0);
  EXPECT_EQ(thissystem_is_me("0.0.0.0", 0), 0);
}

TEST_F(HostinfoTest, HostNameCopyIsCut) {
  hostinfo_set_hostname("fw.example.com");
  char buf[5];
  EXPECT_EQ(getmyhostname(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "fw.e");
  hostinfo_set_hostname(nullptr);
  char real[300];
  ASSERT_EQ(getmyhostname(real, sizeof real), 0);
  char expected[300] = {};
  gethostname(expected, sizeof expected - 1);
  EXPECT_STREQ(real, expected);
}

}  // namespace
