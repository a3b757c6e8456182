/*
 * Drives the kernel module's client calls against a simulated module and checks both sides: what
 * the calls return and log, and the ioctl records the simulator received. KernelModule gives each
 * test a fresh simulator, whose script() queues failures or state, while its events, counters and
 * commands such as "ports" read back what happened. The requests share one process-wide control
 * descriptor, so both fixtures begin by flushing out one left by an earlier test. NoKernelModule
 * points the environment at an empty directory instead, to cover a missing or unsuitable control
 * file. The expected record bytes assume a little-endian host.
 */
#include "policy/kmod.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/packet/capfilter.h"
#include "tests/support/kmodsim.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

const char kDriverMissing[] =
    "457 vpnDriver Error: The kernel VPN driver cannot be opened. Check that installation was successful. "
    "(No such file or directory)";

uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// far_address and local_port stay zero: the tests check how getrealdest fills them in, and that
// TRANSPARENCY_SET sends local_port as it stands. The tunnel words all differ, so a swapped pair
// would show up in the recorded bytes.
kmod_transparency call_record() {
  kmod_transparency t{};
  t.protocol = 6;
  t.far_port = htons(8080);
  t.client_address = ip("192.0.2.7");
  t.client_port = htons(40000);
  t.local_address = ip("198.51.100.1");
  t.client_tunnel = {{1, 2, 3}, 4};
  t.far_tunnel = {{5, 6, 7}, 8};
  return t;
}

// Addresses and ports are in network order, while tos, flags and rule_id are host integers. The
// client port is left at zero. Value initialisation also clears the unused tail of protocol_id,
// which the byte comparison needs.
fastpath_rule web_rule() {
  fastpath_rule r{};
  r.arrival = ip("192.0.2.1");
  r.client = ip("192.0.2.7");
  r.requested = ip("198.51.100.9");
  r.local = ip("198.51.100.1");
  r.server = ip("198.51.100.9");
  r.requested_port = htons(8005);
  r.local_port = htons(10001);
  r.server_port = htons(8005);
  r.tos = 0x0010;
  r.flags = 0x67;
  r.rule_id = 12;
  strcpy(r.protocol_id, "8005/tcp");
  return r;
}

// These bytes are the key some tests script into the simulator as "0102030405060708"; without that
// script the module does not know it and a check fails with ENOENT.
const kmod_session_key kKey = {{1, 2, 3, 4, 5, 6, 7, 8}};

// Each test starts with a stand-in of its own and no control descriptor
// left over from another test.
class KernelModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.running());
    // A request the stand-in answers, so that a descriptor left open by an
    // earlier test (to a stand-in now gone) is found broken and dropped.
    kdrv_reload_notify();
    // If the first request only uncovered a dead descriptor, this one runs on a new one. The clear
    // that follows removes both from the recorded events, so a test sees only its own ioctls.
    kdrv_reload_notify();
    sim.clear();
  }

  // The ioctl events the stand-in recorded, as field maps.
  std::vector<std::map<std::string, std::string>> ioctls() {
    std::vector<std::map<std::string, std::string>> out;
    for (const std::string& e : sim.events("ioctl")) out.push_back(event_fields(e));
    return out;
  }

  KmodSim sim;
};

// ---------------------------------------------------------------------------
// Bytes on the wire

