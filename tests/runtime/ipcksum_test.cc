/*
 * Runs the checksum functions over the same buffers and compares the results with known values,
 * with each other and with datagrams built by the kernel. Most cases loop over kForms and over
 * start offsets 0 to 7, where placed puts the data at the wanted alignment and stored turns a
 * result into the two bytes a header would hold. The ChecksumSwitch cases write a configuration
 * file, let ip_checksum_configure pick a form and then read the choice back. That choice is shared
 * by the whole process, so the fixture sets it back after each test.
 */
#include "runtime/net/ipcksum.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using checksum_fn = uint16_t (*)(const void*, size_t);

struct form {
  const char* name;
  checksum_fn fn;
};
// The first two entries are fixed forms; "selected" goes through ip_checksum, whose form depends
// on the last ip_checksum_select_plain or ip_checksum_configure call.
const form kForms[] = {{"fast", ip_checksum_fast}, {"plain", ip_checksum_plain}, {"selected", ip_checksum}};

// The checksum as the bytes it leaves in a header.
std::vector<uint8_t> stored(uint16_t sum) {
  // Copying in memory order lets the expected bytes read the same on either byte order: on a
  // little-endian host the value 0x0d22 is stored as 22 0d.
  std::vector<uint8_t> b(2);
  memcpy(b.data(), &sum, 2);
  return b;
}

// A buffer whose data starts at the given offset from a 64-byte boundary.
class placed {
 public:
  // The 128 spare bytes cover up to 63 bytes of alignment skip plus the offset, so offsets up to
  // 65 stay inside the store.
  placed(const std::vector<uint8_t>& data, size_t offset) : store_(data.size() + 128) {
    const auto base = reinterpret_cast<uintptr_t>(store_.data());
    // With base % 64 == 16 the skip is 48. The outer % 64 turns a skip of 64 into 0 when the base
    // is already aligned.
    start_ = store_.data() + ((64 - base % 64) % 64) + offset;
    memcpy(start_, data.data(), data.size());
  }
  const uint8_t* data() const { return start_; }

 private:
  std::vector<uint8_t> store_;
  // Points into store_, so a copied object would still refer to the storage of the one it was
  // copied from. The tests build each object in place.
  uint8_t* start_;
};

// The words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2, and the complement is
// 0x220d.
TEST(IpChecksum, Rfc1071Example) {
  // RFC 1071 section 3: the sum of these words is ddf2, its complement 220d.
  const std::vector<uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  for (const form& f : kForms) {
    for (size_t offset = 0; offset < 8; offset++) {
      const placed buf(words, offset);
      EXPECT_EQ(stored(f.fn(buf.data(), words.size())), (std::vector<uint8_t>{0x22, 0x0d}))
          << f.name << " at offset " << offset;
    }
  }
}

// The first loop computes the checksum with its field still zero: the words add up to 0x2479c,
// which folds to 0x479e, complemented 0xb861. The second loop checks the finished header as a
// receiver would.
TEST(IpChecksum, HeaderWithItsChecksumSumsToZero) {
  // An IPv4 header whose checksum (b861) is known from outside this code.
  std::vector<uint8_t> hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  for (const form& f : kForms) {
    EXPECT_EQ(stored(f.fn(hdr.data(), hdr.size())), (std::vector<uint8_t>{0xb8, 0x61})) << f.name;
  }
  // With the field filled in, the sum is 0x479e + 0xb861 = 0xffff, whose complement is 0. That
  // holds for an intact header, so no field has to be cleared before checking.
  hdr[10] = 0xb8;
  hdr[11] = 0x61;
  for (const form& f : kForms) {
    for (size_t offset = 0; offset < 8; offset++) {
      const placed buf(hdr, offset);
      EXPECT_EQ(f.fn(buf.data(), hdr.size()), 0) << f.name << " at offset " << offset;
    }
  }
}

