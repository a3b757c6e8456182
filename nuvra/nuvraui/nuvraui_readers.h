// The front end's readers of outside text: the form's fields and action,
// the address variables the web server sets, the Cookie header, a ticket's
// info text, sarnex's "E" answer and the target address.  They keep no
// state and call no other part of the front end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nuvra/nuvraui/cgi.h"

// Room of a user name.
constexpr size_t UI_NAME_ROOM = 128;

// The form's action, by index.
enum ui_action : int {
  UI_NEW = 0,
  UI_INPUT = 1,
  UI_CLOSE = 2,
  UI_GROUPS = 3,
  UI_HELP = 4,
  UI_HELPEDIT = 5,
  UI_EDIT = 6,
  UI_START = 7,  // the empty action: a first visit
  UI_LOGOUT = 8,
  UI_UNKNOWN = 9,
};

// Form field limits: a longer value is cut to limit - 1 characters.
struct ui_field {
  const char* name;
  size_t limit;
};
inline constexpr ui_field UI_FIELDS[] = {
    {"action", 16},    {"id", 32},       {"input", 64},     {"origurl", 4096},
    {"history", 8192}, {"prompt", 1024}, {"username", 128}, {"reflect", 8},
    {"protocol", 32},  {"srcip", 64},    {"fwip", 64},
};
constexpr size_t UI_PROTOCOL_FIELD_LIMIT = 16;

namespace nuvraui_readers {

// "N" 0, "I" 1, "C" 2, "G" 3, "help" 4, "helpedit" 5, "edit" 6, "" 7,
// "logout" 8 (compared exactly); anything else 9.
int action_index(const char* text);
const char* action_text(int index);

// The value of a form field ("" when absent or without a value).  A value
// of at most limit characters passes whole; a longer one is cut to
// limit - 1 characters with "238 nuvra Notice: Truncating long input ..."
// naming the client address.
std::string form_value(const nvp* form, const char* name, size_t limit, const char* client);

// The client's address: HTTP_X_CLIENT_ADDRESS, else REMOTE_ADDR, else ""
// with "301 Internal warning: Could not find user src IP address".
std::string get_src_ip(const cgi_info& cgi);
// The interface qualifier ("@<address>" as the web server sets it):
// HTTP_X_CLIENT_ADDRESS_QUAL, else APACHE_X_CLIENT_ADDRESS_QUAL.  -1 (with
// the server's reason in a 301 warning) when neither is set.
int get_interface_ip_qual(const cgi_info& cgi, std::string& qualifier);
// The firewall's address: the posted field when there is one, else the
// qualifier after its first "@" (at most 63 characters); "" with a 301
// warning when neither gives one.
std::string get_interface_ip(const std::string& posted, const std::string& qualifier, const char* client);

}  // namespace nuvraui_readers

// True for a dotted IPv4 address ("a.b.c.d", decimal).
bool ui_dotted_ipv4(const std::string& text);
// The client's own address for nuvrad (HTTP_X_CLIENT_ADDRESS, else
// REMOTE_ADDR) when it reads as an IPv4 or IPv6 address, else "".  Quiet:
// only tickets need an address.
std::string ui_peer_address(const cgi_info& cgi);
// True for a user name that may travel in the system's word-separated
// lines: no white space, no control characters.
bool ui_name_ok(const std::string& name);

// The cookies of a Cookie header ("name=value; name2=value2"): every pair
// in order, names and values as sent (blanks before a name dropped).
struct ui_cookie {
  std::string name;
  std::string value;
};
std::vector<ui_cookie> ui_cookie_pairs(const std::string& header, size_t scan = std::string::npos);

// A ticket's info text ("USER PROTOCOL SESSIONS IDLE TIMEOUT") read: true
// when all five fields are there.
struct ui_ticket_info {
  std::string user;
  std::string protocol;
  int numbers[3];
};
bool ui_parse_ticket_info(const char* info, ui_ticket_info& out);

// The words of sarnex's "E" answer (its first line): blanks and the
// capitals "E", "N" and "O" are skipped where a word would begin.
std::vector<std::string> ui_epass_words(const char* answer);

// The target address as it travels on: "ftp:" addresses with at most two
// slashes get a "/" appended.
std::string ui_target(const std::string& origurl);
