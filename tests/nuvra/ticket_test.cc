// Tickets, shared (tags under the key of ticket.cf, checked here against
// Python's hmac and openssl's HMAC over the same bytes, and the text
// decoded by Python from the alphabet alone) and unshared (the statistics
// daemon stand-in as the registry).  No test ever finds a whole ticket in
// a log line.
#include "nuvra/nuvraui/ticket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/accel.h"
#include "auth/hostid.h"
#include "auth/keystore.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/statsd_standin.h"
#include "tests/support/temp_files.h"

namespace {

// The fake clock of each test starts at this second, so expiries are compared exactly instead of
// within a margin: a ticket of the default lifetime, 3600 seconds, expires at 1800003600. Tests
// about expiry move the clock away from here and back through the fixture.
constexpr time_t kNow = 1800000000;

StatsdStandin& standin() {
  static StatsdStandin s({"--collect-ms", "0"});
  return s;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two digits a byte; the string is one character longer while it is filled and is cut back
// afterwards. The digits are upper case, which matters wherever they are compared with another
// program's output.
std::string hex(const uint8_t* p, size_t n) {
  std::string s(2 * n + 1, '\0');
  key_bytes_to_hex(s.data(), p, int(n));
  s.resize(2 * n);
  return s;
}

uint32_t addr(const char* text) { return inet_addr(text); }

// The two extra bytes keep the decoder going to the end of the largest ticket, since it stops once
// fewer than two bytes of room are left. The vector is then cut to the count the decoder returns.
std::vector<uint8_t> decoded(const std::string& text) {
  std::vector<uint8_t> out(TICKET_MAX_BYTES + 2);
  out.resize(size_t(ticket_decode(out.data(), int(out.size()), text.c_str())));
  return out;
}

// The expiry is in bytes 12 to 15, highest byte first: 6B 49 E0 10 reads as 1800003600, which is
// kNow + 3600. Each of the upper bytes is widened to unsigned before its shift, so a high first
// byte cannot run into a sign bit. The text must decode to at least 16 bytes.
uint32_t expiry_of(const std::string& text) {
  const std::vector<uint8_t> b = decoded(text);
  return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
}

// Gives each test a known start: no key files, an empty registry, sharing off and the clock at
// kNow. Tests pick a mode with share() or use_config(), then go through make() and verify(), which
// add checks of their own to each call. Tickets collected in made are searched for in the log when
// the test ends.
class TicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_config_dir();
    key_file = dir + "/ticket.cf";
    // The tests delete, read and damage key_file directly, so it has to be the very path the
    // ticket code uses; otherwise they would be working on a file nobody reads.
    ASSERT_EQ(key_file, paths_ticket_cf());
    // The host id file holds four raw bytes in the machine's own byte order, not digits.
    std::string id(4, '\0');
    const int32_t value = 0x12345678;
    memcpy(id.data(), &value, 4);
    write_file(dir + "/hostid", id);
    hostid_set_path((dir + "/hostid").c_str());
    accel_set_device_path("/nonexistent/cspci0");
    forget_files();
    // The control answer begins with "!ok"; for "requests" the recorded request lines follow it. A
    // bare "!ok" from received() therefore means that the daemon was asked nothing since this
    // reset.
    ASSERT_EQ(standin().control("reset"), "!ok");
    use_config("");
  }
  // Runs after a failed assertion too, so the log is searched even when a test stops early. The
  // files go as well, since the next test uses the same paths.
  void TearDown() override {
    for (const std::string& t : made)
      for (const std::string& line : log.texts()) EXPECT_EQ(line.find(t), std::string::npos) << line;
    forget_files();
    hostid_set_path(nullptr);
    accel_set_device_path(nullptr);
  }
  // Files and memory are cleared together: with only the files gone, a key already loaded could
  // still be used. The unlink results are ignored because many tests never create these files.
  void forget_files() {
    unlink(key_file.c_str());
    unlink(paths_keystore_cf());
    keystore_test_reset();
    ticket_test_reset();
  }
  // Replaces the whole file, so settings of an earlier call are gone and the daemon's port has to
  // be written each time. The reset comes last, so that the ticket code decides about sharing
  // again from the new settings. An existing ticket.cf is left alone.
  void use_config(const std::string& extra) {
    replace_file(dir + "/config.cf", "port.velmar-statsd=" + std::to_string(standin().port()) + "\n" + extra);
    config_cache_recheck();
    ticket_test_reset();
  }
  void share() { use_config("ticket.enable_sharing=1\n"); }
  // As a new process would find things: the key store and the ticket key
  // are read again.
  void new_process() {
    // Unlike forget_files(), this leaves both files in place, so what follows has to work from
    // what is on disk.
    keystore_test_reset();
    ticket_test_reset();
  }

