// fesslid's module: NetBIOS name decoding (the RFC 1001 example and every
// way a name can be malformed), the name cache and its bound, the mailslot
// list of fessli.cf, the forward hook on datagrams (the header rewrite with
// its checksum, the mailslot filter, bad input), the destination hook, the
// program's options and reloads, whole conversations through the engine
// with the module's hooks, and the authorization-thread limit as fesslid's
// engine reads and applies it.
#include "dgram/fesslid/fesslid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dgram/dispatch.h"
#include "dgram/listener.h"
#include "dgram/ports.h"
#include "dgram/state.h"
#include "dgram/vconn.h"
#include "runtime/ctl/csvr.h"
#include "runtime/log/morvalog.h"
#include "tests/support/dgram_packets.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/netbios.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;

// Keeps each character as one byte and adds no terminating zero.
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// What one decoding call left behind, gathered so that a test can check it piece by piece.
struct decoded {
  int result;
  // Empty unless the name was decoded into an output buffer.
  std::string name;
  // The name's last byte as 0 to 255, or -1 when there is none to report.
  int suffix;
  // Where the position argument stood after the call, also after a failure.
  int position;
};

// A limit of -1 stands for the whole buffer. With output false the decoder gets a null buffer, and
// only the result and the position are reported.
decoded decode(const bytes& b, int start = 0, int limit = -1, bool output = true) {
  char out[NETBIOS_NAME_SIZE];
  // Filled with a byte that is not zero, so that a terminator the decoder did not write cannot
  // pass unnoticed as one.
  memset(out, 0x7E, sizeof out);
  int at = start;
  const int r = netbios_name_decode(b.data(), &at, limit < 0 ? static_cast<int>(b.size()) : limit,
                                    output ? out : nullptr);
  // The buffer is looked at only after a success; after a failure its content is not relied on.
  if (r != NETBIOS_NAME_DECODED || !output) return {r, "", -1, at};
  // The cast keeps a suffix of 0x80 or more from turning negative, so it cannot be confused with
  // the -1 above.
  return {r, out, static_cast<uint8_t>(out[NETBIOS_SUFFIX_AT]), at};
}

// Each byte becomes two letters, 'A' plus the high and 'A' plus the low half: 'F' is 0x46 and
// gives "EG", a blank is 0x20 and gives "CA". The length byte stands in a string literal of its
// own because the 'E' after it would otherwise be read as part of the hex escape.
TEST(NetbiosName, TheRfc1001Example) {
  // RFC 1001 14.1: "FRED" padded with blanks to 16 bytes.
  bytes fred = text_bytes(std::string("\x20") + "EGFCEFEECACACACACACACACACACACACA");
  // The zero-length label that ends a name without a scope.
  fred.push_back(0);
  EXPECT_EQ(netbios_encoded_name("FRED", ' '), fred) << "the tests' own encoder agrees";
  const decoded d = decode(fred);
  EXPECT_EQ(d.result, NETBIOS_NAME_DECODED);
  EXPECT_EQ(d.name, "FRED");
  // The padding fills all 16 bytes, so the last one, the suffix, is a blank as well.
  EXPECT_EQ(d.suffix, ' ');
  // One length byte, 32 letters and the closing zero: 1 + 32 + 1 = 34, the first byte after the
  // name.
  EXPECT_EQ(d.position, 34);
  // With its scope, as in the RFC's example of a full name.
  const decoded scoped = decode(netbios_encoded_name("FRED", ' ', "NETBIOS.COM"));
  EXPECT_EQ(scoped.result, NETBIOS_NAME_DECODED);
  // The scope's labels are appended in plain form, joined by dots, while the first label is the
  // one that is decoded.
  EXPECT_EQ(scoped.name, "FRED.NETBIOS.COM");
}