TEST(IpChecksum, OddLengthPadsTheLastByteWithZero) {
  const std::vector<uint8_t> odd = {0x12, 0x34, 0x56};
  const std::vector<uint8_t> padded = {0x12, 0x34, 0x56, 0x00};
  for (const form& f : kForms) {
    for (size_t offset = 0; offset < 8; offset++) {
      // Both copies get the same offset, so the length is the only thing that differs between the
      // two calls.
      const placed a(odd, offset), b(padded, offset);
      EXPECT_EQ(f.fn(a.data(), 3), f.fn(b.data(), 4)) << f.name << " at offset " << offset;
    }
    // 0x1234 + 0x5600 = 0x6834, complemented 0x97cb.
    EXPECT_EQ(stored(f.fn(odd.data(), 3)), (std::vector<uint8_t>{0x97, 0xcb})) << f.name;
  }
}

TEST(IpChecksum, EmptyAndAllZeroBuffersGiveAllOnes) {
  // No words sum to +0, whose complement is 0xffff; a non-zero sum that is a
  // multiple of 0xffff folds to 0xffff (-0), complemented 0.
  const std::vector<uint8_t> zeros(64, 0);
  const std::vector<uint8_t> ones(64, 0xff);
  for (const form& f : kForms) {
    EXPECT_EQ(f.fn(zeros.data(), 0), 0xffff) << f.name;
    // Starting one byte in with 37 bytes combines a shifted start with an odd length; the range
    // ends at byte 38 of 64.
    EXPECT_EQ(f.fn(zeros.data() + 1, 37), 0xffff) << f.name;
    // 32 words of 0xffff add up to 0x1fffe0, which folds to 0xffe0 + 0x1f = 0xffff, complemented
    // 0.
    EXPECT_EQ(f.fn(ones.data(), 64), 0) << f.name;
    EXPECT_EQ(f.fn(ones.data() + 1, 62), 0) << f.name;
  }
}

TEST(IpChecksum, FastEqualsPlainForEveryLengthAndAlignment) {
  constexpr size_t kMax = 9000;
  // The fixed seed gives the same bytes on every run, so a reported length and offset can be
  // reproduced.
  std::mt19937 rng(1071);
  std::vector<uint8_t> random(kMax);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> ones(kMax, 0xff);  // every addition carries
  std::vector<uint8_t> sparse(kMax, 0);   // mostly zero, rare high words
  // The step is odd, so the 0xff bytes fall by turns on even and odd positions and reach both
  // halves of a 16-bit word.
  for (size_t i = 0; i < kMax; i += 97) sparse[i] = 0xff;

  for (const std::vector<uint8_t>* data : {&random, &ones, &sparse}) {
    for (size_t offset = 0; offset < 8; offset++) {
      const placed buf(*data, offset);
      int mismatches = 0;
      // Stops after five mismatches for one buffer and offset, so a broken form does not flood the
      // output with thousands of failures.
      for (size_t len = 1; len <= kMax && mismatches < 5; len++) {
        const uint16_t fast = ip_checksum_fast(buf.data(), len);
        const uint16_t plain = ip_checksum_plain(buf.data(), len);
        if (fast != plain) {
          ADD_FAILURE() << "length " << len << " offset " << offset << ": fast " << fast << " plain "
                        << plain;
          mismatches++;
        }
      }
    }
  }
}

