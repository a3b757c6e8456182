/*
 * Tests the engine's port bookkeeping and the packet filters made from it. Unnumbered ports come
 * from a ring, listening ranges are kept in a list, and a port map reflects both. From the range
 * and the list proxy_filters_install builds BPF programs and sends them to the driver, here one in
 * memory that records requests and can run the programs on a datagram. The list and the ring are
 * process-wide, so the fixture sets them up again for each test. Ports pass to the engine in
 * network order, while the helpers here speak host order.
 */
#include "dgram/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dgram/driver.h"
#include "dgram/seam.h"
#include "dgram/state.h"
#include "dgram/tavrin/tavrin.h"
#include "runtime/log/morvalog.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/mem_driver.h"
#include "tests/support/seam_scope.h"

namespace {

// Exit tests match what the child process writes to stderr, so log lines have to be sent there to
// be seen.
void stderr_tap(int, const char* text) { fprintf(stderr, "%s\n", text); }

// Zeroing the list after the free matters: SetUp and TearDown both call this, and a pointer left
// behind would be freed twice.
void portlist_clear() {
  free(dgram_portlist.ranges);
  dgram_portlist = {};
}

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    portlist_clear();
    // The range includes both ends, so the ring starts with 1000 ports.
    ports_init(htons(10001), htons(11000), 1);
  }
  void TearDown() override { portlist_clear(); }
  // The program whose filters are installed: a UDP one unless a test says.
  ProgramScope program_{dgram_program_none};
  static uint16_t take() {
    uint16_t port = 0;
    EXPECT_EQ(unnumbered_port_get(&port), 1);
    return ntohs(port);
  }
  static void put(uint16_t host_port) { unnumbered_port_put(htons(host_port)); }
  static std::vector<std::pair<uint16_t, uint16_t>> ranges() {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (int i = 0; i < dgram_portlist.count; i++)
      out.emplace_back(ntohs(dgram_portlist.ranges[i].low), ntohs(dgram_portlist.ranges[i].high));
    return out;
  }
  // The last argument 0 says that the caller does not hold ports_lock. A failed ASSERT here leaves
  // this helper, not the test that called it.
  static void add(uint16_t low, uint16_t high) { ASSERT_EQ(portlist_add(htons(low), htons(high), 0), 0); }
};

// ---------------------------------------------------------------------------
// Unnumbered ports

TEST_F(Ports, PortsAreTakenFromTheLowEndAndReusedInTheOrderReturned) {
  // The ring is first in, first out. After three takes, 10002 goes in behind the 997 ports from
  // 10004 to 11000, and ports returned later come out in the order of their return, not by number.
  EXPECT_EQ(take(), 10001);
  EXPECT_EQ(take(), 10002);
  EXPECT_EQ(take(), 10003);
  put(10002);
  // Every port never taken comes before the one returned.
  for (uint16_t want = 10004; want <= 11000; want++) ASSERT_EQ(take(), want);
  EXPECT_EQ(take(), 10002);
  put(10500);
  put(10001);
  put(10700);
  EXPECT_EQ(take(), 10500);
  EXPECT_EQ(take(), 10001);
  EXPECT_EQ(take(), 10700);
}

TEST_F(Ports, AnEmptyRingFailsOnlyTheRequestAndNamesItsSettingsOnce) {
  // The running program gives the warning its name and the names of the two settings.
  ProgramScope program(tavrin_program, "tavrin");
  for (int i = 0; i < 1000; i++) take();
  LogCapture log;
  uint16_t port = 0;
  const std::string failed =
      "523 Resource allocation failure: could not allocate port (Resource temporarily "
      "unavailable)";
  const std::string settings =
      "343 tavrin Warning: all 1000 unnumbered ports (10001-11000) are in use; tavrin.low_unnumbered_port "
      "and "
      "tavrin.high_unnumbered_port in config.cf set the range";
  // The first failure also logs the settings line and the second does not. A port given out in
  // between arms that line again.
  EXPECT_EQ(unnumbered_port_get(&port), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(unnumbered_port_get(&port), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{failed, settings, failed}));
  put(10999);
  EXPECT_EQ(take(), 10999);
  // Used up again after a port was given out: said again.
  log.clear();
  EXPECT_EQ(unnumbered_port_get(&port), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{failed, settings}));
}