// The inputs are mostly damaged copies of one good name, each with a single change, so a refusal
// can be traced to that change.
TEST(NetbiosName, DecodingTable) {
  const bytes ws = netbios_encoded_name("WORKSTATION1", 0x00);
  bytes bad_letter = ws;
  // The letters start at byte 1, so byte 5 opens the third pair. 'Q' is the first letter past 'P',
  // which stands for 15, the highest half-byte.
  bad_letter[5] = 'Q';
  bytes lower = ws;
  // The letter itself would be in range as a capital. The encoding has no lower case.
  lower[1] = 'e';
  bytes unterminated = ws;
  // Takes away the closing zero, so the name runs to the end of the buffer without being ended.
  unterminated.pop_back();
  bytes scope_past = ws;
  scope_past.back() = 9;  // a label of 9 bytes where the datagram ends
  bytes long_scope = ws;
  long_scope.pop_back();
  // That makes 335 characters, well past 256, although each label has the permitted length of 63.
  for (int i = 0; i < 5; i++) {  // 15 + 5 * 64 characters
    long_scope.push_back(63);
    long_scope.insert(long_scope.end(), 63, 'x');
  }
  long_scope.push_back(0);
  // The 15 name bytes are all blanks. Trimming stops at one blank, so the decoded name is not
  // empty.
  bytes blanks = netbios_encoded_name("", 0x1b);
  // "EG" decodes to 'F'; the third letter has no partner and is ignored, not refused.
  const bytes odd = {3, 'E', 'G', 'F', 0};
  const bytes short_name = {2, 'E', 'G', 0};

  // A limit of -1 means the full input. The limit of 33 cuts just the last byte, the closing zero,
  // off the 34 bytes of the good name.
  struct {
    const char* what;
    bytes input;
    int limit;
    int result;
    const char* name;
  } cases[] = {
      {"16 bytes, suffix apart", ws, -1, NETBIOS_NAME_DECODED, "WORKSTATION1"},
      {"all blanks keep one", blanks, -1, NETBIOS_NAME_DECODED, " "},
      {"odd length: the last letter unpaired", odd, -1, NETBIOS_NAME_DECODED, "F"},
      {"one byte", short_name, -1, NETBIOS_NAME_DECODED, "F"},
      {"empty first label", {0, 0, 0}, -1, NETBIOS_NAME_EMPTY, ""},
      {"fewer than 3 bytes", {2, 'E'}, -1, NETBIOS_NAME_MALFORMED, ""},
      {"label of 64",
       [] {
         // The buffer has 70 bytes and the label needs 1 + 64 = 65, so it fits: the length alone,
         // above the maximum of 63, is reason enough to refuse it.
         bytes b(70, 'A');
         b[0] = 64;
         return b;
       }(),
       -1, NETBIOS_NAME_MALFORMED, ""},
      {"label past the limit", ws, 33, NETBIOS_NAME_MALFORMED, ""},
      {"letter beyond P", bad_letter, -1, NETBIOS_NAME_MALFORMED, ""},
      {"lower-case letter", lower, -1, NETBIOS_NAME_MALFORMED, ""},
      {"no zero byte", unterminated, -1, NETBIOS_NAME_MALFORMED, ""},
      {"scope label past the end", scope_past, -1, NETBIOS_NAME_MALFORMED, ""},
      {"longer than 256 characters", long_scope, -1, NETBIOS_NAME_MALFORMED, ""},
  };
  // Each case runs twice, with an output buffer and without one, since the decoder accepts a null
  // output for a mere check.
  for (const auto& c : cases) {
    const decoded d = decode(c.input, 0, c.limit);
    EXPECT_EQ(d.result, c.result) << c.what;
    if (c.result == NETBIOS_NAME_DECODED) {
      EXPECT_EQ(d.name, c.name) << c.what;
    }
    // Without an output only the result is given, and it is the same.
    EXPECT_EQ(decode(c.input, 0, c.limit, false).result, c.result) << c.what;
  }
  EXPECT_EQ(decode(blanks).suffix, 0x1b);
  // On a failure the position is left at the pair that could not be decoded.
  EXPECT_EQ(decode(bad_letter).position, 5) << "the pair with the bad letter";
  int at = 0;
  // A missing buffer and a missing position are reported by a result of their own, apart from
  // malformed input.
  EXPECT_EQ(netbios_name_decode(nullptr, &at, 10, nullptr), NETBIOS_NAME_MISSING);
  EXPECT_EQ(netbios_name_decode(ws.data(), nullptr, 10, nullptr), NETBIOS_NAME_MISSING);
}

// The module keeps its name cache, mailslot list and settings between calls, so they are reset
// before and after each test.
class Fesslid : public ::testing::Test {
 protected:
  void SetUp() override {
    test_config_dir();
    fesslid_reset();
  }
  // The configuration is emptied and the mailslot file put away before the reset, so the next test
  // finds neither keys nor a list.
  void TearDown() override {
    config("");
    retire_file(fessli());
    fesslid_reset();
  }
  // The clock moves with the write so that the configuration cache notices the new text at the
  // next read.
  void config(const std::string& text) {
    replace_file(test_config_dir() + "/config.cf", text);
    clock.advance(16);
  }
  // Loads the list at once, without waiting for the timer tick that does it in the running
  // program.
  void mailslots(const std::string& text) {
    replace_file(fessli(), text);
    mailslot_list_load();
  }
  static std::string fessli() { return test_config_dir() + "/fessli.cf"; }
  // Takes the port in host order. A listener that is found is held for the caller and has to be
  // released again, even for a mere yes or no.
  static bool listening(uint16_t port) {
    dgram_listener* l = listener_find(htons(port), htons(40000), 0, nullptr);
    if (!l) return false;
    listener_release(l, 1, 0);
    return true;
  }
  // Each test starts 1000 seconds after the one before, the first at 1700801000. Whatever the
  // process remembers from an earlier test thus lies in the past, as long as a test moves its
  // clock by less than that.
  static time_t next_start() {
    static time_t start = 1700800000;
    return start += 1000;
  }
  FakeClock clock{next_start()};
  LogCapture log;
};

// The cache is keyed by the name without its suffix: the entry put with 0x20 replaces the address
// stored with 0x00, and the count stays at 1.
TEST_F(Fesslid, NameCacheRemembersTheLastAddress) {
  char addr[DGRAM_ADDR_TEXT_SIZE];
  EXPECT_EQ(netbios_name_cache_get("WORKSTATION1", addr), 0);
  ASSERT_EQ(netbios_name_cache_put("WORKSTATION1", 0x00, ipgen_addr("192.0.2.5")), 0);
  ASSERT_EQ(netbios_name_cache_get("WORKSTATION1", addr), 1);
  EXPECT_STREQ(addr, "192.0.2.5");
  ASSERT_EQ(netbios_name_cache_put("WORKSTATION1", 0x20, ipgen_addr("192.0.2.6")), 0);
  ASSERT_EQ(netbios_name_cache_get("WORKSTATION1", addr), 1);
  EXPECT_STREQ(addr, "192.0.2.6");
  EXPECT_EQ(netbios_name_cache_get("workstation1", addr), 0) << "names compare exactly";
  EXPECT_EQ(netbios_name_cache_count(), 1);
}

