// The run of nuvraui: settings, the request's values and addresses, and the
// small readers of outside text (cookies, ticket info, sarnex's answer).
// The actions are in nuvraui_action.cc, the protocols in
// nuvraui_protocols.cc, the tickets in nuvraui_cookie_tickets.cc.
#include "nuvra/nuvraui/nuvraui.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "nuvra/nuvraui/html.h"
#include "runtime/conf/config.h"
#include "runtime/conf/log.h"
#include "runtime/conf/morvalog.h"
#include "runtime/conf/paths.h"

namespace {

constexpr const char* kActions[] = {"N", "I", "C", "G", "help", "helpedit", "edit", "", "logout"};
constexpr size_t kQualifierAddressMax = 63;
constexpr char kDisabled[] = "Out of band logins are disabled";

size_t field_limit(const char* name) {
  for (const ui_field& f : UI_FIELDS)
    if (strcmp(f.name, name) == 0) return f.limit;
  return UI_PROTOCOL_FIELD_LIMIT;
}

std::string field(const ui_run& r, const char* name) {
  return form_value(r.form, name, field_limit(name), r.host.c_str());
}

bool has_control_characters(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A setting's text, or false (with a warning) when it is longer than the
// run can use: a cut folder or method list would name something else.
bool read_text_setting(const char* key, const std::string& def, std::string& out) {
  char value[4096];
  config_get_string(key, def.c_str(), value, sizeof value);
  if (strlen(value) > UI_SETTING_MAX) {
    log_message("301 Internal warning: setting %s is longer than %d characters", key, int(UI_SETTING_MAX));
    return false;
  }
  out = value;
  return true;
}

// Out of memory anywhere ends the run with status 1 and no answer at all,
// so the web server answers 500 rather than pass on half a page.  Nothing
// buffered is flushed (_exit), and a second failure while the line is
// logged ends the run at once.
[[noreturn]] void out_of_memory() {
  static bool ending = false;
  if (!ending) {
    ending = true;
    log_message("301 Internal warning: nuvraui cannot allocate memory; the request gets no answer");
  }
  _exit(1);
}

// The answer is built in memory and written to standard output in one
// piece at the end of the run: until then nothing has reached the web
// server, whatever fails on the way.
class ui_answer {
 public:
  ui_answer() {
    stream_ = open_memstream(&text_, &size_);
    if (!stream_) out_of_memory();
    html_set_output(stream_);
  }
  ~ui_answer() {
    html_set_output(nullptr);
    fclose(stream_);
    free(text_);
  }
  ui_answer(const ui_answer&) = delete;
  ui_answer& operator=(const ui_answer&) = delete;

  // Writes the whole answer out.  A page that could not be held in memory
  // whole is never sent in part.
  void send() {
    if (fflush(stream_) != 0 || ferror(stream_)) out_of_memory();
    fwrite(text_, 1, size_, stdout);
    fflush(stdout);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

}  // namespace

ui_run::~ui_run() { cgi_form_free(offered); }

int action_index(const char* text) {
  for (int i = 0; i < UI_UNKNOWN; ++i)
    if (strcmp(text ? text : "", kActions[i]) == 0) return i;
  return UI_UNKNOWN;
}

const char* action_text(int index) { return index >= 0 && index < UI_UNKNOWN ? kActions[index] : "unknown"; }

std::string form_value(const nvp* form, const char* name, size_t limit, const char* client) {
  const char* value = cgi_form_lookup(form, name);
  std::string text = value ? value : "";
  if (limit > 0 && text.size() >= limit) {
    log_message(
        "238 nuvra Notice: Truncating long input from user IP '%s'. Parameter '%s'  Input size %d  Max size %d",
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
  const char* q = cgi.http_x_client_address_qual ? cgi.http_x_client_address_qual
                                                  : cgi.apache_x_client_address_qual;
  if (!q) {
    // The reason is the web server's own text; it is logged as one line.
    std::string reason = cgi.apache_mod_getifenv_error ? cgi.apache_mod_getifenv_error : "unknown.";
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
  if (at != std::string::npos && at + 1 < qualifier.size()) return qualifier.substr(at + 1, kQualifierAddressMax);
  log_message("301 Internal warning: Failed to get requesting fw interface request from user '%s'",
              client ? client : "");
  return "";
}

bool ui_dotted_ipv4(const std::string& text) {
  in_addr a;
  return !text.empty() && text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string ui_peer_address(const cgi_info& cgi) {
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

bool ui_name_ok(const std::string& name) {
  for (const unsigned char c : name)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

std::vector<ui_cookie> ui_cookie_pairs(const std::string& header, size_t scan) {
  std::vector<ui_cookie> out;
  const std::string text = header.substr(0, scan);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    size_t start = at;
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    const size_t eq = text.find('=', start);
    if (eq != std::string::npos && eq < end && eq > start)
      out.push_back({text.substr(start, eq - start), text.substr(eq + 1, end - eq - 1)});
    at = end + 1;
  }
  return out;
}

bool ui_parse_ticket_info(const char* info, ui_ticket_info& out) {
  char user[UI_NAME_ROOM], protocol[UI_NAME_ROOM];
  int n[3];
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

bool logins_disabled() {
  struct stat st;
  return stat(paths_oobprotos_cf(), &st) != 0 || st.st_size < 3;
}

int read_settings(ui_settings& s) {
  s.enabled = config_get_bool("nuvrad", 1) == 1;
  s.retries = config_get_int("nuvraui.retries", 4);
  s.ip_in_ticket = config_get_bool("nuvrad.ip_in_ticket", 1) == 1;
  s.verbose = config_get_bool("nuvraui.verbose_logging", 0) == 1;
  if (!read_text_setting("nuvraui.auth", "gwpasswd", s.auth)) return -1;
  return read_text_setting("nuvraui.htmldir", std::string(paths_config_dir()) + "/nuvra/htdocs_obrix", s.htmldir)
             ? 0
             : -1;
}

int process_request(const ui_settings& settings, const cgi_info& cgi) {
  ui_run r;
  r.set = &settings;
  if (get_interface_ip_qual(cgi, r.qualifier) != 0) return -1;
  r.cookies = cgi.http_cookie ? cgi.http_cookie : "";
  nvp* form = cgi_form_parse(&cgi);
  r.form = form;
  struct form_owner {
    nvp* f;
    ~form_owner() { cgi_form_free(f); }
  } owner{form};

  if (settings.ip_in_ticket) {
    r.client = get_src_ip(cgi);
    r.host = r.client;
    // The address goes into the statistics daemon's lines and the cookies'
    // names: only a plain IPv4 address from the web server is taken.
    if (!ui_dotted_ipv4(r.client)) {
      if (!r.client.empty())
        log_message("301 Internal warning: client address from the web server is not a dotted IPv4 address");
      return -1;
    }
    r.peer = r.client;
  } else {
    r.client = "0.0.0.0";
    r.host = "unknown";
    r.peer = ui_peer_address(cgi);
  }
  r.fw = get_interface_ip(field(r, "fwip"), r.qualifier, r.host.c_str());
  if (!ui_dotted_ipv4(r.fw)) {
    // It names the cookies the answer sets.
    if (!r.fw.empty())
      log_message("301 Internal warning: Refusing a firewall address that is not a dotted IPv4 address from host %s",
                  r.host.c_str());
    return -1;
  }
  r.action = field(r, "action");
  r.id = field(r, "id");
  r.input = field(r, "input");
  r.origurl = field(r, "origurl");
  const std::string history = field(r, "history");
  r.prompt = field(r, "prompt");
  r.username = field(r, "username");
  r.reflect = field(r, "reflect");
  field(r, "protocol");
  field(r, "srcip");
  if (r.prompt == "Enter Username: ") r.username = r.input;
  if (!ui_name_ok(r.username)) {
    log_message("301 Internal warning: Refusing a user name with white space or control characters from host %s",
                r.host.c_str());
    return -1;
  }
  if (has_control_characters(r.origurl)) {
    log_message("301 Internal warning: Refusing a target url with control characters from host %s", r.host.c_str());
    return -1;
  }
  r.origurl = ui_target(r.origurl);

  html_set_parm_escaped("username", r.username.c_str());
  html_set_parm_escaped("origurl", r.origurl.c_str());
  html_set_parm_escaped("srcip", r.client.c_str());
  html_set_parm_escaped("fwip", r.fw.c_str());
  html_set_history(history.c_str());
  html_set_parm_escaped("id", r.id.c_str());
  return handle_action(r);
}

int nuvraui_main() {
  std::set_new_handler(out_of_memory);
  // Run by the web server as a user who may not write the shared log file:
  // with the log daemon down, standard error (the web server's error log)
  // keeps the records.
  openlog("nuvraui", LOG_PID | LOG_NDELAY | MORVALOG_STDERR_LAST, LOG_LOCAL0);
  ui_settings settings;
  if (read_settings(settings) != 0) return 0;
  html_set_verbose(settings.verbose);
  if (html_init((settings.htmldir + "/oobhtml.cf").c_str()) != 0) return 0;
  ui_answer answer;
  if (!settings.enabled) {
    html_content_type();
    html_message_page("Logins are currently disabled (nuvrad daemon not running)", "redirect.htm");
    answer.send();
    return 0;
  }
  cgi_info cgi;
  if (!cgi_init(&cgi)) {
    log_message("301 Internal warning: cgi_init failed");
    return 0;
  }
  html_content_type();
  if (logins_disabled() || process_request(settings, cgi) < 0) html_message_page(kDisabled, "redirect.htm");
  answer.send();
  return 0;
}