  // The room of 128 limits user and protocol to 62 characters together. Failures here do not stop
  // the test, and the text is recorded for the log search in TearDown.
  std::string make(const char* user, uint32_t address, const char* protocol) {
    char out[128];
    const int n = ticket_create(out, sizeof out, user, address, protocol);
    EXPECT_GT(n, 0) << user << " " << protocol << "\n" << log.dump();
    EXPECT_EQ(n, int(strlen(out)));
    made.push_back(out);
    return out;
  }
  // The name starts as "junk", so a refusal passes only if ticket_verify clears it; a caller that
  // overlooks the result must not be left with an old name.
  int verify(const std::string& text, uint32_t address, const char* protocol, std::string* user = nullptr) {
    char name[128] = "junk";
    const int rc = ticket_verify(name, sizeof name, text.c_str(), address, protocol);
    if (user) *user = name;
    if (!rc) {
      EXPECT_STREQ(name, "");
    }
    return rc;
  }
  std::string received() { return standin().control("requests"); }

  // The ticket key as the key store deciphers ticket.cf.
  std::vector<uint8_t> shared_key() {
    // Needs ticket.cf to exist, so a shared ticket has to be made first. The line's newline is not
    // part of the key text and is stripped before the digits are read.
    std::string line = read_text(key_file);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    uint8_t bytes[40], key[KEYSTORE_MAX_SECRET];
    const int n = key_text_to_bytes(bytes, line.c_str(), sizeof bytes);
    const int length = keystore_decrypt(key, bytes, n);
    EXPECT_EQ(length, TICKET_KEY_SECRET);
    // A failed decryption gives an empty key here, not a range that ends before it begins.
    return {key, key + (length > 0 ? length : 0)};
  }

  FakeClock clock{kNow};
  LogCapture log;
  std::string dir, key_file;
  // Tests that call ticket_create directly have to add their tickets here themselves, or the log
  // is not searched for them.
  std::vector<std::string> made;
};

TEST_F(TicketTest, AlphabetNeedsNoQuoting) {
  const std::string a = TICKET_ALPHABET;
  // 41 is the smallest alphabet in which three symbols hold two bytes: 41 * 41 * 41 = 68921 covers
  // the 65536 values, while 40 symbols give only 64000. A last single byte takes two symbols, as
  // 41 * 41 = 1681 covers 256.
  ASSERT_EQ(a.size(), 41u);
  EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 41u);
  int letters = 0, digits = 0, marks = 0;
  for (const char c : a) {
    if (islower(static_cast<unsigned char>(c))) {
      ++letters;
    } else if (isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else {
      ++marks;
      // RFC 3986 unreserved or sub-delims, an RFC 6265 cookie-octet, and
      // nothing a form, a query or a cookie header gives a meaning.
      EXPECT_NE(std::string("-._~!$'()*").find(c), std::string::npos) << c;
      EXPECT_EQ(std::string("&=+%;#,\"\\ ").find(c), std::string::npos) << c;
      EXPECT_TRUE(c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                  (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E))
          << c;
    }
  }
  EXPECT_EQ(letters, 26);
  EXPECT_EQ(digits, 10);
  EXPECT_EQ(marks, 5);
}

