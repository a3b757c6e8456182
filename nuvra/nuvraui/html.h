// HTML template engine of the web login.  A definition file, oobhtml.cf,
// gives the texts of named tags ("<!--name-->" followed by one separator
// character and the text); a page template is copied to the output piece by
// piece (a line, or as much of a longer line as fills the line buffer) with
// every tag replaced by its text, which may itself hold tags.  The front
// end keeps its per-request parameters in the same table as tags named
// "<!--parm NAME-->".
//
// Every text that comes from a request or a peer goes onto a page
// HTML-escaped (html_set_parm_escaped, the history rows); a history posted
// back by the browser is taken only in exactly the row form this module
// writes (html_set_history).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "nuvra/nuvraui/cgi.h"

// Line buffers start at 4096 bytes and double while below this size; the
// largest usable size is therefore 131072.
constexpr size_t HTML_LINE_START = 4096;
constexpr size_t HTML_LINE_LIMIT = 262143;
// Replacements in one piece of a template; the rest is written unexpanded.
constexpr int HTML_MAX_REPLACEMENTS = 100;
// Characters of a target address shown on the login page.
constexpr size_t HTML_USERURL_SHOWN = 65;

// Starts afresh (empty table, 4096-byte lines) and reads the definition
// file; its folder is the template folder.  0, or -1 with a 301 warning.
int html_init(const char* definition_path);
// Doubles the line size; -1 (with its warning) once it would reach the limit.
int html_double_space();
// Writes an empty line (the end of the CGI header lines) and the expanded
// template.  0, or -1 when the template cannot be opened or a piece outgrows
// the largest line buffer.
int html_page(const char* template_name);

// Plain access to the table: html_put gives 0 (new), 1 (replaced) or -1;
// html_get gives the value or "".
int html_put(const char* key, const char* value);
const char* html_get(const char* key);

// Parameters, under "<!--parm NAME-->".  A null value sets nothing (0).
int html_set_parm(const char* name, const char* value);
int html_set_parm_escaped(const char* name, const char* text);
int html_append_parm(const char* name, const char* text);
// The error mark: set when an append failed, until cleared.
bool html_append_failed();
void html_clear_append_failed();

// out = text with '"', '&', '<' and '>' written as entities; -1 (with its
// warning) when the result would not fit a line buffer.
int html_sanitise_text(std::string& out, const char* text);
// out = text with every c replaced by replacement (which may be empty); -1
// when the result would not fit a line buffer.
int html_replace_char(std::string& out, const char* text, char c, const char* replacement);

// The login form's parameters "reflect" ("text" for 'E', "password" for
// 'N' and 'P'), "id", "prompt" (escaped, each carriage return a line break)
// and "action".
int html_login_config(const char* id, const char* prompt, const char* next_action, char reflect);

// One history row: the prompt, and the answer as typed (reflect beginning
// with "t") or one "*" per character.  Appended to "htmlhistory" as it is
// and to "history" escaped, the copy a form carries back.
int html_append_history(const char* prompt, const char* answer, const char* reflect);
int html_append_history_parms(const char* row);
// Takes a history posted back by a form: when it is nothing but rows of
// exactly the form html_append_history writes (cells escaped; line ends may
// have become CR LF on the way), "htmlhistory" and "history" hold those
// rows and the result is their number.  Otherwise both are emptied, a 301
// warning is logged and the result is -1.
int html_set_history(const char* posted);

// Pages.  Each sets its parameters and writes the page; 0 or -1.
int html_login_page(const char* id, const char* prompt, const char* next_action, char reflect,
                    const char* target, const char* mechanisms, const char* template_name);
int html_failed_page(const char* text, const char* template_name);
int html_message_page(const char* message, const char* template_name);
int html_logged_out_page(const char* user, const char* template_name);
// list: the offered protocols, name = protocol, value = label.
int html_edit_page(const char* user, const char* login_ticket, const char* address, const char* fw_address,
                   const nvp* list, const char* template_name, bool ticket_was_valid);
// Sends the browser on to the target address with the http ticket in its
// query ("ticket-ADDRESS-FWADDRESS=TICKET" after its first "?", followed by
// "&", or appended after a "?"), and the same text as a cookie when the
// ticket is new.  -1, with nothing written, for a header text that holds
// control characters.
int html_redirect(const char* user, const char* http_ticket, const char* address, const char* fw_address,
                  const char* target, bool ticket_was_valid);

// Header lines.  The cookie writers refuse (-1, nothing written) a text
// with control characters, which could start a header of its own.
void html_content_type();
int html_set_cookie(const char* text);
int html_set_ticket_cookie(const char* name, const char* address, const char* fw_address, const char* ticket,
                           bool suppress);

// The edit page's protocol table, into the parameter "checkbox", from each
// protocol's state in the table (under the protocol's name: "" or "X" not
// enabled, a text beginning with "t" a ticket, else sessions, idle timeout
// and timeout).  1, or -1 when an append failed.
int html_edit_table(const nvp* list);
// "0 secs", or hours, minutes and seconds, each part only when positive
// and followed by a blank ("1 hour 2 mins 5 secs ").  The buffer.
char* html_format_duration(int seconds, char* out, size_t size);

// A secret (a ticket, a cookie value) as it may appear in a log line: its
// first 6 characters, followed by "..." when there were more.
std::string html_secret_prefix(const char* secret);

// Where pages and headers go (standard output unless set), and whether the
// "120" information lines are logged (the front end's verbose setting).
void html_set_output(FILE* out);
void html_set_verbose(bool on);