// Puts three times as many names as the cache holds. The bound has to hold after each put, and a
// name put again from time to time has to survive although it is older than most of the flood.
TEST_F(Fesslid, NameCacheStaysBoundedUnderAFloodAndKeepsNamesInUse) {
  const uint32_t home = ipgen_addr("192.0.2.5");
  ASSERT_EQ(netbios_name_cache_put("WORKSTATION1", 0, home), 0);
  char addr[DGRAM_ADDR_TEXT_SIZE];
  for (int i = 0; i < 3 * NETBIOS_NAME_CACHE_SIZE; i++) {
    ASSERT_EQ(netbios_name_cache_put(("FLOOD" + std::to_string(i)).c_str(), 0, ipgen_addr("203.0.113.9")), 0);
    // The workstation keeps talking, though far less often than the flood.
    if (i % 1000 == 0) {
      // Putting a name that is already there counts as use. Without this the workstation would be
      // as old as FLOOD0, which is gone at the end.
      ASSERT_EQ(netbios_name_cache_put("WORKSTATION1", 0, home), 0);
    }
    ASSERT_LE(netbios_name_cache_count(), NETBIOS_NAME_CACHE_SIZE);
  }
  // The flood ends with the cache full, not emptied by the evictions.
  EXPECT_EQ(netbios_name_cache_count(), NETBIOS_NAME_CACHE_SIZE);
  EXPECT_EQ(netbios_name_cache_get("WORKSTATION1", addr), 1);
  EXPECT_EQ(netbios_name_cache_get("FLOOD0", addr), 0) << "an early name of the flood has gone";
  EXPECT_EQ(netbios_name_cache_get(("FLOOD" + std::to_string(3 * NETBIOS_NAME_CACHE_SIZE - 1)).c_str(), addr),
            1);
  // Names are dropped without a word in the log, however many they are.
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// An entry is a name and a number separated by white space, with line breaks and blank lines of no
// importance. 0 admits every mailslot that begins with the name; 1, or another number such as 7,
// admits just the name itself.
TEST_F(Fesslid, MailslotListAdmitsByPrefixOrExactNameInAnyCase) {
  struct {
    const char* file;
    const char* mailslot;
    bool admitted;
  } cases[] = {
      {"\\MAILSLOT\\BROWSE 0", "\\MAILSLOT\\BROWSE", true},
      {"\\MAILSLOT\\BROWSE 0", "\\mailslot\\browse\\more", true},
      {"\\MAILSLOT\\BROWSE 0", "\\MAILSLOT\\BROWS", false},
      {"\\MAILSLOT\\BROWSE 1", "\\mailslot\\Browse", true},
      {"\\MAILSLOT\\BROWSE 1", "\\MAILSLOT\\BROWSE2", false},
      {"\\MAILSLOT\\BROWSE 7", "\\MAILSLOT\\BROWSE2", false},
      // Overlapping entries: any one that matches admits, whatever the order.
      {"\\MAILSLOT\\ 0\n\\MAILSLOT\\BROWSE 1", "\\MAILSLOT\\NET\\NETLOGON", true},
      {"\\MAILSLOT\\BROWSE 1\n\\MAILSLOT\\ 0", "\\MAILSLOT\\NET\\NETLOGON", true},
      {"\\MAILSLOT\\BROWSE 1 \\MAILSLOT\\BROWSE 0", "\\MAILSLOT\\BROWSE\\X", true},
      {"\\MAILSLOT\\LANMAN 1\n\n   \\MAILSLOT\\BROWSE\t0\n", "\\MAILSLOT\\BROWSE", true},
      {"", "\\MAILSLOT\\BROWSE", false},
  };
  for (const auto& c : cases) {
    // Each load replaces the list, so a case is judged by its own entries and not by those of the
    // case before. An empty file gives a list that admits nothing.
    mailslots(c.file);
    EXPECT_EQ(mailslot_allowed(c.mailslot), c.admitted ? 1 : 0) << c.file << " / " << c.mailslot;
  }
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// A file is taken whole or not at all. In the first case the LANMAN entry is good and the next one
// lacks its number; LANMAN must stay refused all the same.
TEST_F(Fesslid, MailslotFileThatDoesNotParseKeepsTheCurrentList) {
  mailslots("\\MAILSLOT\\BROWSE 1\n");
  struct {
    std::string file;
    const char* complaint;
  } cases[] = {
      {"\\MAILSLOT\\LANMAN 1\n\\MAILSLOT\\BROWSE",
       "301 Internal warning: unexpected error while parsing line 1"},
      {"\\MAILSLOT\\LANMAN one", "301 Internal warning: unexpected error while parsing line 0"},
      {std::string(300, 'M') + " 0\n", "301 Internal warning: unexpected error while parsing line 0"},
  };
  for (const auto& c : cases) {
    log.clear();
    mailslots(c.file);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.complaint}) << c.file;
    // The list from before the loop is still the one in force, after each of the failed loads.
    EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\BROWSE"), 1);
    EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\LANMAN"), 0);
  }
  retire_file(fessli());
  mailslot_list_load();
  EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\BROWSE"), 1) << "a file that cannot be opened changes nothing";
}

// ---- The forward hook on one datagram

// A client's datagram with the NetBIOS payload, placed as the engine has it
// when the hook runs: validated, and with the address and port it goes out
// with.
packet_ptr netbios_packet(const bytes& payload, const std::string& src = "192.0.2.2", bool checksum = true) {
  ipgen_udp shape;
  shape.src = src;
  shape.sport = 138;
  shape.dst = "198.51.100.2";
  shape.dport = 138;
  shape.payload = payload;
  shape.checksum = checksum;
  packet_ptr p = packet_of(ipgen_build(shape));
  dgram_meta* m = dgram_meta_of(p.get());
  // 20 bytes of IP header without options and 8 of UDP header come before the payload.
  m->payload_offset = 28;
  m->payload_length = static_cast<int>(payload.size());
  // The firewall's side of the conversation, in network order. These two fields are what the hook
  // copies into the NetBIOS header.
  m->send_src_addr = ipgen_addr("198.51.100.1");
  m->send_src_port = htons(11005);
  return p;
}

// Runs the hook without a connection. It gets the address of a pointer and could put another
// packet there, which packet_ptr would not know of, so the pointer is checked to be unchanged.
int forward(packet_ptr& p) {
  dgram_packet* raw = p.get();
  const int r = netbios_forward(nullptr, &raw);
  EXPECT_EQ(raw, p.get()) << "the hook keeps the packet";
  return r;
}

