#include "policy/tunhndl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/temp_files.h"

namespace {

uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

std::string text_of(const tunnel_handle& h, size_t size = TUNHNDL_TEXT_SIZE) {
  char buf[TUNHNDL_TEXT_SIZE + 16];
  memset(buf, 'X', sizeof buf);
  tunhndl_format(buf, &h, size);
  return buf;
}

bool same(const tunnel_handle& a, const tunnel_handle& b) {
  return a.kind_index == b.kind_index && a.id == b.id && a.address == b.address;
}

// Handles whose text reads back to the same handle.
struct round_trip {
  tunnel_handle handle;
  const char* text;
};

TEST(TunnelHandle, FormatsAndParsesBackTheSameHandle) {
  const round_trip cases[] = {
      {{5u << 24 | 6, 7 | TUNNEL_ID_TOP_BIT, ip("10.0.0.1")}, "7.static.6@10.0.0.1"},
      {{2u << 24 | 4, TUNNEL_ID_TOP_BIT, 0}, "0.isakmp.4"},
      {{4u << 24 | 0x10, 3 | TUNNEL_ID_TOP_BIT, 0}, "3.mobile.16"},
      {{0, 12, 0}, "12"},
      {{0, 0, 0}, "0"},
      {{0, 0, ip("192.0.2.9")}, "0@192.0.2.9"},
      // The longest text there is: it must fit the buffer callers are told to give.
      {{2u << 24 | 0xfffffe, 0xffffffff, ip("255.255.255.255")},
       "2147483647.isakmp.16777214@255.255.255.255"},
  };
  for (const round_trip& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.handle), c.text);
    ASSERT_LT(strlen(c.text), TUNHNDL_TEXT_SIZE);
    tunnel_handle back{1, 1, 1};
    ASSERT_EQ(tunhndl_parse(&back, c.text), &back);
    EXPECT_TRUE(same(back, c.handle));
  }
}