TEST_F(KernelModule, EveryRequestReachesTheModuleByteForByte) {
  LogCapture log;
  kmod_transparency t = call_record();
  ASSERT_EQ(getrealdest(&t, 1), 0);
  kmod_transparency s = call_record();
  ASSERT_EQ(TRANSPARENCY_SET(&s, 1), 0);
  ASSERT_EQ(port_receive_control(6, 8080, 2), 0);
  sim.script("key 0102030405060708");
  ASSERT_EQ(kdrv_session_check(&kKey), 0);
  ASSERT_EQ(fastpath_kill_session(&kKey), 0);
  const fastpath_rule rule = web_rule();
  ASSERT_EQ(fastpath_set_rule(&rule, 1), 0);
  ASSERT_EQ(kdrv_reload_notify(), 0);
  kmod_stats_record st{};
  strcpy(st.name, "Global/FirewallType");
  st.word1 = 1;
  st.word2 = 1;
  // The length 3 counts the terminating zero, so "FW" travels as 465700. The set must come before
  // the get, which fails while nothing is stored under the name.
  ASSERT_EQ(stats_describe(&st, "FW", 3), 0);
  ASSERT_EQ(kdrv_stats_set(&st, "FW", 3), 0);
  ASSERT_EQ(kdrv_stats_get(&st), 0);
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();

  const std::string zero16(32, '0');
  // The far and client ports sit in the first two bytes of a four-byte field, in network order:
  // 8080 is 0x1f90, so the field reads 1f900000. The whole record is 64 bytes, the size 0x40
  // encoded in the request codes.
  const std::string transparency =
      "06000000"          // protocol
      "00000000"          // far address
      "1f900000"          // far port 8080
      "c0000207"          // client 192.0.2.7
      "9c400000"          // client port 40000
      "c6336401"          // local 198.51.100.1
      "1f90000000000000"  // local port: a copy of the far port
      "01000000020000000300000004000000"
      "05000000060000000700000008000000";
  // The pieces add up to 136 bytes, the 0x88 in request code 0x4088567d. Ports keep network order
  // (8005 is 1f45), while the TOS word, flags and rule id appear low byte first.
  const std::string rule_bytes = "c0000201" + std::string(64, '0') +  // arrival, 32 zero bytes
                                 "c0000207"                           // client
                                 "c6336409"                           // requested destination
                                 "c6336401"                           // local
                                 "c6336409"                           // server
                                 "0000"                               // client port not given
                                 "1f45"                               // requested port 8005
                                 "2711"                               // local port 10001
                                 "1f45"                               // server port
                                 "1000"                               // TOS control 0x0010
                                 "6700"                               // flags 0x67
                                 "0c000000"                           // rule id 12
                                 "383030352f746370" +
                                 std::string(48, '0') +  // "8005/tcp"
                                 std::string(72, '0');
  const std::string stats_bytes =
      "476c6f62616c2f4669726577616c6c54797065"
      "00" +
      std::string(88, '0') +
      "01000000"
      "01000000"
      "00000000";
  // One row per request, in the order they were sent above, since the comparison goes by index.
  // The set record differs from the getrealdest one only in bytes 24 and 25, where the local port
  // is still zero. In the port request 8080 is a host integer, hence 901f. The first row has errno
  // 2, yet getrealdest returned 0.
  struct golden {
    const char* code;
    std::string record;
    std::string data;
    const char* error = "0";
  } const expected[] = {
      {"0xc0405664", transparency, "", "2"},  // not diverted
      {"0x4040566b", transparency.substr(0, 48) + "0000" + transparency.substr(52), ""},
      {"0x40085672",
       "02000000"
       "06"
       "00"
       "901f",
       ""},
      {"0x4008565e", "0102030405060708", ""},
      {"0x40085660", "0102030405060708", ""},
      {"0x4088567d", rule_bytes, ""},
      {"0x00005661", "", ""},
      {"0xc04c5662", stats_bytes, "465700"},
      {"0x404c565b", stats_bytes, "465700"},
      {"0xc04c5663", stats_bytes, ""},
  };
  const auto got = ioctls();
  ASSERT_EQ(got.size(), std::size(expected)) << sim.command("log");
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(got[i].at("code"), expected[i].code);
    EXPECT_EQ(got[i].at("record"), expected[i].record);
    EXPECT_EQ(got[i].at("data"), expected[i].data);
    EXPECT_EQ(got[i].at("errno"), expected[i].error);
  }
}