// From the end of the IP and UDP headers to the end of the packet as the hook left it.
bytes payload_of(const packet_ptr& p) { return bytes(p->data + 28, p->data + p->length); }

TEST_F(Fesslid, ForwardWritesTheFirewallsAddressIntoTheHeader) {
  mailslots("\\MAILSLOT\\BROWSE 0\n");
  for (bool checksum : {true, false}) {
    nbds_shape shape;
    packet_ptr p = netbios_packet(nbds_build(shape), "192.0.2.2", checksum);
    EXPECT_EQ(forward(p), DGRAM_FORWARD_WRITE) << log.dump();
    const bytes nb = payload_of(p);
    // Bytes 4 to 7 of the NetBIOS header hold the source address, 8 and 9 the port, high byte
    // first: 11005 is 42 * 256 + 253 and gives the bytes 42 and 253.
    EXPECT_EQ(bytes(nb.begin() + 4, nb.begin() + 10), (bytes{198, 51, 100, 1, 11005 >> 8, 11005 & 0xFF}));
    if (checksum) {
      // The payload has changed under the UDP checksum, so the hook has to bring the checksum up
      // to date as well.
      EXPECT_TRUE(ipgen_udp_checksum_ok(bytes_of(p.get())));
    } else {
      // Bytes 26 and 27 are the UDP checksum, 6 bytes into the UDP header. Zero means that the
      // sender made none, and the rewrite must not turn that into a wrong one.
      EXPECT_EQ(bytes_of(p.get())[26] | bytes_of(p.get())[27], 0) << "no checksum stays none";
    }
    // Built a second time from the same shape, as the state before the rewrite, for comparing
    // everything from byte 10 on.
    bytes rest = nbds_build(shape);
    EXPECT_EQ(bytes(nb.begin() + 10, nb.end()), bytes(rest.begin() + 10, rest.end()))
        << "nothing else changed";
  }
  char addr[DGRAM_ADDR_TEXT_SIZE];
  // The address remembered is the one the datagram came from, not the firewall's that was written
  // into it.
  ASSERT_EQ(netbios_name_cache_get("WORKSTATION1", addr), 1) << "the source name learnt";
  EXPECT_STREQ(addr, "192.0.2.2");
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// The same datagrams go through the hook twice, first with the filter on, which is the default,
// and then with it off. That shows which drops are due to the filter alone.
TEST_F(Fesslid, MailslotFilterDropsWhatTheListDoesNotAdmit) {
  mailslots("\\MAILSLOT\\BROWSE 1\n");
  nbds_shape lanman;
  lanman.mailslot = "\\MAILSLOT\\LANMAN";
  nbds_shape not_smb;
  // A well-formed NetBIOS datagram whose data is not an SMB transaction. It names no mailslot, so
  // it is dropped with nothing logged.
  not_smb.smb = false;
  not_smb.data = bytes(60, 0x11);
  nbds_shape control;
  // The sender chooses this name. The newline in it must not start a log line of its own, so
  // control bytes are written as escapes and backslashes are doubled.
  control.mailslot = "\\MAILSLOT\\BROWSE\n238 fesslid forged\x01";
  nbds_shape unique;
  unique.type = 0x10;
  // In lower case, while the list has capitals: an exact entry also ignores case.
  unique.mailslot = "\\mailslot\\browse";

  struct {
    const char* what;
    nbds_shape shape;
    int filtered;  // result with the filter on
    const char* logged;
  } cases[] = {
      {"admitted", nbds_shape{}, DGRAM_FORWARD_WRITE, nullptr},
      {"direct unique, in other case", unique, DGRAM_FORWARD_WRITE, nullptr},
      {"another mailslot", lanman, DGRAM_FORWARD_DROP_CLOSE,
       "238 fesslid Notice: denied packet associated with mail slot \\\\MAILSLOT\\\\LANMAN"},
      {"control bytes escaped", control, DGRAM_FORWARD_DROP_CLOSE,
       "238 fesslid Notice: denied packet associated with mail slot "
       "\\\\MAILSLOT\\\\BROWSE\\n238 fesslid forged\\001"},
      {"no SMB transaction", not_smb, DGRAM_FORWARD_DROP_CLOSE, nullptr},
  };
  for (const auto& c : cases) {
    log.clear();
    packet_ptr p = netbios_packet(nbds_build(c.shape));
    EXPECT_EQ(forward(p), c.filtered) << c.what;
    EXPECT_EQ(log.texts(), c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{})
        << c.what;
  }
  // With the filter off every well-formed datagram goes.
  engine_setup setup;
  // The harness makes fesslid the running program, so that the key under its prefix is the one
  // that is read.
  setup.program = &fesslid_program;
  EngineHarness engine(setup);
  config("fesslid.mailslot_filter=0\n");
  // Writing the file does not change the filter. The module works with a setting of its own, which
  // this call refreshes.
  netbios_apply_config();
  for (const auto& c : cases) {
    packet_ptr p = netbios_packet(nbds_build(c.shape));
    EXPECT_EQ(forward(p), DGRAM_FORWARD_WRITE) << c.what;
  }
}

TEST_F(Fesslid, BadDatagramsAreDroppedWithoutReadingPastThem) {
  // This prefix admits any mailslot below \MAILSLOT\, so the drops that follow come from the
  // damage and not from the list.
  mailslots("\\MAILSLOT\\ 0\n");
  const bytes good = nbds_build(nbds_shape{});
  // The 14 bytes of NetBIOS header and two encoded names of 34 bytes each: the data starts at byte
  // 82.
  const size_t names_end = 14 + 34 + 34;
  bytes bad_source = good;
  // Byte 20 lies among the letters of the source name, which has its length at byte 14.
  bad_source[20] = 'z';
  bytes bad_destination = good;
  // Byte 51 is the third letter of the destination name, whose length stands at byte 48.
  bad_destination[14 + 34 + 3] = 0xFF;
  bytes long_label = good;
  long_label[14] = 0xC0;  // a compression pointer is no length
  bytes past_end = good;
  past_end[14 + 34] = 60;  // the destination's label runs past the datagram
  bytes words_past = good;
  // The SMB header takes 32 bytes, so its word count is at byte 114. 255 words would need 510
  // bytes more.
  words_past[names_end + 32] = 0xFF;  // 255 words: the name beyond the datagram
  // Cuts the datagram after the first five characters of the mailslot name, "\MAIL", with no zero
  // byte following.
  bytes unterminated_mailslot(good.begin(), good.begin() + static_cast<long>(names_end + 69 + 5));

  struct {
    const char* what;
    bytes payload;
  } cases[] = {
      {"empty", {}},
      {"13 bytes", bytes(good.begin(), good.begin() + 13)},
      {"header only", bytes(good.begin(), good.begin() + 14)},
      {"source name cut", bytes(good.begin(), good.begin() + 30)},
      {"destination name cut", bytes(good.begin(), good.begin() + 60)},
      {"source not an encoding", bad_source},
      {"destination not an encoding", bad_destination},
      {"label length 0xC0", long_label},
      {"label past the end", past_end},
      {"SMB header cut", bytes(good.begin(), good.begin() + static_cast<long>(names_end + 34))},
      {"word count past the end", words_past},
  };
  for (const auto& c : cases) {
    // Each in a packet of exactly its size, so that a read past it is a
    // read past the allocation.
    packet_ptr p = netbios_packet(c.payload);
    EXPECT_EQ(forward(p), DGRAM_FORWARD_DROP_CLOSE) << c.what;
    dgram_packet* raw = p.get();
    char addr[DGRAM_ADDR_TEXT_SIZE];
    int port = 0;
    // The destination hook reads the same bytes on its own account and has to refuse them too, not
    // rely on the forward hook having run.
    EXPECT_EQ(netbios_find_destination(raw, addr, &port), -1) << c.what;
  }
  // A mailslot name the datagram ends in the middle of is read to its end.
  mailslots("\\MAIL 1\n");
  // The list now holds exactly "\MAIL", so the datagram is admitted only if the name was read to
  // the last byte and no further.
  packet_ptr p = netbios_packet(unterminated_mailslot);
  EXPECT_EQ(forward(p), DGRAM_FORWARD_WRITE);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// The three results: 0 for an address taken from the name cache, 1 for the firewall's own name, -1
// for a name nobody has used.
TEST_F(Fesslid, DestinationByNameFromTheCacheOrTheFirewallItself) {
  nbds_shape from_ws;
  packet_ptr learnt = netbios_packet(nbds_build(from_ws), "192.0.2.5");
  // Called for its side effect, the entry for WORKSTATION1 in the name cache. The verdict on the
  // datagram does not matter here.
  forward(learnt);

  char host[256] = "";
  // The buffer starts as zeros and its last byte is not offered to the call, so the name is
  // terminated even if it had to be cut.
  gethostname(host, sizeof host - 1);
  struct {
    std::string destination;
    int result;
    const char* addr;
  } cases[] = {
      {"WORKSTATION1", 0, "192.0.2.5"}, {"NOBODY", -1, ""}, {host, 1, nullptr},  // the firewall's own address
  };
  for (const auto& c : cases) {
    nbds_shape to;
    to.type = 0x10;
    to.source = "SERVER";
    to.destination = c.destination;
    packet_ptr p = netbios_packet(nbds_build(to), "198.51.100.2");
    char addr[DGRAM_ADDR_TEXT_SIZE] = "";
    int port = 0;
    EXPECT_EQ(netbios_find_destination(p.get(), addr, &port), c.result) << c.destination;
    // The port is set to 138, in network order, in all three cases, also when no address is found.
    EXPECT_EQ(port, htons(138));
    if (c.addr) {
      EXPECT_STREQ(addr, c.addr) << c.destination;
    } else {
      // The address depends on the machine that runs the test, so the check is limited to there
      // being one.
      EXPECT_NE(addr[0], '\0') << "the address the host name resolves to";
    }
  }
}

// ---- The program and its reloads

TEST_F(Fesslid, OptionsAsTheProgramRunsWithThem) {
  config("");
  proxy_options o;
  dgram_program_options(&fesslid_program, &o);
  // The two owned parts are released at once. The fields checked below are plain values and
  // function pointers and stay readable.
  free(o.pass_ports);
  if (o.rule_cache_enabled) tr_RCacheDestroy(&o.rule_cache);
  EXPECT_STREQ(fesslid_program.prefix, "fesslid");
  EXPECT_EQ(o.hooks.on_forward, netbios_forward);
  EXPECT_EQ(o.hooks.find_destination, netbios_find_destination);
  EXPECT_EQ(o.hooks.on_timer, fesslid_on_timer);
  EXPECT_EQ(o.deny_action, DGRAM_DENY_JUST_DROP);
  // The ends of the range are in network order, while fixed_server_port below is a host-order
  // number.
  EXPECT_EQ(o.low_unnumbered_port, htons(11001));
  EXPECT_EQ(o.high_unnumbered_port, htons(12000));
  EXPECT_EQ(o.fixed_server_port, 138);
  EXPECT_EQ(o.server_dispatch_mode, 0);
  char id[DGRAM_PROTOCOL_ID_SIZE];
  const uint16_t port = htons(138);
  // The protocol id is just the listener's name; the port is not added to it.
  EXPECT_EQ(fesslid_make_protocol_id(id, &port, "fessli"), 0);
  EXPECT_STREQ(id, "fessli");

  // The low end is above the high end, so the pair is refused as a whole and both defaults come
  // back. The deny action is read without regard to case and is not affected by the bad range.
  config(
      "fesslid.low_unnumbered_port=12000\nfesslid.high_unnumbered_port=11001\nfesslid.deny_action=Port_"
      "Unreachable\n");
  log.clear();
  dgram_program_options(&fesslid_program, &o);
  free(o.pass_ports);
  if (o.rule_cache_enabled) tr_RCacheDestroy(&o.rule_cache);
  EXPECT_EQ(o.deny_action, DGRAM_DENY_PORT_UNREACHABLE);
  EXPECT_TRUE(
      log.contains("404 error in config file (line ?: config.cf): invalid range 12000-11001 for "
                   "fesslid.low_unnumbered_port - fesslid.high_unnumbered_port. Will use default "
                   "range 11001-12000"))
      << log.dump();
}

// Follows the start of the program. The listener comes from the first reconfiguration and the
// mailslot list from the first timer tick, so between the two the port is open but no mailslot is
// admitted.
TEST_F(Fesslid, ListenerAtTheFirstChangeTestAndTheListAtTheFirstTick) {
  engine_setup setup;
  setup.program = &fesslid_program;
  EngineHarness engine(setup);
  config("fesslid.timeout=300\n");
  replace_file(fessli(), "\\MAILSLOT\\BROWSE 1\n");
  fesslid_on_reconfigure(0);
  EXPECT_TRUE(listening(138));
  EXPECT_TRUE(log.contains("122 Daemon listening on port(s): 138/udp")) << log.dump();
  // A listener found this way is held and must be released, as is done once its entry has been
  // checked.
  dgram_listener* l = listener_find(htons(138), htons(1), 0, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->entry.timeout, 300);
  EXPECT_STREQ(l->entry.name, "fessli");
  // INADDR_NONE stands for no redirection.
  EXPECT_EQ(l->entry.redirect_addr, INADDR_NONE);
  listener_release(l, 1, 0);
  EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\BROWSE"), 0) << "refused until the first tick";

  clock.advance(10);
  // The second argument is the time of the tick before, 10 seconds earlier.
  fesslid_on_timer(clock.now(), clock.now() - 10);
  EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\BROWSE"), 1);

  // An edit is read at the first tick a minute after the last check.
  const time_t checked = clock.now();
  replace_file(fessli(), "\\MAILSLOT\\LANMAN 1\n");
  config("fesslid.mailslot_filter=0\n");
  // config() has already moved the clock 16 seconds, so these ticks come 26, 36, 46 and 56 seconds
  // after the last check, and none of them may read the file.
  while (clock.now() + 10 < checked + 60) {
    clock.advance(10);
    fesslid_on_timer(clock.now(), clock.now() - 10);
    EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\LANMAN"), 0) << clock.now() - checked << " s after";
  }
  // Exactly 60 seconds after the last check is enough; the minute need not be exceeded.
  clock.set(checked + 60);
  fesslid_on_timer(clock.now(), clock.now() - 10);
  EXPECT_EQ(mailslot_allowed("\\MAILSLOT\\LANMAN"), 1);
  // The filter went off with the same check, without a restart.
  nbds_shape not_smb;
  not_smb.smb = false;
  packet_ptr p = netbios_packet(nbds_build(not_smb));
  EXPECT_EQ(forward(p), DGRAM_FORWARD_WRITE);

  log.clear();
  // Another reconfiguration with a changed timeout. A second line "122" would mean that the
  // listener had been installed anew.
  config("fesslid.timeout=30\n");
  fesslid_on_reconfigure(0);
  EXPECT_FALSE(log.contains("122 ")) << "the listener is installed once";
}

TEST_F(Fesslid, DisabledProgramEndsAtTheNextChangeTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program is enabled at the first reconfiguration and disabled at the second, which has to
  // exit with status 0. Status 5 would show that the call returned. The log is copied to stderr
  // because the expected text is looked for there.
  EXPECT_EXIT(
      {
        engine_setup setup;
        setup.program = &fesslid_program;
        EngineHarness engine(setup);
        fesslid_on_reconfigure(0);
        config("fesslid=false\n");
        morvalog_set_tap([](int, const char* text) { fprintf(stderr, "%s\n", text); });
        fesslid_on_reconfigure(0);
        _exit(5);
      },
      ::testing::ExitedWithCode(0), "118 daemon exiting -- fesslid has been disabled");
}

// ---- Whole conversations through the engine

class FesslidEngine : public Fesslid {
 protected:
  // The same ports and deny action as the program's defaults, with the authorizations answered by
  // the harness, so that a test need not take them one by one.
  static engine_setup setup() {
    engine_setup s;
    s.program = &fesslid_program;
    s.server_dispatch_mode = 0;
    s.fixed_server_port = 138;
    s.low_unnumbered = 11001;
    s.high_unnumbered = 12000;
    s.deny_action = DGRAM_DENY_JUST_DROP;
    s.auto_authorize = true;
    return s;
  }
  // The order matters: the module is reset before the engine exists, then the files are written,
  // then the reconfiguration brings the listener and the tick the mailslot list. Anything written
  // so far is thrown away.
  void SetUp() override {
    Fesslid::SetUp();
    engine = std::make_unique<EngineHarness>(setup());
    config("");
    replace_file(fessli(), "\\MAILSLOT\\BROWSE 0\n");
    fesslid_on_reconfigure(0);
    fesslid_on_timer(clock.now(), clock.now() - 10);
    engine->take_written();
  }
  void TearDown() override {
    // The engine goes first, because its conversations call the module's hooks and must be gone
    // when the module is reset.
    engine.reset();
    Fesslid::TearDown();
  }
  // A NetBIOS datagram between the two hosts' ports 138, as the driver
  // hands it over.
  static std::vector<uint8_t> netbios_record(const std::string& src, const std::string& dst,
                                             const nbds_shape& shape, uint16_t flags) {
    // The string is built from the two iterators and so keeps the zero bytes that a NetBIOS
    // datagram is full of.
    const bytes b = nbds_build(shape);
    return EngineHarness::from(src, 138, dst, 138, std::string(b.begin(), b.end()), flags);
  }
  // The datagram arrives; what the driver got once the connection's worker
  // is done.
  std::vector<written_dgram> arrive(const std::vector<uint8_t>& record) {
    // settle() has to come before the take: the worker writes on its own thread, and an earlier
    // look could find nothing yet.
    engine->arrive(record);
    engine->settle();
    return engine->take_written();
  }
  // A pointer, so that the engine can be built in the middle of SetUp and destroyed before the
  // base class's TearDown.
  std::unique_ptr<EngineHarness> engine;
};

TEST_F(FesslidEngine, ConversationsByAddressAndByName) {
  nbds_shape announce;
  announce.src_addr = "192.0.2.5";
  auto out = arrive(EngineHarness::from("192.0.2.5", 138, "198.51.100.2", 138, ""));
  // (An empty payload: dropped by the hook, the connection closed.)
  EXPECT_TRUE(out.empty());
  // Clears away the closed connection, so the next datagram from the same host and port starts a
  // new one.
  engine->drain();

  out = arrive(netbios_record("192.0.2.5", "198.51.100.2", announce, 0x0002));
  ASSERT_EQ(out.size(), 1u) << log.dump();
  EXPECT_EQ(out[0].src, "198.51.100.1");
  EXPECT_EQ(out[0].dst, "198.51.100.2");
  EXPECT_EQ(out[0].dport, 138);
  EXPECT_TRUE(out[0].checksums_ok);
  const std::vector<uint8_t>& nb = out[0].payload;
  ASSERT_GT(nb.size(), 10u);
  EXPECT_EQ(bytes(nb.begin() + 4, nb.begin() + 8), (bytes{198, 51, 100, 1}));
  // The port inside the NetBIOS header has to be the one in the UDP header, which is known only
  // once the conversation has been given its port.
  EXPECT_EQ((nb[8] << 8) | nb[9], out[0].sport) << "the port it is sent from";
  EXPECT_GE(out[0].sport, 11001);
  EXPECT_LE(out[0].sport, 12000);

  // The server answers the firewall by name: the datagram goes to where
  // WORKSTATION1 was last seen, port 138, as the conversation's answer
  // (from the address the client sent to).
  nbds_shape reply;
  reply.type = 0x10;
  reply.src_addr = "198.51.100.2";
  reply.source = "SERVER";
  reply.destination = "WORKSTATION1";
  reply.destination_suffix = 0x00;
  out = arrive(netbios_record("198.51.100.2", "198.51.100.1", reply, 0x0005));
  ASSERT_EQ(out.size(), 1u) << log.dump();
  EXPECT_EQ(out[0].dst, "192.0.2.5");
  EXPECT_EQ(out[0].dport, 138);
  EXPECT_EQ(out[0].src, "198.51.100.2");
  EXPECT_EQ(out[0].sport, 138);
  EXPECT_TRUE(out[0].checksums_ok);

  // A mailslot the list does not admit: nothing written, the notice logged.
  nbds_shape other = announce;
  // This name does not begin with \MAILSLOT\BROWSE, the one prefix in the list. Being part of a
  // conversation that is already open does not help it.
  other.mailslot = "\\MAILSLOT\\NET\\NETLOGON";
  out = arrive(netbios_record("192.0.2.5", "198.51.100.2", other, 0x0002));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains(
      "238 fesslid Notice: denied packet associated with mail slot \\\\MAILSLOT\\\\NET\\\\NETLOGON"))
      << log.dump();
}

// ---- The authorization-thread limit of fesslid's engine

TEST_F(Fesslid, ThreadLimitReadAsWrittenWithoutAPause) {
  ProgramScope program(fesslid_program);
  struct {
    const char* config;
    int limit;
  } cases[] = {
      {"", 256},
      {"fesslid.csvr.max_conns=17\n", 17},
      {"fesslid.csvr.max_conns=0\n", 0},
      {"fesslid.csvr.max_conns=-3\n", -3},
  };
  for (const auto& c : cases) {
    // The pause key is there to be ignored.
    config(std::string(c.config) + "fesslid.time_wait_thread=500\n");
    log.clear();
    dgram_read_thread_settings();
    EXPECT_EQ(dgram_thread_limit, c.limit) << c.config;
    EXPECT_EQ(dgram_time_wait_ms, 0) << c.config;
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"120 connections thread limit = " + std::to_string(c.limit)})
        << c.config;
  }
  // Puts the usual defaults back, because both settings are globals that outlive the test.
  dgram_thread_limit = 256;
  dgram_time_wait_ms = 1;
}