TEST(TunnelHandle, FormatsTheKindPartOnlyForTunnels) {
  struct {
    tunnel_handle handle;
    const char* text;
  } const cases[] = {
      // A kind word without the top bit on a non-zero id is not a tunnel.
      {{5u << 24 | 6, 12, 0}, "12"},
      // Bit 0 of the index is not printed.
      {{5u << 24 | 7, 9 | TUNNEL_ID_TOP_BIT, 0}, "9.static.6"},
      // Kinds the system does not name.
      {{3u << 24 | 2, 1 | TUNNEL_ID_TOP_BIT, 0}, "1.??????.2"},
      {{0, 1 | TUNNEL_ID_TOP_BIT, 0}, "1.??????.0"},
      {{0xffu << 24, 0, ip("198.51.100.4")}, "0.??????.0@198.51.100.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.handle), c.text);
}

TEST(TunnelHandle, FormatStaysWithinTheBuffer) {
  const tunnel_handle h{2u << 24 | 0xfffffe, 0xffffffff, ip("255.255.255.255")};
  const std::string full = "2147483647.isakmp.16777214@255.255.255.255";
  for (size_t size : {1, 2, 10, 11, 12, 20, 26, 27, 28, 30, 40, 42, 43}) {
    char buf[64];
    memset(buf, 'X', sizeof buf);
    tunhndl_format(buf, &h, size);
    EXPECT_EQ(std::string(buf), full.substr(0, size - 1)) << size;
    EXPECT_EQ(buf[size], 'X') << "wrote past a buffer of " << size;
  }
  char untouched = 'X';
  tunhndl_format(&untouched, &h, 0);
  EXPECT_EQ(untouched, 'X');
}

TEST(TunnelHandle, NamedFormatAddsTheTunnelsNameWhereItFits) {
  replace_file(test_config_dir() + "/tunname.cf", "7 Branch office\n");
  const tunnel_handle named{5u << 24 | 6, 0x80000007u, ip("10.0.0.1")};
  const tunnel_handle unnamed{5u << 24 | 6, 0x80000008u, ip("10.0.0.1")};
  const std::string text = "7.static.6@10.0.0.1";  // 19 characters
  const struct {
    const tunnel_handle* handle;
    size_t size;
    std::string want;
  } cases[] = {
      {&named, 64, text + " <Branch office>"},
      {&named, 30, text + " <Branch >"},  // 11 bytes left: the name cut to fit
      {&named, 29, text},                 // 10 bytes left: no name
      {&named, 10, text.substr(0, 9)},
      {&unnamed, 64, "8.static.6@10.0.0.1"},
  };
  for (const auto& c : cases) {
    char buf[80];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(std::string(tunhndl_format_named(buf, c.handle, c.size)), c.want) << c.size;
    EXPECT_EQ(buf[c.size], 'X') << "wrote past a buffer of " << c.size;
  }
}

TEST(TunnelHandle, ParseReadsCIntegersAndAnyCaseKinds) {
  struct {
    const char* text;
    tunnel_handle handle;
  } const cases[] = {
      {"", {0, 0, 0}},
      {"0x10.STATIC.0x20", {5u << 24 | 0x20, 0x10 | TUNNEL_ID_TOP_BIT, 0}},
      {"010.Mobile.010", {4u << 24 | 8, 8 | TUNNEL_ID_TOP_BIT, 0}},
      // An odd index is stored as given.
      {"7.static.7", {5u << 24 | 7, 7 | TUNNEL_ID_TOP_BIT, 0}},
      {"@203.0.113.1", {0, 0, ip("203.0.113.1")}},
      // Ids keep their 32-bit meaning: larger ones saturate.
      {"99999999999", {0, 0xffffffff, 0}},
      {"2147483648", {0, 0x80000000, 0}},
      {"5.isakmp.16777215", {2u << 24 | 0xffffff, 5 | TUNNEL_ID_TOP_BIT, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tunnel_handle h{1, 1, 1};
    ASSERT_NE(tunhndl_parse(&h, c.text), nullptr);
    EXPECT_EQ(h.kind_index, c.handle.kind_index);
    EXPECT_EQ(h.id, c.handle.id);
    EXPECT_EQ(h.address, c.handle.address);
  }
}

TEST(TunnelHandle, ParseRefusesWhatIsNotAHandle) {
  // Leading zeros keep a long text valid in all but its length.
  const std::string fifty = std::string(48, '0') + "12";
  const std::string fifty_one = "0" + fifty;
  tunnel_handle h50{};
  ASSERT_NE(tunhndl_parse(&h50, fifty.c_str()), nullptr);
  EXPECT_EQ(h50.id, 10u);  // octal
  const char* const refused[] = {
      "12.vpn.3",                // unknown kind
      "12@10.0.0.256",           // bad address
      "12@10.0.0",               // bad address
      "12@",                     // no address
      fifty_one.c_str(),         // too long
      "12.static.",              // index without digits
      "12.static.-3",            // a sign is no digit
      "12.static",               // kind without its dot
      "12.",                     // nothing after the dot
      "12x",                     // stray character
      "x12",                     // does not begin with a digit or "@"
      " 12",                     // white space
      "0x",                      // "x" follows the 0
      "08",                      // not octal
      "5.isakmp.16777216",       // the index would overwrite the kind
      "5.isakmp.0x1000000",      // likewise
      "12@10.0.0.1 ",            // trailing blank
      "12.static.4@10.0.0.1.5",  // bad address
  };
  for (const char* text : refused) {
    tunnel_handle h{1, 2, 3};
    EXPECT_EQ(tunhndl_parse(&h, text), nullptr) << text;
    EXPECT_TRUE(same(h, tunnel_handle{1, 2, 3})) << "refusal changed the handle: " << text;
  }
}

TEST(TunnelHandle, EncryptedNeedsBothBits) {
  EXPECT_TRUE(tunnel_encrypted(tunnel_words{{}, 0x06}));
  EXPECT_TRUE(tunnel_encrypted(tunnel_words{{}, 0x107}));
  EXPECT_FALSE(tunnel_encrypted(tunnel_words{{}, 0x02}));
  EXPECT_FALSE(tunnel_encrypted(tunnel_words{{}, 0x04}));
}

}  // namespace
