// The web login's front end, the CGI program nuvraui: the firewall's web
// server runs it once per request.  A run reads the request, looks for
// valid tickets in its cookies, has nuvrad run one step of a login dialogue
// when one is needed, and answers with one page (or a redirect), with the
// ticket cookies it issues.  After a successful login it has the statistics
// daemon enable the login ("nuvra") for the user at the client's address,
// asks sarnex which protocols the user may enable ("E"), and shows the edit
// page, on which the user enables and disables them; a user who came with a
// target address is sent on there with an http ticket.  Logging out ends
// the tickets and disables every protocol.
//
// What the request may not choose: after a login the user is the one
// nuvrad authenticated (never a name from the form); the client's address
// comes from the web server, never from the form; logging out, and changing
// protocols, need a valid ticket.  User names with white space or control
// characters, a target address with control characters, and a firewall
// address that is not a dotted IPv4 address are refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nuvra/nuvraui/cgi.h"

// Settings of one run (config.cf, read once).
struct ui_settings {
  bool enabled = true;       // "nuvrad"
  int retries = 4;           // "nuvraui.retries": tries towards nuvrad and for N/R at the statistics daemon
  bool ip_in_ticket = true;  // "nuvrad.ip_in_ticket"
  bool verbose = false;      // "nuvraui.verbose_logging"
  std::string auth;          // "nuvraui.auth", the method list sent with "N"
  std::string htmldir;       // "nuvraui.htmldir", the template folder
};

// Longest method list and template folder the settings take.
constexpr size_t UI_SETTING_MAX = 127;
// Room of a user name and of a ticket text.
constexpr size_t UI_NAME_ROOM = 128;
constexpr size_t UI_TICKET_ROOM = 128;
// Answer rooms at the statistics daemon ("L") and of a ticket's info.
constexpr size_t UI_LIST_ROOM = 4132;
// Cookie text looked at when tickets are ended.
constexpr size_t UI_COOKIE_SCAN = 4095;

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
// "N" 0, "I" 1, "C" 2, "G" 3, "help" 4, "helpedit" 5, "edit" 6, "" 7,
// "logout" 8 (compared exactly); anything else 9.
int action_index(const char* text);
const char* action_text(int index);

// Form field limits: a longer value is cut to limit - 1 characters.
struct ui_field {
  const char* name;
  size_t limit;
};
inline constexpr ui_field UI_FIELDS[] = {
    {"action", 16},  {"id", 32},       {"input", 64},    {"origurl", 4096}, {"history", 8192}, {"prompt", 1024},
    {"username", 128}, {"reflect", 8}, {"protocol", 32}, {"srcip", 64},     {"fwip", 64},
};
constexpr size_t UI_PROTOCOL_FIELD_LIMIT = 16;

// The value of a form field ("" when absent or without a value), cut to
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

// The run: reads the settings and the request, writes one whole CGI answer
// to standard output.  0, the program's exit status.  A run that runs out
// of memory logs "301 Internal warning: nuvraui cannot allocate memory; ..."
// and ends at once with status 1, having written nothing (the answer is
// held in memory until it is complete), so the web server answers 500.
int nuvraui_main();
// The request part of a run, after the header line "Content-type:
// text/html": 0 when a page was shown, -1 when the caller is to show "Out
// of band logins are disabled".
int process_request(const ui_settings& settings, const cgi_info& cgi);
// Reads the settings; -1 (with a 301 warning) when one cannot be used.
int read_settings(ui_settings& settings);
// True when oobprotos.cf is missing or shorter than 3 bytes.
bool logins_disabled();

// ---- one run's state and steps ----------------------------------------------

// Where a ticket is looked for: the plain check, or the info form, which
// also wants the daemon's three numbers positive.
enum class ui_ticket_form { verify, info };

struct ui_run {
  const ui_settings* set = nullptr;
  std::string client;     // the client's address; "0.0.0.0" when tickets are not bound to it
  std::string host;       // the client as messages name it ("unknown" when not bound)
  std::string qualifier;  // "@<address of the receiving interface>"
  std::string fw;         // the firewall's address
  std::string cookies;
  // The client's own address as the web server gives it, also when tickets
  // are not bound to it: nuvrad counts dialogues per address.  "" when the
  // server gave none that reads as an IPv4 or IPv6 address.
  std::string peer;
  const nvp* form = nullptr;
  // The request's fields.
  std::string action, id, input, origurl, prompt, username, reflect;
  // The login so far.
  std::string user;  // from a valid ticket, or the one nuvrad authenticated
  std::string login_ticket, http_ticket;
  bool login_valid = false, http_valid = false;
  bool dialogue = false;  // nuvrad ran a step in this run
  std::string dialogue_id;
  char status = 0;  // nuvrad's letter
  std::string reply_text;
  std::string groups;
  // The offered protocols (name = protocol, value = label), newest first.
  nvp* offered = nullptr;
  bool offered_read = false;

  ui_run() = default;
  ~ui_run();
  ui_run(const ui_run&) = delete;
  ui_run& operator=(const ui_run&) = delete;
};

// 0 when a page was shown, -1 when the run is to show "Out of band logins
// are disabled".
int handle_action(ui_run& r);

// Protocols.
int read_protocol_names();
int get_allowed_protocols(ui_run& r, const std::string& groups);
int get_statsd_enabled_protocols(ui_run& r);
int set_protocol_state(ui_run& r, const char* protocol, const std::string& groups, bool enable);
int apply_protocol_changes(ui_run& r);
void disable_all_protocols(ui_run& r);
int toggle_http_ticket_status(ui_run& r, bool enable);
int push_to_protocol_list(ui_run& r, const char* name, const char* label);

// Tickets in cookies and their checks.
int find_ticket_cookie(ui_run& r, const std::string& fw, const char* protocol, ui_ticket_form form,
                       std::string& user, std::string& ticket);
int find_ticket_cookie_any(ui_run& r, const char* protocol, ui_ticket_form form, std::string& user,
                           std::string& ticket);
void destroy_cookie_tickets(ui_run& r, const char* pattern, bool end_tickets);
int create_ticket(ui_run& r, const std::string& user, const char* protocol, std::string& out);
int check_ticket(ui_run& r, const std::string& ticket, const char* protocol, std::string& user,
                 ui_ticket_form form);
int get_ticket_verify(ui_run& r, const std::string& ticket, const char* protocol, std::string& user);
int get_ticket_info(ui_run& r, const std::string& ticket, std::string& info);
int get_timeout_from_ticket(ui_run& r, const std::string& ticket, std::string& out);
// ticket_destroy with the front end's log lines.
void end_ticket(ui_run& r, const std::string& ticket);