TEST_F(KernelModule, FiltersOfTheRawPacketFileTravelWithTheirInstructions) {
  LogCapture log;
  const int raw = kmod_open_rawpacket();
  ASSERT_GE(raw, 0) << strerror(errno);
  EXPECT_EQ(sim.counter("rawpacket_opens"), 1);

  capfilter* prog = capfilter_new(CAPFILTER_UDP);
  ASSERT_NE(prog, nullptr);
  ASSERT_EQ(capfilter_add_port(prog, 53, 53), 0);
  ASSERT_EQ(capfilter_finish(prog), 0);
  // The encoded request is the fixed record followed by the instructions. The code 0x4014567f
  // carries only the record's 20 bytes (0x14); the simulator reports the rest as data.
  std::vector<uint8_t> request(capfilter_request_size(prog));
  ASSERT_EQ(capfilter_encode(prog, request.data(), request.size()), static_cast<int>(request.size()));
  EXPECT_EQ(kmod_ioctl(raw, KMOD_SET_FILTER, request.data(), request.size(), "Setting packet proxy filter"),
            0)
      << log.dump();

  const auto got = ioctls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("code"), "0x4014567f");
  // The record as built, its address field 0, then the instructions.
  char head[64];
  // Five little-endian words. Writing count and selector as one byte and three zero bytes holds
  // only while both are below 256.
  snprintf(head, sizeof head,
           "00000000"
           "01000000"
           "%02x000000"
           "00000000"
           "%02x000000",
           prog->rec.count, prog->rec.selector);
  EXPECT_EQ(got[0].at("record"), head);
  std::string insns;
  for (size_t i = sizeof(capfilter_record); i < request.size(); i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", request[i]);
    insns += b;
  }
  EXPECT_EQ(got[0].at("data"), insns);
  EXPECT_EQ(insns.size(), 2 * sizeof(bpf_insn) * prog->rec.count);
  const std::string listed = sim.command("filters");
  EXPECT_NE(listed.find("selector=" + std::to_string(prog->rec.selector) +
                        " count=" + std::to_string(prog->rec.count)),
            std::string::npos)
      << listed;

  // A datagram write is one message.
  const uint8_t datagram[64] = {0x45};
  EXPECT_EQ(write(raw, datagram, sizeof datagram), static_cast<ssize_t>(sizeof datagram));
  EXPECT_EQ(sim.events("rawpacket").size(), 1u);
  EXPECT_NE(sim.events("rawpacket")[0].find("size=64"), std::string::npos);

  // The control file takes no filter.
  const int fd = kmod_control_acquire(1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kmod_ioctl(fd, KMOD_SET_FILTER, request.data(), request.size(), "Setting packet proxy filter"),
            -1);
  EXPECT_EQ(errno, ENOTTY);
  kmod_control_release();
  EXPECT_TRUE(log.contains(
      "401 Internal error: Setting packet proxy filter ioctl fails (25: Inappropriate ioctl for device)"))
      << log.dump();

  capfilter_free(prog);
  EXPECT_EQ(kmod_close_rawpacket(raw), 0);
}

TEST_F(KernelModule, TheStandInChecksEachRecordAgainstItsCode) {
  LogCapture log;
  const int fd = kmod_control_acquire(1);
  ASSERT_GE(fd, 0);
  kmod_port_receive rec{2, 6, 0, 8080};
  uint8_t big[16] = {};
  // The size in bits 16 to 29 of the code is what a record is measured against: KMOD_PORT_RECEIVE
  // wants 8 bytes, so 7 is short and 9 leaves one byte over. KMOD_FASTPATH_SET wants 136 and gets
  // 16.
  struct {
    unsigned long code;
    void* record;
    size_t size;
    int error;
  } const cases[] = {
      {KMOD_PORT_RECEIVE, &rec, 7, EINVAL},          // short record
      {KMOD_PORT_RECEIVE, big, 9, EINVAL},           // data after a record that takes none
      {KMOD_FASTPATH_SET, big, sizeof big, EINVAL},  // wrong record for the code
      {0x40085699UL, &rec, sizeof rec, ENOTTY},      // unknown request
      {KMOD_RELOAD_NOTIFY, big, 4, EINVAL},          // a record where none belongs
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(kmod_ioctl(fd, c.code, c.record, c.size, "test"), -1) << std::hex << c.code;
    EXPECT_EQ(errno, c.error) << std::hex << c.code;
  }
  kmod_control_release();
  EXPECT_EQ(log.count("401 Internal error: test ioctl fails (22: Invalid argument)"), 4u) << log.dump();
  EXPECT_EQ(log.count("401 Internal error: test ioctl fails (25: Inappropriate ioctl for device)"), 1u);
}

// ---------------------------------------------------------------------------
// What the callers rely on

