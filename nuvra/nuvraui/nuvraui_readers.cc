// The front end's readers of outside text.
#include "nuvra/nuvraui/nuvraui_readers.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/log/log.h"

namespace {

// Each text sits at the index of its ui_action value, so the order must follow the enum.
// UI_UNKNOWN bounds the loop in action_index and the range check in action_text, so a new entry
// must come with a raised UI_UNKNOWN.
constexpr const char* kActions[] = {"N", "I", "C", "G", "help", "helpedit", "edit", "", "logout"};
constexpr size_t kQualifierAddressMax = 63;

}  // namespace

namespace nuvraui_readers {

// A null text compares as the empty action and so gives UI_START, not UI_UNKNOWN.
int action_index(const char* text) {
  for (int i = 0; i < UI_UNKNOWN; ++i)
    if (strcmp(text ? text : "", kActions[i]) == 0) return i;
  return UI_UNKNOWN;
}

const char* action_text(int index) { return index >= 0 && index < UI_UNKNOWN ? kActions[index] : "unknown"; }

std::string form_value(const nvp* form, const char* name, size_t limit, const char* client) {
  const char* value = cgi_form_lookup(form, name);
  std::string text = value ? value : "";
  // With limit 16, a text of 16 characters passes whole and one of 17 is cut to 15. A limit of 0
  // turns cutting off.
  if (limit > 0 && text.size() > limit) {
    log_message(
        "238 nuvra Notice: Truncating long input from user IP '%s'. Parameter '%s'  Input size %d  Max size "
        "%d",
        client ? client : "", name, int(text.size()), int(limit));
    text.resize(limit - 1);
  }
  return text;
}

std::string get_src_ip(const cgi_info& cgi) {
  if (cgi.http_x_client_address) return cgi.http_x_client_address;
  if (cgi.remote_addr) return cgi.remote_addr;
  log_message("301 Internal warning: Could not find user src IP address");
  return "";
}

int get_interface_ip_qual(const cgi_info& cgi, std::string& qualifier) {
  const char* q =
      cgi.http_x_client_address_qual ? cgi.http_x_client_address_qual : cgi.apache_x_client_address_qual;
  if (!q) {
    // The reason is the web server's own text; it is logged as one line.
    std::string reason = cgi.apache_mod_getifenv_error ? cgi.apache_mod_getifenv_error : "unknown.";
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // blanked too.
    for (char& c : reason)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    log_message("301 Internal warning: get_interface_ip_qual failed reason: %s", reason.c_str());
    return -1;
  }
  qualifier = q;
  return 0;
}

std::string get_interface_ip(const std::string& posted, const std::string& qualifier, const char* client) {
  if (!posted.empty()) return posted;
  const size_t at = qualifier.find('@');
  // A qualifier that ends at its "@" has no address behind it and falls through to the warning.
  if (at != std::string::npos && at + 1 < qualifier.size())
    return qualifier.substr(at + 1, kQualifierAddressMax);
  log_message("301 Internal warning: Failed to get requesting fw interface request from user '%s'",
              client ? client : "");
  return "";
}

}  // namespace nuvraui_readers

bool ui_dotted_ipv4(const std::string& text) {
  in_addr a;
  return !text.empty() && text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string ui_peer_address(const cgi_info& cgi) {
  // The choice is made on presence alone: a client address variable that is set but unreadable
  // gives "", without trying remote_addr.
  const char* text = cgi.http_x_client_address ? cgi.http_x_client_address : cgi.remote_addr;
  if (!text) return "";
  const std::string address = text;
  in_addr a4;
  in6_addr a6;
  if (address.size() < INET6_ADDRSTRLEN &&
      (inet_pton(AF_INET, address.c_str(), &a4) == 1 || inet_pton(AF_INET6, address.c_str(), &a6) == 1))
    return address;
  return "";
}

// An empty name has no offending byte and returns true; bytes from 0x80 up pass as well.
bool ui_name_ok(const std::string& name) {
  for (const unsigned char c : name)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

std::vector<ui_cookie> ui_cookie_pairs(const std::string& header, size_t scan) {
  std::vector<ui_cookie> out;
  // The cut ignores pair boundaries, so the last pair within scan may come out with a shortened
  // value.
  const std::string text = header.substr(0, scan);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    size_t start = at;
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    const size_t eq = text.find('=', start);
    // The search for "=" can run into a later pair, hence eq < end. In "a=1; b=2;c" this yields a
    // and b, while "c" is dropped for want of "=".
    if (eq != std::string::npos && eq < end && eq > start)
      out.push_back({text.substr(start, eq - start), text.substr(eq + 1, end - eq - 1)});
    at = end + 1;
  }
  return out;
}

bool ui_parse_ticket_info(const char* info, ui_ticket_info& out) {
  char user[UI_NAME_ROOM], protocol[UI_NAME_ROOM];
  int n[3];
  // The width 127 leaves room for the NUL in UI_NAME_ROOM and must change with it. An empty user
  // shifts the fields: " nuvra -1 -1 300" fills only four, so the result is false and out stays
  // untouched.
  if (!info || sscanf(info, "%127s %127s %d %d %d", user, protocol, &n[0], &n[1], &n[2]) != 5) return false;
  out.user = user;
  out.protocol = protocol;
  for (int i = 0; i < 3; ++i) out.numbers[i] = n[i];
  return true;
}

std::vector<std::string> ui_epass_words(const char* answer) {
  std::vector<std::string> words;
  const char* p = answer ? answer : "";
  for (;;) {
    while (*p == ' ' || *p == 'E' || *p == 'N' || *p == 'O') ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r') break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\n' && *p != '\r') ++p;
    // The word has at least one character, since the skip and the end test above passed over the
    // rest, so each round advances.
    words.emplace_back(start, size_t(p - start));
  }
  return words;
}

std::string ui_target(const std::string& origurl) {
  if (origurl.find("ftp:") == std::string::npos) return origurl;
  size_t slashes = 0;
  for (const char c : origurl) slashes += c == '/';
  return slashes <= 2 ? origurl + "/" : origurl;
}
