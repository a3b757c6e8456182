// The pages of the web login, the login form's parameters, the history of
// a dialogue and the edit page's protocol table.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nuvra/nuvraui/html.h"
#include "runtime/log/log.h"

namespace {

// One history row, around its two cells.
constexpr char kRowHead[] = "<tr><td nowrap align=left bgcolor=<!--prompt color-->><!--prompt font-->";
// split_rows compares posted rows with these texts byte for byte, so a change here alters what is
// accepted as well as what is written: a page still open in a browser would post back rows that no
// longer match.
constexpr char kRowMiddle[] =
    "</font></td>\n<td <!--title width--> valign=bottom align=left bgcolor=<!--input color-->><!--input "
    "font-->";
constexpr char kRowTail[] = "</font></td></tr>\n";
constexpr char kBreak[] = "<br>";
// What html_sanitise_text makes of kBreak; prompt_markup turns it back when breaks are to be kept.
constexpr char kEscapedBreak[] = "&lt;br&gt;";
// Stands in for an empty prompt or answer, because take_cell refuses a cell without content.
constexpr char kEmptyCell[] = "&nbsp;";
// The entities an escaped cell may hold.
constexpr const char* kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&nbsp;"};

constexpr char kNoProtocols[] = "<br>The firewall is not configured to allow you to enable any protocols<br>";
// The colour tags are left for html_page, which expands them once the table is inserted as a
// parameter.
constexpr char kValidFont[] = "<font <!--valid color-->>";
constexpr char kExpiredFont[] = "<font <!--expired color-->>";
constexpr char kFontEnd[] = "</font>";

// The hidden fields both forms of the edit table carry.
constexpr char kEditFormFields[] =
    "<input type=hidden name=username value=\"<!--parm username-->\">\n"
    "<input type=hidden name=id value=\"<!--parm id-->\">\n"
    "<input type=hidden name=srcip    value=\"<!--parm srcip-->\">\n"
    "<input type=hidden name=fwip     value=\"<!--parm fwip-->\">\n";

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the loop would never end.
void replace_all(std::string& text, const char* from, const char* to) {
  const size_t n = strlen(from), m = strlen(to);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + m))
    text.replace(at, n, to);
}

// A prompt as page text: escaped, each carriage return a line break,
// newlines dropped.  keep_breaks: a "<br>" already in the text (a prompt
// posted back by the login form, where the line breaks arrive as "<br>")
// stays a line break.
int prompt_markup(std::string& out, const char* prompt, bool keep_breaks) {
  std::string escaped, broken;
  // Escaping comes first; done later it would turn the inserted line breaks into visible text.
  // "a\r\nb" ends as a, one line break, b. Each step writes to a string of its own because the
  // helpers empty their output before reading the input.
  if (html_sanitise_text(escaped, prompt) != 0) return -1;
  if (keep_breaks) replace_all(escaped, kEscapedBreak, kBreak);
  if (html_replace_char(broken, escaped.c_str(), '\r', kBreak) != 0) return -1;
  return html_replace_char(out, broken.c_str(), '\n', "");
}

// One "*" per character (not per byte) of the answer.
std::string stars(const char* answer) {
  std::string s;
  // UTF-8 continuation bytes have 10 as their top two bits and are skipped, so a letter of two
  // bytes gives one star.
  for (const char* p = answer ? answer : ""; *p; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) s += '*';
  return s;
}

// Moves at past the literal on a match and leaves it alone otherwise, so alternatives can be tried
// in turn from one position. at never passes the end, which compare would answer with an
// exception, since it grows only by matched lengths.
bool take(const std::string& s, size_t& at, const char* literal) {
  const size_t n = strlen(literal);
  if (s.compare(at, n, literal) != 0) return false;
  at += n;
  return true;
}