TEST_F(KernelModule, GetrealdestOfAConnectionNotDivertedAnswersTheLocalAddress) {
  LogCapture log;
  kmod_transparency t = call_record();
  // The module answers ENOENT for an unknown connection, which getrealdest turns into success: the
  // far address becomes the local address, the local port takes the far port, and the tunnels are
  // zeroed.
  ASSERT_EQ(getrealdest(&t, 1), 0);
  EXPECT_EQ(t.far_address, ip("198.51.100.1"));
  EXPECT_EQ(t.local_port, htons(8080));
  const uint8_t zero[32] = {};
  EXPECT_EQ(memcmp(&t.client_tunnel, zero, 16), 0);
  EXPECT_EQ(memcmp(&t.far_tunnel, zero, 16), 0);
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();
  ASSERT_EQ(ioctls().size(), 1u);
  EXPECT_EQ(ioctls()[0].at("errno"), "2");
}

TEST_F(KernelModule, GetrealdestOfADivertedConnectionTakesTheModulesAnswer) {
  // The tun list gives kind_index, id, address and flags in that order. The answer replaces the
  // port as well: 8080 goes in, 80 comes back.
  sim.script(
      "divert client=192.0.2.7:40000 local=8080 real=203.0.113.5:80 tun=0x05000006,0x80000007,10.0.0.1,6");
  kmod_transparency t = call_record();
  ASSERT_EQ(getrealdest(&t, 1), 0);
  EXPECT_EQ(t.far_address, ip("203.0.113.5"));
  EXPECT_EQ(t.far_port, htons(80));
  EXPECT_EQ(t.client_tunnel.handle.kind_index, 0x05000006u);
  EXPECT_EQ(t.client_tunnel.handle.id, 0x80000007u);
  EXPECT_EQ(t.client_tunnel.handle.address, ip("10.0.0.1"));
  EXPECT_EQ(t.client_tunnel.flags, 6u);
}

TEST_F(KernelModule, GetrealdestFailureIsLoggedAndDropsTheDescriptor) {
  LogCapture log;
  // A scripted failure without a count applies to one request. EPERM, unlike ENOENT, counts as a
  // failure: the call returns -1 and closes the descriptor, so the notice below has to open the
  // file a second time.
  sim.script("fail 0xc0405664 EPERM");
  kmod_transparency t = call_record();
  EXPECT_EQ(getrealdest(&t, 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"401 Internal error: Unable to get transparency record for call "
                                     "from 192.0.2.7 to port 8080: 1: Operation not permitted"});
  EXPECT_EQ(sim.counter("control_opens"), 1);
  EXPECT_EQ(kdrv_reload_notify(), 0);
  EXPECT_EQ(sim.counter("control_opens"), 2);
}

TEST_F(KernelModule, RequestsShareOneDescriptorUntilOneDropsIt) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(port_receive_control(6, 8000 + i, 2), 0);
  EXPECT_EQ(sim.counter("control_opens"), 1);

  // Requests whose failure leaves the descriptor in doubt close it; the
  // next request opens the control file again.
  struct {
    const char* script;
    std::function<int()> request;
  } const dropping[] = {
      {"fail 0x4088567d EACCES",
       [] {
         const fastpath_rule r = web_rule();
         return fastpath_set_rule(&r, 1);
       }},
      {"fail 0x40085660 EACCES", [] { return fastpath_kill_session(&kKey); }},
      {"fail 0x00005661 EBUSY", [] { return kdrv_reload_notify(); }},
      {"fail 0x4040566b EEXIST",
       [] {
         kmod_transparency t = call_record();
         return TRANSPARENCY_SET(&t, 0);
       }},
  };
  // The failing request itself still runs on the shared descriptor, so the count moves only with
  // the request after it. That request leaves a descriptor open for the next row.
  long opens = sim.counter("control_opens");
  for (const auto& d : dropping) {
    SCOPED_TRACE(d.script);
    sim.script(d.script);
    EXPECT_EQ(d.request(), -1);
    EXPECT_EQ(sim.counter("control_opens"), opens);
    EXPECT_EQ(port_receive_control(6, 8080, 2), 0);
    EXPECT_EQ(sim.counter("control_opens"), ++opens);
  }

  // Failures that say nothing about the descriptor keep it.
  sim.script("fail 0x40085672 EBUSY");
  EXPECT_EQ(port_receive_control(6, 8080, 2), -1);
  EXPECT_EQ(kdrv_session_check(&kKey), -1);  // unknown key
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(port_receive_control(6, 8080, 2), 0);
  EXPECT_EQ(sim.counter("control_opens"), opens);
}