TEST_F(TicketTest, EncodeDecodeRoundTrips) {
  // The fixed seed makes a failing length fail again with the same bytes.
  std::mt19937 rng(34);
  for (int length = 0; length <= TICKET_MAX_BYTES; ++length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (auto& b : bytes) b = uint8_t(rng());
    // 65535 = 17 + 41 * 40 + 1681 * 38, so this group uses the symbols numbered 17, 40 and 38,
    // lowest first.
    if (length >= 2) bytes[0] = bytes[1] = 0xFF;  // the largest group value
    char text[200];
    // Three symbols for two bytes and two for a last odd one: 4 bytes give 6 symbols, 5 bytes give
    // 8.
    ASSERT_EQ(ticket_encode(text, sizeof text, bytes.data(), length), (3 * length + 1) / 2);
    EXPECT_EQ(decoded(text), bytes) << length;
    std::string upper = text;
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decoded(upper), bytes) << "upper case, " << length;
    // Only for even lengths. An odd length ends in a group of two symbols, and one more symbol
    // would complete it to three and so change the bytes.
    if (length % 2 == 0) {
      EXPECT_EQ(decoded(std::string(text) + "a"), bytes) << "a single trailing character is ignored";
    }
  }
  const uint8_t four[] = {1, 2, 3, 4};
  char text[8];
  // Room for 4 takes one group and the terminator, so the second group is left out whole. With
  // room for 3 not even the first fits, and the text is empty.
  EXPECT_EQ(ticket_encode(text, 4, four, 4), 3) << "no more than 3 characters of room left";
  EXPECT_EQ(ticket_encode(text, 3, four, 4), 0);
  EXPECT_STREQ(text, "");
  uint8_t out[4];
  // After the first pair one byte of room is left, so decoding stops there although two more
  // groups follow.
  EXPECT_EQ(ticket_decode(out, 3, "aaabbbccc"), 2) << "fewer than 2 bytes of room left";
}

TEST_F(TicketTest, SizesAndNameLimits) {
  share();
  const std::string bob = make("bob", addr("192.0.2.7"), "http");
  // 29 bytes are 14 full groups and a single byte: 14 * 3 + 2 = 44 symbols.
  EXPECT_EQ(bob.size(), 44u) << "22 + 4 + 3 = 29 bytes";
  char out[200];
  EXPECT_EQ(ticket_create(out, 128, std::string(40, 'u').c_str(), 0, std::string(30, 'p').c_str()), 0);
  // 58 + 4 name characters and 22 fixed bytes make 84 bytes, or 126 symbols, and 127 with the
  // terminator. One character more makes 85 bytes and 128 symbols, which leaves no room for the
  // terminator.
  EXPECT_EQ(ticket_create(out, 128, std::string(58, 'u').c_str(), 0, "http"), 126) << "62 characters fit 128";
  made.push_back(out);
  EXPECT_EQ(ticket_create(out, 128, std::string(59, 'u').c_str(), 0, "http"), 0) << "63 do not";
  EXPECT_EQ(ticket_create(out, 200, std::string(60, 'u').c_str(), 0, "http"), 129) << "64 in a larger room";
  made.push_back(out);
  EXPECT_EQ(verify(out, 0, "http"), 1);
  // 87 bytes would need 131 symbols and would fit this buffer of 200, so it is the limit on the
  // ticket itself that refuses here, not the room.
  EXPECT_EQ(ticket_create(out, 200, std::string(61, 'u').c_str(), 0, "http"), 0) << "65";
}