// An escaped cell: no markup but "<br>" where allowed, no quote, and "&"
// only as one of the entities the escaping writes.  Never empty.
bool take_cell(const std::string& s, size_t& at, bool breaks_allowed) {
  const size_t start = at;
  while (at < s.size()) {
    const char c = s[at];
    if (c == '<') {
      // The cell ends in front of markup it may not take. at stays there, and split_rows then
      // demands the fixed text that follows a cell.
      if (!breaks_allowed || !take(s, at, kBreak)) break;
      continue;
    }
    if (c == '>' || c == '"') return false;
    if (c == '&') {
      bool known = false;
      // Once known is true the remaining calls to take are short-circuited, so at moves past one
      // entity only.
      for (const char* e : kEntities) known = known || take(s, at, e);
      if (!known) return false;
      continue;
    }
    ++at;
  }
  return at > start;
}

// The rows of a posted history, or false when it is anything else.
bool split_rows(const std::string& text, std::vector<std::string>& rows) {
  size_t at = 0;
  while (at < text.size()) {
    // Each round consumes one complete row or fails, so at grows until the text is used up. An
    // empty text succeeds with no rows; on failure rows may already hold the earlier ones, and
    // html_set_history discards them.
    const size_t start = at;
    if (!take(text, at, kRowHead) || !take_cell(text, at, true) || !take(text, at, kRowMiddle) ||
        !take_cell(text, at, false) || !take(text, at, kRowTail))
      return false;
    rows.push_back(text.substr(start, at - start));
  }
  return true;
}

// A text too long for a line buffer comes back empty, with the warning logged by
// html_sanitise_text.
std::string escaped(const char* text) {
  std::string out;
  html_sanitise_text(out, text);
  return out;
}

// The target address as the login page shows it: cut right after a "?"
// among its first 65 characters, else after its 65th character.
std::string shortened_target(const char* target) {
  const std::string t = target ? target : "";
  const size_t q = t.find('?');
  // A "?" at index 10 leaves 11 characters and the dots. The last index that counts is 64, which
  // keeps exactly 65 characters.
  if (q != std::string::npos && q < HTML_USERURL_SHOWN) return t.substr(0, q + 1) + "...";
  if (t.size() >= HTML_USERURL_SHOWN) return t.substr(0, HTML_USERURL_SHOWN) + "...";
  return t;
}

// A count cell: positive numbers in the valid colour, others "expired".
void number_cell(std::string& out, int value, bool as_duration) {
  // Large enough for either form: with a 32-bit int the longest duration, such as "596522 hours 59
  // mins 59 secs ", has 29 characters.
  char text[64];
  if (value <= 0) {
    out += std::string("<td>") + kExpiredFont + "expired" + kFontEnd + "</td>";
  } else {
    if (as_duration)
      html_format_duration(value, text, sizeof text);
    else
      snprintf(text, sizeof text, "%d", value);
    out += std::string("<td>") + kValidFont + text + kFontEnd + "</td>";
  }
}

void protocol_row(std::string& out, const char* protocol, const char* label) {
  const std::string name = escaped(protocol);
  out += "<tr bgcolor=<!--edit table color-->>\n<td>\n" + escaped(label) + " (" + name + ")</td>\n";
  // The state is looked up under the raw protocol name; the escaped name is only for the page.
  const char* state = html_get(protocol);
  if (state[0] == '\0' || strcmp(state, "X") == 0) {
    out += "<td valign=center><input type=checkbox name=\"" + name + "\"></td>\n";
    out += "<td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td>\n";
  } else {
    int sessions = 0, idle = 0, timeout = 0;
    const bool ticket = state[0] == 't';
    // "3 600 7200" is live and shows 3, "10 mins " and "2 hours ". "0 600 7200" leaves the box
    // unchecked and shows the sessions as expired. Numbers that sscanf cannot read stay 0 and so
    // show as expired too.
    const bool live =
        sscanf(state, "%d %d %d", &sessions, &idle, &timeout) == 3 && sessions > 0 && idle > 0 && timeout > 0;
    out += "<td valign=center><input type=checkbox name=\"" + name + "\"" +
           (ticket || live ? " checked" : "") + "></td>\n";
    if (ticket) {
      out += "<td>ticket</td><td>ticket</td><td>ticket</td>";
    } else {
      number_cell(out, sessions, false);
      number_cell(out, idle, true);
      number_cell(out, timeout, true);
    }
  }
  out += "</tr>\n";
}

}  // namespace