// Datagrams the kernel made: an ICMP echo over loopback and its reply carry
// IP and ICMP checksums of the kernel's own computation.
TEST(IpChecksum, KernelMadeLoopbackDatagramsSumToZero) {
  // Skips only when the setting can be read and is not zero; if the file cannot be opened, the
  // test goes on.
  std::ifstream ignore("/proc/sys/net/ipv4/icmp_echo_ignore_all");
  int ignored = 0;
  if (ignore >> ignored && ignored != 0) GTEST_SKIP() << "echo requests are ignored";
  // A raw socket needs privileges on Linux, so an ordinary user's run skips here instead of
  // failing.
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) GTEST_SKIP() << "no raw socket: " << strerror(errno);

  const uint16_t id = static_cast<uint16_t>(getpid());
  std::vector<uint8_t> echo(8 + 37, 0x5a);  // odd length on purpose
  // Type 8 with code 0 is an ICMP echo request; the identifier at bytes 4 and 5 is what later
  // picks out this test's own datagrams.
  echo[0] = 8;
  echo[1] = 0;
  // The checksum field must be zero while the sum is taken.
  echo[2] = echo[3] = 0;
  memcpy(&echo[4], &id, 2);
  echo[6] = 0;
  echo[7] = 1;
  const uint16_t sum = ip_checksum(echo.data(), echo.size());
  // Copied without htons: the result already has its bytes in network order in memory.
  memcpy(&echo[2], &sum, 2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(echo.size()));

  // The kernel answers only a request whose checksum it accepts.
  bool replied = false;
  // The socket can also deliver unrelated ICMP traffic and the looped-back request itself, so the
  // loop reads on until the reply comes, for at most 50 datagrams and two seconds of silence.
  for (int tries = 0; tries < 50 && !replied; tries++) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    uint8_t buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 28 bytes is the smallest useful datagram: a 20-byte IP header and an 8-byte ICMP header.
    if (n < 28) continue;
    // The low four bits give the header length in 32-bit words, so 5 means 20 bytes.
    const size_t hl = static_cast<size_t>(buf[0] & 0xf) * 4;
    // IP options can make the header longer than 20 bytes, so the length is checked again before
    // the identifier is read.
    if (static_cast<size_t>(n) < hl + 8 || memcmp(&buf[hl + 4], &id, 2) != 0) continue;
    for (const form& f : kForms) {
      for (size_t offset = 0; offset < 8; offset++) {
        const std::vector<uint8_t> whole(buf, buf + n);
        const placed at(whole, offset);
        EXPECT_EQ(f.fn(at.data(), hl), 0) << f.name << " IP header, type " << int{buf[hl]};
        EXPECT_EQ(f.fn(at.data() + hl, static_cast<size_t>(n) - hl), 0)
            << f.name << " ICMP message, type " << int{buf[hl]};
      }
    }
    // Type 0 is the echo reply. The request, type 8, has its sums checked too but does not end the
    // loop.
    replied = buf[hl] == 0;
  }
  close(fd);
  EXPECT_TRUE(replied) << "no echo reply over loopback";
}

// The switch comes from config.cf; each case puts its own file in place and
// moves the clock past the cache's change test.
class ChecksumSwitch : public ::testing::Test {
 protected:
  // The static value grows with each call, so every test starts its clock well after the time the
  // previous one reached.
  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }

  std::string cf = test_config_dir() + "/config.cf";
  FakeClock clock{fresh_time()};
  LogCapture log;

  void use_config(std::string_view text) {
    replace_file(cf, text);
    clock.advance(16);
  }
  // 0 selects the fast form again, so a test that ended on the plain one does not affect those
  // after it.
  void TearDown() override { ip_checksum_select_plain(0); }
};

// The key is looked up under the given prefix; a null or empty prefix reads the bare
// slow_checksum.
TEST_F(ChecksumSwitch, SlowChecksumOfTheProgramSelectsThePlainForm) {
  struct {
    const char* config;
    const char* prefix;
    int plain;
  } cases[] = {
      {"tavrin.slow_checksum=true\n", "tavrin", 1},
      {"tavrin.slow_checksum=1\n", "tavrin", 1},
      {"tavrin.slow_checksum=false\n", "tavrin", 0},
      {"fesslid.slow_checksum=true\n", "tavrin", 0},  // another program's switch
      {"other=1\n", "tavrin", 0},                     // absent: fast
      {"slow_checksum=yes\n", nullptr, 1},
      {"slow_checksum=yes\n", "", 1},
  };
  for (const auto& c : cases) {
    // Without this, a configure call that changed nothing could still pass.
    ip_checksum_select_plain(c.plain ? 0 : 1);  // start from the other form
    use_config(c.config);
    EXPECT_EQ(ip_checksum_configure(c.prefix), c.plain) << c.config;
    EXPECT_EQ(ip_checksum_plain_selected(), c.plain) << c.config;
  }
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(ChecksumSwitch, EitherFormGivesTheSameChecksums) {
  const std::vector<uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  std::vector<uint8_t> big(1500);
  // 37 is odd, so each run of 256 bytes holds every byte value once.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int plain : {0, 1}) {
    ip_checksum_select_plain(plain);
    EXPECT_EQ(ip_checksum_plain_selected(), plain);
    EXPECT_EQ(stored(ip_checksum(words.data(), words.size())), (std::vector<uint8_t>{0x22, 0x0d}));
    // Starts at an odd address and has an odd length, ending exactly at the buffer's last byte.
    EXPECT_EQ(ip_checksum(big.data() + 1, 1499), ip_checksum_plain(big.data() + 1, 1499));
  }
}

}  // namespace
