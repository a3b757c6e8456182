// One request's action: a start or a return to the edit page, a step of
// the login dialogue, the help pages, logging out; then the page that the
// dialogue's status asks for, and after a successful login the tickets,
// the enabled login and the edit page or the redirect.
#include "nuvra/nuvraui/nuvraui_action.h"

#include <cctype>
#include <cstring>
#include <string>

#include "nuvra/nuvrad/talk.h"
#include "nuvra/nuvraui/html.h"
#include "nuvra/nuvraui/nuvraui_cookie_tickets.h"
#include "nuvra/nuvraui/nuvraui_protocols.h"
#include "nuvra/nuvraui/nuvraui_readers.h"
#include "runtime/log/log.h"

namespace {

// A failed action shows its own page; the run then has answered.
int action_failed() {
  html_message_page("Logins are disabled", "redirect.htm");
  return 0;
}

// An id from the form that nuvrad could read: "<hex>-<hex>".  Anything
// else would go unanswered and hold the page up through every try.
bool dialogue_id_ok(const std::string& id) {
  const size_t dash = id.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i)
    if (i != dash && !isxdigit(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

// The argument of "N": the method list, then the client's own address
// when the web server named one, so that nuvrad can keep one address from
// taking every dialogue.
std::string dialogue_start(const ui_run& r) {
  return r.peer.empty() ? r.set->auth : r.set->auth + " " + r.peer;
}

// One exchange with nuvrad; the reply's id, letter and text go to the run.
int talk(ui_run& r, const char* session, const char* command, const char* argument) {
  nuvrad_message m;
  if (talk_to_nuvrad(session, command, argument, &m, r.set->retries) != 0) return -1;
  r.dialogue = true;
  r.dialogue_id = m.id;
  r.status = m.status[0];
  r.reply_text = m.text;
  return 0;
}

// The user nuvrad authenticated in this dialogue ("U"): after a login the
// user is that one, whatever the form said.
int get_user_from_nuvrad(ui_run& r) {
  const std::string id = r.dialogue_id;
  if (talk(r, id.c_str(), "U", "") != 0) return -1;
  if (r.status != 'S' || r.reply_text.empty() || !ui_name_ok(r.reply_text) ||
      r.reply_text.size() >= UI_NAME_ROOM) {
    log_message("301 Internal warning: nuvraui could not learn the authenticated user from nuvrad");
    return -1;
  }
  r.user = r.reply_text;
  return 0;
}

// The groups of the successful dialogue ("G"); white space in a group name
// becomes "-", as in user names, so that the list stays one word.
void get_groups_from_nuvrad(ui_run& r) {
  const std::string id = r.dialogue_id;
  r.groups.clear();
  if (talk(r, id.c_str(), "G", "") != 0) return;
  if (r.status != 'S') {
    log_message(
        "301 Internal warning: nuvraui asked statsd for group info bad response '%c' to nuvrad expected 'S'",
        r.status);
    return;
  }
  r.groups = r.reply_text;
  for (char& c : r.groups)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '-';
}

// After "S" (or a valid ticket): the ticket to issue, the enabled login,
// and the edit page or the redirect.
int login_succeeded(ui_run& r) {
  const bool to_target = !r.origurl.empty();
  const char* issue = to_target ? (r.http_valid ? nullptr : "http") : (r.login_valid ? nullptr : "nuvra");
  if (r.dialogue) {
    if (get_user_from_nuvrad(r) != 0) return -1;
    if (r.set->verbose)
      log_message("120 nuvra Info: user '%s' login success using %s target url '%s'", r.user.c_str(),
                  r.set->auth.c_str(), r.origurl.c_str());
    if (issue) {
      get_groups_from_nuvrad(r);
      nuvraui_protocols::set_protocol_state(r, "nuvra", r.groups, true);
      nuvraui_protocols::get_allowed_protocols(r, r.groups);
    }
  }
  if (issue) {
    std::string& ticket = to_target ? r.http_ticket : r.login_ticket;
    if (nuvraui_cookie_tickets::create_ticket(r, r.user, issue, ticket) != 1) return -1;
  }
  if (to_target) {
    html_redirect(r.user.c_str(), r.http_ticket.c_str(), r.client.c_str(), r.fw.c_str(), r.origurl.c_str(),
                  issue == nullptr);
    return 0;
  }
  if (!r.offered_read) nuvraui_protocols::get_allowed_protocols(r, "");
  if (nuvraui_protocols::get_statsd_enabled_protocols(r) < 0) return -1;
  html_edit_page(r.user.c_str(), r.login_ticket.c_str(), r.client.c_str(), r.fw.c_str(), r.offered,
                 "edit.htm", issue == nullptr);
  return 0;
}

// The page for nuvrad's letter.
int show_status(ui_run& r) {
  switch (r.status) {
    case 'E':
    case 'N':
    case 'P':
      html_login_page(r.dialogue_id.c_str(), r.reply_text.c_str(), "I", r.status, r.origurl.c_str(),
                      r.set->auth.c_str(), "login.htm");
      return 0;
    case 'F':
      log_message("313 Warning: user %s from host %s gave bad authentication using %s target url '%s'",
                  r.username.c_str(), r.host.c_str(), r.set->auth.c_str(), r.origurl.c_str());
      html_failed_page(r.reply_text.c_str(), "redirect.htm");
      return 0;
    case 'A':
      if (r.username.empty())
        log_message("238 nuvra Notice: login session aborted");
      else
        log_message("238 nuvra Notice: login session aborted user '%s'", r.username.c_str());
      html_failed_page(r.reply_text.c_str(), "redirect.htm");
      return 0;
    case 'S':
      return login_succeeded(r);
    default:
      log_message("401 Internal error: nuvraui got unknown response %d from nuvrad", r.status);
      return -1;
  }
}

// The valid tickets of the request.  With a target address only an http
// ticket counts; otherwise the login ticket, then an http ticket whose
// daemon numbers are all positive.  The user comes from the login ticket
// when both are valid.  -1 when the search itself failed.
int find_tickets(ui_run& r) {
  std::string user, http_user;
  if (r.origurl.empty()) {
    const int login = nuvraui_cookie_tickets::find_ticket_cookie_any(r, "nuvra", ui_ticket_form::verify, user,
                                                                     r.login_ticket);
    if (login < 0) return -1;
    r.login_valid = login == 1;
    const int http = nuvraui_cookie_tickets::find_ticket_cookie(r, r.fw, "http", ui_ticket_form::info,
                                                                http_user, r.http_ticket);
    if (http < 0) return -1;
    r.http_valid = http == 1;
  } else {
    const int http = nuvraui_cookie_tickets::find_ticket_cookie(r, r.fw, "http", ui_ticket_form::verify,
                                                                http_user, r.http_ticket);
    if (http < 0) return -1;
    r.http_valid = http == 1;
  }
  r.user = r.login_valid ? user : r.http_valid ? http_user : "";
  return 0;
}

int edit_protocols(ui_run& r) {
  nuvraui_protocols::get_allowed_protocols(r, "");
  if (nuvraui_protocols::get_statsd_enabled_protocols(r) < 0 ||
      nuvraui_protocols::apply_protocol_changes(r) < 0 ||
      nuvraui_protocols::get_statsd_enabled_protocols(r) < 0)
    return -1;
  html_edit_page(r.user.c_str(), r.login_ticket.c_str(), r.client.c_str(), r.fw.c_str(), r.offered,
                 "edit.htm", true);
  return 0;
}

// Logging out needs a valid ticket, which names the user whose protocols
// end; without one only the presented cookies are emptied.
int logout(ui_run& r) {
  std::string user, ticket;
  int found =
      nuvraui_cookie_tickets::find_ticket_cookie_any(r, "nuvra", ui_ticket_form::verify, user, ticket);
  if (found != 1)
    found = nuvraui_cookie_tickets::find_ticket_cookie(r, r.fw, "http", ui_ticket_form::verify, user, ticket);
  const bool valid = found == 1;
  r.user = valid ? user : "";
  nuvraui_cookie_tickets::destroy_cookie_tickets(r, "ticket", valid);
  nuvraui_cookie_tickets::destroy_cookie_tickets(r, "nuvra", valid);
  if (!valid) {
    log_message("301 Internal warning: Logout from host %s without a valid ticket: nothing disabled",
                r.host.c_str());
    return -1;
  }
  nuvraui_protocols::get_allowed_protocols(r, "");
  nuvraui_protocols::get_statsd_enabled_protocols(r);
  nuvraui_protocols::disable_all_protocols(r);
  // The login itself ends too: the proxies find no out-of-band user at
  // this address any more.
  nuvraui_protocols::set_protocol_state(r, "nuvra", "", false);
  html_logged_out_page(r.user.c_str(), "redirect.htm");
  return 0;
}

}  // namespace

namespace nuvraui_action {

int handle_action(ui_run& r) {
  const int action = nuvraui_readers::action_index(r.action.c_str());
  if (r.set->verbose) log_message("120 nuvraui Info: action '%s'", nuvraui_readers::action_text(action));
  switch (action) {
    case UI_NEW:
    case UI_EDIT:
    case UI_START:
      if (find_tickets(r) != 0) return -1;
      if (action == UI_EDIT && r.login_valid) return edit_protocols(r);
      if (r.login_valid || r.http_valid) {
        r.status = 'S';  // no dialogue: the ticket stands for it
        break;
      }
      if (talk(r, "new", "N", dialogue_start(r).c_str()) != 0) return action_failed();
      break;
    case UI_INPUT:
      if (html_append_history(r.prompt.c_str(), r.input.c_str(), r.reflect.c_str()) != 0)
        return action_failed();
      if (!dialogue_id_ok(r.id)) {
        log_message("301 Internal warning: nuvraui got a malformed dialogue id from host %s", r.host.c_str());
        return action_failed();
      }
      if (talk(r, r.id.c_str(), "I", r.input.c_str()) != 0) return action_failed();
      break;
    case UI_HELP:
      html_page("help.htm");
      return 0;
    case UI_HELPEDIT:
      html_page("helpedit.htm");
      return 0;
    case UI_LOGOUT:
      return logout(r);
    default:
      log_message("401 Internal error: nuvraui bad action %s %d", r.action.c_str(), action);
      return action_failed();
  }
  return show_status(r);
}

}  // namespace nuvraui_action