// Whole conversations whose workers are held in their rule check (a slow
// sarnex), so that they count as running: the limit is tested after the
// new connection was made and linked, and one that meets it is closed and
// leaves nothing behind.
class FesslidThreadLimit : public Fesslid {
 protected:
  // The real authorization side is switched on here, since the test is about its worker threads
  // and needs them to run and to be counted.
  static engine_setup setup() {
    engine_setup s;
    s.program = &fesslid_program;
    s.server_dispatch_mode = 0;
    s.fixed_server_port = 138;
    s.low_unnumbered = 11001;
    s.high_unnumbered = 12000;
    s.deny_action = DGRAM_DENY_JUST_DROP;
    s.real_authorize = true;
    return s;
  }
  static std::string client_host(int i) { return "192.0.2." + std::to_string(10 + i); }
  static std::vector<uint8_t> from_host(int i) {
    nbds_shape shape;
    shape.src_addr = client_host(i);
    // The low byte of the id is the number of the conversation and ends up in byte 3 of the
    // payload: for i = 2 the id is 0x3002 and the byte is 2. The test uses it to tell whose
    // datagram was written.
    shape.id = static_cast<uint16_t>(0x3000 + i);
    const bytes b = nbds_build(shape);
    return EngineHarness::from(client_host(i), 138, "198.51.100.2", 138, std::string(b.begin(), b.end()));
  }
  // Static because the allocation hook is a plain function, and atomic because workers on several
  // threads may call it.
  static std::atomic<int> stats_made;
  // Counts the request and passes it on to the default allocator, so the engine works as usual.
  static STATS_INFO* counted_stats() {
    stats_made++;
    return dgram_seams_default.stats.alloc();
  }
  // Starts from the operations in force and replaces the allocation alone; the others stay as they
  // are.
  static dgram_seams counting_stats() {
    dgram_stats_ops ops = dgram_seam.stats;
    ops.alloc = counted_stats;
    return seams_with(&dgram_seams::stats, ops);
  }
  // The text is of no interest here, just the number of entries that the call returns.
  static size_t control_entries() {
    char text[4096];
    return csvr_list_text(text, sizeof text);
  }
};