int html_login_config(const char* id, const char* prompt, const char* next_action, char reflect) {
  const char* option = "password";
  if (reflect == 'E') {
    option = "text";
  } else if (reflect != 'N' && reflect != 'P') {
    // An unknown letter is logged but not refused: the field stays a password field, so the input
    // is not displayed.
    log_message("401 Internal error: html_login_config bad reflect option '%c'", reflect);
  }
  std::string text;
  // Done before any parameter is set, so a prompt that is too long changes none of them.
  if (prompt_markup(text, prompt, false) != 0) return -1;
  // html_put gives 1 when it replaces a text, so success is any result from 0 up. The chain stops
  // at the first failure, and parameters set before it keep their new texts.
  const bool ok = html_set_parm("reflect", option) >= 0 && html_set_parm_escaped("id", id) >= 0 &&
                  html_set_parm("prompt", text.c_str()) >= 0 &&
                  html_set_parm_escaped("action", next_action) >= 0;
  return ok ? 0 : -1;
}

int html_append_history_parms(const char* row) {
  std::string copy;
  // Escaping the whole row hides its tags from expand, so the form carries them literally, and the
  // browser undoes this one layer when it reads the field. What is posted back is then the row as
  // "htmlhistory" holds it. Escaping before both appends also keeps an overlong row out of either.
  if (html_sanitise_text(copy, row) != 0) return -1;
  if (html_append_parm("htmlhistory", row) < 0 || html_append_parm("history", copy.c_str()) < 0) return -1;
  return 0;
}

int html_append_history(const char* prompt, const char* answer, const char* reflect) {
  std::string shown_prompt, shown_answer;
  if (prompt_markup(shown_prompt, prompt, true) != 0) return -1;
  if (reflect && reflect[0] == 't') {
    if (html_sanitise_text(shown_answer, answer) != 0) return -1;
  } else {
    shown_answer = stars(answer);
  }
  if (shown_prompt.empty()) shown_prompt = kEmptyCell;
  if (shown_answer.empty()) shown_answer = kEmptyCell;
  const std::string row = kRowHead + shown_prompt + kRowMiddle + shown_answer + kRowTail;
  return html_append_history_parms(row.c_str());
}

int html_set_history(const char* posted) {
  // Both are emptied before the check, so a refused history leaves nothing of an earlier one.
  html_set_parm("htmlhistory", "");
  html_set_parm("history", "");
  std::string text = posted ? posted : "";
  // Rows contain newlines in the middle and at the end, and form posts may carry them as CR LF;
  // without this step such rows would not match.
  replace_all(text, "\r\n", "\n");
  std::vector<std::string> rows;
  if (!split_rows(text, rows)) {
    log_message(
        "301 Internal warning: Ignoring a posted history of %d bytes that is not in nuvraui's row form",
        int(text.size()));
    return -1;
  }
  for (const std::string& row : rows)
    if (html_append_history_parms(row.c_str()) != 0) return -1;
  return int(rows.size());
}

int html_login_page(const char* id, const char* prompt, const char* next_action, char reflect,
                    const char* target, const char* mechanisms, const char* template_name) {
  const bool has_target = target && *target;
  html_set_parm_escaped("auth", mechanisms);
  // The value is itself a tag, which expand resolves in a later round.
  html_set_parm("greeting", has_target ? "<!--org greeting2-->" : "<!--org greeting1-->");
  // Shortened before it is escaped, so the cut cannot split an entity and the limit applies to the
  // address itself.
  html_set_parm_escaped("userurl", shortened_target(target).c_str());
  if (html_login_config(id, prompt, next_action, reflect) != 0) return -1;
  return html_page(template_name);
}

int html_failed_page(const char* text, const char* template_name) {
  html_set_parm("redirect", "");
  // The row is added after those already in the history, so the page shows the dialogue up to the
  // failure. "text" makes the reason readable instead of stars.
  if (html_append_history("Login Failed", text, "text") != 0) return -1;
  return html_page(template_name);
}

