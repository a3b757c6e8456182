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

#include "nuvra/nuvraui/cgi.h"
#include "nuvra/nuvraui/nuvraui_run.h"

// The run: reads the settings and the request, writes one whole CGI answer
// to standard output.  0, the program's exit status.  A run that runs out
// of memory logs "301 Internal warning: nuvraui cannot allocate memory; ..."
// and ends at once with status 1, having written nothing (the answer is
// held in memory until it is complete), so the web server answers 500.
int nuvraui_main();

namespace nuvraui {

// The request part of a run, after the header line "Content-type:
// text/html": 0 when a page was shown, -1 when the caller is to show "Out
// of band logins are disabled".
int process_request(const ui_settings& settings, const cgi_info& cgi);
// Reads the settings; -1 (with a 301 warning) when one cannot be used.
int read_settings(ui_settings& settings);
// True when oobprotos.cf is missing or shorter than 3 bytes.
bool logins_disabled();

}  // namespace nuvraui