std::atomic<int> FesslidThreadLimit::stats_made{0};

TEST_F(FesslidThreadLimit, NewConversationsBeyondTheLimitAreClosedAndLeaveNothing) {
  // How many workers may run at once: one more than the limit, none below 0.
  struct {
    int limit;
    // A conversation is refused when the workers already running are more than the limit. With
    // limit 3 the fourth still finds 3 running and goes ahead, the fifth finds 4 and is closed.
    // With -1 even 0 running is too many.
    int running;
  } cases[] = {{-1, 0}, {-7, 0}, {0, 1}, {1, 2}, {3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    // The listener is installed once in the module's life, so without the reset the second round's
    // engine would have none.
    fesslid_reset();
    // Declared before the engine, so that the policy is still there while the engine is being
    // taken down.
    FakePolicy policy;
    EngineHarness engine(setup());
    SeamScope counting(counting_stats());
    stats_made = 0;
    // No mailslot list is loaded in this test. With the filter on, the datagrams would be dropped
    // whatever the limit.
    config("fesslid.mailslot_filter=0\n");
    fesslid_on_reconfigure(0);
    ASSERT_TRUE(listening(138));
    dgram_thread_limit = c.limit;

    // From here each worker stops in its rule check and keeps counting as running until release().
    policy.hold();
    for (int i = 0; i < c.running; i++) {
      engine.arrive(from_host(i));
      // Waits until this worker has really arrived before the next datagram is sent. Otherwise the
      // number running would depend on the timing of the threads.
      ASSERT_TRUE(policy.wait_held(i + 1)) << "conversation " << i << " in its rule check";
    }
    // Counters taken while the permitted conversations are held. The differences after the next
    // datagram belong to the refused one.
    const dgram_pool_counts vconns = dgram_pool_counters(&vconn_pool);
    const dgram_pool_counts nodes = dgram_pool_counters(&pdn_pool);
    const int free_ports = dgram_port_ring.free_count;
    log.clear();

    engine.arrive(from_host(c.running));
    // The whole log is compared: the refusal is one line and brings no others with it.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"301 Internal warning: create_connection could not queue "
                                                    "packet on authorization queue - exceed thread limit " +
                                                    std::to_string(c.limit)});
    // Made and linked, then closed: a record and a node taken and given back.
    const dgram_pool_counts vconns_after = dgram_pool_counters(&vconn_pool);
    const dgram_pool_counts nodes_after = dgram_pool_counters(&pdn_pool);
    // Gets and puts both rise by one. A put that failed to follow would be a leaked record, a
    // missing get would mean that the limit was tested before the connection was made.
    EXPECT_EQ(vconns_after.gets, vconns.gets + 1);
    EXPECT_EQ(vconns_after.puts, vconns.puts + 1);
    EXPECT_EQ(nodes_after.gets, nodes.gets + 1);
    EXPECT_EQ(nodes_after.puts, nodes.puts + 1);
    EXPECT_EQ(engine.active_count(), c.running);
    EXPECT_EQ(dgram_port_ring.free_count, free_ports) << "no port taken";
    EXPECT_EQ(control_entries(), static_cast<size_t>(c.running)) << "only the held conversations registered";
    EXPECT_EQ(stats_made.load(), c.running) << "no statistics record for the closed one";
    if (c.running == 0) {
      // With no conversation running, the refused one was the only node in the tree, so the tree
      // itself shows that it was unlinked.
      EXPECT_TRUE(rbtree_is_empty(&pdn_tree));
    }

    policy.release();
    engine.settle();
    const auto out = engine.take_written();
    ASSERT_EQ(out.size(), static_cast<size_t>(c.running)) << log.dump();
    // The held conversations have all been written by now, and none of the datagrams carries the
    // number of the refused one.
    for (const auto& w : out) EXPECT_NE(w.payload[3], static_cast<uint8_t>(c.running)) << "the closed one's";

    // With every worker done, the host whose conversation was closed starts
    // a new one, which runs unless the limit lets none start.
    log.clear();
    // The same host and port as the refused datagram: nothing left over from that attempt may
    // stand in the way.
    engine.arrive(from_host(c.running));
    engine.settle();
    EXPECT_EQ(engine.take_written().size(), c.running > 0 ? 1u : 0u) << log.dump();
    EXPECT_EQ(log.count("301 Internal warning: create_connection"), c.running > 0 ? 0u : 1u) << log.dump();
    engine.drain();
    EXPECT_EQ(control_entries(), 0u);
    // The range 11001 to 12000 has 1000 ports, and after the drain all of them are free again.
    EXPECT_EQ(dgram_port_ring.free_count, 1000) << "every port back";
  }
  // Set directly for each case, so the default has to be put back for the tests that follow.
  dgram_thread_limit = 256;
}

}  // namespace
