// Tickets as the front end uses them: found in the request's cookies
// ("nuvra-<client>-<firewall>" for the login, "ticket-..." for web access),
// checked for the client's address, made and ended.  Log lines show a
// ticket only by its first characters.
#include "nuvra/nuvraui/nuvraui_cookie_tickets.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "nuvra/nuvraui/html.h"
#include "nuvra/nuvraui/nuvraui_readers.h"
#include "nuvra/nuvraui/ticket.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"

namespace {

constexpr size_t kServerLine = 64;  // oob.servers lines hold at most 63 characters

// The client's address for a ticket, in network order ("0.0.0.0" binds to
// none).  False for anything but a dotted IPv4 address.
bool ticket_address(const std::string& text, uint32_t& out) {
  // The callers stop when this returns false, because out is written only on success.
  in_addr a;
  if (!ui_dotted_ipv4(text) || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = a.s_addr;
  return true;
}

// The prefix is returned by value, so the c_str() taken from it in a log call lasts until that
// call has finished.
std::string shown(const std::string& ticket) { return html_secret_prefix(ticket.c_str()); }

}  // namespace

namespace nuvraui_cookie_tickets {

// Returns 1 with the new ticket in out, or -1 with out as it was. The ticket is made for r.client,
// the same address that the checks below pass in. No cookie is sent from here; that is left to the
// caller.
int create_ticket(ui_run& r, const std::string& user, const char* protocol, std::string& out) {
  uint32_t address;
  if (!ticket_address(r.client, address)) {
    log_message("301 Internal warning: create_ticket bad address '%s' passed to inet_addr", r.client.c_str());
    return -1;
  }
  char text[UI_TICKET_ROOM];
  if (ticket_create(text, sizeof text, user.c_str(), address, protocol) == 0) {
    log_message("301 Internal warning: Error in ticket_create maxlen %d user '%s' addr '%s' proto '%s'",
                int(UI_TICKET_ROOM), user.c_str(), r.client.c_str(), protocol);
    return -1;
  }
  // Copied only after ticket_create reported success, so a failed call never replaces a ticket
  // that the run already holds.
  out = text;
  if (r.set->verbose)
    log_message("120 nuvraui Info: created ticket '%s' user '%s' addr '%s' proto '%s'", shown(out).c_str(),
                user.c_str(), r.client.c_str(), protocol);
  return 1;
}

// Passes on ticket_verify's own result, where only 1 means valid. Callers must compare with 1,
// since the -1 for a bad address would also count as true. The user is written only on 1.
int get_ticket_verify(ui_run& r, const std::string& ticket, const char* protocol, std::string& user) {
  uint32_t address;
  if (!ticket_address(r.client, address)) {
    log_message("301 Internal warning: get_ticket_verify bad src_ip '%s' passed to inet_addr",
                r.client.c_str());
    return -1;
  }
  char name[UI_NAME_ROOM];
  const int rc = ticket_verify(name, sizeof name, ticket.c_str(), address, protocol);
  // The name buffer is not initialised, so it is read only when rc is 1; the log line for a
  // failure leaves it out for the same reason.
  if (rc == 1) user = name;
  if (r.set->verbose) {
    if (rc == 1)
      log_message("120 nuvraui Info: ticket_verify ticket '%s' ip '%s' returned '%s' ret %d",
                  shown(ticket).c_str(), r.client.c_str(), name, rc);
    else
      log_message("120 nuvraui Info: ticket_verify ticket '%s' ip '%s' failed ret %d", shown(ticket).c_str(),
                  r.client.c_str(), rc);
  }
  return rc;
}

// Unlike the user in get_ticket_verify, info is overwritten even when the ticket fails, so a
// caller must see 1 before it uses the text.
int get_ticket_info(ui_run& r, const std::string& ticket, std::string& info) {
  uint32_t address;
  if (!ticket_address(r.client, address)) {
    log_message("301 Internal warning: get_ticket_info bad src_ip '%s' passed to inet_addr",
                r.client.c_str());
    return -1;
  }
  // The string starts as UI_LIST_ROOM zero bytes for ticket_info to write into. Assigning from
  // c_str() then cuts it at the first zero, so info carries no padding.
  std::string text(UI_LIST_ROOM, '\0');
  const int rc = ticket_info(text.data(), int(text.size()), ticket.c_str(), address);
  info = text.c_str();
  if (r.set->verbose) {
    if (rc == 1)
      log_message("120 nuvraui Info: ticket_info ticket '%s' ip '%s' returned '%s' ret %d",
                  shown(ticket).c_str(), r.client.c_str(), info.c_str(), rc);
    else
      log_message("120 nuvraui Info: ticket_info ticket '%s' ip '%s' failed ret %d", shown(ticket).c_str(),
                  r.client.c_str(), rc);
  }
  return rc;
}

// The verify form leaves the protocol check to ticket_verify and returns its result. The info form
// compares the protocol here and gives only 1 or -1. Either way user changes only on 1.
int check_ticket(ui_run& r, const std::string& ticket, const char* protocol, std::string& user,
                 ui_ticket_form form) {
  if (form == ui_ticket_form::verify) return get_ticket_verify(r, ticket, protocol, user);
  std::string info;
  int result = -1;
  ui_ticket_info parsed;
  // The daemon's numbers (sessions, idle time-out, time left) must all be
  // positive: a shared ticket reports -1 for the two only the daemon knows.
  if (get_ticket_info(r, ticket, info) == 1 && ui_parse_ticket_info(info.c_str(), parsed) &&
      parsed.protocol == protocol && parsed.numbers[0] > 0 && parsed.numbers[1] > 0 &&
      parsed.numbers[2] > 0) {
    // Numbers of 1, 600 and 300 get here; 1, 600 and 0 do not, because the third is not positive,
    // and the result stays -1.
    user = parsed.user;
    result = 1;
  }
  if (r.set->verbose)
    log_message("120 nuvraui Info: check_ticket ticket '%s' info '%s' required_proto '%s' returning %d",
                shown(ticket).c_str(), info.c_str(), protocol, result);
  return result;
}

// Gives the tail of the info text, which becomes the state of "http" in the template table. From
// "ann http 1 600 300" the loop stops at offset 3, then 8, and the text from offset 9, "1 600
// 300", goes to out.
int get_timeout_from_ticket(ui_run& r, const std::string& ticket, std::string& out) {
  std::string info;
  const int rc = get_ticket_info(r, ticket, info);
  if (rc != 1) return rc;
  // The numbers after the user and protocol words.
  size_t at = 0;
  // When a word is missing, the position is set to the end of the text. The next search then finds
  // nothing, and a short text gives an empty out instead of an out-of-range substr.
  for (int word = 0; word < 2; ++word) {
    at = info.find_first_not_of(' ', at);
    at = at == std::string::npos ? info.size() : info.find(' ', at);
    if (at == std::string::npos) at = info.size();
  }
  at = info.find_first_not_of(' ', at);
  out = at == std::string::npos ? "" : info.substr(at);
  if (r.set->verbose)
    log_message("120 nuvraui Info: get_timeout_from_ticket ticket '%s' info '%s'", shown(ticket).c_str(),
                info.c_str());
  return 1;
}

// Returns 1 for the first cookie that passes, 0 when none does, and -1 when the client's address
// cannot be used. The user and ticket are written only on 1.
int find_ticket_cookie(ui_run& r, const std::string& fw, const char* protocol, ui_ticket_form form,
                       std::string& user, std::string& ticket) {
  uint32_t address;
  // The parsed address is not used further. Testing it first lets a bad address end as -1, not as
  // a plain "no ticket found".
  if (!ticket_address(r.client, address)) return -1;
  const std::string name =
      std::string(strcmp(protocol, "nuvra") == 0 ? "nuvra" : "ticket") + "-" + r.client + "-" + fw;
  for (const ui_cookie& c : ui_cookie_pairs(r.cookies)) {
    // create_ticket's buffer holds UI_TICKET_ROOM bytes with the closing zero, so a value this
    // long cannot have come from it. The loop goes on after a refused cookie, as a later one may
    // have the same name.
    if (c.name != name || c.value.empty() || c.value.size() >= UI_TICKET_ROOM) continue;
    std::string found_user;
    if (check_ticket(r, c.value, protocol, found_user, form) == 1) {
      user = found_user.substr(0, UI_NAME_ROOM - 1);
      ticket = c.value;
      return 1;
    }
  }
  return 0;
}

// The run's own firewall is tried first, then the servers in file order. Any result but 0 ends the
// search, a failure as well as a find, and a missing server list counts as nothing found.
int find_ticket_cookie_any(ui_run& r, const char* protocol, ui_ticket_form form, std::string& user,
                           std::string& ticket) {
  const int here = find_ticket_cookie(r, r.fw, protocol, form, user, ticket);
  if (here != 0) return here;
  // Tickets of the other firewalls that share the login.
  FILE* f = fopen(paths_oob_servers(), "r");
  if (!f) return 0;
  char line[kServerLine + 1];
  int result = 0;
  while (result == 0 && cfg_read_line(f, line, sizeof line)) {
    char server[kServerLine];
    // The width of 63 leaves room for the closing zero in server. Only the first word of a line
    // counts, and blank lines or other text are passed over.
    if (sscanf(line, "%63s", server) != 1 || !ui_dotted_ipv4(server)) continue;
    result = find_ticket_cookie(r, server, protocol, form, user, ticket);
  }
  fclose(f);
  return result;
}

// A failure is only logged, so callers carry on and still empty the cookie.
void end_ticket(ui_run& r, const std::string& ticket) {
  if (ticket_destroy(ticket.c_str()) != 0) {
    log_message("301 Internal warning: ticket_destroy '%s' failed", shown(ticket).c_str());
    return;
  }
  if (r.set->verbose) log_message("120 nuvraui Info: ticket_destroy '%s'", shown(ticket).c_str());
}

void destroy_cookie_tickets(ui_run& r, const char* pattern, bool end_tickets) {
  const size_t n = strlen(pattern);
  for (const ui_cookie& c : ui_cookie_pairs(r.cookies, UI_COOKIE_SCAN)) {
    if (c.name.compare(0, n, pattern) != 0) continue;
    // A value too long to be a ticket is not passed to ticket_destroy, but its cookie is still
    // emptied below.
    if (end_tickets && c.value.size() >= UI_TICKET_ROOM) {
      log_message("301 Internal warning: ticket size too big in cookie '%s=%s'", c.name.c_str(),
                  shown(c.value).c_str());
    } else if (end_tickets && !c.value.empty()) {
      end_ticket(r, c.value);
      log_message("120 nuvraui Info: user %s from host %s disabled protocol %s", r.user.c_str(),
                  r.host.c_str(), strcmp(pattern, "ticket") == 0 ? "http" : "nuvra");
    }
    html_set_cookie((c.name + "=").c_str());
  }
}

}  // namespace nuvraui_cookie_tickets