TEST_F(TicketTest, SharedTicketsVerifyByAddressAndProtocol) {
  share();
  const struct {
    const char* user;
    const char* bound;  // the address the ticket is made for
    const char* protocol;
    const char* from;  // the address it is checked for
    const char* required;
    int expect;
  } cases[] = {
      {"bob", "192.0.2.7", "http", "192.0.2.7", "http", 1},
      {"bob", "192.0.2.7", "http", "192.0.2.7", "HTTP", 1},
      {"bob", "192.0.2.7", "http", "192.0.2.7", nullptr, 1},
      {"bob", "192.0.2.7", "http", "192.0.2.7", "", 1},
      {"bob", "192.0.2.7", "http", "192.0.2.8", "http", 0},
      {"bob", "192.0.2.7", "http", "0.0.0.0", "http", 1},
      {"bob", "0.0.0.0", "http", "198.51.100.9", "http", 1},
      {"bob", "192.0.2.7", "http", "192.0.2.7", "nuvra", 0},
      {"alice", "203.0.113.5", "nuvra", "203.0.113.5", "nuvra", 1},
      {"eve", "203.0.113.5", "", "203.0.113.5", "nuvra", 1},
      {"", "203.0.113.5", "http", "203.0.113.5", "http", 1},
  };
  for (const auto& c : cases) {
    const std::string t = make(c.user, addr(c.bound), c.protocol);
    std::string user;
    EXPECT_EQ(verify(t, addr(c.from), c.required, &user), c.expect)
        << c.user << " " << c.bound << " " << c.protocol << " " << c.from << " "
        << (c.required ? c.required : "-");
    if (c.expect) {
      EXPECT_EQ(user, c.user);
    }
  }
  // "alice" needs six bytes. Cut to fit four it would read "ali", which could be another user, so
  // the whole ticket is refused.
  char name[4];
  EXPECT_EQ(ticket_verify(name, sizeof name, make("alice", 0, "http").c_str(), 0, "http"), 0)
      << "a name that does not fit is never cut";
  EXPECT_EQ(received(), "!ok") << "shared tickets never ask the daemon";
}

// The tag is the first 8 bytes of HMAC-MD5 over bytes 8 to the end under
// the key of ticket.cf: Python decodes the text from the alphabet alone,
// checks the layout and computes the HMAC; openssl computes it once more.
TEST_F(TicketTest, TagIsHmacMd5OfTheRestUnderTheSharedKey) {
  share();
  const struct {
    const char* user;
    const char* address;
    const char* protocol;
  } cases[] = {{"bob", "192.0.2.7", "http"},
               {"alice", "0.0.0.0", "nuvra"},
               {"a.very.long.user.name@example.org", "203.0.113.250", "nuvra"},
               {"x", "198.51.100.1", ""}};
  std::vector<std::string> tickets;
  for (const auto& c : cases) tickets.push_back(make(c.user, addr(c.address), c.protocol));
  // Read only after the tickets are made, because the first shared ticket is what creates
  // ticket.cf.
  const std::vector<uint8_t> key = shared_key();
  ASSERT_EQ(key.size(), size_t(TICKET_KEY_SECRET));

  TempDir tmp;
  {
    // The block closes both files before Python runs; otherwise their last lines could still be in
    // the stream buffers. An empty protocol is written as "-", since split() would drop an empty
    // field and the line would no longer give four.
    std::ofstream in(tmp.file("in"));
    for (size_t i = 0; i < tickets.size(); ++i)
      in << tickets[i] << " " << cases[i].user << " " << cases[i].address << " "
         << (*cases[i].protocol ? cases[i].protocol : "-") << "\n";
    // The layout checked is 8 bytes of tag, the expiry in bytes 12 to 15, the address in 16 to 19,
    // then protocol and user, each ended by a zero byte. Bytes 8 to 11 are covered only by the
    // tag. A group above 65535 makes to_bytes raise, which ends the script with an error status.
    std::ofstream(tmp.file("check.py"))
        << "import hmac, socket, sys\n"
           "alphabet = sys.argv[1]\n"
           "key = bytes.fromhex(sys.argv[2])\n"
           "for line in open(sys.argv[3]):\n"
           "  text, user, address, proto = line.split()\n"
           "  proto = '' if proto == '-' else proto\n"
           "  idx = [alphabet.index(c) for c in text]\n"
           "  b = bytearray()\n"
           "  for i in range(0, len(idx) - 1, 3):\n"
           "    g = idx[i:i + 3]\n"
           "    v = g[0] + 41 * g[1] + (1681 * g[2] if len(g) == 3 else 0)\n"
           "    b += bytes([v & 255]) if len(g) == 2 else v.to_bytes(2, 'little')\n"
           "  ok = len(b) == 22 + len(user) + len(proto)\n"
           "  ok = ok and int.from_bytes(b[12:16], 'big') == int(sys.argv[4]) + 3600\n"
           "  ok = ok and b[16:20] == socket.inet_aton(address)\n"
           "  ok = ok and b[20:] == proto.encode() + b'\\0' + user.encode() + b'\\0'\n"
           "  ok = ok and b[:8] == hmac.new(key, bytes(b[8:]), 'md5').digest()[:8]\n"
           "  print('ok' if ok else 'bad ' + b.hex())\n";
  }
  const std::string cmd = "python3 " + tmp.file("check.py") + " " + TICKET_ALPHABET + " " +
                          hex(key.data(), key.size()) + " " + tmp.file("in") + " " + std::to_string(kNow) +
                          " > " + tmp.file("out") + " 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << read_text(tmp.file("out"));
  EXPECT_EQ(read_text(tmp.file("out")), "ok\nok\nok\nok\n");

  const std::vector<uint8_t> bytes = decoded(tickets[0]);
  write_file(tmp.file("rest"), std::string(bytes.begin() + 8, bytes.end()));
  const std::string dgst = "openssl dgst -md5 -mac HMAC -macopt hexkey:" + hex(key.data(), key.size()) + " " +
                           tmp.file("rest") + " > " + tmp.file("mac");
  ASSERT_EQ(system(dgst.c_str()), 0);
  std::string mac = read_text(tmp.file("mac"));
  // The digest follows the last space of openssl's line. Its first 16 digits are the 8 bytes a
  // ticket keeps; they are raised to upper case to match hex().
  mac = mac.substr(mac.rfind(' ') + 1, 16);
  for (char& c : mac) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(mac, hex(bytes.data(), 8));
}