TEST_F(KernelModule, FastPathRefusalWithEaccesLogsNothing) {
  LogCapture log;
  const fastpath_rule r = web_rule();
  for (int report : {1, 0}) {
    sim.script("fail 0x4088567d EACCES");
    errno = 0;
    EXPECT_EQ(fastpath_set_rule(&r, report), -1);
    EXPECT_EQ(errno, EACCES);
  }
  sim.script("fail 0x40085660 EACCES");
  EXPECT_EQ(fastpath_kill_session(&kKey), -1);
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();

  // Other refusals are logged, by the ioctl's message when reporting.
  sim.script("fail 0x4088567d EEXIST 2");
  // The count 2 covers both calls: with report set the ioctl layer logs the message, without it
  // fastpath_set_rule logs its own. The kill after them needs no script, as the simulator does not
  // know kKey and answers ENOENT.
  EXPECT_EQ(fastpath_set_rule(&r, 1), -1);
  EXPECT_EQ(fastpath_set_rule(&r, 0), -1);
  EXPECT_EQ(fastpath_kill_session(&kKey), -1);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "401 Internal error: set FastPath rule ioctl fails (17: File exists)",
                "401 Internal error: FASTPATH rule set failed (17: File exists)",
                "401 Internal error: FASTPATH kill session failed (2: No such file or directory)",
            }));
}

TEST_F(KernelModule, TransparencySetFailureIsReportedTwiceWhenAsked) {
  LogCapture log;
  kmod_transparency t = call_record();
  t.far_address = ip("203.0.113.5");
  // The first call stores the record, so the identical second one is refused with EEXIST without
  // any script. Asking for a report yields a message from the ioctl layer and one from the call
  // itself; passing 0 yields neither, but errno is still set.
  ASSERT_EQ(TRANSPARENCY_SET(&t, 1), 0);
  EXPECT_EQ(TRANSPARENCY_SET(&t, 1), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "401 Internal error: set Transparency record ioctl fails (17: File exists)",
                             "401 Internal error: TRANSPARENCY_SET fails (17: File exists)",
                         }));
  log.clear();
  EXPECT_EQ(TRANSPARENCY_SET(&t, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();
}

TEST_F(KernelModule, PortReceiveIsRetriedOnceAfterAReset) {
  LogCapture log;
  // Only the first mode 1 request fails. kdrv_port_receive logs a warning, sends mode 3 as a
  // reset, and repeats mode 1, which is what the three recorded modes show.
  sim.script("fail 0x40085672 EBUSY");
  EXPECT_EQ(kdrv_port_receive(6, 8080, 1), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "301 Internal warning: port_receive_control(6,8080,1) failed: Device or resource busy"});
  std::vector<std::string> modes;
  for (const auto& e : ioctls()) modes.push_back(e.at("record").substr(0, 8));
  EXPECT_EQ(modes, (std::vector<std::string>{"01000000", "03000000", "01000000"}));
  EXPECT_EQ(sim.command("ports"), "6/8080=1\n");
}

TEST_F(KernelModule, SessionKeysLastUntilKilled) {
  LogCapture log;
  const fastpath_rule r = web_rule();
  // Setting a rule makes the module store a session key. The listing is 17 characters for one key:
  // 16 hex digits and a line end.
  ASSERT_EQ(fastpath_set_rule(&r, 1), 0);
  const std::string keys = sim.command("keys");
  ASSERT_EQ(keys.size(), 17u) << keys;
  kmod_session_key key;
  for (int i = 0; i < 8; i++)
    key.bytes[i] = static_cast<uint8_t>(std::stoi(keys.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(kdrv_session_check(&key), 0);
  EXPECT_EQ(fastpath_kill_session(&key), 0);
  EXPECT_EQ(kdrv_session_check(&key), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();
}

TEST_F(KernelModule, StatsDescribeFailureIsAWarning) {
  LogCapture log;
  kmod_stats_record st{};
  strcpy(st.name, "Global/FirewallType");
  EXPECT_EQ(kdrv_stats_get(&st), -1);  // nothing stored under the name
  sim.script("fail 0xc04c5662 ENOMEM");
  EXPECT_EQ(stats_describe(&st, nullptr, 0), -1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"301 Internal warning: stats_describe failed: Cannot allocate memory"});
}

TEST_F(KernelModule, ConcurrentRequestsAreSerialisedOverOneDescriptor) {
  sim.script("key 0102030405060708");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads of 50 checks make the 200 ioctls expected below. The threads count failures in an
  // atomic, and the total is read only after the joins.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++)
        if (kdrv_session_check(&kKey) != 0) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sim.counter("control_opens"), 1);
  EXPECT_EQ(ioctls().size(), 200u);
}

TEST_F(KernelModule, AStandInThatWentAwayIsLookedForAgain) {
  LogCapture log;
  ASSERT_EQ(kdrv_session_check(&kKey), -1);  // opens the descriptor
  sim.stop();
  // The request fails on the dead connection, closes it and does not retry. Only the next one goes
  // back to the path, finds no file and logs the driver error.
  EXPECT_EQ(kdrv_session_check(&kKey), -1);
  EXPECT_EQ(log.count("457"), 0u);
  // The broken connection was closed: this request tries the file again.
  EXPECT_EQ(kdrv_session_check(&kKey), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log.texts(), std::vector<std::string>{kDriverMissing});
}

// ---------------------------------------------------------------------------
// Without a module

class NoKernelModule : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVAVELMARDIR", dir.path().c_str(), 1);
    // A descriptor an earlier test left open is dropped by this silent
    // request's failure.
    kdrv_reload_notify();
  }
  void TearDown() override { unsetenv("MORVAVELMARDIR"); }
  TempDir dir;
};

