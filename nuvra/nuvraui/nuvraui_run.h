// One run of the web login's front end, as plain data: the settings it
// read, the request's values and addresses, and the login so far.  Every
// step of a run (nuvraui_action.h, nuvraui_protocols.h,
// nuvraui_cookie_tickets.h) works on this record.
#pragma once

#include <cstddef>
#include <string>

#include "nuvra/nuvraui/cgi.h"
#include "nuvra/nuvraui/nuvraui_readers.h"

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
// Room of a ticket text.
constexpr size_t UI_TICKET_ROOM = 128;
// Answer rooms at the statistics daemon ("L") and of a ticket's info.
constexpr size_t UI_LIST_ROOM = 4132;
// Cookie text looked at when tickets are ended.
constexpr size_t UI_COOKIE_SCAN = 4095;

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
  ~ui_run() { cgi_form_free(offered); }
  ui_run(const ui_run&) = delete;
  ui_run& operator=(const ui_run&) = delete;
};