TEST_F(TicketTest, AlteredTicketsAreRefused) {
  share();
  const std::string good = make("bob", addr("192.0.2.7"), "http");
  ASSERT_EQ(verify(good, addr("192.0.2.7"), "http"), 1);
  std::string upper = good;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(upper, addr("192.0.2.7"), "http"), 1) << "upper case is the same ticket";

  // Every symbol changed to every other symbol.
  int refused = 0, tried = 0;
  // 44 symbols with 40 replacements each make 1760 altered tickets. Counting them gives one result
  // at the end instead of a message for each.
  for (size_t i = 0; i < good.size(); ++i)
    for (const char c : std::string(TICKET_ALPHABET)) {
      if (c == good[i]) continue;
      std::string t = good;
      t[i] = c;
      ++tried;
      refused += verify(t, addr("192.0.2.7"), "http") == 0;
    }
  EXPECT_EQ(refused, tried);

  // Every byte changed (a bit at a time), re-encoded as a proper text.
  std::vector<uint8_t> bytes = decoded(good);
  // Re-encoding gives a well-formed text, so the refusal cannot come from the decoder. Address 0
  // and no protocol are asked for, so a mismatch in those cannot be the reason either. 29 bytes
  // give 232 tickets.
  for (size_t i = 0; i < bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> b = bytes;
      b[i] ^= uint8_t(1 << bit);
      char text[200];
      ticket_encode(text, sizeof text, b.data(), int(b.size()));
      EXPECT_EQ(verify(text, 0, nullptr), 0) << "byte " << i << " bit " << bit;
    }

  // The ticket has 44 symbols and ends in a group of two. One symbol less leaves a lone symbol
  // that decoding ignores, giving 28 bytes; one more completes the group, giving 30; "aaa" gives
  // 31. The tag fits none of these.
  const std::string refusals[] = {
      "",
      good.substr(0, good.size() - 1),           // a symbol short
      good + "a",                                // a single trailing symbol
      good + "aaa",                              // a trailing byte pair
      good.substr(0, 3) + "!" + good.substr(4),  // outside the alphabet
      good.substr(0, 3) + " " + good.substr(4),
      good.substr(0, 3) + "%" + good.substr(4),
      good.substr(0, 3) + "\x80" + good.substr(4),
      std::string(131, 'a'),   // too long to read
      "***" + good.substr(3),  // a group above 65535
  };
  for (const std::string& t : refusals) EXPECT_EQ(verify(t, 0, nullptr), 0) << t;
  char info[256];
  EXPECT_EQ(ticket_info(info, sizeof info, refusals[1].c_str(), 0), 0);
  EXPECT_EQ(received(), "!ok");
}