TEST_F(Ports, ReturningMoreThanWasTakenEndsTheProcess) {
  take();
  put(10001);
  // One port was taken and returned, so the ring is full and another return has no place. The
  // block runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(
      {
        morvalog_set_tap(stderr_tap);
        put(10001);
      },
      ::testing::ExitedWithCode(1), "401 Internal error: Deallocation of an unallocated port");
}

TEST(PortRing, RefusesEmptyAndOverlongRanges) {
  port_ring ring{};
  errno = 0;
  EXPECT_EQ(port_ring_init(&ring, 10001, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // The last port would be 65000 + 537 - 1 = 65536, one past what 16 bits hold; with 536 it is
  // 65535. The start is given in host order, while taken ports come out in network order.
  EXPECT_EQ(port_ring_init(&ring, 65000, 537), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(port_ring_init(&ring, 65000, 536), 0);
  uint16_t port = 0;
  for (int i = 0; i < 536; i++) ASSERT_EQ(port_ring_take(&ring, &port), 1);
  EXPECT_EQ(ntohs(port), 65535);
  errno = 0;
  EXPECT_EQ(port_ring_take(&ring, &port), 0);
  EXPECT_EQ(errno, EAGAIN);
  port_ring_free(&ring);
}

TEST(PortRing, ReversedUnnumberedRangeEndsStartUp) {
  EXPECT_EXIT(
      {
        morvalog_set_tap(stderr_tap);
        ports_init(htons(11000), htons(10001), 0);
      },
      ::testing::ExitedWithCode(1),
      "401 Internal error: unable to allocate dynamic ports \\(Invalid argument\\)");
}

// ---------------------------------------------------------------------------
// Port list and port map

TEST_F(Ports, ListKeepsOneOfEachRangeInOrder) {
  // The repeated ranges leave the list alone, so an entry keeps the place of its first add.
  add(53, 53);
  add(67, 68);
  add(500, 500);
  add(67, 68);
  add(53, 53);
  using r = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(ranges(), (r{{53, 53}, {67, 68}, {500, 500}}));
  EXPECT_EQ(portlist_remove(htons(67), htons(68), 0), 0);
  EXPECT_EQ(ranges(), (r{{53, 53}, {500, 500}}));
  EXPECT_EQ(portlist_remove(htons(67), htons(68), 0), 0);  // absent: nothing changes
  EXPECT_EQ(ranges(), (r{{53, 53}, {500, 500}}));
}

TEST_F(Ports, ListGrowsByThirtyTwoRanges) {
  for (uint16_t i = 0; i < 33; i++) add(static_cast<uint16_t>(2000 + i), static_cast<uint16_t>(2000 + i));
  EXPECT_EQ(dgram_portlist.count, 33);
  // The first 32 ranges fill one block and the 33rd adds a second, hence 64.
  EXPECT_EQ(dgram_portlist.capacity, 64);
  // The caller may hold the port padlock already.
  padlock_grab(&ports_lock, __FILE__, __LINE__);
  // The last argument 1 tells both calls that the lock is already held. One add and one remove
  // leave the count at 33, and with 2000 gone the list begins at 2001.
  EXPECT_EQ(portlist_add(htons(3000), htons(3000), 1), 0);
  EXPECT_EQ(portlist_remove(htons(2000), htons(2000), 1), 0);
  padlock_release(&ports_lock, __FILE__, __LINE__);
  EXPECT_EQ(dgram_portlist.count, 33);
  EXPECT_EQ(ntohs(dgram_portlist.ranges[0].low), 2001);
}

TEST_F(Ports, MapFollowsTheUnnumberedRangeAndTheList) {
  // The map is asked in host order, unlike the list. It covers both ends of the unnumbered range,
  // and adding or removing a listening range changes its answer for the ports inside.
  EXPECT_TRUE(port_map_test(10001));
  EXPECT_TRUE(port_map_test(11000));
  EXPECT_FALSE(port_map_test(11001));
  EXPECT_FALSE(port_map_test(67));
  add(67, 68);
  EXPECT_TRUE(port_map_test(67));
  EXPECT_TRUE(port_map_test(68));
  EXPECT_FALSE(port_map_test(69));
  portlist_remove(htons(67), htons(68), 0);
  EXPECT_FALSE(port_map_test(67));
}

// ---------------------------------------------------------------------------
// Packet proxy filters

struct insn_text {
  std::string operator()(const std::vector<bpf_insn>& prog) const {
    std::string s;
    for (size_t i = 0; i < prog.size(); i++)
      s += std::string(bpf_image(&prog[i], static_cast<int>(i))) + "\n";
    return s;
  }
};

class Filters : public Ports {
 protected:
  void SetUp() override {
    // The base class clears the list and sets the unnumbered range before the listeners are added:
    // two single ports and one real range.
    Ports::SetUp();
    driver_open(1);
    add(53, 53);
    add(67, 68);
    add(500, 500);
  }
  MemDriver drv_;
};

TEST_F(Filters, ListenersAndTheUnnumberedRangeMakeTwoPrograms) {
  LogCapture log;
  ASSERT_EQ(proxy_filters_install(), 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  const auto requests = drv_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.code, 0x4014567FUL);
    EXPECT_EQ(r.text, "Setting packet proxy filter");
    EXPECT_EQ(r.fd, drv_.fd());
  }
  // Byte 16 of a request selects the program it replaces, and the recorded filters are keyed by
  // the same number.
  EXPECT_EQ(requests[0].bytes[16], 2);  // P first
  EXPECT_EQ(requests[1].bytes[16], 5);
  const auto filters = drv_.filters();
  ASSERT_EQ(filters.size(), 2u);
  const std::vector<bpf_insn>& p = filters.at(2);
  const std::vector<bpf_insn>& r = filters.at(5);
  // Seven instructions check the protocol and load the port. The range takes three more, a single
  // port two and the final refusal one: 7 + 3 + 2 * 2 + 1 = 15 here, and 7 + 3 + 1 = 11 for the
  // program that holds just 67-68.
  EXPECT_EQ(p.size(), 15u);
  EXPECT_EQ(r.size(), 11u);
  // The first instruction tests the accumulator without loading it, so the ethertype must be there
  // on entry. 0x2711 to 0x2af8 is the range 10001 to 11000, 0x35 is port 53 and 0x1f4 is port 500.
  EXPECT_EQ(insn_text()(p),
            "(000) jeq      #0x800           jt 2\tjf 1\n"
            "(001) ret      #0\n"
            "(002) ldb      [9]\n"
            "(003) jeq      #0x11            jt 5\tjf 4\n"
            "(004) ret      #0\n"
            "(005) ldxb     4*([0]&0xf)\n"
            "(006) ldh      [x + 2]\n"
            "(007) jge      #0x2711          jt 8\tjf 10\n"
            "(008) jgt      #0x2af8          jt 10\tjf 9\n"
            "(009) ret      #1\n"
            "(010) jeq      #0x35            jt 11\tjf 12\n"
            "(011) ret      #1\n"
            "(012) jeq      #0x1f4           jt 13\tjf 14\n"
            "(013) ret      #1\n"
            "(014) ret      #0\n");
  // Just the tail is printed, so numbers and jump targets count from 0 again. 0x43 and 0x44 are
  // ports 67 and 68.
  EXPECT_EQ(insn_text()(std::vector<bpf_insn>(r.begin() + 7, r.end())),
            "(000) jge      #0x43            jt 1\tjf 3\n"
            "(001) jgt      #0x44            jt 3\tjf 2\n"
            "(002) ret      #1\n"
            "(003) ret      #0\n");
}

// A corpus of datagrams around every boundary of the selection.
std::vector<std::vector<uint8_t>> corpus(std::vector<bool>* later_fragment) {
  std::vector<std::vector<uint8_t>> c;
  // Datagrams and flags are pushed together, so one index serves both vectors.
  auto push = [&](std::vector<uint8_t> d, bool later) {
    c.push_back(std::move(d));
    later_fragment->push_back(later);
  };
  // Values just below, at and just above the limits of the ranges, where a wrong comparison would
  // show.
  const uint16_t ports[] = {0,   1,   52,   53,    54,    66,    67,    68,    69,    123,   499,
                            500, 501, 9999, 10000, 10001, 10002, 10500, 10999, 11000, 11001, 65535};
  // The header length moves the destination port from byte 22 to 26 or 62, so a program with a
  // fixed offset would fail.
  for (int ihl : {5, 6, 15}) {
    for (uint16_t p : ports) {
      ipgen_udp shape;
      shape.ihl = ihl;
      shape.dport = p;
      push(ipgen_build(shape), false);
      shape.sport = p;  // the source port is not tested
      shape.dport = 40000;
      push(ipgen_build(shape), false);
      std::vector<uint8_t> tcp = ipgen_build({});
      tcp[9] = 6;  // TCP to the same port
      tcp[22] = static_cast<uint8_t>(p >> 8);
      tcp[23] = static_cast<uint8_t>(p);
      push(tcp, false);
    }
  }
  // 0x2000 is a first fragment with more to come. 0x00B9 is an offset of 185 units of 8 bytes, or
  // 1480, and 0x20B9 the same with more to come; the low 13 bits tell a later fragment. The
  // patched headers keep their old checksum, which the filters do not read.
  for (uint16_t frag : {uint16_t{0x2000}, uint16_t{0x00B9}, uint16_t{0x20B9}}) {
    for (uint16_t p : {uint16_t{53}, uint16_t{67}, uint16_t{10500}, uint16_t{40000}}) {
      ipgen_udp shape;
      shape.dport = p;
      std::vector<uint8_t> d = ipgen_build(shape);
      d[6] = static_cast<uint8_t>(frag >> 8);
      d[7] = static_cast<uint8_t>(frag);
      push(d, (frag & 0x1FFF) != 0);
    }
  }
  std::vector<uint8_t> icmp = ipgen_build({});
  icmp[9] = 1;
  push(icmp, false);
  // The cuts fall before the protocol byte, after the IP header and in the middle of the
  // destination port. A BPF load past the end rejects the packet.
  for (size_t cut : {size_t{9}, size_t{20}, size_t{23}}) {
    std::vector<uint8_t> d = ipgen_build({});
    d.resize(cut);
    push(d, false);
  }
  return c;
}

bool pcap_selects(const std::string& expr, const std::vector<uint8_t>& d, std::string* error) {
  // Raw IP as the link type makes offset 0 the IP header, as it is for the engine's programs.
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  bpf_program prog{};
  bool selected = false;
  // On failure the error text is copied before the handle that owns it is closed. The result is
  // then false, so callers have to look at error as well.
  if (pcap_compile(dead, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    *error = pcap_geterr(dead);
  } else {
    const auto n = static_cast<u_int>(d.size());
    selected = bpf_filter(prog.bf_insns, d.data(), n, n) != 0;
    pcap_freecode(&prog);
  }
  pcap_close(dead);
  return selected;
}

TEST_F(Filters, ProgramsSelectWhatLibpcapCompilesForTheListenersAndTheRange) {
  ASSERT_EQ(proxy_filters_install(), 0);
  for (const auto& [selector, prog] : drv_.filters()) {
    // The added load puts 0x800 in the accumulator, the state in which the programs are entered.
    // BPF jumps are relative, so an instruction in front does not upset them.
    std::vector<bpf_insn> entered = {{BPF_LD | BPF_W | BPF_IMM, 0, 0, 0x800}};
    entered.insert(entered.end(), prog.begin(), prog.end());
    EXPECT_NE(bpf_validate(entered.data(), static_cast<int>(entered.size())), 0) << int(selector);
  }
  // libpcap's port tests look at first fragments only; the programs, like
  // the kernel module's, at whatever sits where the port would be.
  const std::string unfragmented =
      "udp dst port 53 or udp dst port 500 or udp dst portrange 67-68 or udp dst portrange 10001-11000";
  const std::string port = "ip[(ip[0] & 0xf) * 4 + 2 : 2]";
  // Finds the port through the header length and ignores the fragment offset, so it can be
  // compared for the whole corpus. The plain libpcap expression is used where the datagram is not
  // a later fragment.
  const std::string same = "ip[9] = 17 and (" + port + " = 53 or " + port + " = 500 or (" + port +
                           " >= 67 and " + port + " <= 68) or (" + port + " >= 10001 and " + port +
                           " <= 11000))";
  std::vector<bool> later;
  const auto packets = corpus(&later);
  int selected = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    std::string error;
    const bool ours = drv_.selects(packets[i]);
    selected += ours;
    EXPECT_EQ(ours, pcap_selects(same, packets[i], &error)) << "packet " << i;
    ASSERT_EQ(error, "");
    if (!later[i]) {
      EXPECT_EQ(ours, pcap_selects(unfragmented, packets[i], &error)) << "packet " << i;
    }
    ASSERT_EQ(error, "");
  }
  // Agreement alone would also hold if both sides took everything or nothing. Of 214 datagrams,
  // more than 20 must be selected and more than 20 refused.
  EXPECT_GT(selected, 20);
  EXPECT_LT(selected, static_cast<int>(packets.size()) - 20);
}

TEST_F(Filters, AllPortsProgramTestsSynAndEveryRangeInOneProgram) {
  // Changed before the install, because the program's protocol decides what is built: for TCP one
  // program with the SYN tests and no unnumbered range.
  program_.program().ip_protocol = IPPROTO_TCP;
  ASSERT_EQ(proxy_filters_install(), 0);
  const auto filters = drv_.filters();
  ASSERT_EQ(filters.size(), 1u);
  ASSERT_EQ(filters.count(5), 1u);
  // Seven instructions to reach the port and 11 for the flags, then 2, 3 and 2 for 53, 67-68 and
  // 500, and 1 to refuse.
  EXPECT_EQ(filters.at(5).size(), 7u + 11u + 2u + 3u + 2u + 1u);
  const std::string expr =
      "tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & (tcp-fin|tcp-rst|tcp-push|tcp-ack|tcp-urg) = 0 and "
      "(tcp dst port 53 or tcp dst port 500 or tcp dst portrange 67-68)";
  for (uint16_t port : {53, 54, 66, 67, 68, 69, 500, 10001}) {
    // 0x02 and 0xC2 count as a SYN, since the two ECN bits are outside the mask. 0x12, 0x03 and
    // 0x10 carry ACK or FIN and are refused.
    for (uint8_t flags : {0x02, 0x12, 0x03, 0xC2, 0x10}) {
      std::vector<uint8_t> d = ipgen_build({});
      d.resize(40, 0);
      d[2] = 0;
      d[3] = 40;
      d[9] = 6;
      d[22] = static_cast<uint8_t>(port >> 8);
      d[23] = static_cast<uint8_t>(port);
      d[32] = 0x50;
      d[33] = flags;
      std::string error;
      EXPECT_EQ(drv_.selects(d), pcap_selects(expr, d, &error)) << port << " " << int(flags);
      ASSERT_EQ(error, "");
    }
  }
}

FILE* trace_stream = nullptr;
// Answers with a stream from level 100 up and with null below. The seam takes a plain function, so
// the stream has to be a global.
FILE* trace_at_100(int level) { return level >= 100 ? trace_stream : nullptr; }

TEST_F(Filters, ListingsGoToTheTraceFileFirst) {
  char* text = nullptr;
  size_t size = 0;
  trace_stream = open_memstream(&text, &size);
  {
    SeamScope traced(seams_with(&dgram_seams::trace, dgram_trace_fn{trace_at_100}));
    ASSERT_EQ(proxy_filters_install(), 0);
  }
  // The traced scope has ended by now, so nothing can write to the closed stream. Closing it also
  // makes text and size final, and the buffer is then ours to free.
  fclose(trace_stream);
  const std::string listing(text, size);
  free(text);
  // One line for each instruction of the two programs, 15 and 11.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 15 + 11);
  EXPECT_EQ(listing.rfind("(000) jeq      #0x800           jt 2\tjf 1\n", 0), 0u);
  EXPECT_NE(listing.find("(014) ret      #0\n(000) jeq"), std::string::npos);
}

TEST_F(Filters, FiltersAreInstalledAgainAfterEveryReopen) {
  ASSERT_EQ(proxy_filters_install(), 0);
  for (int force : {1, 0}) {
    // The first round replaces a descriptor that is still open, the second starts from a closed
    // driver.
    if (!force) driver_close();  // errors 3 and 4: closed, then reopened
    const int before = drv_.fd();
    ASSERT_EQ(proxy_filters_reopen(force), 0);
    EXPECT_NE(drv_.fd(), before);
    const auto filters = drv_.filters();
    ASSERT_EQ(filters.size(), 2u) << force;
    EXPECT_EQ(filters.at(2).size(), 15u);
    EXPECT_EQ(filters.at(5).size(), 11u);
  }
  // Two programs for each of three installs make six requests. The open in SetUp and the two
  // reopens make three opens.
  EXPECT_EQ(drv_.requests().size(), 6u);
  EXPECT_EQ(drv_.opens(), 3);
}

TEST_F(Filters, InstallStopsAtTheFirstFailure) {
  // One failure is armed, so the later install in this test meets a working driver.
  drv_.fail_requests(1, EINVAL);
  LogCapture log;
  EXPECT_EQ(proxy_filters_install(), -1);
  EXPECT_EQ(drv_.requests().size(), 1u);  // R is not sent after P failed
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "401 Internal error: Setting packet proxy filter ioctl fails (22: Invalid argument)"});
  // The lock is free again and a later install works.
  EXPECT_EQ(proxy_filters_install(), 0);
}

