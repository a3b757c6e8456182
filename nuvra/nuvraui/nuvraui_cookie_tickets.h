// Tickets as the front end uses them: found in the request's cookies
// ("nuvra-<client>-<firewall>" for the login, "ticket-..." for web access),
// checked for the client's address, made and ended, over the ticket format
// of ticket.h.  Log lines show a ticket only by its first characters.
#pragma once

#include <string>

#include "nuvra/nuvraui/nuvraui_run.h"

// Where a ticket is looked for: the plain check, or the info form, which
// also wants the daemon's three numbers positive.
enum class ui_ticket_form { verify, info };

namespace nuvraui_cookie_tickets {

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

}  // namespace nuvraui_cookie_tickets