TEST_F(TicketTest, ExpiryAndTheSevenDayWindow) {
  share();
  const std::string t = make("bob", addr("192.0.2.7"), "http");
  EXPECT_EQ(expiry_of(t), uint32_t(kNow + 3600));
  char info[256];
  ASSERT_EQ(ticket_info(info, sizeof info, t.c_str(), addr("192.0.2.7")), 1);
  EXPECT_STREQ(info, "bob http -1 -1 3600");
  clock.set(kNow + 3600);
  EXPECT_EQ(verify(t, addr("192.0.2.7"), "http"), 1) << "valid through its expiry second";
  ASSERT_EQ(ticket_info(info, sizeof info, t.c_str(), 0), 1);
  EXPECT_STREQ(info, "bob http -1 -1 0");
  clock.set(kNow + 3601);
  EXPECT_EQ(verify(t, addr("192.0.2.7"), "http"), 0);
  EXPECT_EQ(ticket_info(info, sizeof info, t.c_str(), 0), 0);

  // Made on a firewall whose clock runs more than seven days ahead.
  clock.set(kNow + TICKET_WINDOW);
  const std::string ahead = make("bob", 0, "http");
  clock.set(kNow - 1);
  EXPECT_EQ(verify(ahead, 0, "http"), 0) << "expiry 604801 + 3600 s ahead";
  clock.set(kNow + 3599);
  EXPECT_EQ(verify(ahead, 0, "http"), 0);
  clock.set(kNow + 3600);
  EXPECT_EQ(verify(ahead, 0, "http"), 1) << "exactly 604800 s ahead";
}

TEST_F(TicketTest, LifetimeSettings) {
  // The protocol's own setting wins over the general one, and the default passed in counts only
  // when neither is set: http gets 120, nuvra 60, and "other" keeps its 7.
  use_config("ticket.enable_sharing=1\nauth.max_time=60\nauth.http.max_time=120\n");
  EXPECT_EQ(ticket_max_time("max_time", "http", 3600), 120);
  EXPECT_EQ(ticket_max_time("max_time", "nuvra", 3600), 60);
  EXPECT_EQ(ticket_max_time("max_time", "", 3600), 60);
  EXPECT_EQ(ticket_max_time("other", "http", 7), 7);
  EXPECT_EQ(expiry_of(make("bob", 0, "http")), uint32_t(kNow + 120));
  EXPECT_EQ(expiry_of(make("bob", 0, "nuvra")), uint32_t(kNow + 60));

  // A lifetime beyond the window would make tickets no firewall accepts
  // until they are within a week of expiring: it is held to the window.
  use_config("ticket.enable_sharing=1\nauth.http.max_time=2592000\nauth.max_time=-5\n");
  const std::string month = make("bob", 0, "http");
  EXPECT_EQ(expiry_of(month), uint32_t(kNow + TICKET_WINDOW));
  EXPECT_EQ(verify(month, 0, "http"), 1);
  const std::string negative = make("bob", 0, "nuvra");
  // The lifetime of -5 is held to 0, so the expiry is the second of creation and not one already
  // past.
  EXPECT_EQ(expiry_of(negative), uint32_t(kNow));
  EXPECT_EQ(verify(negative, 0, "nuvra"), 1) << "valid for the second it was made in";
}

TEST_F(TicketTest, ClientAddressFollowsIpInTicket) {
  EXPECT_EQ(ticket_client_address("192.0.2.7"), addr("192.0.2.7"));
  EXPECT_EQ(ticket_client_address("192.0.2"), INADDR_NONE);
  EXPECT_EQ(ticket_client_address(nullptr), INADDR_NONE);
  // With the setting off the result is 0, the address that matches any other, even for text that
  // is no address. With it on, unreadable text gives INADDR_NONE, so it cannot be taken for that
  // wildcard.
  use_config("nuvrad.ip_in_ticket=false\nticket.enable_sharing=1\n");
  EXPECT_EQ(ticket_client_address("192.0.2.7"), 0u);
  EXPECT_EQ(ticket_client_address("junk"), 0u);
  const std::string t = make("bob", ticket_client_address("192.0.2.7"), "nuvra");
  EXPECT_EQ(verify(t, addr("198.51.100.3"), "nuvra"), 1) << "bound to no address";
}

