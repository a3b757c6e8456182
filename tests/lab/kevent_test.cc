// The kernel's event records through the log daemon stand-in: received on
// its event socket, checked, formatted and written to the shared log file
// at the event's own time, a malformed one refused with its line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/packet/event.h"
#include "tests/lab/lab.h"
#include "tests/support/packets.h"
#include "tests/support/pattern.h"

namespace {

// Sends each datagram to the event socket.
void send_all(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams) {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof to.sun_path);
  strcpy(to.sun_path, path.c_str());
  for (const auto& d : datagrams)
    EXPECT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  close(s);
}

std::vector<uint8_t> source_routed(uint32_t seq, uint16_t sport) {
  const bytes packet = craft_udp("10.0.0.1", sport, "10.0.0.2", 53);
  event_record r;
  memset(&r, 0, sizeof r);
  r.code = 10;
  r.seq = seq;
  r.sec = 1709802303;  // 7 March 2024, 09:05:03 UTC
  r.usec = 42000;
  in_addr a{};
  inet_pton(AF_INET, "192.0.2.1", &a);
  r.ifaddr = a.s_addr;
  r.wire_len = r.cap_len = static_cast<uint32_t>(packet.size());
  memcpy(r.packet, packet.data(), packet.size());
  const auto* raw = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(raw, raw + offsetof(event_record, packet) + packet.size());
}

TEST(KernelEvents, TheLogDaemonLogsTheKernelsRecords) {
  lab_env env;
  env.write_config("stats.log_names=0\n");
  const std::string events = env.log_dir() + "/kevents.socket";
  lab_quorlind q(env, false, events);
  ASSERT_TRUE(q.ready());
  send_all(events, {source_routed(7, 1024), std::vector<uint8_t>(10, 0xee), source_routed(9, 1025)});
  const std::string last = lab_wait_for_line({env.logfile()}, "Port 1025->53");
  ASSERT_NE(last, "") << "the events never reached the file";
  std::vector<std::string> texts;
  for (const std::string& line : lab_read_lines(env.logfile())) {
    EXPECT_TRUE(pattern_match(line, "??? ?? ##:##:##.* quorlind[#]: *")) << line;
    texts.push_back(line.substr(line.find("]: ") + 3));
  }
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1024->53): Source Routed (received "
          "on interface 192.0.2.1)",
          "301 Internal warning: Malformed kernel event record (10 bytes) dropped",
          "343 quorlind Warning: Kernel log queue overflow -- dropped 1 events",
          "226 IP packet dropped (10.0.0.1->10.0.0.2: Protocol=UDP Port 1025->53): Source Routed (received "
          "on interface 192.0.2.1)"}));
  // At the event's own time, not when it was logged.
  EXPECT_TRUE(pattern_match(last, "??? ?? ##:##:03.042 *")) << last;
}

}  // namespace