int alloc_calls = 0;
int alloc_limit = 0;
void* failing_realloc(void* p, size_t n) {
  // The first alloc_limit calls succeed and those after them fail.
  if (++alloc_calls > alloc_limit) return nullptr;
  return realloc(p, n);
}

TEST_F(Filters, ProgramsThatCannotBeBuiltAreNotInstalled) {
  for (int i = 0; i < 40; i++) add(static_cast<uint16_t>(3000 + i), static_cast<uint16_t>(3000 + i));
  // Allocations in order: P's record and array, R's record and array, then
  // the growth of P for the fortieth single port.
  for (int limit : {2, 4}) {
    SCOPED_TRACE(limit);
    alloc_calls = 0;
    alloc_limit = limit;
    capfilter_realloc = failing_realloc;
    EXPECT_EQ(proxy_filters_install(), -1);
    // Put back before the checks, so the install at the end allocates normally.
    capfilter_realloc = realloc;
    // Proves that the limit was really reached and the install did not fail for another reason.
    EXPECT_GT(alloc_calls, limit);
    // Neither program reaches the driver, not even when P was started first: both have to be
    // complete before the first request is sent.
    EXPECT_TRUE(drv_.requests().empty());
  }
  EXPECT_EQ(proxy_filters_install(), 0);
}

}  // namespace