int html_message_page(const char* message, const char* template_name) {
  html_set_parm("redirect", "");
  // The message takes the prompt cell; the empty answer becomes kEmptyCell.
  if (html_append_history(message, "", "text") != 0) return -1;
  return html_page(template_name);
}

int html_logged_out_page(const char* user, const char* template_name) {
  html_set_parm("redirect", "");
  html_set_parm("titletext", "<!--title logout-->");
  // Drops the rows shown so far, so the page has only the logout message.
  html_set_parm("htmlhistory", "");
  const std::string message = std::string("User ") + (user ? user : "") + " logged out";
  if (html_append_history(message.c_str(), "", "text") != 0) return -1;
  return html_page(template_name);
}

int html_edit_page(const char* user, const char* login_ticket, const char* address, const char* fw_address,
                   const nvp* list, const char* template_name, bool ticket_was_valid) {
  // The cookie is a header line, so it must be written before html_page ends the headers.
  if (html_set_ticket_cookie("nuvra", address, fw_address, login_ticket, ticket_was_valid) != 0) return -1;
  html_set_parm_escaped("username", user);
  html_set_parm("titletext", "<!--title edit-->");
  if (html_edit_table(list) < 0) return -1;
  return html_page(template_name);
}

int html_edit_table(const nvp* list) {
  // Without this a failure from an earlier append would be reported as a failure of this table.
  html_clear_append_failed();
  if (!list) {
    html_set_parm("checkbox", kNoProtocols);
    return 1;
  }
  html_set_parm("usergreeting", "Protocol enable status for user <!--parm username--> at <!--parm srcip-->");
  std::string t =
      "<table bgcolor=<!--edit border color--> border=0 cellspacing=2 cellpadding=4>\n"
      "<form name=editform method=post action=login>\n"
      "<input type=hidden name=action   value=\"edit\">\n";
  t += kEditFormFields;
  t += "<tr bgcolor=<!--edit title color-->>\n<td>Protocol</td>\n<td>Enabled</td>\n<td>Sessions</td>\n"
       "<td>Idle timeout</td>\n<td>Timeout</td>\n</tr>\n";
  for (const nvp* p = list; p; p = p->next) protocol_row(t, p->name, p->value);
  // Closes the edit form and opens the logout form, which needs its own copy of the hidden fields
  // because a browser posts only the fields of the submitted form.
  t +=
      "</table>\n<table cellspacing=4 cellpadding=0 border=0><tr><td align=left>\n"
      "<input type=submit value= \" OK \">\n</form></td><td><form name=logoutform method=post action=login>\n"
      "<input type=hidden name=action   value=\"logout\">\n";
  t += kEditFormFields;
  t += "<input type=submit value= \" Logout \">\n</form>\n</td></tr></table>\n";
  // An append rather than a set: only html_append_parm raises the mark tested below. The table is
  // added behind any text "checkbox" already holds.
  html_append_parm("checkbox", t.c_str());
  return html_append_failed() ? -1 : 1;
}

char* html_format_duration(int seconds, char* out, size_t size) {
  if (!out || size == 0) return out;
  out[0] = '\0';
  if (seconds == 0) {
    snprintf(out, size, "0 secs");
    return out;
  }
  // Negative seconds give no positive part, so the buffer stays empty.
  const struct {
    int value;
    const char* unit;
  } parts[] = {{seconds / 3600, "hour"}, {seconds % 3600 / 60, "min"}, {seconds % 60, "sec"}};
  size_t used = 0;
  for (const auto& p : parts) {
    // snprintf returns the full length even when it cuts the text, so used can pass size; going on
    // would make size - used wrap around. With 3725 seconds and a size of 10, used becomes 7, then
    // 14, and the buffer ends as "1 hour 2 ".
    if (p.value <= 0 || used >= size) continue;
    const int n = snprintf(out + used, size - used, "%d %s%s", p.value, p.unit, p.value == 1 ? " " : "s ");
    if (n > 0) used += size_t(n);
  }
  return out;
}
