// The protocols a user may enable after an out-of-band login: offered by
// sarnex's rules ("E"), labelled by oobprotos.cf, enabled and disabled at
// the statistics daemon ("N", "R", listed with "L"); web access ("http") is
// an http ticket instead.  Each protocol's state is kept in the template
// table under its name: "X" not enabled, else the daemon's numbers.
#include "nuvra/nuvraui/nuvraui_protocols.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvra/nuvraui/html.h"
#include "nuvra/nuvraui/nuvraui_cookie_tickets.h"
#include "nuvra/nuvraui/nuvraui_readers.h"
#include "policy/sarnex_line.h"
#include "policy/sarnex_query.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/stats/statsd.h"

namespace {

constexpr int kListTries = 4;
constexpr size_t kEpassAnswer = SARNEX_LINE_MAX + 64;
// The %511s widths in read_protocol_names depend on this size; change them together.
constexpr size_t kOobprotosLine = 512;

// Makes a malloc copy, to match the free calls in push_to_protocol_list. Returns null when memory
// runs out, which the caller must test.
char* owned(const char* text) {
  const size_t n = strlen(text) + 1;
  auto* p = static_cast<char*>(malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// An empty state counts as not enabled, just like "X"; a text such as "1 600 300" counts as
// enabled.
bool enabled_state(const char* state) { return state[0] != '\0' && strcmp(state, "X") != 0; }

bool offered(const ui_run& r, const std::string& protocol) {
  for (const nvp* p = r.offered; p; p = p->next)
    if (protocol == p->name) return true;
  return false;
}

}  // namespace

namespace nuvraui_protocols {

// Loads the labels into the template table. Returns -1 when the file is missing or has no lines,
// and get_allowed_protocols then offers nothing.
int read_protocol_names() {
  html_put("http-https", "https*");
  FILE* f = fopen(paths_oobprotos_cf(), "r");
  if (!f) return -1;
  char line[kOobprotosLine], label[kOobprotosLine], protocol[kOobprotosLine];
  int lines = 0;
  // A line too long for the buffer is dropped whole: its tail must not
  // read as a label and a protocol of its own.
  while (cfg_read_line(f, line, sizeof line)) {
    ++lines;
    // The label comes first on the line: "Telnet telnet" stores "Telnet" under "telnet". Lines
    // with fewer than two words are skipped, and words after the second are ignored.
    if (sscanf(line, "%511s %511s", label, protocol) == 2) html_put(protocol, label);
  }
  fclose(f);
  return lines > 0 ? 0 : -1;
}

// Puts the protocol at the front, so the list runs in the reverse order of the calls. The entry
// and its two strings belong to r.offered from then on. On -1 the list is unchanged.
int push_to_protocol_list(ui_run& r, const char* name, const char* label) {
  if (!name || !label) {
    log_message("301 Internal warning: push_to_protocol_list passed NULL name '%s' val '%s'",
                name ? name : "NULL", label ? label : "NULL");
    return -1;
  }
  if (!*name || !*label) {
    log_message("301 Internal warning: push_to_protocol_list passed empty string name '%s' val '%s'", name,
                label);
    return -1;
  }
  auto* entry = static_cast<nvp*>(calloc(1, sizeof(nvp)));
  if (!entry) {
    log_message("301 Internal warning: push_to_protocol_list nvp malloc %d failed", int(sizeof(nvp)));
    return -1;
  }
  entry->name = owned(name);
  if (!entry->name) {
    log_message("301 Internal warning: push_to_protocol_list name malloc %d failed", int(strlen(name) + 1));
    free(entry);
    return -1;
  }
  entry->value = owned(label);
  if (!entry->value) {
    log_message("301 Internal warning: push_to_protocol_list val malloc %d failed", int(strlen(label) + 1));
    free(entry->name);
    free(entry);
    return -1;
  }
  // Linked only when both copies exist, so readers of the list never meet an entry without a name
  // or label.
  entry->next = r.offered;
  r.offered = entry;
  // This takes the label's place in the table, under the same name. From here on the label is kept
  // only in the entry's value.
  html_put(name, "X");
  return 0;
}

// Builds the list anew for r.user, which must be set before. It returns 0 even when a step fails;
// the user is then simply offered nothing.
int get_allowed_protocols(ui_run& r, const std::string& groups) {
  // Set before anything can fail, so that login_succeeded does not ask again without the groups
  // and replace the list.
  r.offered_read = true;
  cgi_form_free(r.offered);
  // Cleared at once because the returns below would otherwise leave r.offered pointing at freed
  // entries.
  r.offered = nullptr;
  // The labels are read again on each call, since an earlier call has left "X" in their place.
  if (read_protocol_names() != 0) return 0;
  char line[SARNEX_LINE_MAX + 2];
  const std::string source = r.client + r.qualifier;
  if (sarnex_line_epass(line, sizeof line, source.c_str(), r.client.c_str(), r.user.c_str(), groups.c_str()) <
      0)
    return 0;
  char answer[kEpassAnswer];
  if (sarnex_query(line, answer, sizeof answer) != 0) return 0;
  for (const std::string& word : ui_epass_words(answer)) {
    const char* label = html_get(word.c_str());
    // A protocol that sarnex allows but that has no text in the table is left out. The label is
    // copied first because the push writes to that same table entry.
    if (*label) push_to_protocol_list(r, word.c_str(), std::string(label).c_str());
  }
  return 0;
}

// Returns 1 when a state was stored, 0 when there was none, and -1 on failure. It only fills in
// states and resets none, so it relies on the "X" that push_to_protocol_list or a disabling step
// wrote before.
int get_statsd_enabled_protocols(ui_run& r) {
  if (r.user.empty()) {
    log_message("301 Internal warning: get_statsd_enabled_protocols called with empty username");
    return 0;
  }
  if (r.client.empty()) {
    log_message("301 Internal warning: get_statsd_enabled_protocols called with empty src_ip");
    return 0;
  }
  const std::string command = "L " + r.user + " " + r.client + " *\n";
  std::string answer(UI_LIST_ROOM, '\0');
  if (statsd_request(answer.data(), answer.size(), command.c_str(), kListTries) != 1) return 0;
  // Cuts the zero padding off, so that the loop below ends with the daemon's text.
  answer.resize(strlen(answer.c_str()));
  int result = 0;
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(at, end - at);
    at = end + 1;
    // "<user> <protocol> <sessions> <idle> <timeout>": only the protocols
    // offered here take a state (the table also holds the page's tags).
    char first[UI_NAME_ROOM], protocol[UI_NAME_ROOM];
    int rest = 0;
    // %n is not counted in sscanf's result, so rest is tested as well. For "ann telnet 1 600 300"
    // rest is 11, and the state stored under "telnet" is "1 600 300".
    if (sscanf(line.c_str(), "%127s %127s %n", first, protocol, &rest) < 2 || rest == 0) continue;
    // A state for "http" is not taken from this list; it comes from the http ticket below.
    if (strcmp(protocol, "http") == 0 || !offered(r, protocol)) continue;
    std::string value = line.substr(size_t(rest));
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    result = html_put(protocol, value.c_str()) < 0 ? -1 : 1;
    if (result < 0) return -1;
  }
  if (r.http_valid) {
    std::string numbers;
    const int got = nuvraui_cookie_tickets::get_timeout_from_ticket(r, r.http_ticket, numbers);
    if (got < 0) return -1;
    if (got == 1) result = html_put("http", numbers.c_str()) < 0 ? -1 : 1;
  }
  return result;
}

int set_protocol_state(ui_run& r, const char* protocol, const std::string& groups, bool enable) {
  std::string command;
  if (!enable)
    command = "R " + r.user + " " + r.client + " " + protocol + "\n";
  else if (groups.empty())
    command = "N " + r.user + " " + r.client + " " + protocol + "\n";
  else
    command = "N " + r.user + " " + r.client + " " + protocol + " " + groups + "\n";
  const int answer = statsd_command(command.c_str(), r.set->retries);
  if (answer == 1)
    log_message("120 nuvraui Info: user %s from host %s %s protocol %s", r.user.c_str(), r.host.c_str(),
                enable ? "enabled" : "disabled", protocol);
  return answer;
}

// Keeps r.http_valid and r.http_ticket in step. A request that would change nothing is refused
// with -1 and sends no cookie.
int toggle_http_ticket_status(ui_run& r, bool enable) {
  if (enable) {
    if (r.http_valid) {
      log_message(
          "301 Internal warning: toggle_http_ticket_status enable user '%s' src_ip '%s' already has valid "
          "ticket "
          "'%s'",
          r.user.c_str(), r.client.c_str(), html_secret_prefix(r.http_ticket.c_str()).c_str());
      return -1;
    }
    if (nuvraui_cookie_tickets::create_ticket(r, r.user, "http", r.http_ticket) != 1) return -1;
    r.http_valid = true;
  } else {
    if (!r.http_valid) {
      log_message(
          "301 Internal warning: toggle_http_ticket_status disable user '%s' src_ip '%s' no valid ticket",
          r.user.c_str(), r.client.c_str());
      return -1;
    }
    nuvraui_cookie_tickets::end_ticket(r, r.http_ticket);
    r.http_valid = false;
    r.http_ticket.clear();
  }
  log_message("120 nuvraui Info: user %s from host %s %s protocol http", r.user.c_str(), r.host.c_str(),
              enable ? "enabled" : "disabled");
  // Serves both directions: after enabling it sends the new ticket, and after disabling
  // r.http_ticket is already empty.
  html_set_ticket_cookie("ticket", r.client.c_str(), r.fw.c_str(), r.http_ticket.c_str(), false);
  return 1;
}

// Walks the offered list, not the form, so a field for a protocol that was not offered has no
// effect. The current states must have been read before. The result is 0 when nothing had to
// change.
int apply_protocol_changes(ui_run& r) {
  int result = 0;
  for (const nvp* p = r.offered; p; p = p->next) {
    const std::string field =
        nuvraui_readers::form_value(r.form, p->name, UI_PROTOCOL_FIELD_LIMIT, r.host.c_str());
    // Browsers send no field for an unticked box, so anything but "on" means off.
    const bool requested = field == "on";
    const bool current = enabled_state(html_get(p->name));
    if (requested == current) continue;
    if (strcmp(p->name, "http") == 0)
      result = toggle_http_ticket_status(r, requested);
    else
      result = set_protocol_state(r, p->name, "", requested);
    // Needed because the next read of the daemon's list writes only the protocols still on it; the
    // old numbers would otherwise stay and show as enabled. Enabling needs no such step, as that
    // read fills in the numbers.
    if (!requested) html_put(p->name, "X");
  }
  return result;
}

// Needs the offered list and the states loaded first, and sends nothing for a protocol whose state
// is "X". Results are not checked, so one failure does not keep the others from being disabled.
void disable_all_protocols(ui_run& r) {
  for (const nvp* p = r.offered; p; p = p->next) {
    if (!enabled_state(html_get(p->name))) continue;
    set_protocol_state(r, p->name, "", false);
    html_put(p->name, "X");
  }
}

}  // namespace nuvraui_protocols