TEST_F(NoKernelModule, AMissingControlFileGivesTheDriverErrorOnEachRequestButTheReloadNotice) {
  LogCapture log;
  kmod_transparency t = call_record();
  const fastpath_rule r = web_rule();
  kmod_stats_record st{};
  // Counts the seven calls in each round that must log the driver error, 14 in the end. The reload
  // notice is left out because it fails with the same errno but silently. Both log checks use the
  // number, so no other message may appear either.
  int requests = 0;
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(getrealdest(&t, 1), -1);
    EXPECT_EQ(TRANSPARENCY_SET(&t, 1), -1);
    EXPECT_EQ(port_receive_control(6, 80, 2), -1);
    EXPECT_EQ(kdrv_session_check(&kKey), -1);
    EXPECT_EQ(fastpath_kill_session(&kKey), -1);
    EXPECT_EQ(fastpath_set_rule(&r, 1), -1);
    EXPECT_EQ(kdrv_stats_get(&st), -1);
    requests += 7;
    EXPECT_EQ(kdrv_reload_notify(), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  EXPECT_EQ(log.count(kDriverMissing), static_cast<size_t>(requests)) << log.dump();
  EXPECT_EQ(log.texts().size(), static_cast<size_t>(requests)) << log.dump();
  // The lock is free again after each failure.
  EXPECT_EQ(kmod_control_acquire(0), -1);
  EXPECT_EQ(kmod_control_acquire(0), -1);
}

TEST_F(NoKernelModule, APlainFileGetsAPlainIoctl) {
  // An ordinary file opens without trouble, so the failure moves to the ioctl, which gives ENOTTY.
  // No rawpacket file is made, so that open still fails with ENOENT.
  write_file(dir.file("control"), "");
  LogCapture log;
  const fastpath_rule r = web_rule();
  EXPECT_EQ(fastpath_set_rule(&r, 1), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "401 Internal error: set FastPath rule ioctl fails (25: Inappropriate ioctl for device)"});
  const int raw = kmod_open_rawpacket();
  EXPECT_EQ(raw, -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(KernelModulePaths, ComeFromTheEnvironmentElseProc) {
  char path[KMOD_PATH_SIZE];
  unsetenv("MORVAVELMARDIR");
  kmod_control_path(path, sizeof path);
  EXPECT_STREQ(path, "/proc/net/velmar/control");
  kmod_rawpacket_path(path, sizeof path);
  EXPECT_STREQ(path, "/proc/net/velmar/rawpacket");
  setenv("MORVAVELMARDIR", "/tmp/x", 1);
  kmod_control_path(path, sizeof path);
  EXPECT_STREQ(path, "/tmp/x/control");
  // 300 characters plus the file name do not fit; the open must fail with ENAMETOOLONG and not go
  // to a shortened path.
  setenv("MORVAVELMARDIR", std::string(300, 'd').c_str(), 1);
  EXPECT_EQ(kmod_open_control(), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  unsetenv("MORVAVELMARDIR");
}

}  // namespace