TEST_F(TicketTest, WithoutSharingTheDaemonIsTheRegistry) {
  const std::string t = make("bob", addr("192.0.2.7"), "http");
  const std::string anyone = make("eve", 0, "");
  EXPECT_EQ(verify(t, addr("192.0.2.7"), "http"), 1);
  std::string upper = t;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(upper, addr("192.0.2.7"), "http"), 1);
  EXPECT_EQ(verify(t, addr("192.0.2.8"), "http"), 0) << "the address is checked before asking";
  char info[256];
  ASSERT_EQ(ticket_info(info, sizeof info, t.c_str(), 0), 1);
  // The daemon's own data (sessions, idle time-out, time left) follows the
  // user and protocol; only a shared ticket has "-1 -1" there.
  EXPECT_EQ(std::string(info).rfind("bob http 1 3600 ", 0), 0u) << info;
  char small[12];
  EXPECT_EQ(ticket_info(small, sizeof small, t.c_str(), 0), 0) << "an info text that does not fit";
  EXPECT_EQ(ticket_destroy(t.c_str()), 0);
  EXPECT_EQ(verify(t, 0, "http"), 0);
  EXPECT_EQ(ticket_destroy("x S y"), 0) << "not a ticket: nothing is sent";
  // The order shows who asked what: two registrations, with "*" for no protocol; the two checks,
  // the upper-case one sent in lower case; two info requests ending in " 1", the second asked
  // before its answer proved too long; the removal, and the check after it. The check from the
  // wrong address and the text "x S y" leave no line.
  EXPECT_EQ(received(), "!ok\nD http " + t + "\nD * " + anyone + "\nE " + t + "\nE " + t + "\nE " + t +
                            " 1\nE " + t + " 1\nS " + t + "\nE " + t);
  EXPECT_FALSE(std::ifstream(key_file).good()) << "ticket.cf is made only for sharing";
}

TEST_F(TicketTest, UnregisteredTicketIsNotIssued) {
  // The daemon now turns registrations down. A ticket it does not know could never be verified, so
  // creation has to fail and also clear the "x" already in the buffer.
  ASSERT_EQ(standin().control("mode no"), "!ok");
  char out[128] = "x";
  EXPECT_EQ(ticket_create(out, sizeof out, "bob", 0, "http"), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(TicketTest, KeyFileIsCreatedPrivateAndReused) {
  // Under this mask a file created with the usual mode 0666 would end as 0644, so finding 0600
  // shows that the code sets the mode itself. The old mask is put back before any assertion can
  // leave the test.
  const mode_t old = umask(022);
  share();
  const std::string t = make("bob", 0, "http");
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = read_text(key_file);
  // "0x", then 25 bytes as 50 digits, then the newline. The first character after the prefix that
  // is no upper-case digit must be that newline.
  ASSERT_EQ(text.size(), 2u + 50u + 1u) << text.size();
  EXPECT_EQ(text.substr(0, 2), "0x");
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 2), text.size() - 1);
  DIR* d = opendir(dir.c_str());
  // The final dot in the searched text keeps ticket.cf itself from matching.
  while (dirent* e = readdir(d))
    EXPECT_EQ(std::string(e->d_name).find("ticket.cf."), std::string::npos) << "a temporary file left";
  closedir(d);

  new_process();
  EXPECT_EQ(verify(t, 0, "http"), 1) << "a later run reads the same key";
  EXPECT_EQ(read_text(key_file), text);
  EXPECT_EQ(received(), "!ok");
}

