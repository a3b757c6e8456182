// The front end's readers of outside text: the Cookie header, the address
// variables the web server sets, a ticket's info text, sarnex's "E"
// answer, the action and the target address; with the coded warnings a
// missing address gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nuvra/nuvraui/html.h"
#include "nuvra/nuvraui/nuvraui_protocols.h"
#include "nuvra/nuvraui/nuvraui_readers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using strings = std::vector<std::string>;
using pairs = std::vector<std::pair<std::string, std::string>>;

pairs cookies(const std::string& header, size_t scan = std::string::npos) {
  pairs out;
  for (const ui_cookie& c : ui_cookie_pairs(header, scan)) out.emplace_back(c.name, c.value);
  return out;
}

TEST(NuvrauiReaders, CookiePairs) {
  const struct {
    std::string header;
    pairs expect;
  } cases[] = {
      {"", {}},
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  \ta=1;b=", {{"a", "1"}, {"b", ""}}},
      {"noeq; =nameless; c=d=e;;", {{"c", "d=e"}}},
      {"nuvra-192.0.2.2-192.0.2.1=t1 x; ticket-192.0.2.2-192.0.2.1=t2",
       {{"nuvra-192.0.2.2-192.0.2.1", "t1 x"}, {"ticket-192.0.2.2-192.0.2.1", "t2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cookies(c.header), c.expect) << c.header;
  // Only the scanned part counts: a pair cut by the end keeps what is in.
  EXPECT_EQ(cookies("a=1; b=2345", 9), (pairs{{"a", "1"}, {"b", "23"}}));
}

TEST(NuvrauiReaders, TicketInfo) {
  ui_ticket_info info;
  ASSERT_TRUE(ui_parse_ticket_info("bob http 1 3600 42", info));
  EXPECT_EQ(info.user, "bob");
  EXPECT_EQ(info.protocol, "http");
  EXPECT_EQ((std::vector<int>{info.numbers[0], info.numbers[1], info.numbers[2]}),
            (std::vector<int>{1, 3600, 42}));
  for (const char* bad : {"", "bob http 1 2", "bob http x 2 3", "bob", static_cast<const char*>(nullptr)})
    EXPECT_FALSE(ui_parse_ticket_info(bad, info)) << (bad ? bad : "(null)");
}

TEST(NuvrauiReaders, EpassWords) {
  const struct {
    const char* answer;
    strings expect;
  } cases[] = {
      {"Etelnet ftp http \n", {"telnet", "ftp", "http"}},
      {"ENO\n", {}},
      {"E", {}},
      {"Ehttp\r\nEftp", {"http"}},  // only the first line
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_epass_words(c.answer), c.expect) << c.answer;
}

TEST(NuvrauiReaders, ActionsTargetsNamesAndAddresses) {
  const std::pair<const char*, int> actions[] = {
      {"N", UI_NEW},         {"I", UI_INPUT},        {"", UI_START},        {"edit", UI_EDIT},
      {"logout", UI_LOGOUT}, {"Logout", UI_UNKNOWN}, {"help ", UI_UNKNOWN}, {nullptr, UI_START}};
  for (const auto& [text, index] : actions)
    EXPECT_EQ(nuvraui_readers::action_index(text), index) << (text ? text : "(null)");
  EXPECT_STREQ(nuvraui_readers::action_text(UI_UNKNOWN), "unknown");

  EXPECT_EQ(ui_target("ftp://files.example"), "ftp://files.example/");
  EXPECT_EQ(ui_target("ftp://files.example/pub"), "ftp://files.example/pub");
  EXPECT_EQ(ui_target("http://www.example"), "http://www.example");

  for (const char* good : {"bob", "b.o-b_1", "gwpasswd-staff"}) EXPECT_TRUE(ui_name_ok(good)) << good;
  for (const char* bad : {"bob staff", "bob\t", "bob\r\nX: 1", "bob\x7f"})
    EXPECT_FALSE(ui_name_ok(bad)) << bad;
  for (const char* good : {"192.0.2.1", "0.0.0.0"}) EXPECT_TRUE(ui_dotted_ipv4(good)) << good;
  for (const char* bad : {"", "192.0.2", "192.0.2.256", "192.0.2.1 ", "\"><svg>", "::1", "192.0.2.1x"})
    EXPECT_FALSE(ui_dotted_ipv4(bad)) << bad;
}

// A form value of at most its field's limit passes whole and unlogged; a
// longer one is cut to limit - 1 characters with the coded notice.  The
// login page's own "reflect" ("password", 8 characters) must pass whole.
TEST(NuvrauiReaders, FormValuesAreCutOnlyPastTheirLimit) {
  const auto limit_of = [](const char* name) {
    for (const ui_field& f : UI_FIELDS)
      if (std::string(f.name) == name) return f.limit;
    return UI_PROTOCOL_FIELD_LIMIT;  // a field named by an offered protocol
  };
  const struct {
    const char* name;
    size_t limit;
    size_t length;
    size_t kept;
  } cases[] = {
      {"reflect", 8, 0, 0},  {"reflect", 8, 7, 7},   {"reflect", 8, 8, 8},
      {"reflect", 8, 9, 7},  {"input", 64, 64, 64},  {"input", 64, 65, 63},
      {"input", 64, 70, 63}, {"telnet", 16, 16, 16}, {"telnet", 16, 17, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.length));
    ASSERT_EQ(limit_of(c.name), c.limit);
    const std::string sent(c.length, 'p');
    nvp* form = cgi_form_parse_query((std::string("id=1&") + c.name + "=" + sent).c_str());
    LogCapture log;
    EXPECT_EQ(nuvraui_readers::form_value(form, c.name, c.limit, "192.0.2.2"), sent.substr(0, c.kept));
    cgi_form_free(form);
    strings expect;
    if (c.length > c.limit)
      expect.push_back("238 nuvra Notice: Truncating long input from user IP '192.0.2.2'. Parameter '" +
                       std::string(c.name) + "'  Input size " + std::to_string(c.length) + "  Max size " +
                       std::to_string(c.limit));
    EXPECT_EQ(log.texts(), expect);
  }
  nvp* form = cgi_form_parse_query("id=1&reflect");
  EXPECT_EQ(nuvraui_readers::form_value(form, "reflect", 8, "192.0.2.2"), "");
  EXPECT_EQ(nuvraui_readers::form_value(form, "input", 64, "192.0.2.2"), "");
  cgi_form_free(form);
}

// The client's address and the interface's come only from what the web
// server set, in a fixed order; a missing one is a coded warning.
TEST(NuvrauiReaders, AddressVariables) {
  LogCapture log;
  cgi_info cgi{};
  EXPECT_EQ(nuvraui_readers::get_src_ip(cgi), "");
  cgi.remote_addr = "192.0.2.9";
  EXPECT_EQ(nuvraui_readers::get_src_ip(cgi), "192.0.2.9");
  cgi.http_x_client_address = "192.0.2.2";
  EXPECT_EQ(nuvraui_readers::get_src_ip(cgi), "192.0.2.2");

  std::string qual;
  cgi.apache_mod_getifenv_error = "no\ninterface";
  EXPECT_EQ(nuvraui_readers::get_interface_ip_qual(cgi, qual), -1);
  cgi.apache_x_client_address_qual = "@198.51.100.1";
  EXPECT_EQ(nuvraui_readers::get_interface_ip_qual(cgi, qual), 0);
  EXPECT_EQ(qual, "@198.51.100.1");
  cgi.http_x_client_address_qual = "@192.0.2.1";
  EXPECT_EQ(nuvraui_readers::get_interface_ip_qual(cgi, qual), 0);
  EXPECT_EQ(qual, "@192.0.2.1");

  EXPECT_EQ(nuvraui_readers::get_interface_ip("", "@192.0.2.1", "192.0.2.2"), "192.0.2.1");
  EXPECT_EQ(nuvraui_readers::get_interface_ip("203.0.113.1", "@192.0.2.1", "192.0.2.2"), "203.0.113.1");
  EXPECT_EQ(nuvraui_readers::get_interface_ip("", "192.0.2.1@", "192.0.2.2"), "");
  EXPECT_EQ(nuvraui_readers::get_interface_ip("", "if0@" + std::string(100, '1'), "192.0.2.2"),
            std::string(63, '1'));

  EXPECT_EQ(log.texts(),
            (strings{"301 Internal warning: Could not find user src IP address",
                     "301 Internal warning: get_interface_ip_qual failed reason: no interface",
                     "301 Internal warning: Failed to get requesting fw interface request from user "
                     "'192.0.2.2'"}));
}

// The address nuvrad counts dialogues by: the web server's, quietly, and
// only when it reads as an address (it travels as one word of "N").
TEST(NuvrauiReaders, PeerAddressForNuvrad) {
  const struct {
    const char* x_client;
    const char* remote;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "192.0.2.9", "192.0.2.9"},
      {"192.0.2.2", "192.0.2.9", "192.0.2.2"},
      {"2001:db8::2", nullptr, "2001:db8::2"},
      {"192.0.2.2 extra", "192.0.2.9", ""},
      {"client.example", nullptr, ""},
      {"192.0.2.300", nullptr, ""},
  };
  LogCapture log;
  for (const auto& c : cases) {
    cgi_info cgi{};
    cgi.http_x_client_address = c.x_client;
    cgi.remote_addr = c.remote;
    EXPECT_EQ(ui_peer_address(cgi), c.expected)
        << (c.x_client ? c.x_client : "-") << " " << (c.remote ? c.remote : "-");
  }
  EXPECT_EQ(log.texts(), strings{});
}

// oobprotos.cf names the protocols the edit page offers.  A line too long
// for the reader is dropped whole: its tail must not offer a protocol of
// its own under a label nobody wrote.
TEST(NuvrauiProtocols, AnOverlongOobprotosLineOffersNothing) {
  TempDir html;
  write_file(html.file("oobhtml.cf"), "");
  ASSERT_EQ(html_init(html.file("oobhtml.cf").c_str()), 0);
  replace_file(test_config_dir() + "/oobprotos.cf",
               std::string(511, '0') + "Evil 7/udp\nIntranet-DNS 1053/udp\n" + std::string(600, 'y') + "\n");
  ASSERT_EQ(nuvraui_protocols::read_protocol_names(), 0);
  EXPECT_STREQ(html_get("1053/udp"), "Intranet-DNS");
  EXPECT_STREQ(html_get("7/udp"), "");
  retire_file(test_config_dir() + "/oobprotos.cf");
}

}  // namespace