// Many first runs at once: each makes a key, one file wins, and every run
// uses the key of that file.
TEST_F(TicketTest, RunsCreatingTheKeyAtOnceAgreeOnIt) {
  share();
  // With the key store made beforehand the children compete only for ticket.cf. The reset that
  // follows makes them start from the files, not from keys inherited through fork.
  keystore_create(nullptr);  // the key store itself is there before
  new_process();
  TempDir out;
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char text[128];
      const int n = ticket_create(text, sizeof text, "bob", 0, "http");
      // A child that fails leaves an empty file, which the parent's verify then refuses, so the
      // failure is seen there.
      write_file(out.file(std::to_string(i)), n > 0 ? text : "");
      // Ends the child without returning into the test: TearDown would delete the key files the
      // others are using, and exit handlers would run a second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  }
  new_process();
  for (int i = 0; i < 4; ++i) {
    const std::string t = read_text(out.file(std::to_string(i)));
    made.push_back(t);
    EXPECT_EQ(verify(t, 0, "http"), 1) << i;
  }
}

TEST_F(TicketTest, DamagedKeyFileIsRefusedAndKept) {
  share();
  const std::string t = make("bob", 0, "http");
  const std::string good = read_text(key_file);
  // The text is "0x", 3 enciphered blocks and a flag byte in hex.  One bit
  // changed in the last byte of the second block changes the same bit of
  // the padding byte that ends the third: 1 becomes 0, never valid.
  std::string bad_padding = good;
  // After "0x", byte 15, the last of the second block, is written at positions 32 and 33, so
  // position 33 is its low digit. Flipping its lowest bit turns "7" into "6" or "B" into "A",
  // which is still a proper digit.
  const int nibble = isdigit(static_cast<unsigned char>(good[33])) ? good[33] - '0' : good[33] - 'A' + 10;
  bad_padding[33] = "0123456789ABCDEF"[nibble ^ 1];
  const struct {
    std::string text;
    const char* warning;
  } cases[] = {
      {"", "Unable to read from ticket file -- ticket sharing disabled"},
      {"\n", "Unable to decrypt ticket file -- ticket sharing disabled"},
      {"0x\n", "Unable to decrypt ticket file -- ticket sharing disabled"},
      {"0x1234\n", "Unable to decrypt ticket file -- ticket sharing disabled"},
      {"0x01\n", "Unable to decrypt ticket file -- ticket sharing disabled"},  // deciphers to no key at all
      {good.substr(0, good.size() - 5) + "\n", "Unable to decrypt ticket file -- ticket sharing disabled"},
      {good.substr(0, 18) + "\n", "Unable to decrypt ticket file -- ticket sharing disabled"},  // 8 bytes
      {"0xZZ" + good.substr(4), "Unable to decrypt ticket file -- ticket sharing disabled"},
      {"not a key at all\n", "Unable to decrypt ticket file -- ticket sharing disabled"},
      {bad_padding, "Unable to decrypt ticket file -- ticket sharing disabled"},
  };
  for (const auto& c : cases) {
    write_file(key_file, c.text);
    // Needed after each rewrite, or the key loaded for the case before would still be used.
    // Resetting the daemon and clearing the log then ties the requests and the warning to this
    // case alone.
    new_process();
    ASSERT_EQ(standin().control("reset"), "!ok");
    log.clear();
    // Making a ticket is what reads the key file, so the warning appears here, and the ticket is
    // registered with the daemon instead.
    const std::string fallback = make("bob", 0, "http");
    EXPECT_TRUE(log.contains(std::string("301 Internal warning: ") + c.warning)) << c.text << "\n"
                                                                                 << log.dump();
    EXPECT_EQ(ticket_sharing(), 0) << c.text;
    // Compared before the next verify, which now asks the daemon too and would add a line of its
    // own.
    EXPECT_EQ(received(), "!ok\nD http " + fallback) << "the daemon is the registry now";
    EXPECT_EQ(verify(t, 0, "http"), 0) << "no shared ticket passes";
    // Writing a new key over a damaged file would hide the damage and leave this host with a key
    // that others sharing the old one do not have.
    EXPECT_EQ(read_text(key_file), c.text) << "the file is kept as it is";
  }
}

}  // namespace
